// SlicingManifold: the principal plane of a set of 3-D points (centroid, the
// plane's two axes and its normal from the covariance's eigenvectors), fitted to
// all points or to the neighbourhood of a query point.
#pragma once

#include <array>
#include <cstddef>
#include <span>

#include "geometry/point.h"

namespace korvalen {

// Eigen-decomposition of a symmetric 3×3 matrix by Jacobi rotations:
// each rotation zeroes the largest off-diagonal element (ties to the earlier of
// (0,1), (0,2), (1,2)); stops below 1e-15 or after 50 rotations.
struct Jacobi3 {
    std::array<double, 3> eigenvalues;                 // the final diagonal, unsorted
    std::array<std::array<double, 3>, 3> eigenvectors; // column j belongs to eigenvalues[j]
    std::size_t rotations = 0;

    static Jacobi3 decompose(const std::array<std::array<double, 3>, 3>& matrix);
};

struct SlicingManifold {
    CartesianPoint centroid;   // mean of the fitted points
    CartesianPoint normal;     // eigenvector of the smallest covariance eigenvalue
    CartesianPoint tangent_u;  // eigenvector of the largest
    CartesianPoint tangent_v;  // eigenvector of the second largest
    // (λ1 + λ2) / (λ1 + λ2 + λ3), eigenvalues descending; 1 when the sum is not positive.
    double variance_ratio = 1.0;

    // The plane of `points` (covariance divided by n). Every derived value is NaN
    // for no points.
    static SlicingManifold fit(std::span<const CartesianPoint> points);

    // The plane of the max(neighborhood_k, 3) points nearest to `query` (Euclidean;
    // ties keep index order), or of all points when there are fewer.
    static SlicingManifold fit_local(CartesianPoint query, std::span<const CartesianPoint> points,
                                     std::size_t neighborhood_k);
};

}  // namespace korvalen
