/*
 * Tests KernelPcaProjection. It covers the order and exact text of fitting errors, the cost
 * warning and progress events captured through a log sink, degenerate corpora that still fit,
 * agreement between out-of-sample projection and the training eigenvectors, bit-identical results
 * across repeated fits, thread counts and both solvers, the projection's dimension contract and
 * volumetric radius, and the bandwidth heuristic. rows_of wraps plain vectors as Embeddings,
 * same_bits compares exact bit patterns, and record turns each log event into a string sorted by
 * level.
 */
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "doctest.h"
#ifdef _OPENMP
#include <omp.h>
#endif
#include "geometry/constants.h"
#include "projection/kernel_pca.h"
#include "projection/rng.h"
#include "support/contract.h"
#include "support/log.h"
#include "test_corpus.h"

using namespace korvalen;

namespace {

std::vector<Embedding> rows_of(std::vector<std::vector<double>> rows) {
    std::vector<Embedding> out;
    for (auto& r : rows) out.emplace_back(std::move(r));
    return out;
}

// A bitwise compare is stricter than ==: 0.0 and -0.0 differ, so any change in the floating-point
// path shows up.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

std::vector<std::string> g_events;
std::vector<std::string> g_progress;  // the progress events (info and debug level)
// The event is encoded as target|message followed by |name=value for each field. Only integer
// field values are printed, so any other field leaves just "name=", as in the "seconds=" expected
// below. Warnings go to g_events and every other level to g_progress.
void record(const log::Event& e) {
    std::string s(e.target);
    s += '|';
    s += e.message;
    for (const auto& f : e.fields) {
        s += '|' + f.name + '=';
        if (auto* u = std::get_if<std::uint64_t>(&f.value)) s += std::to_string(*u);
        else if (auto* i = std::get_if<std::int64_t>(&f.value)) s += std::to_string(*i);
    }
    (e.level == log::Level::Warning ? g_events : g_progress).push_back(s);
}

}  // namespace

TEST_CASE("kernel PCA: fitting errors, in order, with their texts") {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        std::vector<std::vector<double>> rows;
        double sigma;  // 0 means the heuristic (fit), otherwise fit_with_sigma
        bool heuristic;
        const char* message;
    };
    // The expected texts fix the order of checks: an empty corpus first, then the minimum
    // dimension of 3, then the first row whose length differs from row 0. With fit_with_sigma the
    // bandwidth is checked first, so the empty corpus with σ = 0 reports σ, and NaN is printed as
    // "NaN".
    const Case cases[] = {
        {{}, 0, true, "need at least one embedding to fit a projection"},
        {{{1, 2}, {3, 4}}, 0, true, "embedding dimension 2 is below the minimum 3 for this projection"},
        {{{1, 2, 3, 4, 5}, {1, 2, 3, 4, 5}, {1, 2, 3, 4}}, 0, true, "embedding 2 has dimension 4, expected 5"},
        // The bandwidth is checked before the embeddings are looked at.
        {{}, 0.0, false, "kernel bandwidth σ must be positive, got 0"},
        {{{1, 2}}, -1.0, false, "kernel bandwidth σ must be positive, got -1"},
        {{{1, 2, 3}}, -0.25, false, "kernel bandwidth σ must be positive, got -0.25"},
        {{{1, 2, 3}}, nan, false, "kernel bandwidth σ must be positive, got NaN"},
        {{{1, 2, 3}, {1, 2}}, 2.0, false, "embedding 1 has dimension 2, expected 3"},
    };
    for (const auto& c : cases) {
        CAPTURE(c.message);
        // Cases marked heuristic go through fit, which picks σ itself, and the others go through
        // fit_with_sigma with the given σ.
        auto fitted = c.heuristic ? KernelPcaProjection::fit(rows_of(c.rows), RadialStrategy::magnitude())
                                  : KernelPcaProjection::fit_with_sigma(rows_of(c.rows), c.sigma,
                                                                        RadialStrategy::magnitude());
        REQUIRE_FALSE(fitted.has_value());
        CHECK(fitted.error().message() == c.message);
    }
}

