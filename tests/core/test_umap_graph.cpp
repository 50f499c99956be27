// The UMAP fit's neighbour graph sources: exact and graph-index neighbours against
// brute force, the same graph at any thread count, and the default untouched.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "doctest.h"
#include "test_corpus.h"
#include "test_threads.h"
#include "pipeline/config.h"
#include "projection/umap.h"

using namespace korvalen;

namespace {

// Brute-force cosine top k of row i (itself left out), ties by index.
std::vector<std::size_t> brute_force(const std::vector<Embedding>& rows, std::size_t i, std::size_t k) {
    auto unit = [](const Embedding& e) {
        double s = 0.0;
        for (double v : e.values) s += v * v;
        std::vector<double> u(e.values);
        for (double& v : u) v /= std::sqrt(s);
        return u;
    };
    const auto q = unit(rows[i]);
    std::vector<std::pair<double, std::size_t>> all;
    for (std::size_t j = 0; j < rows.size(); ++j) {
        if (j == i) continue;
        const auto u = unit(rows[j]);
        double s = 0.0;
        for (std::size_t d = 0; d < u.size(); ++d) s += q[d] * u[d];
        all.emplace_back(-s, j);
    }
    std::sort(all.begin(), all.end());
    std::vector<std::size_t> out;
    for (std::size_t r = 0; r < k; ++r) out.push_back(all[r].second);
    return out;
}

double recall(const UmapGraph& g, const std::vector<Embedding>& rows, std::size_t step) {
    double sum = 0.0;
    std::size_t counted = 0;
    for (std::size_t i = 0; i < rows.size(); i += step, ++counted) {
        const auto truth = brute_force(rows, i, g.k());
        const std::set<std::size_t> t(truth.begin(), truth.end());
        std::size_t hit = 0;
        // Symmetrisation may add reverse edges after the k own neighbours.
        const auto nb = g.neighbors(i);
        for (std::size_t e = 0; e < std::min(g.k(), nb.size()); ++e) hit += t.count(nb[e]);
        sum += static_cast<double>(hit) / static_cast<double>(g.k());
    }
    return sum / static_cast<double>(counted);
}

}  // namespace

TEST_CASE("UMAP neighbour graph: exact and graph-index sources against brute force") {
    const auto rows = clustered_rows(40, 130, 24, 0.9, 17);  // 5200 rows: the forest and the graph index
    auto exact = UmapGraph::build(rows, 15, NeighborGraph::exact);
    REQUIRE(exact);
    CHECK(recall(*exact, rows, 37) == doctest::Approx(1.0));
    auto hnsw = UmapGraph::build(rows, 15, NeighborGraph::hnsw);
    REQUIRE(hnsw);
    CHECK(recall(*hnsw, rows, 37) >= 0.95);
    auto forest = UmapGraph::build(rows, 15);
    REQUIRE(forest);
    CHECK(recall(*forest, rows, 37) < recall(*hnsw, rows, 37));
    // Only the forest keeps its index for placing new vectors; the others place them
    // by an exact scan.
    CHECK(forest->ann() != nullptr);
    CHECK(hnsw->ann() == nullptr);
    CHECK(exact->ann() == nullptr);
    // Below 5000 rows the graph-index choice takes the exact scan.
    const std::vector<Embedding> small(rows.begin(), rows.begin() + 1000);
    auto small_hnsw = UmapGraph::build(small, 15, NeighborGraph::hnsw);
    auto small_exact = UmapGraph::build(small, 15, NeighborGraph::exact);
    for (std::size_t i = 0; i < small.size(); i += 11) {
        const auto a = small_hnsw->neighbors(i), b = small_exact->neighbors(i);
        CHECK(std::equal(a.begin(), a.end(), b.begin(), b.end()));
    }
}

TEST_CASE("UMAP neighbour graph: every source gives the same graph at any thread count") {
    const auto rows = clustered_rows(13, 400, 16, 0.7, 5);  // 5200 rows: every source's own path
    for (NeighborGraph source : {NeighborGraph::forest, NeighborGraph::exact, NeighborGraph::hnsw}) {
        CAPTURE(static_cast<int>(source));
        auto graph_with = [&](int threads) {
            ThreadCount tc(threads);
            return UmapGraph::build(rows, 10, source);
        };
        const auto one = graph_with(1), two = graph_with(2), three = graph_with(3);
        REQUIRE(one);
        for (const auto* other : {&*two, &*three}) {
            for (std::size_t i = 0; i < rows.size(); i += 7) {
                const auto a = one->neighbors(i), b = other->neighbors(i);
                CHECK(std::equal(a.begin(), a.end(), b.begin(), b.end()));
                const auto wa = one->weights(i), wb = other->weights(i);
                CHECK(std::equal(wa.begin(), wa.end(), wb.begin(), wb.end()));
            }
        }
    }
}

TEST_CASE("the faithful UMAP preset: its fields, written and read back, the rest kept") {
    UmapConfig base;
    base.n_neighbors = 20;
    base.seed = 7;
    base.warm_start_anchor = 0.25;
    const UmapConfig faithful = faithful_umap_config(base);
    CHECK(faithful.neighbor_graph == NeighborGraph::hnsw);
    CHECK(faithful.category_weight == 0.0);
    CHECK(faithful.learning_rate == 0.1);
    CHECK(faithful.negative_sample_rate == 1);
    CHECK(faithful.n_neighbors == 10);
    CHECK(faithful.n_epochs == 500);
    CHECK(faithful.min_dist == 0.0);
    CHECK(faithful.fast_epoch);
    // The fields the preset does not choose keep base's values.
    CHECK(faithful.seed == 7);
    CHECK(faithful.warm_start_anchor == 0.25);
    CHECK_FALSE(faithful.epochs_by_size);
    CHECK_FALSE(faithful.spectral_init);

    PipelineConfig config;
    config.umap = faithful;
    const std::string text = pipeline_config_to_json(config);
    CHECK(text.find("\"neighbor_graph\":\"hnsw\"") != std::string::npos);
    const auto back = read_pipeline_config_json(text);
    REQUIRE(back);
    CHECK(*back == config);
    // The default writes none of the new keys.
    const std::string plain = pipeline_config_to_json(PipelineConfig{});
    for (const char* key :
         {"learning_rate", "negative_sample_rate", "neighbor_graph", "fast_epoch", "epochs_by_size", "spectral_init"})
        CHECK(plain.find(key) == std::string::npos);
    // The epoch's flags, set, are written and read back.
    config.umap.fast_epoch = true;
    config.umap.epochs_by_size = true;
    const std::string flagged = pipeline_config_to_json(config);
    CHECK(flagged.find("\"fast_epoch\":true") != std::string::npos);
    CHECK(flagged.find("\"epochs_by_size\":true") != std::string::npos);
    const auto flagged_back = read_pipeline_config_json(flagged);
    REQUIRE(flagged_back);
    CHECK(*flagged_back == config);
}
