// The UMAP fit's neighbour graph sources: exact and graph-index neighbours against
// brute force, the same graph at any thread count, and the default untouched.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <set>
#include <vector>

#include "doctest.h"
#include "test_corpus.h"
#include "test_threads.h"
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
    const auto rows = clustered_rows(30, 100, 24, 0.9, 17);  // 3000 rows: past the forest threshold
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
}

TEST_CASE("UMAP neighbour graph: every source gives the same graph at any thread count") {
    const auto rows = clustered_rows(12, 200, 16, 0.7, 5);  // 2400 rows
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
