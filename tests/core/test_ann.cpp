/*
 * Tests an approximate nearest-neighbour index built as a forest of random-projection trees,
 * ranking by cosine similarity. The index is checked four ways: its recall against an exact
 * brute-force ranking, bit-exact agreement of its results with RefForest, identical indexes from
 * every build entry point and thread count, and its behaviour on degenerate inputs and contract
 * violations. RefForest rebuilds the trees recursively from the same SplitMix64 stream, so any
 * change to the index's draw order, medians or split rule shows up as a mismatch. dot4 and unit4
 * copy the index's summation order so that reference projections and stored rows match exactly.
 */
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <optional>
#include <vector>

#include "doctest.h"
#include "test_threads.h"
#include "geometry/total_order.h"
#include "projection/ann.h"
#include "projection/rng.h"
#include "support/contract.h"

using namespace korvalen;

namespace {

using Rows = std::vector<std::vector<double>>;

// Points around `clusters` random centres (spread `noise`), deterministic.
Rows clustered(std::size_t n, std::size_t dim, std::size_t clusters, double noise, std::uint64_t seed) {
    // The centres are drawn first, then the noise, all from one generator, so the same seed always
    // yields the same rows; row i belongs to centre i % clusters, so the clusters interleave.
    SplitMix64 rng(seed);
    Rows centres(clusters, std::vector<double>(dim));
    for (auto& c : centres) gaussian_fill(c, rng);
    Rows rows(n, std::vector<double>(dim));
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t d = 0; d < dim; ++d) rows[i][d] = centres[i % clusters][d] + noise * gaussian(rng);
    return rows;
}

std::vector<double> unit(const std::vector<double>& v) {
    double s = 0.0;
    for (double x : v) s += x * x;
    const double norm = std::sqrt(s);
    std::vector<double> u(v);
    // A vector whose norm is at or below this bound is returned unchanged, so a zero vector stays
    // zero and scores 0 against anything.
    if (norm > 2.220446049250313e-16)
        for (double& x : u) x /= norm;
    return u;
}

