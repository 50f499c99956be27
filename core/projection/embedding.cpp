/*
 * Computes norms and unit directions of embeddings over plain spans through the stable norm
 * routines; normalized copies into a fresh vector via normalize_into.
 */
#include "projection/embedding.h"

#include <cmath>

#include "geometry/constants.h"
#include "support/norm.h"

namespace korvalen {

double euclidean_norm(std::span<const double> v) noexcept { return stable_norm(v.data(), v.size()); }

void normalize_into(std::span<const double> v, std::span<double> out) noexcept {
    // An empty input leaves out untouched, so an empty embedding stays empty.
    if (v.empty()) return;
    // When stable_normalize refuses (a norm below kMinDirectionNorm), out becomes the first unit
    // axis (1, 0, ..., 0).
    if (!stable_normalize(v.data(), v.size(), kMinDirectionNorm, out.data())) {
        out[0] = 1.0;
        for (std::size_t i = 1; i < out.size(); ++i) out[i] = 0.0;
    }
}

double Embedding::magnitude() const noexcept { return euclidean_norm(values); }

Embedding Embedding::normalized() const {
    std::vector<double> out(values.size());
    normalize_into(values, out);
    return Embedding(std::move(out));
}

}  // namespace korvalen
