#include "vectordb/vector_store.h"

#include "support/text.h"

namespace korvalen {

std::string VectorStoreError::message() const {
    std::string out;
    switch (kind) {
        case Kind::ConnectionFailed: out = "connection failed: "; out += detail; break;
        case Kind::Backend: out = "backend error: "; out += detail; break;
        case Kind::DimensionMismatch:
            out = "dimension mismatch: expected ";
            text::append_int(out, first);
            out += ", got ";
            text::append_int(out, second);
            break;
        case Kind::RecordNotFound: out = "record not found: "; out += detail; break;
        case Kind::CollectionNotFound: out = "collection not found: "; out += detail; break;
        case Kind::Serialization: out = "serialization error: "; out += detail; break;
        case Kind::InvalidConfiguration: out = "invalid configuration: "; out += detail; break;
        case Kind::InsufficientData: out = "insufficient data: "; out += detail; break;
        case Kind::PipelineNotBuilt: out = "pipeline not built \xe2\x80\x94 call build_pipeline() first"; break;
        case Kind::RateLimited:
            out = "rate limited by backend";
            if (retry_after_ms) {
                out += " (retry after ";
                text::append_int(out, *retry_after_ms);
                out += "ms)";
            }
            break;
        case Kind::ResponseTooLarge:
            out = "response size ";
            text::append_int(out, first);
            out += " exceeds cap of ";
            text::append_int(out, second);
            out += " bytes";
            break;
    }
    return out;
}

}  // namespace korvalen