double dot(const std::vector<double>& a, const std::vector<double>& b) {
    double s = 0.0;
    // Only a's length is used, so b must be at least as long.
    for (std::size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
    return s;
}

// The index's summation order (four interleaved partial sums), so that the
// reference below reproduces its projections bit for bit in any dimension.
double dot4(const std::vector<double>& a, const std::vector<double>& b) {
    // Element i+l goes to lane l; for dim 6 the lanes get elements 0..3 and the tail elements 4
    // and 5 both add to s[0], then (s0+s1)+(s2+s3). This rounds differently from the plain
    // left-to-right sum in dot.
    double s[4] = {};
    std::size_t i = 0;
    for (; i + 4 <= a.size(); i += 4)
        for (std::size_t l = 0; l < 4; ++l) s[l] += a[i + l] * b[i + l];
    for (; i < a.size(); ++i) s[0] += a[i] * b[i];
    return (s[0] + s[1]) + (s[2] + s[3]);
}

std::vector<double> unit4(const std::vector<double>& v) {
    // The norm uses dot4, not dot, so the unit vector matches the index's stored row bit for bit.
    const double norm = std::sqrt(dot4(v, v));
    std::vector<double> u(v);
    if (norm > 2.220446049250313e-16)
        for (double& x : u) x /= norm;
    return u;
}

// Exact ranking by cosine similarity (ties by index), optionally leaving one item out.
std::vector<std::size_t> brute_force(const Rows& rows, const std::vector<double>& q, std::size_t k,
                                     std::size_t exclude = SIZE_MAX) {
    // Similarities are negated so an ascending sort puts the most similar first, and the pair
    // ordering breaks equal scores by smaller index. The default exclude of SIZE_MAX excludes
    // nothing.
    const auto uq = unit(q);
    std::vector<std::pair<double, std::size_t>> all;
    for (std::size_t j = 0; j < rows.size(); ++j)
        if (j != exclude) all.push_back({-dot(uq, unit(rows[j])), j});
    std::sort(all.begin(), all.end());
    std::vector<std::size_t> out;
    // When k exceeds the number of candidates, all of them are returned.
    for (std::size_t j = 0; j < std::min(k, all.size()); ++j) out.push_back(all[j].second);
    return out;
}

std::vector<std::size_t> indices_of(const std::vector<AnnNeighbor>& hits) {
    std::vector<std::size_t> out;
    // Keeps only the index from each hit; .second holds the score, as the tests below read it.
    for (const auto& h : hits) out.push_back(h.first);
    return out;
}

// The forest written out recursively, step by step as the algorithm is stated,
// every projection in double precision.
struct RefForest {
    // An interior node has both children plus normal and threshold; a leaf has null children and
    // its indices. query_by_index tests only left to find a leaf.
    struct Node {
        std::vector<std::size_t> leaf;
        std::vector<double> normal;
        double threshold = 0.0;
        std::unique_ptr<Node> left, right;
    };
    Rows vectors;
    std::size_t leaf_size;
    std::vector<std::unique_ptr<Node>> trees;

    // One generator state runs through all trees in turn, left subtree fully before right, so
    // every tree's draws depend on how many the earlier nodes consumed.
    RefForest(const Rows& rows, const AnnConfig& cfg) : leaf_size(cfg.max_leaf_size) {
        for (const auto& r : rows) vectors.push_back(unit4(r));
        SplitMix64 state(cfg.seed);
        std::vector<std::size_t> all(rows.size());
        for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
        for (std::size_t t = 0; t < cfg.n_trees; ++t) trees.push_back(build(all, state));
    }

    std::unique_ptr<Node> build(const std::vector<std::size_t>& idx, SplitMix64& state) {
        auto node = std::make_unique<Node>();
        const std::size_t m = idx.size();
        // Stops at m <= leaf_size; with leaf_size 0 a single point would never stop, which the
        // contract test forbids.
        if (m <= leaf_size) {
            node->leaf = idx;
            return node;
        }
        // Pivots are drawn by index modulo m. The up to 10 redraws compare indices, not values, so
        // two duplicate rows at different indices are kept and give a zero difference.
        const std::size_t a = idx[state.next_u64() % m];
        std::size_t b = idx[state.next_u64() % m];
        for (int r = 0; r < 10 && b == a; ++r) b = idx[state.next_u64() % m];
        const std::size_t dim = vectors[0].size();
        std::vector<double> normal(dim);
        for (std::size_t c = 0; c < dim; ++c) normal[c] = vectors[a][c] - vectors[b][c];
        // A norm above the bound normalises the difference. A norm below it (coinciding pivots, or
        // dimension 0) draws a Gaussian normal from the same state, consuming more draws. A NaN
        // norm fails both tests and keeps the raw difference; so does a norm exactly at the bound.
        const double norm = std::sqrt(dot4(normal, normal));
        if (norm > 2.220446049250313e-16) {
            for (double& x : normal) x /= norm;
        } else if (norm < 2.220446049250313e-16) {  // a NaN norm (a NaN pivot) is neither
            normal = unit4(gaussian_vector(dim, state));
        }
        std::vector<double> p;
        for (std::size_t j : idx) p.push_back(dot4(normal, vectors[j]));
        std::vector<double> sorted = p;
        // The threshold is sorted[m/2], the upper median: for m = 5 and m = 4 alike it is the
        // third smallest projection.
        std::sort(sorted.begin(), sorted.end(), total_order_less);
        const double threshold = sorted[m / 2];
        std::vector<std::size_t> left, right;
        // Strictly below goes left, the rest goes right, so the median itself always lands right.
        // If every projection is equal, left stays empty.
        for (std::size_t j = 0; j < m; ++j) (p[j] < threshold ? left : right).push_back(idx[j]);
        // The positional split puts the first m/2 indices (in idx order) left and the rest right.
        // Since m > leaf_size >= 1, both halves are non-empty and recursion shrinks. The node
        // still keeps the normal and threshold, so queries route by projection, not by position.
        if (left.empty() || right.empty()) {
            left.assign(idx.begin(), idx.begin() + static_cast<std::ptrdiff_t>(m / 2));
            right.assign(idx.begin() + static_cast<std::ptrdiff_t>(m / 2), idx.end());
        }
        node->normal = normal;
        node->threshold = threshold;
        node->left = build(left, state);
        node->right = build(right, state);
        return node;
    }

    std::vector<std::size_t> query_by_index(std::size_t i, std::size_t k) const {
        std::vector<std::size_t> cand;
        for (const auto& root : trees) {
            const Node* n = root.get();
            while (n->left) n = dot4(n->normal, vectors[i]) < n->threshold ? n->left.get() : n->right.get();
            cand.insert(cand.end(), n->leaf.begin(), n->leaf.end());
        }
        // The union of all reached leaves, sorted and deduplicated, so the stable sort below keeps
        // ascending index order among equal scores.
        std::sort(cand.begin(), cand.end());
        cand.erase(std::unique(cand.begin(), cand.end()), cand.end());
        std::vector<std::pair<double, std::size_t>> scored;
        for (std::size_t j : cand)
            if (j != i) scored.push_back({dot4(vectors[i], vectors[j]), j});
        std::stable_sort(scored.begin(), scored.end(),
                         [](const auto& x, const auto& y) { return total_order_less(y.first, x.first); });
        std::vector<std::size_t> out;
        for (std::size_t j = 0; j < std::min(k, scored.size()); ++j) out.push_back(scored[j].second);
        return out;
    }
};

}  // namespace

