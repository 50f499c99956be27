// The drill-downs over indexed member directions give exactly what the scan that
// rebuilds every direction from its spherical position gives (the reference kept
// for layers whose directions are not indexed).
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "doctest.h"
#include "geometry/constants.h"
#include "geometry/distance.h"
#include "pipeline/category_queries.h"
#include "pipeline/pipeline.h"
#include "projection/pca.h"
#include "projection/rng.h"
#include "test_corpus.h"
#include "test_rng.h"

using namespace korvalen;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A 3-d "projection" that keeps the direction of its input (radius fixed at 1).
PcaProjection identity_pca() {
    return PcaProjection::from_eigendecomp({{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, std::vector<double>{1, 1, 1},
                                           {0, 0, 0}, 3, RadialStrategy::fixed(1.0), 3.0);
}

// The same layer with no indexed directions: every drill-down takes the scan.
CategoryLayer unindexed(CategoryLayer layer) {
    layer.item_directions = DirectionTable();
    for (auto& [index, sphere] : layer.inner_spheres) sphere.member_directions = DirectionTable();
    for (auto& [index, sphere] : layer.group_inner_spheres) sphere.member_directions = DirectionTable();
    return layer;
}

// Same items, flags and distance bits (NaN included), in the same order.
bool same_hits(const std::vector<DrillDownHit>& a, const std::vector<DrillDownHit>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].item_index != b[i].item_index || a[i].used_inner_sphere != b[i].used_inner_sphere ||
            std::bit_cast<std::uint64_t>(a[i].distance) != std::bit_cast<std::uint64_t>(b[i].distance))
            return false;
    return true;
}

// Random positions with exact duplicates (every fifth repeats an earlier one) and,
// when asked, NaN positions (every seventh).
std::vector<SphericalPoint> positions(std::size_t n, bool with_nan, TestRng& rng) {
    std::vector<SphericalPoint> p;
    for (std::size_t i = 0; i < n; ++i) {
        if (with_nan && i % 7 == 3)
            p.push_back({1.0, kNaN, kNaN});
        else if (i % 5 == 4)
            p.push_back(p[static_cast<std::size_t>(rng.uniform() * static_cast<double>(i))]);
        else
            p.push_back(random_unit_direction(rng));
    }
    return p;
}

// Category "a" (every item but the last few) drilled through the global positions,
// category "b" through an inner sphere, group 0 through a group inner sphere; the
// inner spheres' positions are independent of the items'.
CategoryLayer random_layer(std::size_t n, bool with_nan, TestRng& rng) {
    CategoryLayer layer;
    layer.item_positions = positions(n, with_nan, rng);
    CategorySummary a, b;
    a.name = std::string(1, 'a');
    b.name = std::string(1, 'b');
    for (std::size_t i = 0; i < n; ++i) (i % 3 == 0 ? b : a).member_indices.push_back(i);
    a.member_indices.push_back(n + 5);  // a member without a stored position is skipped
    layer.name_index["a"] = 0;
    layer.name_index["b"] = 1;
    layer.summaries = {a, b};
    const auto sphere = [&](const std::vector<std::size_t>& members) {
        return InnerSphere{InnerProjection(identity_pca()), positions(members.size(), with_nan, rng), members, 0.9,
                           0.4, 0.5};
    };
    layer.inner_spheres.emplace(1, sphere(b.member_indices));
    std::vector<std::size_t> everyone(n);
    for (std::size_t i = 0; i < n; ++i) everyone[i] = i;
    layer.group_inner_spheres.emplace(0, sphere(everyone));
    return layer;
}

}  // namespace

TEST_CASE("indexed drill-downs equal the scan, NaN positions and ties included") {
    const PcaProjection global = identity_pca();
    TestRng rng{0xD1A11ull};
    for (const bool with_nan : {false, true}) {
        CAPTURE(with_nan);
        const std::size_t n = 900;
        const CategoryLayer plain = random_layer(n, with_nan, rng);
        CategoryLayer indexed = plain;
        indexed.index_directions();
        REQUIRE(indexed.item_directions.size() == n);
        REQUIRE(indexed.group_inner_spheres.at(0).member_directions.size() == n);

        std::vector<std::vector<double>> queries;
        for (int i = 0; i < 6; ++i) {
            const CartesianPoint c = unit_direction(random_unit_direction(rng));
            queries.push_back({c.x, c.y, c.z});
        }
        const CartesianPoint own = unit_direction(plain.item_positions[1]);  // an item's own direction
        queries.push_back({own.x, own.y, own.z});
        queries.push_back({0.0, 0.0, 2.0});   // a pole
        queries.push_back({kNaN, 0.0, 1.0});  // a NaN query direction
        for (const std::vector<double>& query : queries) {
            for (const std::size_t k : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{10},
                                        std::size_t{299}, std::size_t{300}, n - 1, n, n + 4}) {
                CAPTURE(k);
                for (const char* name : {"a", "b"}) {
                    CAPTURE(name);
                    const std::vector<DrillDownHit> hits = drill_down_with_projection(indexed, name, query, global, k);
                    CHECK(same_hits(hits, drill_down_with_projection(plain, name, query, global, k)));
                }
                CHECK(same_hits(drill_down_group(indexed, 0, query, k), drill_down_group(plain, 0, query, k)));
            }
        }
        // A fresh table is what a build or a restore makes; dropping it restores the scan.
        CHECK(same_hits(drill_down_group(unindexed(indexed), 0, queries[0], 10),
                        drill_down_group(indexed, 0, queries[0], 10)));
    }
}

