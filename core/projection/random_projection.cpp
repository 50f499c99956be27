/*
 * Draws three Gaussian axes from a seeded generator and projects an input by taking the dot
 * products of its unit direction with each axis, then placing that 3-vector on the sphere at the
 * radius the strategy picks.
 */
#include "projection/random_projection.h"

#include <cmath>

#include "geometry/constants.h"
#include "projection/embedding.h"
#include "projection/projection.h"
#include "projection/rng.h"
#include "support/contract.h"
#include "support/norm.h"

namespace korvalen {

RandomProjection::RandomProjection(std::size_t dim, RadialStrategy radial, std::uint64_t seed)
    : radial_(std::move(radial)), dim_(dim) {
    KORVALEN_ASSERT(dim >= 3, "embedding dimension must be >= 3");
    SplitMix64 rng(seed);
    for (auto& axis : axes_) axis = gaussian_vector(dim, rng);
}

SphericalPoint RandomProjection::project(std::span<const double> v) const {
    check_dimension(dim_, v.size());
    const double norm = euclidean_norm(v);
    const DirectionView direction(v);  // rescued when the norm overflows
    // u = normalized(v): a zero input stands for the first unit axis.
    double x = 0.0, y = 0.0, z = 0.0;
    // For a zero input, x, y and z are the first entry of each axis, the image of the unit vector
    // e1.
    if (direction.norm() < kEpsilon) {
        x = axes_[0][0];
        y = axes_[1][0];
        z = axes_[2][0];
    } else {
        const std::span<const double> d = direction.values();
        for (std::size_t i = 0; i < dim_; ++i) {
            const double u = d[i] / direction.norm();
            x += u * axes_[0][i];
            y += u * axes_[1][i];
            z += u * axes_[2][i];
        }
    }
    const double p = stable_norm3(x, y, z);
    // Certainty is passed as 1 for every input, so a CertaintyScaled strategy gives a radius equal
    // to its scale.
    const double r = radial_.radius({norm, p, 1.0});
    return place_direction(x, y, z, p, r);
}

}  // namespace korvalen
