/*
 * Checks Jacobi3 and SlicingManifold against helpers written here that do not use the library:
 * closed-form eigenvalues of a symmetric 3×3 matrix, a population covariance, and a matrix–vector
 * product. Random symmetric matrices check the decomposition's eigenvalues, its A·v = λ·v property
 * and the orthonormality of its columns, while fixed matrices pin the rotation count. fit is
 * exercised on a flat grid, a tilted noisy cloud and an empty input. fit_local is exercised on its
 * neighbour count, its nearest-first order, tie order and inputs with too few points.
 */
#include <algorithm>
#include <array>
#include <functional>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "doctest.h"
#include "test_rng.h"
#include "geometry/constants.h"
#include "items/slicing_manifold.h"

using namespace korvalen;

namespace {

using Mat3 = std::array<std::array<double, 3>, 3>;

// Eigenvalues of a symmetric 3×3 matrix in closed form (trigonometric solution of
// the characteristic cubic), descending.
std::array<double, 3> closed_form_eigenvalues(const Mat3& a) {
    const double p1 = a[0][1] * a[0][1] + a[0][2] * a[0][2] + a[1][2] * a[1][2];
    // q is the mean eigenvalue, trace / 3. B = (A − qI) / p is then scaled so that det(B) / 2 lies
    // in [−1, 1].
    const double q = (a[0][0] + a[1][1] + a[2][2]) / 3;
    const double p2 = (a[0][0] - q) * (a[0][0] - q) + (a[1][1] - q) * (a[1][1] - q) + (a[2][2] - q) * (a[2][2] - q) +
                      2 * p1;
    // p2 equals the squared Frobenius norm of A − qI, so p = sqrt(p2 / 6).
    const double p = std::sqrt(p2 / 6);
    Mat3 b{};
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) b[i][j] = (a[i][j] - (i == j ? q : 0.0)) / p;
    }
    const double det = b[0][0] * (b[1][1] * b[2][2] - b[1][2] * b[2][1]) -
                       b[0][1] * (b[1][0] * b[2][2] - b[1][2] * b[2][0]) +
                       b[0][2] * (b[1][0] * b[2][1] - b[1][1] * b[2][0]);
    // Rounding can push det / 2 just outside [−1, 1]. Clamping keeps acos from returning NaN.
    const double r = std::max(-1.0, std::min(1.0, det / 2));
    const double phi = std::acos(r) / 3;
    // With phi in [0, π/3], the phi term gives the largest root and the phi + 2π/3 term the
    // smallest. The middle root follows from the trace: 3q − e1 − e3.
    const double e1 = q + 2 * p * std::cos(phi);
    const double e3 = q + 2 * p * std::cos(phi + 2 * kPi / 3);
    return {e1, 3 * q - e1 - e3, e3};
}

double dot(CartesianPoint a, CartesianPoint b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

// Covariance (divided by n) of points, independently of the library.
Mat3 covariance(const std::vector<CartesianPoint>& pts) {
    double m[3] = {0, 0, 0};
    for (const auto& p : pts) {
        m[0] += p.x / pts.size();
        m[1] += p.y / pts.size();
        m[2] += p.z / pts.size();
    }
    Mat3 c{};
    for (const auto& p : pts) {
        const double d[3] = {p.x - m[0], p.y - m[1], p.z - m[2]};
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) c[i][j] += d[i] * d[j] / pts.size();
        }
    }
    return c;
}

CartesianPoint mat_times(const Mat3& a, CartesianPoint v) {
    return {a[0][0] * v.x + a[0][1] * v.y + a[0][2] * v.z, a[1][0] * v.x + a[1][1] * v.y + a[1][2] * v.z,
            a[2][0] * v.x + a[2][1] * v.y + a[2][2] * v.z};
}

}  // namespace

