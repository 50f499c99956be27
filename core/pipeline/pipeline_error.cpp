#include "pipeline/pipeline_error.h"

#include "support/text.h"

namespace korvalen {

std::string PipelineError::message() const {
    using text::append_int;
    std::string out;
    switch (kind) {
        case Kind::LengthMismatch:
            out = "categories length (";
            append_int(out, count_a);
            out += ") must equal embeddings length (";
            append_int(out, count_b);
            out += ')';
            break;
        case Kind::NotEnoughEmbeddings:
            out = "need at least 3 embeddings, got ";
            append_int(out, count_a);
            break;
        case Kind::ProjectionFailed:
            out = "projection fit failed: ";
            out += projection.message();
            break;
        case Kind::UnknownCategory:
            out = "unknown category: ";
            text::append_quoted(out, text);
            break;
        case Kind::UnknownId:
            out = "unknown id: ";
            text::append_quoted(out, text);
            break;
        case Kind::NoSuccessfulTrials:
            out = "auto_tune produced no successful trials (";
            append_int(out, count_a);
            out += " failures)";
            break;
        case Kind::InvalidSearchSpace:
            out = "invalid search space: ";
            out += text;
            break;
        case Kind::InvalidInput:
            out = "invalid input: ";
            out += text;
            break;
        case Kind::Interrupted:
            out = "interrupted";
            break;
        case Kind::TooLarge:
            out = text;
            out += ": needs about ";
            append_int(out, count_a / (1024 * 1024));
            out += " MB, more memory than is available";
            break;
    }
    return out;
}

}  // namespace korvalen