TEST_CASE("ann: recall against brute force on clustered data") {
    const Rows rows = clustered(4000, 24, 40, 0.35, 11);
    // With the default config the index uses 8 trees, as checked below.
    const AnnIndex index = AnnIndex::build(std::span<const std::vector<double>>(rows));
    CHECK(index.size() == 4000);
    CHECK(index.dim() == 24);
    CHECK(index.n_trees() == 8);

    const std::size_t k = 10;
    std::size_t found = 0, total = 0;
    // Every 7th point is sampled; recall is the share of the exact top 10 found, pooled over all
    // samples.
    for (std::size_t i = 0; i < rows.size(); i += 7) {
        const auto hits = index.query_by_index(i, k);
        const auto truth = brute_force(rows, rows[i], k, i);
        REQUIRE(hits.size() == k);
        for (std::size_t j = 0; j < hits.size(); ++j) {
            CHECK(hits[j].first != i);
            // Scores agree with the plain cosine only to 1e-12, since the index sums in the dot4
            // order.
            CHECK(hits[j].second == doctest::Approx(dot(unit(rows[i]), unit(rows[hits[j].first]))).epsilon(1e-12));
            if (j > 0) CHECK(hits[j - 1].second >= hits[j].second);
        }
        const std::set<std::size_t> t(truth.begin(), truth.end());
        for (const auto& h : hits) found += t.count(h.first);
        total += k;
    }
    const double recall = static_cast<double>(found) / static_cast<double>(total);
    MESSAGE("recall@10 = " << recall);
    CHECK(recall >= 0.85);

    // An unnormalised outside query is scaled first; the scores are cosines.
    std::vector<double> q(rows[5]);
    // Scaling by 40 leaves cosines unchanged. query does not exclude row 5, so row 5 ranks first
    // with score about 1.
    for (double& x : q) x *= 40.0;
    const auto hits = index.query(q, 3);
    REQUIRE(hits.size() == 3);
    CHECK(hits[0].first == 5);
    CHECK(hits[0].second == doctest::Approx(1.0));
}