TEST_CASE("Jacobi: eigenvalues match the closed form and the vectors are orthonormal eigenvectors") {
    TestRng rng{77};
    for (int trial = 0; trial < 50; ++trial) {
        Mat3 a{};
        for (int i = 0; i < 3; ++i) {
            // Each entry is mirrored so the matrix is symmetric, which both Jacobi3 and the closed
            // form assume.
            for (int j = i; j < 3; ++j) a[i][j] = a[j][i] = 2 * rng.uniform() - 1;
        }
        const Jacobi3 eig = Jacobi3::decompose(a);
        CHECK(eig.rotations <= 50);
        std::array<double, 3> values = eig.eigenvalues;
        std::sort(values.begin(), values.end(), std::greater<>());
        const auto expected = closed_form_eigenvalues(a);
        for (int i = 0; i < 3; ++i) CHECK(values[i] == doctest::Approx(expected[i]).epsilon(1e-9).scale(1.0));
        for (int j = 0; j < 3; ++j) {
            // Eigenvectors are stored as columns. Column j pairs with the unsorted eigenvalues[j].
            const CartesianPoint v{eig.eigenvectors[0][j], eig.eigenvectors[1][j], eig.eigenvectors[2][j]};
            const CartesianPoint av = mat_times(a, v);
            CHECK(av.x == doctest::Approx(eig.eigenvalues[j] * v.x).scale(1.0).epsilon(1e-9));
            CHECK(av.y == doctest::Approx(eig.eigenvalues[j] * v.y).scale(1.0).epsilon(1e-9));
            CHECK(av.z == doctest::Approx(eig.eigenvalues[j] * v.z).scale(1.0).epsilon(1e-9));
            for (int l = 0; l < 3; ++l) {
                const CartesianPoint w{eig.eigenvectors[0][l], eig.eigenvectors[1][l], eig.eigenvectors[2][l]};
                // The 3×3 Gram matrix of the columns must be the identity.
                CHECK(dot(v, w) == doctest::Approx(j == l ? 1.0 : 0.0).scale(1.0).epsilon(1e-12));
            }
        }
    }
}

TEST_CASE("Jacobi: a diagonal matrix needs no rotation; equal diagonals rotate by a quarter turn") {
    const Jacobi3 diag = Jacobi3::decompose(Mat3{{{3, 0, 0}, {0, 1, 0}, {0, 0, 2}}});
    CHECK(diag.rotations == 0);
    CHECK(diag.eigenvalues == std::array<double, 3>{3, 1, 2});
    // [[1, 2], [2, 1]]: eigenvalues 3 and −1 after one π/4 rotation.
    const Jacobi3 equal = Jacobi3::decompose(Mat3{{{1, 2, 0}, {2, 1, 0}, {0, 0, 5}}});
    // With equal diagonals 1 and 1, tan 2θ is unbounded, so one π/4 rotation clears a[0][1] = 2
    // and leaves 1 + 2 = 3 and 1 − 2 = −1. Row and column 2 are untouched, so 5 stays exact.
    CHECK(equal.rotations == 1);
    CHECK(equal.eigenvalues[0] == doctest::Approx(3.0));
    CHECK(equal.eigenvalues[1] == doctest::Approx(-1.0));
    CHECK(equal.eigenvalues[2] == 5.0);
    // cos(π/4) = √0.5. The sign of the vector is free, hence fabs.
    CHECK(std::fabs(equal.eigenvectors[0][0]) == doctest::Approx(std::sqrt(0.5)));
}

