/*
 * Checks the exact cosine k-nearest-neighbour search against a long-double brute force that ranks
 * rows by cosine, highest first, and breaks ties by lower index. The helpers build random
 * matrices, compute that reference order with one row optionally skipped, and reduce hit lists to
 * row indices so rankings compare as plain lists. The cases cover both storage precisions, one and
 * two threads, one query against a batch, and equal cosines. They also cover ranks of watched
 * rows, the neighbour graph and its stop check, the threshold scan, single-precision screening
 * with near-ties, and vectors of extreme magnitude.
 */
#include <algorithm>
#include <cmath>
#include <vector>

#include "doctest.h"
#include "support/exact_knn.h"
#include "test_rng.h"
#include "test_threads.h"

using namespace korvalen;

namespace {

// n × dim values; float-exact when `single` (the block then stores floats).
std::vector<double> random_matrix(std::size_t n, std::size_t dim, std::uint64_t seed, bool single) {
    TestRng rng{seed};
    std::vector<double> v(n * dim);
    for (double& x : v) {
        // The value is uniform(), mapped by 2u - 1; a u in [0, 1) lands in [-1, 1).
        x = rng.uniform() * 2.0 - 1.0;
        // Rounding through float makes every value exactly representable in single precision. The
        // tests then expect from_matrix to report single_precision() and rows to read back bit for
        // bit.
        if (single) x = static_cast<double>(static_cast<float>(x));
    }
    return v;
}

// Brute force in long double: every cosine, then a stable sort by (cosine desc, index).
std::vector<std::size_t> brute_order(const std::vector<double>& x, std::size_t n, std::size_t dim,
                                     const double* q, std::size_t skip) {
    std::vector<long double> cos(n);
    long double qq = 0;
    for (std::size_t d = 0; d < dim; ++d) qq += static_cast<long double>(q[d]) * q[d];
    for (std::size_t i = 0; i < n; ++i) {
        long double dot = 0, xx = 0;
        for (std::size_t d = 0; d < dim; ++d) {
            dot += static_cast<long double>(x[i * dim + d]) * q[d];
            xx += static_cast<long double>(x[i * dim + d]) * x[i * dim + d];
        }
        // A zero-length row or query gets cosine 0 instead of a division by zero. A zero query
        // therefore ties every row at 0, and the stable sort leaves plain index order.
        cos[i] = (xx == 0 || qq == 0) ? 0 : dot / std::sqrt(xx * qq);
    }
    std::vector<std::size_t> order;
    // The skipped row is dropped before sorting, so ranks count only the remaining rows. A skip
    // value matching no index keeps all n.
    for (std::size_t i = 0; i < n; ++i)
        if (i != skip) order.push_back(i);
    // stable_sort with a strict greater-than keeps equal cosines in ascending index order, which
    // is the tie rule the search must match.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return cos[a] > cos[b]; });
    return order;
}

// Drops the cosines so a search result can be compared with brute_order's index list.
std::vector<std::size_t> ids(const std::vector<CosineHit>& hits) {
    std::vector<std::size_t> out;
    for (const CosineHit& h : hits) out.push_back(h.index);
    return out;
}

}  // namespace

TEST_CASE("exact kNN matches brute force for both storage precisions, any thread count and batch") {
    for (const bool single : {true, false}) {
        // 203 rows: a partial last panel; 37 queries: a partial last chunk and tile.
        const std::size_t n = 203, dim = 45, m = 37, k = 7;
        // The two seeds differ, so the queries are not copies of the rows.
        const auto x = random_matrix(n, dim, 11, single);
        const auto qs = random_matrix(m, dim, 12, single);
        const CosineBlock block = CosineBlock::from_matrix(x, n, dim);
        CHECK(block.single_precision() == single);
        std::vector<std::size_t> exclude(m, kNoRow);
        // Every third query excludes one row: query 3 excludes row 15, and query 36 excludes row
        // 180, still below n = 203.
        for (std::size_t q = 0; q < m; q += 3) exclude[q] = q * 5;
        // The trailing empty braces give no watch lists.
        ExactKnnRequest request{qs, m, k, exclude, {}};
        ExactKnnResult first;
        {
            ThreadCount one(1);
            // The one-thread run sits in its own scope, so its ThreadCount does not cover the
            // two-thread run.
            first = exact_knn(block, request);
        }
        ThreadCount two(2);
        const ExactKnnResult second = exact_knn(block, request);
        // Whole hit lists must be equal across thread counts, not just their indices.
        CHECK(first.hits == second.hits);
        for (std::size_t q = 0; q < m; ++q) {
            auto order = brute_order(x, n, dim, qs.data() + q * dim, exclude[q]);
            // The reference lists all 202 or 203 rows; only the first k = 7 are compared.
            order.resize(k);
            CHECK(ids(first.hits[q]) == order);
            // A query alone gives the same bits as the query in a batch.
            const auto alone = exact_knn_one(block, std::span<const double>(qs).subspan(q * dim, dim), k, exclude[q]);
            CHECK(alone == first.hits[q]);
        }
        std::vector<double> row(dim);
        // Row 17 must read back exactly as given in both precisions. For the single-precision
        // block this holds only because the values were rounded through float.
        block.copy_row(17, row);
        CHECK(std::equal(row.begin(), row.end(), x.begin() + 17 * dim));
    }
}

