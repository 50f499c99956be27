#include "vectordb/vector_store.h"

#include <cmath>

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

Status<VectorStoreError> VectorStore::set_payload_columns(const PayloadColumns& batch) {
    std::vector<PayloadUpdate> updates;
    updates.reserve(batch.ids.size());
    for (std::size_t i = 0; i < batch.ids.size(); ++i) {
        PayloadUpdate u{std::string(batch.ids[i]), Metadata::object()};
        for (std::size_t f = 0; f < batch.names.size(); ++f) u.fields[batch.names[f]] = batch.columns[f][i];
        updates.push_back(std::move(u));
    }
    return set_payload(std::move(updates));
}

namespace {

// The exponent e with max |v_i| · 2^-e in [0.5, 1) (0 for a zero vector).
int scale_exponent(std::span<const double> v) noexcept {
    double m = 0.0;
    for (const double x : v) m = std::fmax(m, std::fabs(x));
    int e = 0;
    if (m > 0.0) (void)std::frexp(m, &e);
    return e;
}

}  // namespace

double scaled_cosine(std::span<const double> a, std::span<const double> b) noexcept {
    const int ea = scale_exponent(a), eb = scale_exponent(b);
    double dot = 0.0, na = 0.0, nb = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const double x = std::ldexp(a[i], -ea), y = std::ldexp(b[i], -eb);
        dot += x * y;
        na += x * x;
        nb += y * y;
    }
    if (na == 0.0 || nb == 0.0) return 0.0;
    return dot / (std::sqrt(na) * std::sqrt(nb));
}

}  // namespace korvalen