TEST_CASE("SlicingManifold::fit: a flat spread recovers its axes, normal and variance ratio") {
    // A grid in the plane z = 1, wider along x than along y.
    std::vector<CartesianPoint> pts;
    for (int i = 0; i <= 10; ++i) {
        // The grid is 11×11, with x from −2 to 2 in steps of 0.4 and y from −0.5 to 0.5 in steps
        // of 0.1. x has the largest spread and becomes tangent_u, y becomes tangent_v, and z has
        // zero variance, so it is the normal and the ratio is 1.
        for (int j = 0; j <= 10; ++j) pts.push_back({-2.0 + 0.4 * i, -0.5 + 0.1 * j, 1.0});
    }
    TestRng rng{5};
    const SlicingManifold m = SlicingManifold::fit(pts);
    CHECK(m.centroid.z == 1.0);
    CHECK(std::fabs(m.normal.z) == doctest::Approx(1.0));
    CHECK(std::fabs(m.tangent_u.x) == doctest::Approx(1.0));
    CHECK(std::fabs(m.tangent_v.y) == doctest::Approx(1.0));
    CHECK(m.variance_ratio == doctest::Approx(1.0));

    // A tilted cloud: the variance ratio is (λ1 + λ2) / trace of the covariance.
    std::vector<CartesianPoint> cloud;
    for (int i = 0; i < 300; ++i) {
        // The points are u·(1,0,1) + v·(0,1,1) + w·(1,−1,1), with w limited to ±0.15. The cloud is
        // thin along the third direction.
        const double u = rng.uniform() - 0.5, v = rng.uniform() - 0.5, w = 0.3 * (rng.uniform() - 0.5);
        cloud.push_back({u + w, v - w, u + v + w});
    }
    const SlicingManifold c = SlicingManifold::fit(cloud);
    const auto ev = closed_form_eigenvalues(covariance(cloud));
    CHECK(c.variance_ratio == doctest::Approx((ev[0] + ev[1]) / (ev[0] + ev[1] + ev[2])).epsilon(1e-9));
    const Mat3 cov = covariance(cloud);
    const CartesianPoint cn = mat_times(cov, c.normal);
    // For a unit eigenvector of the smallest eigenvalue, |C·n| = λ3.
    CHECK(std::sqrt(dot(cn, cn)) == doctest::Approx(ev[2]).epsilon(1e-6));
    CHECK(dot(c.normal, c.tangent_u) == doctest::Approx(0.0).scale(1.0));
    CHECK(dot(c.normal, c.normal) == doctest::Approx(1.0));

    // No points: every value is NaN.
    const SlicingManifold empty = SlicingManifold::fit({});
    CHECK(std::isnan(empty.centroid.x));
}

TEST_CASE("SlicingManifold::fit_local: at least three neighbours, nearest first, ties in index order") {
    const CartesianPoint q{0, 0, 1};
    // Three copies of the query point, then points far away.
    const std::vector<CartesianPoint> pts{{5, 0, 0}, {0, 0, 1}, {0, 5, 0}, {0, 0, 1}, {0, 0, 1}, {3, 3, 3}};
    // k = 0 and k = 1 are raised to the minimum of three, so all three k give the three copies of
    // q.
    for (const std::size_t k : {0, 1, 3}) {
        CAPTURE(k);
        const SlicingManifold m = SlicingManifold::fit_local(q, pts, k);
        CHECK(m.variance_ratio == 1.0);  // three identical points: zero covariance
        CHECK(m.centroid.x == 0.0);
        CHECK(m.centroid.z == 1.0);
    }
    // Four: the fourth nearest is (3, 3, 3) (distance √22 < √26).
    const SlicingManifold four = SlicingManifold::fit_local(q, pts, 4);
    // x values 0, 0, 0 and 3 give a mean of 0.75.
    CHECK(four.centroid.x == doctest::Approx(0.75));
    // More than there are points: all of them.
    const SlicingManifold all = SlicingManifold::fit_local(q, pts, 50);
    // All six x values sum to 5 + 3 = 8.
    CHECK(all.centroid.x == doctest::Approx(8.0 / 6.0));

    // Ties: points at equal distance from the query are taken in index order.
    const std::vector<CartesianPoint> ring{{1, 0, 0}, {0, 1, 0}, {-1, 0, 0}, {0, -1, 0}, {0, 0, 1}};
    const SlicingManifold tie = SlicingManifold::fit_local({0, 0, 0}, ring, 3);
    CHECK(tie.centroid.x == 0.0);
    CHECK(tie.centroid.y == doctest::Approx(1.0 / 3.0));
    CHECK(tie.centroid.z == 0.0);
    // Fewer than three points: the ones there are.
    const std::vector<CartesianPoint> two{{1, 0, 0}, {3, 0, 0}};
    // k = 1 is raised to three, but only two points exist, so both are used: (1 + 3) / 2 = 2.
    CHECK(SlicingManifold::fit_local(q, two, 1).centroid.x == 2.0);
}