TEST_CASE("exact kNN orders equal cosines by index and keeps k within the rows") {
    // Rows 0, 3 and 5 are the same direction at different lengths: equal cosines.
    const std::size_t dim = 4;
    // Rows: 0 = (1,0,0,0), 1 = (0,1,0,0), 2 = (0,0,1,0), 3 = (2,0,0,0), 4 = (0,0,0,1), 5 =
    // (4,0,0,0).
    std::vector<double> x = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 2, 0, 0, 0, 0, 0, 0, 1, 4, 0, 0, 0};
    const CosineBlock block = CosineBlock::from_matrix(x, 6, dim);
    const std::vector<double> q = {1, 0.5, 0, 0};
    const auto hits = exact_knn_one(block, q, 10);
    // The query's length is about 1.118. Rows 0, 3 and 5 have cosine about 0.894, row 1 about
    // 0.447, and rows 2 and 4 have 0, ordered by index within each tie. k = 10 exceeds the 6 rows,
    // so all 6 come back.
    CHECK(ids(hits) == std::vector<std::size_t>{0, 3, 5, 1, 2, 4});
    CHECK(hits[0].cosine == hits[1].cosine);
    // k = 0 yields no hits.
    CHECK(exact_knn_one(block, q, 0).empty());
    // A zero query has cosine 0 to everything: index order.
    CHECK(ids(exact_knn_one(block, std::vector<double>(dim, 0.0), 3)) == std::vector<std::size_t>{0, 1, 2});
}

TEST_CASE("watched rows get their rank among all rows") {
    const std::size_t n = 300, dim = 16, m = 5;
    const auto x = random_matrix(n, dim, 3, true);
    const auto qs = random_matrix(m, dim, 4, true);
    const CosineBlock block = CosineBlock::from_matrix(x, n, dim);
    std::vector<std::vector<std::size_t>> watch(m);
    std::vector<std::size_t> exclude(m, kNoRow);
    exclude[1] = 9;
    // Each query watches five rows: q*50+1 (1 for query 0, 201 for query 4), rows 299, 9 and 7,
    // and 100000, which lies beyond n = 300.
    for (std::size_t q = 0; q < m; ++q) watch[q] = {q * 50 + 1, 299, 9, 7, 100000};
    // With k = 3, the watched rows are mostly ranked beyond the returned hits, so the ranks must
    // cover all rows.
    const ExactKnnResult r = exact_knn(block, {qs, m, 3, exclude, watch});
    for (std::size_t q = 0; q < m; ++q) {
        const auto order = brute_order(x, n, dim, qs.data() + q * dim, exclude[q]);
        for (std::size_t i = 0; i < watch[q].size(); ++i) {
            const auto it = std::find(order.begin(), order.end(), watch[q][i]);
            // The expected rank is the 1-based position in the brute order, or 0 when the row is
            // absent. That happens for row 100000 in every query and for row 9 in query 1, which
            // excludes it.
            const std::size_t expected = it == order.end() ? 0 : static_cast<std::size_t>(it - order.begin()) + 1;
            CHECK(r.watch_ranks[q][i] == expected);
        }
    }
}