TEST_CASE("drill-downs over a built layer equal the scan") {
    // Eight categories around random centres; every category and both groups get an
    // inner sphere.
    const std::size_t n_cat = 8, per = 60;
    const auto [categories, embeddings] = clustered_categories(n_cat, per, 12, 0.5, 0xFACADE);
    PipelineConfig config;
    config.spatial = {500, 500, 500};
    config.inner_sphere.min_size = 10;
    config.inner_sphere.min_evr_improvement = -1.0;
    config.routing.num_domain_groups = 2;
    const PcaProjection global = PcaProjection::fit(embeddings, RadialStrategy::magnitude()).value();
    std::vector<SphericalPoint> spherical;
    for (const Embedding& e : embeddings) spherical.push_back(global.project(e.span()));
    const CategoryLayer layer = CategoryLayer::build_with_config(categories, embeddings, spherical, global,
                                                                 global.explained_variance_ratio(), config);
    REQUIRE(layer.item_directions.size() == embeddings.size());
    REQUIRE_FALSE(layer.group_inner_spheres.empty());
    const CategoryLayer plain = unindexed(layer);
    CategoryLayer no_inner = layer;  // categories drilled through the global positions
    no_inner.inner_spheres.clear();
    const CategoryLayer no_inner_plain = unindexed(no_inner);

    for (std::size_t q = 0; q < embeddings.size(); q += 37) {
        const std::span<const double> query = embeddings[q].span();
        for (const std::size_t k : {std::size_t{1}, std::size_t{10}, per}) {
            for (std::size_t c = 0; c < n_cat; ++c) {
                const std::string& name = layer.summaries[c].name;
                CHECK(same_hits(drill_down_with_projection(layer, name, query, global, k),
                                drill_down_with_projection(plain, name, query, global, k)));
                CHECK(same_hits(drill_down_with_projection(no_inner, name, query, global, k),
                                drill_down_with_projection(no_inner_plain, name, query, global, k)));
            }
            for (const auto& [g, sphere] : layer.group_inner_spheres)
                CHECK(same_hits(drill_down_group(layer, g, query, k), drill_down_group(plain, g, query, k)));
        }
    }
}

TEST_CASE("a pipeline reassembled from saved parts indexes its drill-down directions") {
    SplitMix64 rng(0xBEEF);
    std::vector<std::string> categories;
    std::vector<Embedding> embeddings;
    for (std::size_t i = 0; i < 240; ++i) {
        std::vector<double> v = gaussian_vector(6, rng);
        v[i % 4] += 3.0;
        categories.push_back(std::string(1, static_cast<char>('a' + i % 4)));
        embeddings.emplace_back(std::move(v));
    }
    PipelineConfig config;
    config.inner_sphere.min_evr_improvement = -1.0;
    config.routing.num_domain_groups = 2;
    auto built = KorvalenPipeline::new_with_config(categories, embeddings, config);
    REQUIRE(built);
    const KorvalenPipeline& p = *built;
    std::vector<EmbeddingItem> items;
    for (const std::string& id : p.ids()) items.push_back(*p.find_item(id));
    // A saved state carries no direction tables.
    const KorvalenPipeline restored = KorvalenPipeline::from_saved_parts(
        p.projection(), p.categories(), items, p.positions(), unindexed(p.category_layer()), p.warnings(), p.config(),
        p.explained_variance_ratio());
    const CategoryLayer& layer = restored.category_layer();
    CHECK(layer.item_directions.size() == embeddings.size());
    REQUIRE_FALSE(layer.inner_spheres.empty());
    for (const auto& spheres : {&layer.inner_spheres, &layer.group_inner_spheres})
        for (const auto& [index, sphere] : *spheres)
            CHECK(sphere.member_directions.size() == sphere.projected_members.size());
    for (std::size_t i = 0; i < embeddings.size(); i += 23) {
        CHECK(restored.default_nearest(embeddings[i].span(), 8) == p.default_nearest(embeddings[i].span(), 8));
        CHECK(restored.hierarchical_nearest(embeddings[i].span(), 8) ==
              p.hierarchical_nearest(embeddings[i].span(), 8));
    }
}