TEST_CASE("ann: the forest follows the stated draws, median thresholds and positional splits") {
    // Duplicated and zero points make pivots coincide (redraws and Gaussian normals)
    // and medians tie (positional splits). The larger corpora take the index's
    // single-precision screening path for big nodes, which must not change a split;
    // the last one is nearly degenerate (tiny offsets around one direction), so many
    // projections fall inside the screening band.
    // Corpora from 4096 points build their trees in parallel from predicted generator
    // states (right without duplicates; checked and redone with them).
    // Below 512 points, and with a non-finite row, every projection is computed in
    // double precision directly.
    struct Case {
        std::size_t n, dim;
        double noise;
        bool duplicates;
        AnnConfig cfg;
        bool nan_row = false;
    };
    // AnnConfig braces read as {n_trees, max_leaf_size, seed}, the order the contract cases
    // confirm.
    for (const Case& c : {Case{400, 3, 0.2, true, {}}, Case{400, 5, 0.3, true, {3, 7, 42}},
                          Case{400, 3, 0.2, true, {5, 1, 0}}, Case{600, 6, 0.3, true, {4, 9, 1}, true},
                          Case{600, 3, 0.2, true, {}}, Case{5000, 17, 0.4, true, {4, 30, 7}},
                          Case{5000, 12, 0.4, false, {5, 40, 3}}, Case{3000, 64, 1e-9, true, {2, 40, 9}}}) {
        INFO("n " << c.n << " dim " << c.dim << " trees " << c.cfg.n_trees << " leaf " << c.cfg.max_leaf_size);
        // Noise below 1e-6 uses a single centre, giving the nearly degenerate corpus.
        Rows rows = clustered(c.n, c.dim, c.noise < 1e-6 ? 1 : 6, c.noise, 5);
        if (c.duplicates) {
            // For n = 400, rows 0–99 become copies of rows 0–2 (i % 3) and rows 100–132 become
            // zero.
            for (std::size_t i = 0; i < c.n / 4; ++i) rows[i] = rows[i % 3];
            for (std::size_t i = c.n / 4; i < c.n / 3; ++i) rows[i] = std::vector<double>(c.dim, 0.0);
        }
        // The last row gets a NaN coordinate, so its norm and projections are NaN.
        if (c.nan_row) rows[c.n - 1][0] = std::nan("");
        const AnnIndex index = AnnIndex::build(std::span<const std::vector<double>>(rows), c.cfg);
        const RefForest ref(rows, c.cfg);
        // Only the neighbour order is compared, for every point with k = 15; any divergence in
        // splits changes the leaves reached.
        for (std::size_t i = 0; i < rows.size(); ++i)
            REQUIRE(indices_of(index.query_by_index(i, 15)) == ref.query_by_index(i, 15));
    }
}

