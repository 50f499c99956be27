/*
 * Checks the support helpers one by one, each against a plainly computed expectation: the Result
 * type and contract assertions, the parallel loops, the log sink and the py::BorrowFlag
 * reader/writer flag. Then the JSON writer, bounded top-k selection and compensated summation. The
 * expectations are a sequential loop, a fully sorted list or a long double sum.
 */
#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <cstdint>
#include <limits>
#include <optional>
#include <numeric>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "borrow.h"
#include "doctest.h"
#include "support/compensated_sum.h"
#include "support/contract.h"
#include "support/json_writer.h"
#include "support/log.h"
#include "support/parallel.h"
#include "support/result.h"
#include "support/top_k.h"

using namespace korvalen;

TEST_CASE("Result holds a value or an error; misuse is a contract violation") {
    Result<int, std::string> ok = 5;
    Result<int, std::string> bad = unexpected(std::string("boom"));
    CHECK(ok.has_value());
    CHECK(*ok == 5);
    CHECK_FALSE(bad);
    CHECK(bad.error() == "boom");
    // Reading the side a Result does not hold throws ContractViolation, in both directions.
    CHECK_THROWS_AS((void)bad.value(), ContractViolation);
    CHECK_THROWS_AS((void)ok.error(), ContractViolation);
}

TEST_CASE("KORVALEN_ASSERT throws the fixed message") {
    try {
        // The condition is false, so the macro throws carrying the message built here, unchanged.
        KORVALEN_ASSERT(1 + 1 == 3, std::string("expected dimension ") + "4, got 3");
        FAIL("no throw");
    } catch (const ContractViolation& e) {
        CHECK(std::string(e.what()) == "expected dimension 4, got 3");
    }
}

TEST_CASE("parallel loops match a sequential run and rethrow the first failure") {
    // Sizes of none, one, just below 128, exactly 128 and a large one; every slot must end up with
    // its own value.
    for (std::size_t n : {0u, 1u, 127u, 128u, 10000u}) {
        std::vector<double> out(n);
        parallel::for_each_index(n, 128, [&](std::size_t i) { out[i] = static_cast<double>(i) * 0.5; });
        for (std::size_t i = 0; i < n; ++i) CHECK(out[i] == static_cast<double>(i) * 0.5);
    }
    std::vector<std::size_t> sums(4, 0);
    // Each range [b, e) adds into the slot of its start's quarter, and together the blocks must
    // sum to 0 + … + 999 = 499500.
    parallel::for_each_block(1000, 4, 0, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) sums[b * 4 / 1000] += i;
    });
    CHECK(std::accumulate(sums.begin(), sums.end(), std::size_t{0}) == 999u * 1000u / 2u);
    // An exception thrown in one iteration reaches the caller with its type intact.
    CHECK_THROWS_AS(parallel::for_each_index(1000, 1,
                                             [](std::size_t i) {
                                                 if (i == 517) throw std::runtime_error("x");
                                             }),
                    std::runtime_error);
}

namespace {
std::vector<std::string> g_seen;
// Records target:message followed by each field's name, so the test can see what reached the sink.
void record(const log::Event& e) {
    std::string s(e.target);
    s += ':';
    s += e.message;
    for (const auto& f : e.fields) s += "," + f.name;
    g_seen.push_back(s);
}
}  // namespace

TEST_CASE("log events reach the installed sink and are discarded without one") {
    g_seen.clear();
    // set_sink returns the sink it replaces; that sink is put back at the end.
    auto previous = log::set_sink(nullptr);
    // With no sink this event is dropped, so only the later event appears in g_seen.
    log::emit(log::Level::Warning, "t", "dropped");
    CHECK_FALSE(log::enabled());
    log::set_sink(&record);
    CHECK(log::enabled());
    log::emit(log::Level::Warning, "projection.kernel_pca", "slow", {{"n_rows", std::uint64_t{2000}}});
    log::set_sink(previous);
    REQUIRE(g_seen.size() == 1);
    CHECK(g_seen[0] == "projection.kernel_pca:slow,n_rows");
}

TEST_CASE("borrow flag: many readers or one writer, refusals never wait") {
    py::BorrowFlag flag;
    {
        // Any number of shared borrows coexist, but an exclusive borrow is refused while they
        // live.
        auto r1 = py::Borrow::shared(flag);
        auto r2 = py::Borrow::shared(flag);
        CHECK(r1);
        CHECK(r2);
        CHECK_FALSE(py::Borrow::exclusive(flag));  // "Already borrowed"
    }
    {
        auto w = py::Borrow::exclusive(flag);
        CHECK(w);
        CHECK_FALSE(py::Borrow::shared(flag));     // "Already mutably borrowed"
        CHECK_FALSE(py::Borrow::exclusive(flag));  // "Already borrowed"
    }
    CHECK(py::Borrow::exclusive(flag));  // released on scope exit

    // Under contention the flag never admits a writer beside anyone else.
    std::atomic<int> writers{0}, readers{0}, violations{0};
    std::vector<std::thread> threads;
    // Four threads make 20000 attempts each, about a third of them exclusive. The counters change
    // only while a guard is held. So a writer that sees another writer or a reader, or a reader
    // that sees a writer, means the flag admitted a forbidden pair.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20000; ++i) {
                if ((i + t) % 3 == 0) {
                    if (auto w = py::Borrow::exclusive(flag)) {
                        if (writers.fetch_add(1) != 0 || readers.load() != 0) violations++;
                        writers.fetch_sub(1);
                    }
                } else if (auto r = py::Borrow::shared(flag)) {
                    readers.fetch_add(1);
                    if (writers.load() != 0) violations++;
                    readers.fetch_sub(1);
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    CHECK(violations.load() == 0);
}

TEST_CASE("JsonWriter places commas in nested objects and arrays") {
    std::string out;
    korvalen::JsonWriter w(out);
    // Commas must separate siblings at every depth but never follow an opening bracket.
    w.begin_object().field("a", 1.5).key("b").begin_array();
    w.begin_object().end_object().begin_array().value(std::uint64_t{2}).value("x\"").end_array();
    // An empty optional is written as null, as is the NaN below.
    w.end_array().field("c", std::optional<double>{}).field("d", true);
    // value_from appends raw text, here an empty array, and still counts as one value for comma
    // placement.
    w.key("e").value_from([](std::string& o) { o += "[]"; });
    w.field("f", std::numeric_limits<double>::quiet_NaN()).end_object();
    CHECK(out == R"({"a":1.5,"b":[{},[2,"x\""]],"c":null,"d":true,"e":[],"f":null})");
}

