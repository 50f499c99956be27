/*
 * Tests the in-memory vector store and the bridge that builds a projection pipeline from any
 * VectorStore. Helpers make records, integer-valued rows whose cosine scores can be rechecked
 * exactly, a reference cosine score, filled stores and three axis-aligned categories. LogCapture
 * installs a sink that copies each event into a mutex-guarded global list, so tests can read the
 * bridge's warnings and their fields. CannedStore acts as a second backend that returns fixed
 * records and search hits. The tests cover error texts, cursor parsing, upsert, search, listing
 * and payload semantics, concurrency, record preparation, paging limits, id translation, sync,
 * rebuild and hybrid re-ranking.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <omp.h>

#include "doctest.h"
#include "pipeline/pipeline.h"
#include "support/log.h"
#include "vectordb/bridge.h"
#include "vectordb/in_memory_store.h"

using namespace korvalen;

namespace {

// Metadata defaults to an empty JSON-style object, so records carry no fields unless given some.
VectorRecord record(std::string id, std::vector<double> v, Metadata meta = Metadata::object()) {
    return VectorRecord{std::move(id), std::move(v), std::move(meta)};
}

// Keeps only the ids, in result order, for comparing rankings.
std::vector<std::string> ids_of(const std::vector<SearchResult>& results) {
    std::vector<std::string> out;
    for (const auto& r : results) out.push_back(r.id);
    return out;
}

// Small-integer vectors: every dot product and squared norm is exact whatever the
// summation order, so a plain re-derivation gives bit-identical scores.
std::vector<std::vector<double>> integer_rows(std::size_t n, std::size_t dim, std::uint64_t seed) {
    std::vector<std::vector<double>> rows(n, std::vector<double>(dim));
    std::uint64_t s = seed;
    for (auto& row : rows)
        for (double& x : row) {
            // Advances a 64-bit linear congruential state; unsigned overflow wraps, so the
            // sequence is fixed for a given seed.
            s = s * 6364136223846793005ULL + 1442695040888963407ULL;
            // Bits 33 and up, taken mod 7 and shifted by −3, give integers from −3 to 3; a
            // remainder of 0 becomes −3 and a remainder of 6 becomes 3.
            x = static_cast<double>(static_cast<int>((s >> 33) % 7) - 3);
        }
    return rows;
}

// Plain cosine similarity computed in one pass over both vectors.
double reference_score(const std::vector<double>& q, const std::vector<double>& v) {
    double dot = 0, qq = 0, vv = 0;
    for (std::size_t i = 0; i < q.size(); ++i) {
        dot += q[i] * v[i];
        qq += q[i] * q[i];
        vv += v[i] * v[i];
    }
    const double qn = std::sqrt(qq), vn = std::sqrt(vv);
    // If either norm is below this tiny threshold the score is 0, so zero vectors and zero queries
    // score 0 instead of dividing by zero.
    if (qn < 2.220446049250313e-16 || vn < 2.220446049250313e-16) return 0.0;
    return dot / (qn * vn);
}

std::shared_ptr<InMemoryStore> filled_store(const std::vector<std::vector<double>>& rows,
                                            const std::vector<std::string>& cats = {}) {
    // The store's dimension comes from the first row, or is 0 when there are no rows; the
    // collection is always named "c".
    auto store = std::make_shared<InMemoryStore>("c", rows.empty() ? 0 : rows[0].size());
    std::vector<VectorRecord> records;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        Metadata meta = Metadata::object();
        // A category is written only when `cats` is non-empty, and then it must have at least one
        // entry per row.
        if (!cats.empty()) meta["category"] = cats[i];
        // Ids are "doc-" plus the row index, which lets tests map results back to rows.
        records.push_back(record("doc-" + std::to_string(i), rows[i], std::move(meta)));
    }
    // A failed upsert fails the calling test, since REQUIRE works inside this helper.
    REQUIRE(store->upsert(std::move(records)));
    return store;
}

// Three categories around the x, y and z axes of a 5-dimensional space.
std::vector<std::vector<double>> axis_rows(std::size_t per, std::vector<std::string>& cats) {
    std::vector<std::vector<double>> rows;
    const char* names[] = {"a", "b", "c"};
    for (std::size_t c = 0; c < 3; ++c)
        for (std::size_t j = 0; j < per; ++j) {
            std::vector<double> v(5, 0.0);
            v[c] = 1.0 + 0.1 * static_cast<double>(j);
            v[(c + 1) % 3] = 0.05 * static_cast<double>(j % 3);
            v[3] = 0.02 * static_cast<double>(j);
            v[4] = 0.01 * static_cast<double>((j * 7) % 5);
            rows.push_back(v);
            cats.push_back(names[c]);
        }
    return rows;
}

// An owning copy of a log event, with the target and message turned into strings, so it outlives
// the sink call.
struct CapturedEvent {
    log::Level level;
    std::string target;
    std::string message;
    std::vector<log::Field> fields;
};

// The sink is a free function, so captured events go into this global; the mutex guards the push
// from concurrent emitters.
std::mutex g_events_mu;
std::vector<CapturedEvent> g_events;

void capture(const log::Event& e) {
    std::lock_guard lock(g_events_mu);
    g_events.push_back({e.level, std::string(e.target), std::string(e.message), e.fields});
}

struct LogCapture {
    // Clears old events and installs the capturing sink, keeping the previous sink so the
    // destructor can put it back.
    LogCapture() {
        g_events.clear();
        previous = log::set_sink(&capture);
    }
    ~LogCapture() { log::set_sink(previous); }
    // Keeps only the events logged under the bridge's target, ignoring events from the store or
    // pipeline.
    std::vector<CapturedEvent> bridge_events() const {
        std::vector<CapturedEvent> out;
        for (const auto& e : g_events)
            if (e.target == kBridgeLogTarget) out.push_back(e);
        return out;
    }
    log::Sink previous;
};

// Finds a field by name and reads it as an unsigned 64-bit value; std::get throws if it holds
// another type, and a missing field fails the test.
std::uint64_t field_u64(const CapturedEvent& e, const std::string& name) {
    for (const auto& f : e.fields)
        if (f.name == name) return std::get<std::uint64_t>(f.value);
    FAIL("missing field " << name);
    return 0;
}

// A second backend: returns canned search results (some without vectors or of
// another length) and lists a fixed set of records.
class CannedStore final : public VectorStore {
public:
    // Records returned by list, in this order.
    std::vector<VectorRecord> records;
    // Search hits returned as they are, whatever the query.
    std::vector<SearchResult> results;
    Status<VectorStoreError> upsert(std::vector<VectorRecord>) override { return {}; }
    // Returns the first min(k, results) canned hits without scoring, so the bridge has to re-rank
    // them itself.
    Result<std::vector<SearchResult>, VectorStoreError> search(std::span<const double>, std::size_t k) const override {
        std::vector<SearchResult> out(results.begin(), results.begin() + static_cast<std::ptrdiff_t>(
                                                                              std::min(k, results.size())));
        return out;
    }
    // Without a cursor the page holds every record, with any cursor the page is empty, and
    // next_cursor is never set, so a paging loop stops after one page.
    Result<ListPage, VectorStoreError> list(std::size_t, std::optional<std::string_view> cursor) const override {
        ListPage page;
        if (!cursor) page.records = records;
        return page;
    }
    Result<std::size_t, VectorStoreError> count() const override { return records.size(); }
    Status<VectorStoreError> set_payload(std::vector<PayloadUpdate>) override { return {}; }
    // The reported dimension is always 3.
    std::size_t dimension() const override { return 3; }
};

}  // namespace

TEST_CASE("vector store error messages") {
    using E = VectorStoreError;
    CHECK(E::connection_failed("refused").message() == "connection failed: refused");
    CHECK(E::backend("boom").message() == "backend error: boom");
    CHECK(E::dimension_mismatch(3, 4).message() == "dimension mismatch: expected 3, got 4");
    CHECK(E::record_not_found("x").message() == "record not found: x");
    CHECK(E::collection_not_found("docs").message() == "collection not found: docs");
    CHECK(E::serialization("bad").message() == "serialization error: bad");
    CHECK(E::invalid_configuration("k").message() == "invalid configuration: k");
    CHECK(E::insufficient_data("few").message() == "insufficient data: few");
    CHECK(E::pipeline_not_built().message() == "pipeline not built \xe2\x80\x94 call build_pipeline() first");
    CHECK(E::rate_limited(std::nullopt).message() == "rate limited by backend");
    CHECK(E::rate_limited(250).message() == "rate limited by backend (retry after 250ms)");
    // Sizes appear in the message in the order they are passed: the response size, then the cap.
    CHECK(E::response_too_large(2048, 1024).message() == "response size 2048 exceeds cap of 1024 bytes");
}

TEST_CASE("pagination cursors are plain decimal offsets") {
    // Cursors are decimal offsets: leading zeros are accepted ("0017" is 17) and the largest
    // size_t value parses.
    CHECK(parse_cursor("0") == 0u);
    CHECK(parse_cursor("0017") == 17u);
    CHECK(parse_cursor("18446744073709551615") == std::numeric_limits<std::size_t>::max());
    // Signs, surrounding spaces, decimal points, hex prefixes, the empty string and a value one
    // past the size_t maximum are all refused.
    for (const char* bad : {"", "+1", "-1", " 1", "1 ", "1.0", "0x10", "abc", "18446744073709551616"})
        CHECK_MESSAGE(!parse_cursor(bad), bad);
}

TEST_CASE("in-memory upsert: replacing keeps the place, bad batches change nothing") {
    InMemoryStore store("docs", 3);
    REQUIRE(store.upsert({record("a", {1, 0, 0}), record("b", {0, 1, 0}), record("c", {0, 0, 1})}));
    Metadata meta = Metadata::object();
    meta["tag"] = "new";
    // Re-upserting "b" replaces its vector and metadata but keeps it at list position 1, and the
    // count stays at 3.
    REQUIRE(store.upsert({record("b", {0, 0, 2}, meta)}));
    CHECK(*store.count() == 3);
    auto page = store.list(10, std::nullopt);
    REQUIRE(page);
    REQUIRE(page->records.size() == 3);
    CHECK(page->records[1].id == "b");
    CHECK(*page->records[1].vector == std::vector<double>{0, 0, 2});
    CHECK(page->records[1].metadata == meta);

    SUBCASE("a wrong length anywhere in the batch stores nothing") {
        // The batch is all or nothing: valid record "d" is not stored because "e" has length 2.
        auto r = store.upsert({record("d", {1, 1, 1}), record("e", {1, 1})});
        REQUIRE(!r);
        CHECK(r.error().message() == "dimension mismatch: expected 3, got 2");
        CHECK(*store.count() == 3);
    }
    SUBCASE("a missing vector counts as length 0") {
        // An absent vector is reported as length 0 in the dimension error.
        VectorRecord none{"d", std::nullopt, Metadata::object()};
        auto r = store.upsert({none});
        REQUIRE(!r);
        CHECK(r.error().message() == "dimension mismatch: expected 3, got 0");
    }
    SUBCASE("non-finite values are refused, naming the record") {
        const double nan = std::numeric_limits<double>::quiet_NaN();
        auto r = store.upsert({record("d", {1, 1, 1}), record("x\"y", {1, nan, 0})});
        REQUIRE(!r);
        // The message quotes the id with its inner quote escaped, prints the value as NaN or -inf,
        // and gives its index; neither batch stores anything.
        CHECK(r.error().message() == "invalid configuration: record \"x\\\"y\" has a non-finite value NaN at index 1");
        auto inf = store.upsert({record("e", {-std::numeric_limits<double>::infinity(), 0, 0})});
        REQUIRE(!inf);
        CHECK(inf.error().message() == "invalid configuration: record \"e\" has a non-finite value -inf at index 0");
        CHECK(*store.count() == 3);
    }
    SUBCASE("an id repeated within one batch: the last one wins, in the first one's place") {
        // A repeated id keeps the first occurrence's position (index 3) with the last occurrence's
        // vector.
        REQUIRE(store.upsert({record("d", {1, 1, 0}), record("d", {1, 1, 1})}));
        auto all = store.list(10, std::nullopt);
        REQUIRE(all->records.size() == 4);
        CHECK(all->records[3].id == "d");
        CHECK(*all->records[3].vector == std::vector<double>{1, 1, 1});
    }
}

TEST_CASE("in-memory search against a brute-force reference") {
    // 2000 rows leave the sequential path; duplicated rows make exact ties.
    auto rows = integer_rows(2000, 16, 11);
    // Rows 1500–1999 repeat rows 0–499, so every query has exact ties between pairs of rows.
    for (std::size_t i = 1500; i < 2000; ++i) rows[i] = rows[i - 1500];
    rows[7] = std::vector<double>(16, 0.0);  // a zero vector scores 0
    auto store = filled_store(rows);
    const auto queries = integer_rows(20, 16, 99);
    for (std::size_t k : {std::size_t{1}, std::size_t{10}, std::size_t{257}}) {
        for (const auto& q : queries) {
            std::vector<std::size_t> order(rows.size());
            std::iota(order.begin(), order.end(), 0);
            std::vector<double> scores(rows.size());
            for (std::size_t i = 0; i < rows.size(); ++i) scores[i] = reference_score(q, rows[i]);
            // Stable descending sort: tied rows keep ascending index order, which is the tie order
            // the store must match.
            std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return scores[a] > scores[b]; });
            auto got = store->search(q, k);
            REQUIRE(got);
            REQUIRE(got->size() == k);
            for (std::size_t j = 0; j < k; ++j) {
                CHECK((*got)[j].id == "doc-" + std::to_string(order[j]));
                // Scores are compared with ==, which works because integer-valued inputs make the
                // reference score bit-identical.
                CHECK((*got)[j].score == scores[order[j]]);
                CHECK(*(*got)[j].vector == rows[order[j]]);
            }
        }
    }
}

TEST_CASE("in-memory search: edge cases and thread-count independence") {
    auto rows = integer_rows(600, 8, 5);
    auto store = filled_store(rows);

    SUBCASE("a zero query scores every record 0, in insertion order") {
        auto got = store->search(std::vector<double>(8, 0.0), 5);
        REQUIRE(got);
        // With every score 0, ties break by insertion order, so the first five inserted records
        // come back.
        CHECK(ids_of(*got) == std::vector<std::string>{"doc-0", "doc-1", "doc-2", "doc-3", "doc-4"});
        for (const auto& r : *got) CHECK(r.score == 0.0);
    }
    SUBCASE("k beyond the store returns every record; k = 0 none") {
        // A k larger than the store returns all 600 records, led by the row used as the query.
        auto all = store->search(rows[3], 10'000'000'000ULL);
        REQUIRE(all);
        CHECK(all->size() == 600);
        CHECK(all->front().id == "doc-3");
        CHECK(store->search(rows[3], 0)->empty());
    }
    SUBCASE("a query of another length") {
        auto r = store->search(std::vector<double>(7, 1.0), 3);
        REQUIRE(!r);
        CHECK(r.error().message() == "dimension mismatch: expected 8, got 7");
    }
    SUBCASE("a row's score does not depend on the rows scored with it") {
        // Real-valued rows of a length with a tail: in a store of 11 rows the last
        // three are scored one by one, in a store of 12 within a group of four.
        std::vector<std::vector<double>> real(12, std::vector<double>(19));
        for (std::size_t i = 0; i < real.size(); ++i)
            for (std::size_t d = 0; d < 19; ++d) real[i][d] = std::sin(1.3 * static_cast<double>(i * 19 + d) + 0.1);
        auto eleven = filled_store({real.begin(), real.begin() + 11});
        auto twelve = filled_store(real);
        // The query is row 11 reversed, a real-valued vector unlike any row.
        const std::vector<double> q(real[11].rbegin(), real[11].rend());
        auto a = eleven->search(q, 11);
        auto b = twelve->search(q, 12);
        REQUIRE(a);
        REQUIRE(b);
        // Each of the 11 rows must score exactly the same in the 12-row store.
        for (const auto& r : *a) {
            const auto same = std::find_if(b->begin(), b->end(), [&](const SearchResult& x) { return x.id == r.id; });
            REQUIRE(same != b->end());
            CHECK(same->score == r.score);
        }
    }
    SUBCASE("same results for one thread and for many") {
        std::vector<double> q(8);
        for (std::size_t i = 0; i < 8; ++i) q[i] = 0.37 * static_cast<double>(i) - 1.1;
        // The thread count is restored afterwards so later tests run with the original setting.
        const int before = omp_get_max_threads();
        omp_set_num_threads(1);
        auto one = store->search(q, 50);
        // At least 4 threads, even on machines whose default is lower.
        omp_set_num_threads(std::max(before, 4));
        auto many = store->search(q, 50);
        omp_set_num_threads(before);
        REQUIRE(one);
        REQUIRE(many);
        CHECK(ids_of(*one) == ids_of(*many));
        for (std::size_t i = 0; i < one->size(); ++i) CHECK((*one)[i].score == (*many)[i].score);
    }
}

TEST_CASE("in-memory listing, cursors and payload merges") {
    auto store = filled_store(integer_rows(10, 4, 3));
    std::vector<std::string> seen;
    std::optional<std::string> cursor;
    std::vector<std::optional<std::string>> cursors;
    // Pages of 4 over 10 records give sizes 4, 4, 2, with cursors "4", "8" and then none.
    do {
        auto page = store->list(4, cursor ? std::optional<std::string_view>(*cursor) : std::nullopt);
        REQUIRE(page);
        for (const auto& r : page->records) seen.push_back(r.id);
        cursor = page->next_cursor;
        cursors.push_back(cursor);
    } while (cursor);
    CHECK(cursors == std::vector<std::optional<std::string>>{"4", "8", std::nullopt});
    CHECK(seen.size() == 10);
    CHECK(seen[9] == "doc-9");
    // A cursor equal to the count gives an empty page; a cursor past the end gives no next cursor
    // and no error.
    CHECK(store->list(4, "10")->records.empty());
    CHECK(!store->list(4, "99")->next_cursor);

    // A cursor with a leading space is an error, and the message quotes it as given.
    auto bad = store->list(4, " 4");
    REQUIRE(!bad);
    CHECK(bad.error().message() == "invalid configuration: invalid pagination cursor: \" 4\"");

    Metadata f1 = Metadata::object(), f2 = Metadata::object();
    f1["k"] = 1;
    f1["j"] = "x";
    f2["k"] = 2;
    // Updates apply in order: "doc-2" gets f1, then f2 overwrites "k" and keeps "j". The unknown
    // id "nope" is skipped without failing the call.
    REQUIRE(store->set_payload({{"doc-2", f1}, {"nope", f1}, {"doc-2", f2}}));
    // The page at offset 2 with size 1 is the third record, "doc-2".
    auto page = store->list(1, "2");
    CHECK(page->records[0].metadata["k"] == 2);
    CHECK(page->records[0].metadata["j"] == "x");
    CHECK(*store->count() == 10);
}

TEST_CASE("in-memory store: concurrent upserts and searches") {
    auto store = std::make_shared<InMemoryStore>("c", 4);
    std::vector<std::thread> threads;
    // One failure slot per thread, so the threads never write a shared counter.
    std::vector<int> failures(4, 0);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                // x is at least 1, so no thread ever upserts a zero-leading vector, and each id is
                // distinct across threads.
                const double x = t * 100 + i + 1;
                std::string id = "t";
                id += std::to_string(t * 1000 + i);
                if (!store->upsert({record(std::move(id), {x, 1, 0, 0})})) ++failures[t];
                if (!store->search(std::vector<double>{1, 0, 0, 0}, 3)) ++failures[t];
            }
        });
    for (auto& t : threads) t.join();
    CHECK(failures == std::vector<int>(4, 0));
    // 4 threads × 50 distinct ids gives 200 records, so no concurrent upsert was lost.
    CHECK(*store->count() == 200);
}

TEST_CASE("bridge: creation and record preparation") {
    SUBCASE("batch_size 0 is refused") {
        // A 0 in the second options field is refused as batch_size.
        auto b = VectorStoreBridge::create(std::make_shared<InMemoryStore>("c", 3), {RadialStrategy(), 0, 10, true});
        REQUIRE(!b);
        CHECK(b.error().message() == "invalid configuration: batch_size must be at least 1");
    }
    SUBCASE("fewer than 3 records") {
        auto store = filled_store({{1, 0, 0}, {0, 1, 0}});
        auto b = VectorStoreBridge::create(store, {});
        auto r = b->build_pipeline("category");
        REQUIRE(!r);
        CHECK(r.error().message() == "insufficient data: need at least 3 records, got 2");
        // A failed build leaves no pipeline behind.
        CHECK(b->pipeline() == nullptr);
    }
    SUBCASE("near-zero vectors, in exponent form") {
        // A magnitude of 1e-12 counts as near-zero. The message names the id and index and prints
        // the magnitude in exponent form; an exact zero prints as 0.00e0.
        auto store = filled_store({{1, 0, 0}, {1e-12, 0, 0}, {0, 1, 0}});
        auto b = VectorStoreBridge::create(store, {});
        auto r = b->prepare_records("category");
        REQUIRE(!r);
        CHECK(r.error().message() ==
              "invalid configuration: record 'doc-1' (index 1) is a near-zero vector (magnitude 1.00e-12)");
        auto zero = filled_store({{1, 0, 0}, {0, 1, 0}, {0, 0, 0}});
        auto z = VectorStoreBridge::create(zero, {})->prepare_records("category");
        CHECK(z.error().message() ==
              "invalid configuration: record 'doc-2' (index 2) is a near-zero vector (magnitude 0.00e0)");
    }
    SUBCASE("categories from metadata strings, else unknown") {
        auto store = std::make_shared<InMemoryStore>("c", 3);
        Metadata m1 = Metadata::object(), m2 = Metadata::object(), m3 = Metadata::object(), m4 = Metadata::object();
        m1["kind"] = "alpha";
        m2["kind"] = 7;
        m4["kind"] = "";
        REQUIRE(store->upsert({record("p", {1, 0, 0}, m1), record("q", {0, 1, 0}, m2), record("r", {0, 0, 1}, m3),
                               record("s", {1, 1, 0}, m4)}));
        auto prepared = VectorStoreBridge::create(store, {})->prepare_records("kind");
        REQUIRE(prepared);
        // Only string metadata becomes the category: a number (7) or a missing key gives
        // "unknown", while an empty string is kept as it is.
        CHECK(prepared->categories == std::vector<std::string>{"alpha", "unknown", "unknown", ""});
        CHECK(prepared->store_ids == std::vector<std::string>{"p", "q", "r", "s"});
    }
    SUBCASE("a backend whose records differ in length or hold non-finite values") {
        auto canned = std::make_shared<CannedStore>();
        canned->records = {record("a", {1, 0, 0}), record("b", {0, 1, 0}), record("c", {0, 0, 1, 0})};
        auto b = VectorStoreBridge::create(canned, {});
        // The length-4 record is refused against the expected 3; after replacing it, an infinite
        // value is reported by id, index and position.
        CHECK(b->prepare_records("category").error().message() == "dimension mismatch: expected 3, got 4");
        canned->records[2] = record("c", {0, std::numeric_limits<double>::infinity(), 1});
        CHECK(b->prepare_records("category").error().message() ==
              "invalid configuration: record 'c' (index 2) has a non-finite value inf at position 1");
    }
}

TEST_CASE("bridge: paging order and max_records") {
    std::vector<std::string> cats;
    auto rows = axis_rows(8, cats);
    auto store = filled_store(rows, cats);
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < rows.size(); ++i) expected.push_back("doc-" + std::to_string(i));
    for (std::size_t batch : {std::size_t{1}, std::size_t{7}, std::size_t{100}}) {
        // Each batch size yields records in the store's own order, so paging never reorders or
        // skips.
        auto prepared = VectorStoreBridge::create(store, {RadialStrategy(), batch, 500000, true})->prepare_records("category");
        REQUIRE(prepared);
        CHECK(prepared->store_ids == expected);
        CHECK(prepared->categories == cats);
    }
    LogCapture logs;
    for (std::size_t batch : {std::size_t{1}, std::size_t{7}, std::size_t{100}}) {
        g_events.clear();
        // A limit of 10 keeps the first 10 of 24 records and logs exactly one max_records warning
        // per preparation, whatever the batch size.
        auto prepared = VectorStoreBridge::create(store, {RadialStrategy(), batch, 10, true})->prepare_records("category");
        REQUIRE(prepared);
        CHECK(prepared->store_ids == std::vector<std::string>(expected.begin(), expected.begin() + 10));
        auto events = logs.bridge_events();
        const auto warned = std::count_if(events.begin(), events.end(), [](const CapturedEvent& e) {
            return e.level == log::Level::Warning && e.message.find("max_records") != std::string::npos;
        });
        CHECK(warned == 1);
    }
    g_events.clear();
    // A limit equal to the record count truncates nothing and logs no warning.
    auto exact = VectorStoreBridge::create(store, {RadialStrategy(), 8, rows.size(), true})->prepare_records("category");
    REQUIRE(exact);
    auto events = logs.bridge_events();
    CHECK(std::none_of(events.begin(), events.end(),
                       [](const CapturedEvent& e) { return e.level == log::Level::Warning; }));
}

TEST_CASE("bridge: ids both ways, queries in store ids, sync and rebuild") {
    std::vector<std::string> cats;
    auto rows = axis_rows(6, cats);
    auto store = std::make_shared<InMemoryStore>("c", 5);
    std::vector<VectorRecord> records;
    // Store ids that look like pipeline ids of other items.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        Metadata meta = Metadata::object();
        meta["category"] = cats[i];
        // Store ids s-1000 onward look like pipeline item ids ("s-0004" is item 4), so translation
        // mistakes would show.
        records.push_back(record("s-" + std::to_string(1000 + i), rows[i], meta));
    }
    REQUIRE(store->upsert(std::move(records)));
    auto bridge = VectorStoreBridge::create(store, {});
    REQUIRE(bridge);
    // Queries and sync fail until a pipeline has been built.
    CHECK(bridge->nearest(rows[0], 3).error() == BridgeQueryError(VectorStoreError::pipeline_not_built()));
    CHECK(!bridge->sync_projections());
    REQUIRE(bridge->build_pipeline("category"));
    CHECK(bridge->size() == rows.size());
    CHECK(bridge->dimension() == 5);
    CHECK(bridge->pipeline_id_for("s-1004") == "s-0004");
    CHECK(bridge->store_id_for("s-0004") == "s-1004");
    // Each map answers only its own kind of id: "s-0004" is not a store id and "s-1004" is not a
    // pipeline id.
    CHECK(!bridge->pipeline_id_for("s-0004"));
    CHECK(!bridge->store_id_for("s-1004"));

    // The same pipeline built directly: volumetric PCA with the magnitude radius.
    std::vector<Embedding> embeddings;
    for (const auto& r : rows) embeddings.emplace_back(r);
    auto pca = PcaProjection::fit(embeddings);
    pca->set_volumetric(true);
    // Builds the same pipeline directly from the same rows and categories, to compare the bridge's
    // answers against.
    auto direct = KorvalenPipeline::with_projection(cats, std::move(*pca), embeddings);
    REQUIRE(direct);

    auto out = bridge->nearest(rows[7], 4);
    REQUIRE(out);
    auto want = direct->nearest(rows[7], 4);
    REQUIRE(want);
    const auto& hits = *out;
    const auto& direct_hits = *want;
    REQUIRE(hits.size() == direct_hits.size());
    for (std::size_t i = 0; i < hits.size(); ++i) {
        // A direct hit's item index n must come back from the bridge as store id s-(1000 + n),
        // with the same distance and category.
        CHECK(hits[i].id == "s-" + std::to_string(1000 + *parse_item_id(direct_hits[i].id)));
        CHECK(hits[i].distance == direct_hits[i].distance);
        CHECK(hits[i].category == direct_hits[i].category);
    }
    auto hier = bridge->hierarchical_nearest(rows[2], 3);
    REQUIRE(hier);
    // Hierarchical results are also reported in store ids.
    for (const auto& h : *hier) CHECK(h.id.rfind("s-10", 0) == 0);

    SUBCASE("concept paths translate both ways; unmapped ids are unknown") {
        auto path = bridge->concept_path("s-1000", "s-1017", 10);
        REQUIRE(path);
        const auto& p = *path;
        REQUIRE(p);
        CHECK(p->steps.front().id == "s-1000");
        CHECK(p->steps.back().id == "s-1017");
        for (const auto& s : p->steps) CHECK(bridge->pipeline_id_for(s.id));
        // "s-0003" is a pipeline id, not a store id, so the bridge reports it as unknown.
        auto unknown = bridge->concept_path("s-0003", "s-1001", 10);
        REQUIRE(!unknown);
        CHECK(message_of(unknown.error()) == "unknown id: \"s-0003\"");
        auto target = bridge->concept_path("s-1001", "nope", 10);
        CHECK(message_of(target.error()) == "unknown id: \"nope\"");
    }
    SUBCASE("sync writes the indexed position of every item") {
        REQUIRE(bridge->sync_projections());
        auto page = store->list(100, std::nullopt);
        REQUIRE(page->records.size() == rows.size());
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const auto& meta = page->records[i].metadata;
            const EmbeddingItem* item = direct->find_item(item_id(i));
            CHECK(meta["category"] == cats[i]);
            // Sync adds position fields to the existing metadata, leaving the category in place,
            // and the values equal the directly built pipeline's positions exactly.
            CHECK(meta["_korvalen_r"].get<double>() == item->position.r);
            CHECK(meta["_korvalen_theta"].get<double>() == item->position.theta);
            CHECK(meta["_korvalen_phi"].get<double>() == item->position.phi);
        }
    }
    SUBCASE("a rebuild sees new records and replaces the maps") {
        REQUIRE(store->upsert({record("late", {1, 1, 1, 0, 0})}));
        REQUIRE(bridge->build_pipeline("category"));
        CHECK(bridge->size() == rows.size() + 1);
        // The rebuild lists the new record after the original rows, so it gets the next item
        // index.
        CHECK(bridge->pipeline_id_for("late") == item_id(rows.size()));
    }
    SUBCASE("fitting errors become invalid configuration") {
        auto flat = filled_store({{1, 0}, {0, 1}, {1, 1}});
        auto b = VectorStoreBridge::create(flat, {});
        auto r = b->build_pipeline("category");
        REQUIRE(!r);
        CHECK(r.error().kind == VectorStoreError::Kind::InvalidConfiguration);
        // A fitting failure on 2-dimensional rows is reported as an invalid configuration; the
        // config path adds a "projection fit failed" prefix.
        CHECK(r.error().message().rfind("invalid configuration: embedding dimension 2", 0) == 0);
        PipelineConfig config;
        auto with = b->build_pipeline_with_config("category", config);
        REQUIRE(!with);
        CHECK(with.error().message().rfind("invalid configuration: projection fit failed: ", 0) == 0);
    }
}

TEST_CASE("bridge: hybrid search re-ranks exactly and reports what it dropped") {
    std::vector<std::string> cats;
    auto rows = axis_rows(5, cats);
    std::vector<double> query{0.9, 0.3, 0.1, 0.05, 0.0};

    SUBCASE("in-memory store: the exact cosine order, a warning when too few remain") {
        auto store = filled_store(rows, cats);
        auto bridge = VectorStoreBridge::create(store, {});
        // Hybrid search also fails before a pipeline is built.
        CHECK(!bridge->hybrid_search(query, 3, 10));
        REQUIRE(bridge->build_pipeline("category"));
        LogCapture logs;
        auto got = bridge->hybrid_search(query, 3, 10);
        REQUIRE(got);
        REQUIRE(got->size() == 3);
        std::vector<std::size_t> order(rows.size());
        std::iota(order.begin(), order.end(), 0);
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            return reference_score(query, rows[a]) > reference_score(query, rows[b]);
        });
        for (std::size_t i = 0; i < 3; ++i) {
            CHECK((*got)[i].id == "doc-" + std::to_string(order[i]));
            // Scores are compared within a 1e-12 relative tolerance rather than exactly.
            CHECK((*got)[i].score == doctest::Approx(reference_score(query, rows[order[i]])).epsilon(1e-12));
        }
        // A full result set logs nothing.
        CHECK(logs.bridge_events().empty());
        // With recall_k 2 below final_k 5, only 2 results return, along with a single warning that
        // carries the counts.
        auto few = bridge->hybrid_search(query, 5, 2);
        REQUIRE(few);
        CHECK(few->size() == 2);
        auto events = logs.bridge_events();
        REQUIRE(events.size() == 1);
        CHECK(events[0].level == log::Level::Warning);
        CHECK(events[0].message ==
              "hybrid_search returned fewer results than requested; consider raising recall_k or enabling vector "
              "storage on the backend");
        CHECK(field_u64(events[0], "recalled") == 2);
        CHECK(field_u64(events[0], "final_k") == 5);
        CHECK(field_u64(events[0], "recall_k") == 2);
        CHECK(field_u64(events[0], "dropped_no_vector") == 0);
        CHECK(field_u64(events[0], "dropped_dim_mismatch") == 0);
    }
    SUBCASE("another backend: candidates without vectors or of another length are dropped") {
        auto canned = std::make_shared<CannedStore>();
        canned->records = {record("a", {1, 0, 0}), record("b", {0, 1, 0}), record("c", {0, 0, 1})};
        canned->results = {SearchResult{"x", 0.9, std::nullopt, Metadata::object()},
                           SearchResult{"y", 0.8, std::vector<double>{0, 1, 0}, Metadata::object()},
                           SearchResult{"z", 0.7, std::vector<double>{1, 0}, Metadata::object()},
                           SearchResult{"w", 0.1, std::vector<double>{1, 0, 0}, Metadata::object()}};
        auto bridge = VectorStoreBridge::create(canned, {});
        REQUIRE(bridge->build_pipeline("category"));
        LogCapture logs;
        // "x" (no vector) and "z" (length 2) are dropped. For the query {1, 0.1, 0}, "w" scores
        // 1/√1.01 ≈ 0.995 and "y" scores 0.1/√1.01 ≈ 0.0995, so "w" wins despite its backend score
        // of 0.1.
        auto got = bridge->hybrid_search(std::vector<double>{1, 0.1, 0}, 1, 4);
        REQUIRE(got);
        REQUIRE(got->size() == 1);
        CHECK(got->front().id == "w");  // re-ranked by the exact cosine
        auto events = logs.bridge_events();
        REQUIRE(events.size() == 1);
        // Dropped candidates are reported at debug level, with one count per reason.
        CHECK(events[0].level == log::Level::Debug);
        CHECK(events[0].message ==
              "hybrid_search dropped candidates missing `vector` or with mismatched dimensions; re-rank couldn't "
              "score them");
        CHECK(field_u64(events[0], "dropped_no_vector") == 1);
        CHECK(field_u64(events[0], "dropped_dim_mismatch") == 1);
    }
}
