/*
 * Fits a plane to 3-D points by principal component analysis. fit averages the points into a
 * centroid, builds their covariance and diagonalises it with Jacobi3::decompose. It then orders
 * the eigenvectors by descending eigenvalue: the two largest span the plane and the smallest is
 * its normal. fit_local runs fit on the points nearest to a query.
 */
#include "items/slicing_manifold.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "geometry/constants.h"
#include "geometry/total_order.h"

namespace korvalen {
namespace {

using Mat3 = std::array<std::array<double, 3>, 3>;

constexpr std::size_t kMaxRotations = 50;
constexpr double kOffDiagonalTolerance = 1e-15;
constexpr double kEqualDiagonal = 1e-30;

Mat3 multiply(const Mat3& a, const Mat3& b) {
    Mat3 out{};
    for (std::size_t i = 0; i < 3; ++i) {
        for (std::size_t j = 0; j < 3; ++j) {
            double s = 0.0;
            for (std::size_t l = 0; l < 3; ++l) s += a[i][l] * b[l][j];
            out[i][j] = s;
        }
    }
    return out;
}

Mat3 transpose(const Mat3& a) {
    Mat3 out{};
    for (std::size_t i = 0; i < 3; ++i) {
        for (std::size_t j = 0; j < 3; ++j) out[i][j] = a[j][i];
    }
    return out;
}

CartesianPoint column(const Mat3& v, std::size_t j) { return {v[0][j], v[1][j], v[2][j]}; }

}  // namespace

// Each step zeroes the largest above-diagonal entry with a plane rotation and accumulates the
// rotations in v, whose columns become the eigenvectors. It stops once every off-diagonal entry is
// below 1e-15 or after 50 rotations. Only the upper triangle is searched, so the input is taken as
// symmetric.
Jacobi3 Jacobi3::decompose(const Mat3& matrix) {
    Mat3 a = matrix;
    Mat3 v{};
    for (std::size_t i = 0; i < 3; ++i) v[i][i] = 1.0;
    constexpr std::pair<std::size_t, std::size_t> kPivots[3] = {{0, 1}, {0, 2}, {1, 2}};
    std::size_t rotations = 0;
    while (rotations < kMaxRotations) {
        std::size_t p = 0, q = 1;
        double largest = std::fabs(a[0][1]);
        for (const auto& [pp, qq] : kPivots) {
            if (std::fabs(a[pp][qq]) > largest) {  // ties stay with the earlier pivot
                largest = std::fabs(a[pp][qq]);
                p = pp;
                q = qq;
            }
        }
        if (largest < kOffDiagonalTolerance) break;
        const double diff = a[p][p] - a[q][q];
        // The angle solves tan 2θ = 2·a[p][q] / (a[p][p] − a[q][q]). Nearly equal diagonal entries
        // use π/4 instead of dividing by almost zero; e.g. [[1, 1], [1, 1]] rotates by π/4 into
        // eigenvalues 2 and 0.
        const double theta = std::fabs(diff) < kEqualDiagonal ? kPi / 4.0 : 0.5 * std::atan(2.0 * a[p][q] / diff);
        const double c = std::cos(theta), s = std::sin(theta);
        Mat3 j{};
        for (std::size_t i = 0; i < 3; ++i) j[i][i] = 1.0;
        j[p][p] = c;
        j[q][q] = c;
        j[q][p] = s;
        j[p][q] = -s;
        a = multiply(multiply(transpose(j), a), j);
        // The rotated pair is set to exact zero because rounding would leave a residue that could
        // be chosen as the pivot again.
        a[p][q] = 0.0;
        a[q][p] = 0.0;
        v = multiply(v, j);
        ++rotations;
    }
    // The eigenvalues come out in diagonal order, unsorted.
    return {{a[0][0], a[1][1], a[2][2]}, v, rotations};
}

SlicingManifold SlicingManifold::fit(std::span<const CartesianPoint> points) {
    const double n = static_cast<double>(points.size());
    double sx = 0.0, sy = 0.0, sz = 0.0;
    for (const CartesianPoint& p : points) {
        sx += p.x;
        sy += p.y;
        sz += p.z;
    }
    const CartesianPoint centroid{sx / n, sy / n, sz / n};

    Mat3 cov{};
    for (const CartesianPoint& p : points) {
        const double d[3] = {p.x - centroid.x, p.y - centroid.y, p.z - centroid.z};
        for (std::size_t i = 0; i < 3; ++i) {
            for (std::size_t j = 0; j < 3; ++j) cov[i][j] += d[i] * d[j];
        }
    }
    // This divides by n, not n − 1, which gives the population covariance.
    for (auto& row : cov) {
        for (double& x : row) x /= n;
    }

    const Jacobi3 eig = Jacobi3::decompose(cov);
    // Eigenvalue indices, descending under the IEEE total order (stable).
    std::array<std::size_t, 3> order{0, 1, 2};
    // The total order gives NaN eigenvalues a fixed place, and the stable sort keeps equal
    // eigenvalues in index order.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
        return total_order_less(eig.eigenvalues[y], eig.eigenvalues[x]);
    });
    SlicingManifold m;
    m.centroid = centroid;
    m.tangent_u = column(eig.eigenvectors, order[0]);
    m.tangent_v = column(eig.eigenvectors, order[1]);
    m.normal = column(eig.eigenvectors, order[2]);
    const double l1 = eig.eigenvalues[order[0]], l2 = eig.eigenvalues[order[1]], l3 = eig.eigenvalues[order[2]];
    const double total = l1 + l2 + l3;
    // Example: eigenvalues 3, 1, 1 give 0.8. If the total is zero, as when all points coincide,
    // the ratio is 1.
    m.variance_ratio = total > 0.0 ? (l1 + l2) / total : 1.0;
    return m;
}

SlicingManifold SlicingManifold::fit_local(CartesianPoint query, std::span<const CartesianPoint> points,
                                           std::size_t neighborhood_k) {
    // At least 3 points but never more than exist; e.g. neighborhood_k = 1 with 10 points takes 3.
    const std::size_t take = std::min(points.size(), std::max<std::size_t>(neighborhood_k, 3));
    // (total-order key of the distance, index): sorting these pairs gives exactly
    // the stable sort of the distances, and only the first `take` are needed.
    std::vector<std::pair<std::int64_t, std::size_t>> keyed(points.size());
    for (std::size_t i = 0; i < points.size(); ++i) {
        const double dx = points[i].x - query.x, dy = points[i].y - query.y, dz = points[i].z - query.z;
        keyed[i] = {total_order_key(std::sqrt(dx * dx + dy * dy + dz * dz)), i};
    }
    // Pairs compare by key and then by index, so equal distances keep the lower index first.
    std::partial_sort(keyed.begin(), keyed.begin() + static_cast<std::ptrdiff_t>(take), keyed.end());
    std::vector<CartesianPoint> chosen(take);
    for (std::size_t i = 0; i < take; ++i) chosen[i] = points[keyed[i].second];
    return fit(chosen);
}

}  // namespace korvalen