TEST_CASE("the kNN graph skips each row itself; the threshold scan keeps row order") {
    const std::size_t n = 90, dim = 12;
    const auto x = random_matrix(n, dim, 21, false);
    const CosineBlock block = CosineBlock::from_matrix(x, n, dim);
    const auto graph = exact_knn_graph(block, 5);
    REQUIRE(graph.size() == n);
    for (std::size_t i = 0; i < n; i += 7) {
        // Each checked row (0, 7, …, 84) is its own query with itself skipped, the way the graph
        // must skip it.
        auto order = brute_order(x, n, dim, x.data() + i * dim, i);
        order.resize(5);
        CHECK(ids(graph[i]) == order);
    }
    const std::vector<double> q(x.begin(), x.begin() + dim);
    // The threshold scan must return exactly the rows whose cosine is at least 0.3, in ascending
    // row order rather than by cosine.
    const auto within = rows_within_cosine(block, q, 0.3);
    // k = n with no exclusion returns every row with its cosine, from which the expected set is
    // filtered.
    const auto all = exact_knn_one(block, q, n);
    std::vector<std::size_t> expected;
    for (const CosineHit& h : all)
        if (h.cosine >= 0.3) expected.push_back(h.index);
    std::sort(expected.begin(), expected.end());
    CHECK(ids(within) == expected);
    // The query is row 0 itself, so row 0 passes the threshold and comes first in row order.
    CHECK(within.front().index == 0);
}

TEST_CASE("the kNN graph polls its stop check between blocks of rows and keeps nothing once stopped") {
    const std::size_t n = 2100, dim = 4;  // three blocks of rows
    const auto x = random_matrix(n, dim, 23, true);
    const CosineBlock block = CosineBlock::from_matrix(x, n, dim);
    const auto plain = exact_knn_graph(block, 4);
    std::size_t polls = 0;
    // This check answers true only after 100 polls, so here it never stops the build, and the
    // result must equal the unpolled graph.
    const auto polled = exact_knn_graph(block, 4, StopCheck([&] { return ++polls > 100; }));
    REQUIRE(polled);
    CHECK(*polled == plain);
    // One poll per block of rows: three for these 2100 rows.
    CHECK(polls == 3);
    polls = 0;
    // This check answers true on its second poll, so the build must stop after the second block.
    const StopCheck stop([&] { return ++polls == 2; });
    // A stopped build returns an empty result. polls stays at 2, so nothing polls again after
    // stopping, and the check records that it stopped.
    CHECK_FALSE(exact_knn_graph(block, 4, stop));
    CHECK(polls == 2);
    CHECK(stop.stopped());
}

TEST_CASE("a batch screened in single precision gives the scan's bits, near-ties and segments included") {
    // 9,000 rows (several row segments for one chunk of queries), float-exact values.
    const std::size_t n = 9000, dim = 8, m = 20, k = 5;
    // Float-exact values, so the block is stored in single precision, as required below.
    auto x = random_matrix(n, dim, 31, true);
    // Rows 100..139: one direction with float-sized nudges, so the screen cannot
    // separate the k-th row from the rest (those queries fall back to the scan);
    // rows 200..203 and 6000..6003 repeat one row exactly (ties across segments).
    for (std::size_t i = 100; i < 140; ++i)
        for (std::size_t d = 0; d < dim; ++d)
            x[i * dim + d] = static_cast<float>(x[100 * dim + d] * (1.0 + 1e-7 * static_cast<double>(i % 7)));
    // Rows 201–203 and 6000–6003 become exact copies of row 200.
    for (std::size_t i : {201, 202, 203, 6000, 6001, 6002, 6003})
        std::copy_n(x.begin() + 200 * dim, dim, x.begin() + static_cast<std::ptrdiff_t>(i * dim));
    auto qs = random_matrix(m, dim, 32, true);
    // Query 0 points into the near-tie group and query 1 equals row 200, the exact-tie group.
    std::copy_n(x.begin() + 100 * dim, dim, qs.begin());
    std::copy_n(x.begin() + 200 * dim, dim, qs.begin() + dim);
    const CosineBlock block = CosineBlock::from_matrix(x, n, dim);
    REQUIRE(block.single_precision());
    std::vector<std::size_t> exclude(m, kNoRow);
    exclude[1] = 201;
    for (const int variant : {0, 1, 2}) {
        // Variant 0 uses one thread and variant 1 two. Variant 2 uses two threads with the wide
        // screen disallowed, so both screening kernels run.
        ThreadCount count(variant == 0 ? 1 : 2);
        allow_wide_screen(variant != 2);  // both screening kernels
        const ExactKnnResult r = exact_knn(block, {qs, m, k, exclude, {}});
        // Re-allows the wide screen so later searches do not inherit the disallowed setting.
        allow_wide_screen(true);
        for (std::size_t q = 0; q < m; ++q) {
            const auto alone = exact_knn_one(block, std::span<const double>(qs).subspan(q * dim, dim), k, exclude[q]);
            CHECK(r.hits[q] == alone);
        }
        // Query 1 excludes row 201. The seven copies left tie at the same cosine, so index order
        // picks 200, 202, 203, 6000 and 6001 for k = 5.
        CHECK(ids(r.hits[1]) == std::vector<std::size_t>{200, 202, 203, 6000, 6001});
    }
    // The screened answers carry the plain scan's cosines (the threshold scan is
    // never screened): the same rows at and above the k-th cosine, the same bits.
    for (std::size_t q = 0; q < m; ++q) {
        const std::span<const double> query = std::span<const double>(qs).subspan(q * dim, dim);
        const auto hits = exact_knn_one(block, query, k);
        // The k-th hit's cosine is the threshold. Since the scan keeps cosines at or above it,
        // every row tied with the k-th hit is included.
        const auto within = rows_within_cosine(block, query, hits.back().cosine);
        std::vector<CosineHit> sorted(within);
        // Sorting with cosine_before and cutting to k must rebuild the same hits, cosines included
        // bit for bit.
        std::sort(sorted.begin(), sorted.end(), cosine_before);
        sorted.resize(std::min(sorted.size(), k));
        CHECK(sorted == hits);
    }
}

