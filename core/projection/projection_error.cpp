/*
 * Turns a ProjectionError into its display text by switching on its kind and filling the {}
 * placeholders, in order, from the fields that kind uses.
 */
#include "projection/projection_error.h"

#include "support/text.h"

namespace korvalen {

std::string ProjectionError::message() const {
    using text::message;
    // Every enumerator returns inside the switch; the empty string after it is reached only for a
    // kind value outside the enum.
    switch (kind) {
        case Kind::EmptyInput: return "need at least one embedding to fit a projection";
        case Kind::DimensionTooLow:
            return message("embedding dimension {} is below the minimum {} for this projection", {dimension, minimum});
        case Kind::InconsistentDimension:
            return message("embedding {} has dimension {}, expected {}", {index, found, expected});
        case Kind::TooFewEmbeddings: return message("need at least {} embeddings, got {}", {minimum, found});
        case Kind::InvalidBandwidth: return message("kernel bandwidth σ must be positive, got {}", {sigma});
        case Kind::AuxiliaryLengthMismatch: return message("auxiliary slice has length {}, expected {}", {found, expected});
    }
    return {};
}

}  // namespace korvalen
