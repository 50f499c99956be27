// Batch projection of many rows against one-at-a-time projection, and pipelines
// over the nonlinear families placing every item where its own projection puts it.
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "doctest.h"
#include "geometry/conversions.h"
#include "pipeline/pipeline.h"
#include "projection/kernel_pca.h"
#include "projection/laplacian.h"
#include "projection/pca.h"
#include "projection/rng.h"
#include "support/contract.h"
#include "test_corpus.h"
#include "test_threads.h"

using namespace korvalen;

namespace {

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

bool same_point(const ProjectedPoint& a, const ProjectedPoint& b) {
    return same_bits(a.position.r, b.position.r) && same_bits(a.position.theta, b.position.theta) &&
           same_bits(a.position.phi, b.position.phi) && same_bits(a.certainty, b.certainty) &&
           same_bits(a.intensity, b.intensity) && same_bits(a.projection_magnitude, b.projection_magnitude);
}

// Sparse rows for the Laplacian eigenmap: item i activates 6 axes of its group's
// pool of 10 (group i mod groups) and, now and then, one axis far beyond, spread
// over `stride`-spaced axes so a large stride gives a sparse layout.
std::vector<Embedding> grouped(std::size_t groups, std::size_t per, std::size_t stride, std::uint64_t seed) {
    SplitMix64 rng(seed);
    const std::size_t dim = 10 * groups * stride;
    std::vector<Embedding> out;
    for (std::size_t i = 0; i < groups * per; ++i) {
        const std::size_t g = i % groups;
        std::vector<double> v(dim, 0.0);
        std::size_t set = 0;
        while (set < 6) {
            const std::size_t a = (10 * g + rng.next_u64() % 10) * stride;
            if (v[a] == 0.0) {
                v[a] = 0.3 + rng.next_f64();
                ++set;
            }
        }
        if (rng.next_f64() < 0.3) v[((10 * (g + 1) + rng.next_u64() % 10) % (10 * groups)) * stride] = -0.5;
        for (std::size_t a = 0; a < dim; a += stride)
            if (v[a] == 0.0) v[a] = 0.04 * (rng.next_f64() - 0.5);
        out.emplace_back(std::move(v));
    }
    return out;
}

// Every row's batch result equals its own project_rich (and project its
// position), bit for bit, at one and at two worker threads.
void check_batch_matches_single(const Projection& p, const std::vector<Embedding>& rows) {
    std::vector<ProjectedPoint> one(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) one[i] = p.project_rich(rows[i].span());
    for (int threads : {1, 2}) {
        CAPTURE(threads);
        ThreadCount tc(threads);
        std::vector<ProjectedPoint> batch(rows.size());
        p.project_rich_batch(rows, batch);
        for (std::size_t i = 0; i < rows.size(); ++i) {
            CAPTURE(i);
            REQUIRE(same_point(batch[i], one[i]));
            const SphericalPoint s = p.project(rows[i].span());
            CHECK(same_bits(s.r, one[i].position.r));
            CHECK(same_bits(s.theta, one[i].position.theta));
            CHECK(same_bits(s.phi, one[i].position.phi));
            // A row projected alone under this thread count gives the same bits too.
            if (i % 7 == 0) CHECK(same_point(p.project_rich(rows[i].span()), one[i]));
        }
    }
}

// The Nyström placement re-derived from the public parts, the obvious way: merge
// overlaps with every training item, sums in index order.
std::array<double, 3> nystrom_reference(const LaplacianEigenmapProjection& p, std::span<const double> v) {
    const auto q = active_axes(v, p.active_threshold());
    const std::size_t n = p.num_training_points();
    std::vector<double> s(n);
    double total = 0.0;
    for (std::size_t j = 0; j < n; ++j) total += s[j] = jaccard_similarity(q, p.active_set(j));
    const double b = std::sqrt(std::max(total, 1e-6));
    std::array<double, 3> out{0.0, 0.0, 0.0};
    for (std::size_t c = 0; c < 3; ++c) {
        const double mu = p.eigenvalues()[c];
        if (std::abs(mu) < 1e-10) continue;
        double acc = 0.0;
        for (std::size_t j = 0; j < n; ++j) acc += s[j] / (b * std::sqrt(p.degrees()[j])) * p.coordinates(c)[j];
        out[c] = acc / mu;
    }
    return out;
}

}  // namespace