TEST_CASE("ann: two builds are identical; another seed gives another forest") {
    const Rows rows = clustered(1500, 16, 10, 0.5, 3);
    const AnnIndex a = AnnIndex::build(std::span<const std::vector<double>>(rows));
    const AnnIndex b = AnnIndex::build(std::span<const std::vector<double>>(rows));
    // operator== compares the two indexes whole; the loop also checks scores bit for bit through
    // bit_cast.
    CHECK(a == b);
    for (std::size_t i = 0; i < rows.size(); i += 13) {
        const auto x = a.query_by_index(i, 10), y = b.query_by_index(i, 10);
        REQUIRE(x.size() == y.size());
        for (std::size_t j = 0; j < x.size(); ++j) {
            CHECK(x[j].first == y[j].first);
            CHECK(std::bit_cast<std::uint64_t>(x[j].second) == std::bit_cast<std::uint64_t>(y[j].second));
        }
    }
    // The other entry points build the same index from the same data.
    std::vector<double> flat;
    Rows normalized;
    std::vector<Embedding> embeddings;
    for (const auto& r : rows) {
        normalized.push_back(unit(r));
        embeddings.emplace_back(r);
        flat.insert(flat.end(), r.begin(), r.end());
    }
    // The flat span with dimension 16 and the Embedding list must build an index equal to a.
    CHECK(AnnIndex::build(std::span<const double>(flat), 16) == a);
    CHECK(AnnIndex::build(std::span<const Embedding>(embeddings)) == a);
    std::vector<double> normalized_flat;
    for (const auto& r : normalized) normalized_flat.insert(normalized_flat.end(), r.begin(), r.end());
    // These rows were normalised by unit, which sums in plain order, so their stored values may
    // differ in the last bits; only the neighbour order is compared, not the whole index.
    const AnnIndex from_rows = AnnIndex::build_from_normalized(normalized_flat, 16);
    CHECK(indices_of(from_rows.query_by_index(7, 10)) == indices_of(a.query_by_index(7, 10)));
    const AnnIndex c = AnnIndex::build_normalized(normalized);
    CHECK(indices_of(c.query_by_index(7, 10)) == indices_of(a.query_by_index(7, 10)));

    // Only the seed differs from the default config.
    AnnConfig other;
    other.seed = 1;
    CHECK_FALSE(AnnIndex::build(std::span<const std::vector<double>>(rows), other) == a);
}

TEST_CASE("ann: small and degenerate indexes") {
    // At most max_leaf_size points: every tree is one leaf, queries rank all points exactly.
    const Rows rows = clustered(40, 5, 4, 1.0, 9);
    const AnnIndex small = AnnIndex::build(std::span<const std::vector<double>>(rows));
    const std::vector<double> q = {0.3, -1.0, 2.0, 0.0, 0.5};
    // 40 points fit in one leaf per tree, so every point is a candidate, and the ranking, tie
    // order included, must equal brute force.
    CHECK(indices_of(small.query(q, 100)) == brute_force(rows, q, 100));
    CHECK(indices_of(small.query_by_index(3, 100)) == brute_force(rows, rows[3], 100, 3));
    // 39 because query_by_index leaves out the query point itself.
    CHECK(small.query_by_index(3, 100).size() == 39);
    CHECK(small.query(q, 0).empty());

    // All points identical: random normals and positional splits still terminate;
    // every candidate scores the same, ties by index. A zero query scores 0.
    const Rows same(500, std::vector<double>{1.0, 2.0, 2.0});
    AnnConfig cfg;
    // With leaf size 3 and 500 identical rows, every pivot difference is zero, so each node draws
    // a Gaussian normal, all projections tie, and each split is positional.
    cfg.max_leaf_size = 3;
    const AnnIndex flat = AnnIndex::build(std::span<const std::vector<double>>(same), cfg);
    const auto hits = flat.query_by_index(0, 1000);
    CHECK(!hits.empty());
    // Routing sends all points right at every node, so each tree contributes one leaf of at most 3
    // points; 8 trees give at most 24 candidates.
    CHECK(hits.size() < 100);  // only the leaves reached, never everything
    for (std::size_t j = 0; j < hits.size(); ++j) {
        CHECK(hits[j].second == doctest::Approx(1.0));
        if (j > 0) CHECK(hits[j - 1].first < hits[j].first);
    }
    // A zero query stays zero after scaling, so every dot product, and so every score, is 0.
    const auto zero = flat.query(std::vector<double>{0.0, 0.0, 0.0}, 4);
    CHECK(zero.size() == 4);
    for (const auto& h : zero) CHECK(h.second == 0.0);

    // Empty vectors (dimension 0): every normal is empty, every split positional.
    const Rows empty(100, std::vector<double>{});
    // With dimension 0, each norm is 0, each Gaussian normal is empty, each projection is 0, and
    // each split is positional.
    const AnnIndex none = AnnIndex::build(std::span<const std::vector<double>>(empty), cfg);
    CHECK(none.dim() == 0);
    const auto none_hits = none.query_by_index(5, 3);
    CHECK(!none_hits.empty());
    for (const auto& h : none_hits) CHECK((h.first != 5 && h.second == 0.0));

    // A single point.
    const AnnIndex one = AnnIndex::build(std::span<const std::vector<double>>(Rows{{0.0, 3.0}}));
    // The only point is excluded from its own query, leaving nothing; an outside query still
    // returns it.
    CHECK(one.query_by_index(0, 5).empty());
    CHECK(one.query(std::vector<double>{1.0, 0.0}, 5).size() == 1);
}

