#include "projection/embedding.h"

#include <cmath>

#include "geometry/constants.h"

namespace korvalen {

double euclidean_norm(std::span<const double> v) noexcept {
    double s = 0.0;
    for (double x : v) s += x * x;
    return std::sqrt(s);
}

void normalize_into(std::span<const double> v, std::span<double> out) noexcept {
    if (v.empty()) return;
    const double norm = euclidean_norm(v);
    if (norm < kEpsilon) {
        out[0] = 1.0;
        for (std::size_t i = 1; i < out.size(); ++i) out[i] = 0.0;
        return;
    }
    for (std::size_t i = 0; i < v.size(); ++i) out[i] = v[i] / norm;
}

double Embedding::magnitude() const noexcept { return euclidean_norm(values); }

Embedding Embedding::normalized() const {
    std::vector<double> out(values.size());
    normalize_into(values, out);
    return Embedding(std::move(out));
}

}  // namespace korvalen
