#include "projection/projection_error.h"

#include "support/text.h"

namespace korvalen {

std::string ProjectionError::message() const {
    using text::append_int;
    std::string out;
    switch (kind) {
        case Kind::EmptyInput:
            out = "need at least one embedding to fit a projection";
            break;
        case Kind::DimensionTooLow:
            out = "embedding dimension ";
            append_int(out, dimension);
            out += " is below the minimum ";
            append_int(out, minimum);
            out += " for this projection";
            break;
        case Kind::InconsistentDimension:
            out = "embedding ";
            append_int(out, index);
            out += " has dimension ";
            append_int(out, found);
            out += ", expected ";
            append_int(out, expected);
            break;
        case Kind::TooFewEmbeddings:
            out = "need at least ";
            append_int(out, minimum);
            out += " embeddings, got ";
            append_int(out, found);
            break;
        case Kind::InvalidBandwidth:
            out = "kernel bandwidth σ must be positive, got ";
            text::append_float(out, sigma);
            break;
        case Kind::AuxiliaryLengthMismatch:
            out = "auxiliary slice has length ";
            append_int(out, found);
            out += ", expected ";
            append_int(out, expected);
            break;
    }
    return out;
}

}  // namespace korvalen