TEST_CASE("ann: contract violations stop with their messages") {
    const Rows ok = {{1.0, 0.0}, {0.0, 1.0}};
    const Rows ragged = {{1.0, 0.0}, {0.0, 1.0}, {1.0}};
    const AnnIndex index = AnnIndex::build(std::span<const std::vector<double>>(ok));
    struct Case {
        std::function<void()> call;
        std::string message;
    };
    const std::vector<Case> cases = {
        {[] { (void)AnnIndex::build(std::span<const std::vector<double>>()); },
         "AnnIndex::build requires at least one vector"},
        {[&] { (void)AnnIndex::build(std::span<const std::vector<double>>(ragged)); },
         "AnnIndex::build: vector 2 has dim 1, expected 2"},
        {[] { (void)AnnIndex::build_normalized({}); }, "AnnIndex::build_normalized requires at least one vector"},
        {[&] { (void)AnnIndex::build_normalized(ragged); }, "AnnIndex::build_normalized: vector 2 has dim 1, expected 2"},
        {[&] { (void)AnnIndex::build(std::span<const std::vector<double>>(ok), AnnConfig{0, 40, 1}); },
         "AnnConfig.n_trees must be > 0 (zero trees yields an index that returns no neighbors)"},
        {[&] { (void)AnnIndex::build(std::span<const std::vector<double>>(ok), AnnConfig{8, 0, 1}); },
         "AnnConfig.max_leaf_size must be > 0 (zero recurses forever on singleton partitions)"},
        {[&] { (void)index.query(std::vector<double>{1.0, 2.0, 3.0}, 1); }, "AnnIndex::query: vector has dim 3, expected 2"},
        {[&] { (void)index.query_by_index(2, 1); }, "AnnIndex::query_by_index: index 2 out of range for 2 vectors"},
    };
    // Each call must throw ContractViolation with exactly its message; a call that returns fails
    // the test.
    for (const Case& c : cases) {
        try {
            c.call();
            FAIL("no contract violation for: " << c.message);
        } catch (const ContractViolation& e) {
            CHECK(std::string(e.what()) == c.message);
        }
    }
}

TEST_CASE("ann: the parallel forest build equals the one-thread build, duplicated points included") {
    // From 4,096 rows the trees are built in parallel from predicted generator
    // states; duplicated points force positional splits and wrong guesses.
    Rows rows = clustered(3000, 12, 6, 0.4, 11);
    // 1500 copies of rows (i*7) % 3000 bring the count to 4500, above the 4096 rows that start the
    // parallel build.
    for (std::size_t i = 0; i < 1500; ++i) rows.push_back(rows[(i * 7) % 3000]);
    REQUIRE(rows.size() >= 4096);
    AnnConfig config;
    config.max_leaf_size = 10;
    std::optional<AnnIndex> one, two;
    {
        // Each build runs inside its own ThreadCount scope, one at 1 and one at 2, and the results
        // must be equal.
        ThreadCount threads(1);
        one = AnnIndex::build(std::span<const std::vector<double>>(rows), config);
    }
    {
        ThreadCount threads(2);
        two = AnnIndex::build(std::span<const std::vector<double>>(rows), config);
    }
    CHECK(*one == *two);
}

