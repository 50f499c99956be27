/*
 * Turns a store error into its user-visible text, gives every store a column-based payload update
 * built on its own set_payload, and computes cosine similarity over power-of-two scaled copies of
 * two vectors. The scaling is picked per vector from its largest magnitude, so squares and
 * products stay small whatever the input's scale.
 */
#include "vectordb/vector_store.h"

#include <cmath>

#include "support/text.h"

namespace korvalen {

// Each kind fills its fixed template from detail, except DimensionMismatch and ResponseTooLarge,
// which format first and second, and RateLimited, which appends the wait only when one is given.
std::string VectorStoreError::message() const {
    using text::message;
    switch (kind) {
        case Kind::ConnectionFailed: return message("connection failed: {}", {detail});
        case Kind::Backend: return message("backend error: {}", {detail});
        case Kind::DimensionMismatch: return message("dimension mismatch: expected {}, got {}", {first, second});
        case Kind::RecordNotFound: return message("record not found: {}", {detail});
        case Kind::CollectionNotFound: return message("collection not found: {}", {detail});
        case Kind::Serialization: return message("serialization error: {}", {detail});
        case Kind::InvalidConfiguration: return message("invalid configuration: {}", {detail});
        case Kind::InsufficientData: return message("insufficient data: {}", {detail});
        case Kind::PipelineNotBuilt: return "pipeline not built \xe2\x80\x94 call build_pipeline() first";
        case Kind::RateLimited:
            if (retry_after_ms) return message("rate limited by backend (retry after {}ms)", {*retry_after_ms});
            return "rate limited by backend";
        case Kind::ResponseTooLarge: return message("response size {} exceeds cap of {} bytes", {first, second});
    }
    // Reached only for a Kind value outside the enumerators.
    return {};
}

Status<VectorStoreError> VectorStore::set_payload_columns(const PayloadColumns& batch) {
    std::vector<PayloadUpdate> updates;
    updates.reserve(batch.ids.size());
    for (std::size_t i = 0; i < batch.ids.size(); ++i) {
        PayloadUpdate u{std::string(batch.ids[i]), Metadata::object()};
        // Record i takes row i of every column, in column order; e.g. ids {a, b}, names {x},
        // columns {{1, 2}} gives a:{x:1} and b:{x:2}.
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
    // frexp writes m as f·2^e with f in [0.5, 1); e.g. m = 3 gives e = 2, since 3 = 0.75·4.
    if (m > 0.0) (void)std::frexp(m, &e);
    return e;
}

}  // namespace

double scaled_cosine(std::span<const double> a, std::span<const double> b) noexcept {
    const int ea = scale_exponent(a), eb = scale_exponent(b);
    double dot = 0.0, na = 0.0, nb = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // After scaling each |x| and |y| is below 1, so every square and product is below 1 and
        // each sum stays below the vector length.
        const double x = std::ldexp(a[i], -ea), y = std::ldexp(b[i], -eb);
        dot += x * y;
        na += x * x;
        nb += y * y;
    }
    if (na == 0.0 || nb == 0.0) return 0.0;
    // Cosine is unchanged when either vector is multiplied by a positive factor, so scaling a and
    // b by different powers of two leaves the score as it is.
    return dot / (std::sqrt(na) * std::sqrt(nb));
}

}  // namespace korvalen