TEST_CASE("kernel PCA: batch projection equals one-at-a-time projection bit for bit") {
    SUBCASE("rows of the training set and new rows, across batch and tile edges") {
        // 150 training rows: tiles of 64 end inside the set; 37 query rows split into
        // batches of 16 with a short last one.
        const auto train = clustered_rows(5, 30, 12, 0.4, 3);
        auto fitted = KernelPcaProjection::fit(train, RadialStrategy::magnitude());
        REQUIRE(fitted.has_value());
        std::vector<Embedding> rows(train.begin(), train.begin() + 20);
        for (auto& e : clustered_rows(3, 6, 12, 0.8, 9)) rows.push_back(e);
        rows.emplace_back(std::vector<double>(12, 0.0));  // zero row: the first unit axis
        check_batch_matches_single(*fitted, rows);
        fitted->set_volumetric(true);
        check_batch_matches_single(*fitted, rows);
    }
    SUBCASE("exactly the training rows (each pair evaluated once), and the same rows reordered or scaled") {
        // 70 rows: triangle blocks of 32 end inside the set. Dimensions that are
        // multiples of 8 fill the triangle four pairs at a time, the others pair by
        // pair; either way each entry has the bits of the single-row kernel.
        for (const std::size_t dim : {9u, 16u, 384u}) {
            CAPTURE(dim);
            const auto train = clustered_rows(5, 14, dim, 0.4, 13);
            auto fitted = KernelPcaProjection::fit(train, RadialStrategy::magnitude());
            REQUIRE(fitted.has_value());
            check_batch_matches_single(*fitted, train);
            std::vector<Embedding> reordered(train.rbegin(), train.rend());
            check_batch_matches_single(*fitted, reordered);
            std::vector<Embedding> scaled = train;
            for (auto& e : scaled)
                for (double& v : e.values) v *= 3.0;
            check_batch_matches_single(*fitted, scaled);
        }
    }
    SUBCASE("a fit that keeps its training rows' coordinates projects them as a fit that does not") {
        // 70 rows: triangle blocks of 32 end inside the set; at one and two threads.
        const auto train = clustered_rows(5, 14, 9, 0.4, 17);
        for (int threads : {1, 2}) {
            ThreadCount pinned(threads);
            auto kept = KernelPcaProjection::fit(train, RadialStrategy::magnitude(),
                                                 KernelPcaProjection::KeepTrainingCoordinates::Yes);
            auto plain = KernelPcaProjection::fit(train, RadialStrategy::magnitude());
            REQUIRE(kept.has_value());
            REQUIRE(plain.has_value());
            check_batch_matches_single(*kept, train);
            std::vector<ProjectedPoint> a(train.size()), b(train.size());
            kept->project_rich_batch(train, a);
            plain->project_rich_batch(train, b);
            for (std::size_t i = 0; i < train.size(); ++i) CHECK(same_point(a[i], b[i]));
            // Other rows (here the training rows scaled) still take the kernel path.
            std::vector<Embedding> scaled = train;
            for (auto& e : scaled)
                for (double& v : e.values) v *= 3.0;
            check_batch_matches_single(*kept, scaled);
            kept->set_volumetric(true);
            check_batch_matches_single(*kept, train);
        }
    }
    SUBCASE("a kernel row long enough to be split over the worker pool") {
        // 520 rows × 2048 values: one query's kernel row is computed in slices.
        const auto train = clustered_rows(4, 130, 2048, 0.5, 5);
        auto fitted = KernelPcaProjection::fit(train, RadialStrategy::certainty_scaled(2.0));
        REQUIRE(fitted.has_value());
        std::vector<Embedding> rows(train.begin(), train.begin() + 12);
        for (auto& e : clustered_rows(2, 5, 2048, 0.9, 11)) rows.push_back(e);
        check_batch_matches_single(*fitted, rows);
    }
    SUBCASE("an empty batch, and a row of the wrong length breaks the contract before any work") {
        const auto train = clustered_rows(3, 10, 6, 0.3, 2);
        auto fitted = KernelPcaProjection::fit(train, RadialStrategy::magnitude());
        REQUIRE(fitted.has_value());
        std::vector<ProjectedPoint> none;
        fitted->project_rich_batch({}, none);
        std::vector<Embedding> rows(train.begin(), train.begin() + 3);
        rows.emplace_back(std::vector<double>(5, 1.0));
        std::vector<ProjectedPoint> out(rows.size());
        CHECK_THROWS_WITH_AS(fitted->project_rich_batch(rows, out), "expected dimension 6, got 5", ContractViolation);
    }
}

