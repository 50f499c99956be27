/*
 * Checks an approximate nearest-neighbour graph index against exact brute-force answers.
 * clustered_block makes seeded clustered points, exact_top ranks rows by exact cosine, and overlap
 * turns the two answer lists into a recall fraction. The cases cover the recall of search and of
 * knn_graph, identical graphs at any thread count for a fixed seed, tiny and degenerate corpora
 * under cosine and inner product, and StopCheck requests that end both the build and the kNN graph
 * between batches.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <set>
#include <vector>

#include "doctest.h"
#include "test_threads.h"
#include "projection/graph_index.h"
#include "projection/rng.h"

using namespace korvalen;

namespace {

// n × dim row-major points around `clusters` Gaussian centres (spread `noise`).
std::vector<double> clustered_block(std::size_t n, std::size_t dim, std::size_t clusters, double noise,
                                    std::uint64_t seed) {
    // Seeding the generator makes every call with the same arguments produce the same points, so
    // recall thresholds and equality checks are repeatable.
    SplitMix64 rng(seed);
    std::vector<double> centres(clusters * dim);
    gaussian_fill(centres, rng);
    std::vector<double> rows(n * dim);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t d = 0; d < dim; ++d)
            rows[i * dim + d] = centres[(i % clusters) * dim + d] + noise * gaussian(rng);
    return rows;
}

// Brute-force cosine top k of `query` among the rows (ties by index), skipping `skip`.
std::vector<std::size_t> exact_top(const std::vector<double>& rows, std::size_t dim, const double* query,
                                   std::size_t k, std::size_t skip) {
    const std::size_t n = rows.size() / dim;
    auto norm = [&](const double* v) {
        double s = 0.0;
        for (std::size_t d = 0; d < dim; ++d) s += v[d] * v[d];
        return std::sqrt(s);
    };
    const double qn = norm(query);
    std::vector<std::pair<double, std::size_t>> all;
    for (std::size_t j = 0; j < n; ++j) {
        // Passing the query's own row index drops that row from the truth. Passing n, which is
        // past the last row, drops nothing.
        if (j == skip) continue;
        double s = 0.0;
        for (std::size_t d = 0; d < dim; ++d) s += query[d] * rows[j * dim + d];
        // The cosine is negated so that partial_sort's ascending order puts the most similar rows
        // first. Because pairs compare by index second, equal scores keep the lower row index
        // first.
        all.emplace_back(-s / (qn * norm(&rows[j * dim])), j);
    }
    // Clamping k to the candidate count lets k exceed the rows without sorting past the end.
    std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(std::min(k, all.size())), all.end());
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < std::min(k, all.size()); ++i) out.push_back(all[i].second);
    return out;
}

double overlap(const std::vector<std::size_t>& truth, const std::vector<std::size_t>& found) {
    const std::set<std::size_t> t(truth.begin(), truth.end());
    std::size_t hit = 0;
    for (std::size_t f : found) hit += t.count(f);
    // The result is the share of true neighbours that were found. For example, 9 of 10 truth
    // indices present gives 0.9.
    return static_cast<double>(hit) / static_cast<double>(truth.size());
}

}  // namespace

TEST_CASE("graph index: search and kNN graph reach high recall against brute force") {
    const std::size_t n = 3000, dim = 24, k = 10;
    // There are 3000 rows in 24 dimensions around 30 centres with noise 0.6, using seed 7.
    const auto rows = clustered_block(n, dim, 30, 0.6, 7);
    const GraphIndex index = GraphIndex::build(std::span<const double>(rows), dim, GraphMetric::cosine);
    CHECK(index.size() == n);
    CHECK(index.dim() == dim);

    SplitMix64 rng(99);
    double search_recall = 0.0;
    const std::size_t queries = 200;
    for (std::size_t q = 0; q < queries; ++q) {
        std::vector<double> query(dim);
        gaussian_fill(query, rng);
        // Queries are fresh Gaussian vectors, not rows of the corpus, so exact_top below gets skip
        // = n and excludes nothing.
        const auto hits = index.search(std::span<const double>(query), k, 100);
        REQUIRE(hits.size() == k);
        // Hits must come back ordered by non-increasing similarity, which is their second member.
        for (std::size_t i = 1; i < hits.size(); ++i) CHECK(hits[i - 1].second >= hits[i].second);
        std::vector<std::size_t> found;
        for (const auto& h : hits) found.push_back(h.first);
        search_recall += overlap(exact_top(rows, dim, query.data(), k, n), found);
    }
    // Recall is averaged over the 200 queries.
    CHECK(search_recall / queries >= 0.95);

    const KnnGraph graph = index.knn_graph(k, 100);
    double graph_recall = 0.0;
    // Every 7th row is sampled: rows 0, 7, …, 2996, which is 429 rows, equal to ceil(3000 / 7) in
    // the divisor below.
    for (std::size_t i = 0; i < n; i += 7) {
        const auto nb = graph.neighbors(i);
        REQUIRE(nb.size() == k);
        // A row must never list itself, so the truth is computed with that same row skipped.
        CHECK(std::find(nb.begin(), nb.end(), i) == nb.end());
        graph_recall += overlap(exact_top(rows, dim, &rows[i * dim], k, i), {nb.begin(), nb.end()});
    }
    CHECK(graph_recall / std::ceil(n / 7.0) >= 0.95);
}

TEST_CASE("graph index: the same graph and answers at any thread count") {
    const std::size_t n = 2500, dim = 16, k = 8;
    const auto rows = clustered_block(n, dim, 12, 0.8, 3);
    GraphIndexConfig config;
    config.m = 8;
    config.ef_construction = 60;
    config.seed = 5;
    // Every run uses the same config and seed and changes only the ThreadCount, so the vectors of
    // doubles must be exactly equal, not just close.
    auto run = [&](int threads) {
        ThreadCount tc(threads);
        const GraphIndex index = GraphIndex::build(std::span<const double>(rows), dim, GraphMetric::cosine, config);
        return index.knn_graph(k);
    };
    const KnnGraph one = run(1), two = run(2), four = run(4);
    CHECK(one.indices == two.indices);
    CHECK(one.indices == four.indices);
    CHECK(one.similarities == two.similarities);
    CHECK(one.similarities == four.similarities);
    CHECK(one.counts == four.counts);

    // Only the seed changes here, and the resulting neighbour lists must differ from the seed-5
    // graph.
    config.seed = 6;  // another seed gives another (still valid) graph
    const GraphIndex other = GraphIndex::build(std::span<const double>(rows), dim, GraphMetric::cosine, config);
    CHECK(other.knn_graph(k).indices != one.indices);
}

TEST_CASE("graph index: tiny corpora, k beyond n, zero rows and inner product") {
    const std::vector<float> one_row{1.0f, 0.0f, 0.0f};
    // With a single row, search with k = 5 can return only that row. The query (0, 2, 0) is
    // orthogonal to it, so the cosine is 0.
    const GraphIndex single = GraphIndex::build(std::span<const float>(one_row), 3, GraphMetric::cosine);
    const std::vector<float> q{0.0f, 2.0f, 0.0f};
    const auto hits = single.search(std::span<const float>(q), 5);
    REQUIRE(hits.size() == 1);
    CHECK(hits[0].first == 0);
    CHECK(hits[0].second == doctest::Approx(0.0));
    const KnnGraph g1 = single.knn_graph(3);
    // The lone row has no other rows to link to, so its neighbour count is 0.
    CHECK(g1.counts[0] == 0);

    // A zero row stays zero under cosine: similarity 0 to everything.
    const std::vector<double> rows{3, 0, 0, 0, 0, 0, 0, 4, 0, 1, 1, 0};
    // The rows are (3,0,0), (0,0,0), (0,4,0) and (1,1,0), with row 1 the zero row. With k = 5 and
    // four rows, each row gets the three others, the zero row included.
    const GraphIndex cos = GraphIndex::build(std::span<const double>(rows), 3, GraphMetric::cosine);
    const KnnGraph g = cos.knn_graph(5);
    for (std::size_t i = 0; i < 4; ++i) CHECK(g.counts[i] == 3);
    const std::vector<double> x{1, 0, 0};
    const auto c = cos.search(std::span<const double>(x), 4);
    REQUIRE(c.size() == 4);
    CHECK(c[0].first == 0);
    CHECK(c[0].second == doctest::Approx(1.0));
    // For x = (1,0,0), row 0 has cosine 1 and row 3 has cosine 1/√2 = √0.5. Row 2 and the zero row
    // both score 0.
    CHECK(c[1].first == 3);
    CHECK(c[1].second == doctest::Approx(std::sqrt(0.5)).epsilon(1e-6));

    // Inner product keeps the scale: the long row wins over the aligned unit row.
    const std::vector<double> ip_rows{1, 0, 0, 5, 5, 0, 0, 0, 1};
    // Against x = (1,0,0) the dot products are 1, 5 and 0, so row 1 ranks first with a score of 5.
    const GraphIndex ip = GraphIndex::build(std::span<const double>(ip_rows), 3, GraphMetric::inner_product);
    const auto h = ip.search(std::span<const double>(x), 3);
    REQUIRE(h.size() == 3);
    CHECK(h[0].first == 1);
    CHECK(h[0].second == doctest::Approx(5.0));
}

TEST_CASE("graph index: a stop request ends the build and the graph between batches") {
    const std::size_t n = 3000, dim = 8;
    const auto rows = clustered_block(n, dim, 5, 1.0, 11);
    int polls = 0;
    // The callback counts its calls and first returns true on the 4th. polls == 4 then shows that
    // the build polled once per batch and stopped after the first true.
    const StopCheck stop([&] { return ++polls > 3; });
    const GraphIndex index = GraphIndex::build(std::span<const double>(rows), dim, GraphMetric::cosine, {}, stop);
    CHECK(polls == 4);
    CHECK(stop.stopped());
    // The incomplete index is still safe to destroy and to search.
    const std::vector<double> q(dim, 1.0);
    // The stopped index may hold fewer rows than requested, so only an upper bound on the hit
    // count is checked.
    CHECK(index.search(std::span<const double>(q), 2).size() <= 2);
    int graph_polls = 0;
    const StopCheck stop_graph([&] { return ++graph_polls > 1; });
    const GraphIndex full = GraphIndex::build(std::span<const double>(rows), dim, GraphMetric::cosine);
    // The graph stop returns false on its first poll and true on its second, so exactly one block
    // is processed. Row 0 is in that block and gets its 4 neighbours, while row n − 1 is not and
    // gets none.
    const KnnGraph partial = full.knn_graph(4, 0, stop_graph);
    CHECK(graph_polls == 2);
    CHECK(partial.counts[0] == 4);
    CHECK(partial.counts[n - 1] == 0);  // the second block was never searched
}