TEST_CASE("offer_top_k keeps the k best of a stream") {
    // Values with many ties; each carries its offer position.
    std::vector<std::pair<int, std::size_t>> stream;
    // A fixed-seed linear congruential step. The high bits modulo 17 give values from 0 to 16, so
    // 200 draws hold many ties.
    std::uint64_t state = 12345;
    for (std::size_t i = 0; i < 200; ++i) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        stream.emplace_back(static_cast<int>((state >> 33) % 17), i);
    }
    using Entry = std::pair<int, std::size_t>;
    // A total order (value descending, then position) and the value alone.
    const auto total = [](const Entry& a, const Entry& b) { return a.first != b.first ? a.first > b.first : a.second < b.second; };
    const auto by_value = [](const Entry& a, const Entry& b) { return a.first > b.first; };
    // k runs from zero to past the stream's length; 250 keeps all 200.
    for (const std::size_t k : {0, 1, 5, 17, 199, 200, 250}) {
        CAPTURE(k);
        std::vector<Entry> expected = stream;
        std::sort(expected.begin(), expected.end(), total);
        expected.resize(std::min(k, expected.size()));
        std::vector<Entry> heap, loose;
        std::size_t kept = 0;
        for (const Entry& v : stream) {
            // offer_top_k reports whether it took the value. A taken value may be evicted later,
            // so the takes are at least the final size.
            kept += offer_top_k(heap, k, v, total) ? 1 : 0;
            offer_top_k(loose, k, v, by_value);
        }
        CHECK(kept >= heap.size());
        // The kept set is in no particular order, so it is sorted before comparing it with the
        // first k of the fully sorted stream.
        std::sort(heap.begin(), heap.end(), total);
        CHECK(heap == expected);
        // By value alone: the same values, ties at the boundary in any way.
        std::sort(loose.begin(), loose.end(), total);
        REQUIRE(loose.size() == expected.size());
        for (std::size_t i = 0; i < loose.size(); ++i) CHECK(loose[i].first == expected[i].first);
    }
}

TEST_CASE("CompensatedSum recovers the terms a plain sum loses, and merges partial sums") {
    struct Case {
        std::vector<double> terms;
        double exact;
    };
    // In a plain sum, 1e16 + 1 rounds back to 1e16 because doubles there are 2 apart, and the 1 is
    // lost. The other cases lose terms to 1e100, or keep only 1e-20.
    for (const Case& c : {Case{{1e16, 1.0, -1e16}, 1.0}, Case{{1.0, 1e100, 1.0, -1e100}, 2.0},
                          Case{{3.0, 1e-20, -3.0}, 1e-20}}) {
        CompensatedSum s;
        for (const double x : c.terms) s.add(x);
        CHECK(s.value() == c.exact);
        // Split anywhere and merged: the same value.
        for (std::size_t cut = 0; cut <= c.terms.size(); ++cut) {
            CompensatedSum a, b;
            for (std::size_t i = 0; i < cut; ++i) a.add(c.terms[i]);
            for (std::size_t i = cut; i < c.terms.size(); ++i) b.add(c.terms[i]);
            a.add(b);
            CHECK(a.value() == doctest::Approx(s.value()).epsilon(1e-15));
        }
    }
    // Many terms of mixed magnitude: error at the rounding of the result.
    CompensatedSum s;
    double plain = 0.0;
    long double wide = 0.0L;
    for (int i = 1; i <= 100000; ++i) {
        // Alternating ±1/i terms, with 1e8 added on every third i, so small terms keep landing on
        // a large running total.
        const double x = (i % 2 ? 1.0 : -1.0) / i + 1e8 * (i % 3 == 0);
        s.add(x);
        plain += x;
        wide += x;
    }
    // The long double sum is the reference. The compensated result must be no further from it than
    // the plain sum, and within 1e-15 of it relative.
    CHECK(std::fabs(s.value() - static_cast<double>(wide)) <= std::fabs(plain - static_cast<double>(wide)));
    CHECK(std::fabs(s.value() - static_cast<double>(wide)) <= 1e-15 * std::fabs(static_cast<double>(wide)));
}