TEST_CASE("rows and queries of extreme scale are searched by direction") {
    const std::size_t n = 40, dim = 6;
    const auto x = random_matrix(n, dim, 41, false);
    auto scaled = x;
    for (std::size_t d = 0; d < dim; ++d) {
        // Row 3 is scaled to near the double maximum, so its squared components overflow. Row 4 is
        // scaled so they underflow, and row 5 is multiplied by 2^700.
        scaled[3 * dim + d] *= 1e307;
        scaled[4 * dim + d] *= 1e-300;
        scaled[5 * dim + d] = std::ldexp(scaled[5 * dim + d], 700);
    }
    const CosineBlock plain = CosineBlock::from_matrix(x, n, dim);
    const CosineBlock block = CosineBlock::from_matrix(scaled, n, dim);
    // Rows read back as given.
    std::vector<double> row(dim);
    for (const std::size_t r : {3, 4, 5}) {
        block.copy_row(r, row);
        CHECK(std::equal(row.begin(), row.end(), scaled.begin() + static_cast<std::ptrdiff_t>(r * dim)));
    }
    CHECK(direction_exponent(std::span<const double>(x).subspan(0, dim)) == 0);
    for (std::size_t q = 0; q < 6; ++q) {
        std::vector<double> query(x.begin() + static_cast<std::ptrdiff_t>(q * dim),
                                  x.begin() + static_cast<std::ptrdiff_t>((q + 1) * dim));
        const auto want = ids(exact_knn_one(plain, query, 8));
        // Queries are scaled past overflow of their squares, into underflow, and by 1e-320, which
        // produces subnormal values with far fewer significant bits.
        for (const double s : {1.0, 1e306, 1e-300, 1e-320}) {
            std::vector<double> big(query);
            for (double& v : big) v *= s;
            const auto got = exact_knn_one(block, big, 8);
            // Only the scales that keep full precision must reproduce the unscaled ranking; the
            // subnormal query is exempt.
            if (s > 1e-310) CHECK(ids(got) == want);
            // At every scale the query's own row ranks first, including rows 3–5, which are scaled
            // in the block.
            CHECK(got.front().index == q);
            for (const CosineHit& h : got) CHECK(std::isfinite(h.cosine));
        }
        // A power of two that needs no scaling changes no bit.
        std::vector<double> two(query);
        // Multiplying by 2^300 is exact for these values below 1 in magnitude and stays far below
        // overflow, so the hits, cosines included, must not change.
        for (double& v : two) v = std::ldexp(v, 300);
        CHECK(exact_knn_one(plain, two, 8) == exact_knn_one(plain, query, 8));
    }
}