TEST_CASE("kernel PCA: the cost warning is logged once from 2000 rows, before the dimension check") {
    g_events.clear();
    // set_sink returns the sink it replaces. That sink is restored before any REQUIRE can abort
    // the test, so later tests log as usual.
    auto previous = log::set_sink(&record);
    // A wrong-length last row makes the fit fail right after the warning, so the
    // boundary is checked without paying for a 2000-row fit.
    for (std::size_t n : {1999u, 2000u, 2001u}) {
        // With 1999 rows no warning appears, while 2000 and 2001 each give one. The dim field
        // reports 3, taken before the wrong-length last row is found.
        std::vector<Embedding> rows(n, Embedding(std::vector<double>{1, 0, 0}));
        rows.back() = Embedding(std::vector<double>{1, 0, 0, 0});
        auto fitted = KernelPcaProjection::fit(rows, RadialStrategy::magnitude());
        CHECK_FALSE(fitted.has_value());
    }
    // fit_with_sigma also warns at 2000 rows, here with dim 4, which is why three warnings are
    // expected.
    auto fitted = KernelPcaProjection::fit_with_sigma(
        std::vector<Embedding>(2000, Embedding(std::vector<double>{0, 1, 0, 0})), 0.5,
        RadialStrategy::magnitude());
    log::set_sink(previous);
    CHECK(fitted.has_value());
    const std::string message =
        "korvalen_embed::kernel_pca|KernelPcaProjection::fit: O(n²·d) cost, expect minutes-to-hours. "
        "Consider PCA or downsampling.";
    REQUIRE(g_events.size() == 3);
    CHECK(g_events[0] == message + "|n=2000|dim=3");
    CHECK(g_events[1] == message + "|n=2001|dim=3");
    CHECK(g_events[2] == message + "|n=2000|dim=4");
}