TEST_CASE("Laplacian eigenmap: placement by bit rows or inverted index equals the merge formula") {
    // Stride 1: 80 axes, bit rows; stride 200: 16 000 axes, inverted index.
    for (std::size_t stride : {std::size_t{1}, std::size_t{200}}) {
        CAPTURE(stride);
        const auto train = grouped(8, 25, stride, 17);
        auto fitted = LaplacianEigenmapProjection::fit_with_params(train, 10, RadialStrategy::magnitude(), 0.05);
        REQUIRE(fitted.has_value());
        std::vector<Embedding> rows(train.begin(), train.begin() + 30);
        for (auto& e : grouped(8, 3, stride, 99)) rows.push_back(e);
        // Axes past every training axis, a shorter row and an empty one.
        std::vector<double> longer(train[3].values);
        longer.resize(longer.size() + 300, 0.0);
        longer.back() = 0.9;
        rows.emplace_back(std::move(longer));
        rows.emplace_back(std::vector<double>(train[5].values.begin(), train[5].values.begin() + 10 * stride + 1));
        rows.emplace_back(std::vector<double>{});
        for (const Embedding& e : rows) {
            const auto got = fitted->project_to_3d(e.span());
            const auto want = nystrom_reference(*fitted, e.span());
            for (std::size_t c = 0; c < 3; ++c) REQUIRE(same_bits(got[c], want[c]));
        }
        check_batch_matches_single(*fitted, rows);
    }
}

TEST_CASE("PCA: the shared batch projection equals one-at-a-time projection") {
    const auto train = clustered_rows(4, 200, 8, 0.5, 21);  // 800 rows: the batch runs in parallel
    auto fitted = PcaProjection::fit(train, RadialStrategy::magnitude());
    REQUIRE(fitted.has_value());
    check_batch_matches_single(*fitted, train);
}

TEST_CASE("pipeline: nonlinear families place every item where its own projection puts it") {
    // The build projects its corpus in one batch; positions, stored items and the
    // layer's certainties must be what projecting each item alone gives.
    struct Case {
        ProjectionKind kind;
        std::vector<Embedding> rows;
    };
    std::vector<Case> cases;
    cases.push_back({ProjectionKind::KernelPca, clustered_rows(4, 40, 10, 0.5, 41)});
    cases.push_back({ProjectionKind::LaplacianEigenmap, grouped(4, 40, 1, 43)});
    for (const Case& c : cases) {
        CAPTURE(static_cast<int>(c.kind));
        std::vector<std::string> categories;
        for (std::size_t i = 0; i < c.rows.size(); ++i) categories.push_back(std::string(1, char('a' + i % 4)));
        PipelineConfig config = fast_config();
        config.projection_kind = c.kind;
        for (int threads : {1, 2}) {
            CAPTURE(threads);
            ThreadCount tc(threads);
            auto p = KorvalenPipeline::new_with_config(categories, c.rows, config);
            REQUIRE(p.has_value());
            REQUIRE(p->projection().kind() == c.kind);
            for (std::size_t i = 0; i < c.rows.size(); ++i) {
                const ProjectedPoint want = p->projection().project_rich(c.rows[i].span());
                const CartesianPoint at = spherical_to_cartesian(p->projection().project(c.rows[i].span()));
                CHECK(std::memcmp(&p->positions()[i], &at, sizeof at) == 0);
                const EmbeddingItem* item = p->find_item(p->ids()[i]);
                REQUIRE(item != nullptr);
                REQUIRE(item->projected.has_value());
                CHECK(same_point(*item->projected, want));
                CHECK(same_bits(p->category_layer().item_positions[i].theta, want.position.theta));
            }
        }
    }
}