TEST_CASE("ann: every entry point copies, normalises and screens rows in one parallel pass, alike at 1 and 2 threads") {
    // Duplicated rows, rows far from unit length and a zero row, over 4,096 rows so
    // that both the row pass and the trees run on the workers.
    Rows rows = clustered(3000, 12, 6, 0.4, 17);
    for (std::size_t i = 0; i < 1500; ++i) rows.push_back(rows[(i * 11) % 3000]);
    for (std::size_t i = 0; i < rows.size(); i += 97)
        for (double& x : rows[i]) x *= 1000.0 + static_cast<double>(i);
    rows[5].assign(12, 0.0);
    // The expected stored rows: each divided by its norm (in the index's summation order).
    Rows expected;
    std::vector<double> flat, expected_flat;
    std::vector<Embedding> embeddings;
    for (const auto& r : rows) {
        // The norm is computed in dot4 order so the expected rows match the index's stored rows
        // bit for bit.
        const double norm = std::sqrt(dot4(r, r));
        auto& e = expected.emplace_back(r);
        if (norm > 2.220446049250313e-16)
            for (double& x : e) x /= norm;
        flat.insert(flat.end(), r.begin(), r.end());
        expected_flat.insert(expected_flat.end(), e.begin(), e.end());
        embeddings.emplace_back(r);
    }
    AnnConfig config;
    config.max_leaf_size = 12;
    std::optional<AnnIndex> first;
    for (int threads : {1, 2}) {
        CAPTURE(threads);
        ThreadCount count(threads);
        const AnnIndex from_list = AnnIndex::build(std::span<const std::vector<double>>(rows), config);
        const std::span<const double> stored = from_list.vectors();
        REQUIRE(stored.size() == expected_flat.size());
        // Compares bit patterns, so -0.0 against 0.0, or differing NaN patterns, count as
        // mismatches.
        CHECK(std::equal(stored.begin(), stored.end(), expected_flat.begin(),
                         [](double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }));
        CHECK(AnnIndex::build(std::span<const Embedding>(embeddings), config) == from_list);
        // Every entry point must give the index built from the row list, at the same thread count.
        CHECK(AnnIndex::build(std::span<const double>(flat), 12, config) == from_list);
        CHECK(AnnIndex::build_from_normalized(expected_flat, 12, config) == from_list);
        CHECK(AnnIndex::build_normalized(expected, config) == from_list);
        // The 1-thread index is kept and the 2-thread one must equal it.
        if (!first) first = from_list;
        else CHECK(*first == from_list);
    }

    // Rows the float screen must refuse (a norm above its bound, a NaN) are stored
    // as given and build the same forest at any thread count.
    for (const double bad : {1e7, std::nan("")}) {
        CAPTURE(bad);
        std::vector<double> odd = flat;
        // Sets row 3, column 1, to a value the float screen must refuse, in input passed as
        // already normalised.
        odd[3 * 12 + 1] = bad;
        std::optional<AnnIndex> one, two;
        {
            ThreadCount threads(1);
            one = AnnIndex::build_from_normalized(odd, 12, config);
        }
        {
            ThreadCount threads(2);
            two = AnnIndex::build_from_normalized(odd, 12, config);
        }
        // The refused value must be stored exactly as given.
        CHECK(std::bit_cast<std::uint64_t>(one->vector(3)[1]) == std::bit_cast<std::uint64_t>(bad));
        // A NaN never equals itself, so those indexes are compared through query results only.
        if (!std::isnan(bad)) CHECK(*one == *two);  // (a NaN never compares equal)
        for (std::size_t i = 0; i < rows.size(); i += 7) {
            const auto x = one->query_by_index(i, 10), y = two->query_by_index(i, 10);
            REQUIRE(x.size() == y.size());
            for (std::size_t j = 0; j < x.size(); ++j) {
                CHECK(x[j].first == y[j].first);
                CHECK(std::bit_cast<std::uint64_t>(x[j].second) == std::bit_cast<std::uint64_t>(y[j].second));
            }
        }
    }
}