TEST_CASE("kernel PCA: a fit logs its start and its end with its size (debug level below 2000 rows)") {
    g_events.clear();
    g_progress.clear();
    auto previous = log::set_sink(&record);
    // Four rows stay below the 2000-row threshold, so start and done go to g_progress at debug
    // level and g_events stays empty. The failing second fit adds nothing.
    auto fitted = KernelPcaProjection::fit(rows_of({{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {1, 1, 0, 0}}),
                                           RadialStrategy::magnitude());
    auto failed = KernelPcaProjection::fit(rows_of({{1, 0, 0}, {1, 0}}), RadialStrategy::magnitude());
    log::set_sink(previous);
    CHECK(fitted.has_value());
    CHECK_FALSE(failed.has_value());
    CHECK(g_events.empty());
    // A fit refused by its checks logs nothing; the end carries the seconds taken
    // (a number this record does not print).
    CHECK(g_progress == std::vector<std::string>{"korvalen_embed::kernel_pca|kernel PCA fit: start|n=4|dim=4",
                                                 "korvalen_embed::kernel_pca|kernel PCA fit: done|n=4|dim=4|seconds="});
}

TEST_CASE("kernel PCA: degenerate corpora fit") {
    SUBCASE("a single embedding") {
        // A single row gives σ = 1.0, all eigenvalues and alphas 0, and a ratio of 1. The query
        // (0,2,0) then lands at radius 2 (its magnitude), angles 0 and certainty 0.
        auto fitted = KernelPcaProjection::fit(rows_of({{3, 4, 0}}), RadialStrategy::magnitude());
        REQUIRE(fitted.has_value());
        CHECK(fitted->sigma() == 1.0);
        CHECK(fitted->num_training_points() == 1);
        for (double l : fitted->eigenvalues()) CHECK(l == 0.0);
        for (std::size_t k = 0; k < 3; ++k) CHECK(fitted->alphas(k)[0] == 0.0);
        CHECK(fitted->explained_variance_ratio() == 1.0);
        const std::vector<double> q{0, 2, 0};
        const ProjectedPoint p = fitted->project_rich(q);
        CHECK(p.position.r == 2.0);
        CHECK(p.position.theta == 0.0);
        CHECK(p.position.phi == 0.0);
        CHECK(p.certainty == 0.0);
        CHECK(p.intensity == 2.0);
    }
    SUBCASE("identical vectors: median distance 0 gives sigma 1e-8, zero trace gives ratio 1") {
        // All rows point along (1,1,0), so once normalised they coincide and the median distance
        // is 0. σ then falls back to 1e-8, and γ = 1/(2σ²) = 1/(2e-16) = 5e15.
        auto fitted = KernelPcaProjection::fit(rows_of({{1, 1, 0}, {2, 2, 0}, {3, 3, 0}, {0.5, 0.5, 0}}),
                                               RadialStrategy::fixed(1.0));
        REQUIRE(fitted.has_value());
        CHECK(fitted->sigma() == 1e-8);
        CHECK(fitted->mean_centred_diagonal() == 0.0);
        CHECK(fitted->explained_variance_ratio() == 1.0);
        // A bandwidth this small has gamma 5e15: the training direction itself still
        // has kernel 1 (no ∞·0), every other direction 0.
        const auto c = fitted->kernel_project(std::vector<double>{0.7071067811865475, 0.7071067811865475, 0});
        CHECK(c.self_energy == 0.0);
    }
    SUBCASE("a bandwidth whose square underflows still gives finite coordinates") {
        // σ = 1e-200 squares to 0 in double precision, so γ is infinite. The checks require finite
        // angles and certainty anyway, and a ratio inside [0, 1].
        auto fitted = KernelPcaProjection::fit_with_sigma(rows_of({{1, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}}),
                                                          1e-200, RadialStrategy::magnitude());
        REQUIRE(fitted.has_value());
        CHECK(std::isinf(fitted->gamma()));
        const ProjectedPoint p = fitted->project_rich(std::vector<double>{2, 0, 0});
        CHECK(std::isfinite(p.position.theta));
        CHECK(std::isfinite(p.position.phi));
        CHECK(std::isfinite(p.certainty));
        CHECK(fitted->explained_variance_ratio() >= 0.0);
        CHECK(fitted->explained_variance_ratio() <= 1.0);
    }
}

TEST_CASE("kernel PCA: training points project onto their eigenvector entries") {
    // For a converged component, the centred kernel row of training item i gives
    // x_i = alphas · K̃_i = λ · alphas_i: the out-of-sample formula and the centring
    // of the fit agree.
    const auto rows = clustered_rows(3, 20, 8, 0.15, 7);
    // The fit must give three strictly decreasing positive eigenvalues for the identity checked
    // below to mean anything.
    auto fitted = KernelPcaProjection::fit(rows, RadialStrategy::magnitude());
    REQUIRE(fitted.has_value());
    const auto& lambda = fitted->eigenvalues();
    CHECK(lambda[0] > lambda[1]);
    CHECK(lambda[1] > lambda[2]);
    CHECK(lambda[2] > 0.0);
    // Every 7th training row is checked.
    for (std::size_t i = 0; i < rows.size(); i += 7) {
        // The row is normalised before kernel_project, matching how the fit treats its inputs.
        const Embedding u = rows[i].normalized();
        const auto c = fitted->kernel_project(u.values);
        // The iteration stops at 1 − |cos| < 1e-10, an angle near 1.4e-5.
        CHECK(std::abs(c.x - lambda[0] * fitted->alphas(0)[i]) < 1e-4);
        CHECK(std::abs(c.y - lambda[1] * fitted->alphas(1)[i]) < 1e-4);
        // The squared norm of the centred feature vector: 1 − 2m + grand mean with m
        // the training row mean.
        CHECK(c.self_energy == doctest::Approx(1.0 - 2.0 * fitted->row_means()[i] + fitted->grand_mean()));
        // Certainty is the kept share of that energy.
        const ProjectedPoint p = fitted->project_rich(rows[i].values);
        CHECK(p.certainty >= 0.0);
        CHECK(p.certainty <= 1.0);
        CHECK(p.intensity == doctest::Approx(rows[i].magnitude()));
        CHECK(p.position.r == doctest::Approx(rows[i].magnitude()));
    }
    const double ratio = fitted->explained_variance_ratio();
    CHECK(ratio > 0.5);
    CHECK(ratio <= 1.0);
}

TEST_CASE("kernel PCA: two fits are bit-identical, in parallel-sized corpora too, with either solver") {
    using Solver = KernelPcaProjection::Solver;
    using Keep = KernelPcaProjection::KeepTrainingCoordinates;
    // The loop covers both solvers at two sizes per cluster, so a larger corpus is also run
    // through each solver.
    for (const Solver solver : {Solver::Power, Solver::Lanczos})
    for (std::size_t per : {10u, 150u}) {
        CAPTURE(static_cast<int>(solver));
        const auto rows = clustered_rows(4, per, 16, 0.3, 99);
        // Two independent fits of the same rows must agree to the bit in σ, every eigenvalue and
        // every alpha, not just approximately.
        auto a = KernelPcaProjection::fit(rows, RadialStrategy::magnitude(), Keep::No, StopCheck(), solver);
        auto b = KernelPcaProjection::fit(rows, RadialStrategy::magnitude(), Keep::No, StopCheck(), solver);
        REQUIRE(a.has_value());
        REQUIRE(b.has_value());
        CHECK(same_bits(a->sigma(), b->sigma()));
        for (std::size_t k = 0; k < 3; ++k) {
            CHECK(same_bits(a->eigenvalues()[k], b->eigenvalues()[k]));
            for (std::size_t i = 0; i < rows.size(); ++i) REQUIRE(same_bits(a->alphas(k)[i], b->alphas(k)[i]));
        }
        const ProjectedPoint pa = a->project_rich(rows[3].values), pb = b->project_rich(rows[3].values);
        CHECK(same_bits(pa.position.theta, pb.position.theta));
        CHECK(same_bits(pa.position.phi, pb.position.phi));
        CHECK(same_bits(pa.certainty, pb.certainty));
    }
}

TEST_CASE("kernel PCA: the result does not depend on the number of worker threads, with either solver") {
    using Solver = KernelPcaProjection::Solver;
    using Keep = KernelPcaProjection::KeepTrainingCoordinates;
    // 1100 rows: the eigen-solvers run their blocked product in parallel.
    const auto rows = clustered_rows(4, 275, 6, 0.2, 5);
    for (const Solver solver : {Solver::Power, Solver::Lanczos}) {
        CAPTURE(static_cast<int>(solver));
        auto parallel_fit =
            KernelPcaProjection::fit(rows, RadialStrategy::magnitude(), Keep::No, StopCheck(), solver);
#ifdef _OPENMP
        const int workers = omp_get_max_threads();
        // The thread count is forced to 1 for the serial fit and then restored, so later tests
        // keep the default worker count.
        omp_set_num_threads(1);
#endif
        auto serial_fit = KernelPcaProjection::fit(rows, RadialStrategy::magnitude(), Keep::No, StopCheck(), solver);
#ifdef _OPENMP
        omp_set_num_threads(workers);
#endif
        REQUIRE(parallel_fit.has_value());
        REQUIRE(serial_fit.has_value());
        for (std::size_t k = 0; k < 3; ++k) {
            CHECK(same_bits(parallel_fit->eigenvalues()[k], serial_fit->eigenvalues()[k]));
            for (std::size_t i = 0; i < rows.size(); ++i)
                REQUIRE(same_bits(parallel_fit->alphas(k)[i], serial_fit->alphas(k)[i]));
        }
        // grand_mean is compared too, since any change in summation order between thread counts
        // would alter its last bits.
        CHECK(same_bits(parallel_fit->grand_mean(), serial_fit->grand_mean()));
    }
}

TEST_CASE("kernel PCA: projection contract and volumetric placement") {
    // fixed(2.0) places every non-volumetric point at radius 2.
    auto fitted = KernelPcaProjection::fit(clustered_rows(3, 5, 4, 0.2, 3), RadialStrategy::fixed(2.0));
    REQUIRE(fitted.has_value());
    try {
        (void)fitted->project(std::vector<double>{1, 2, 3});
        FAIL("no contract violation");
    } catch (const ContractViolation& e) {
        CHECK(std::string(e.what()) == "expected dimension 4, got 3");
    }
    const std::vector<double> q{0.3, -1, 2, 0.5};
    const ProjectedPoint flat = fitted->project_rich(q);
    CHECK(flat.position.r == 2.0);
    // Volumetric mode replaces the fixed radius with the projection magnitude and leaves both
    // angles unchanged.
    fitted->set_volumetric(true);
    const ProjectedPoint vol = fitted->project_rich(q);
    CHECK(vol.position.r == doctest::Approx(vol.projection_magnitude));
    CHECK(vol.position.theta == doctest::Approx(flat.position.theta));
    CHECK(vol.position.phi == doctest::Approx(flat.position.phi));
    // Scaling the input changes neither direction nor certainty (inputs are normalised).
    const ProjectedPoint scaled = fitted->project_rich(std::vector<double>{0.6, -2, 4, 1});
    CHECK(scaled.position.theta == doctest::Approx(vol.position.theta));
    CHECK(scaled.certainty == doctest::Approx(vol.certainty));
}

TEST_CASE("kernel PCA bandwidth: all pairs up to 100 rows, upper median") {
    // Four rows on a line: pairwise distances 1, 2, 3, 1, 2, 1 -> sorted 1 1 1 2 2 3,
    // upper median (index 3) = 2.
    const std::vector<double> rows{0, 0, 0, 1, 0, 0, 2, 0, 0, 3, 0, 0};
    // The arguments are the flat rows, the row count 4 and the dimension 3. The expected value is
    // the upper median 2 times 1/√2, written as that product so the exact equality holds. A single
    // row gives 1.0, and all-zero rows give the 1e-8 floor.
    CHECK(kernel_bandwidth_heuristic(rows, 4, 3) == 2.0 * 0.7071067811865476);
    CHECK(kernel_bandwidth_heuristic(rows, 1, 3) == 1.0);
    CHECK(kernel_bandwidth_heuristic(std::vector<double>(6, 0.0), 2, 3) == 1e-8);
}

TEST_CASE("kernel PCA: the Lanczos solver finds the power iteration's components, with their signs") {
    using Solver = KernelPcaProjection::Solver;
    using Keep = KernelPcaProjection::KeepTrainingCoordinates;
    const auto rows = clustered_rows(5, 80, 8, 0.4, 21);
    auto power = KernelPcaProjection::fit(rows, RadialStrategy::magnitude());
    // The Lanczos fit must match the default power-iteration fit, with the same grand mean to the
    // bit.
    auto lanczos = KernelPcaProjection::fit(rows, RadialStrategy::magnitude(), Keep::No, StopCheck(), Solver::Lanczos);
    REQUIRE(power.has_value());
    REQUIRE(lanczos.has_value());
    CHECK(same_bits(power->grand_mean(), lanczos->grand_mean()));
    for (std::size_t k = 0; k < 3; ++k) {
        CAPTURE(k);
        // Eigenvalues must agree within a relative 1e-9.
        CHECK(lanczos->eigenvalues()[k] == doctest::Approx(power->eigenvalues()[k]).epsilon(1e-9));
        const auto a = power->alphas(k), b = lanczos->alphas(k);
        double ab = 0.0, aa = 0.0, bb = 0.0;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            ab += a[i] * b[i];
            aa += a[i] * a[i];
            bb += b[i] * b[i];
        }
        // The cosine between the two alpha vectors must be near +1 and not just near ±1, so each
        // component also keeps the same sign from both solvers.
        CHECK(ab / std::sqrt(aa * bb) > 1.0 - 1e-8);
    }
}
