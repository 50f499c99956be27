/*
 * Builds the display text for a PipelineError. It switches on the error's kind and fills the
 * text::message placeholders with the fields that kind uses. Names and ids go in as quoted
 * arguments.
 */
#include "pipeline/pipeline_error.h"

#include "support/text.h"

namespace korvalen {

std::string PipelineError::message() const {
    using text::message;
    switch (kind) {
        case Kind::LengthMismatch:
            return message("categories length ({}) must equal embeddings length ({})", {count_a, count_b});
        case Kind::NotEnoughEmbeddings: return message("need at least 3 embeddings, got {}", {count_a});
        // Puts the projection error's own message after the prefix, so the fit failure's detail
        // reaches the user.
        case Kind::ProjectionFailed: return message("projection fit failed: {}", {projection.message()});
        case Kind::UnknownCategory: return message("unknown category: {}", {text::MessageArg::quoted(text)});
        case Kind::UnknownId: return message("unknown id: {}", {text::MessageArg::quoted(text)});
        case Kind::NoSuccessfulTrials:
            return message("auto_tune produced no successful trials ({} failures)", {count_a});
        case Kind::InvalidSearchSpace: return message("invalid search space: {}", {text});
        case Kind::InvalidInput: return message("invalid input: {}", {text});
        case Kind::Interrupted: return "interrupted";
        case Kind::TooLarge:
            // count_a holds estimated bytes, and integer division truncates to whole MiB. For
            // example, 3,500,000 bytes prints as 3 MB, and anything under 1 MiB prints 0.
            return message("{}: needs about {} MB, more memory than is available", {text, count_a / (1024 * 1024)});
    }
    // Reached only when kind matches no case, such as a value cast from an out-of-range integer.
    // The result is then an empty string.
    return {};
}

}  // namespace korvalen
