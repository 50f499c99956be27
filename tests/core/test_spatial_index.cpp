/*
 * Tests SpatialIndex, which files items by radius into shells (ShellIndex) and by direction into
 * theta×phi sectors (SectorIndex), and returns the k items nearest a query direction.
 * ReferenceIndex restates the search independently: it runs exhaustively over storage order for up
 * to 500 distinct ids, and otherwise uses a sector pre-filter with a doubling margin, followed by
 * a bounded max-heap on 1 − cos. check_same_as_reference compares each hit's id, tag and distance
 * with that reference, and one test also measures recall against brute force. Other cases cover
 * bin edge values, zero-division errors, repeated ids, determinism across threads and insert_all
 * versus one-by-one insertion.
 */
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <queue>
#include <string>
#include <thread>
#include <vector>

#include "doctest.h"
#include "test_rng.h"
#include "geometry/constants.h"
#include "geometry/distance.h"
#include "geometry/vec3.h"
#include "index/spatial_index.h"
#include "support/contract.h"

using namespace korvalen;

namespace {

struct TestItem {
    std::string id;
    SphericalPoint position;
    // Distinguishes copies that share an id, and tells insertion positions apart.
    int tag = 0;
};

std::string item_id(std::size_t i) {
    std::string digits = std::to_string(i);
    // Pads to four digits, so 7 becomes "s-0007". Longer numbers keep all their digits, so ids
    // stay distinct.
    return "s-" + std::string(digits.size() < 4 ? 4 - digits.size() : 0, '0') + digits;
}

// Small deterministic generator for test data (independent of the library's).
SphericalPoint direction(TestRng& rng, double r) {
    // z uniform in [−1, 1) with phi = acos(z) spreads directions evenly over the sphere. theta is
    // capped below 2π.
    const double z = 2.0 * rng.uniform() - 1.0;
    return {r, std::min(kTwoPi * rng.uniform(), std::nextafter(kTwoPi, 0.0)), std::acos(z)};
}
// Points gathered round a few centres, so sectors are unevenly filled.
SphericalPoint clustered(TestRng& rng, double r) {
    static const SphericalPoint centres[] = {{1, 0.3, 0.4}, {1, 2.0, 1.6}, {1, 4.4, 2.9}, {1, 5.9, 1.2}};
    // The % 4 guards the case where uniform() · 4 rounds to 4.
    const SphericalPoint c = centres[static_cast<std::size_t>(rng.uniform() * 4) % 4];
    // Jitters each angle by up to ±0.2. theta is wrapped back into range and phi is clamped to [0,
    // π].
    const double theta = std::fmod(c.theta + 0.4 * (rng.uniform() - 0.5) + kTwoPi, kTwoPi);
    const double phi = std::clamp(c.phi + 0.4 * (rng.uniform() - 0.5), 0.0, kPi);
    return {r, theta, phi};
}

// Ten equal shells to radius 1.0, giving boundaries 0, 0.1, …, 1.0.
SpatialIndexBuilder default_builder() { return SpatialIndexBuilder{}.uniform_shells(10, 1.0); }

// The search exactly as stated, written plainly and independently of the index's
// structures: candidates are all items in storage order up to 500 ids; otherwise
// items are binned into sectors here and gathered sector by sector in number order
// while the margin doubles; a max-heap that a tie does not replace.
struct ReferenceIndex {
    // These must equal the builder's divisions. Tests that change the builder set these fields
    // too.
    std::size_t theta_divisions = 12, phi_divisions = 6;
    std::vector<TestItem> inserted;               // insertion order
    // Keyed by id, so a repeated id overwrites its entry. directions.size() counts distinct ids,
    // and every copy of an id is scored with its latest direction.
    std::map<std::string, CartesianPoint> directions;

    void insert(const TestItem& item) {
        inserted.push_back(item);
        directions[item.id] = unit_direction(item.position);
    }

    std::size_t bin(double scaled, std::size_t divisions) const {
        const double f = std::floor(scaled);
        // The negated test sends zero, negatives and NaN to bin 0.
        if (!(f > 0)) return 0;
        // Capping at 1e18 before the cast keeps huge values such as 1e300 convertible. The result
        // is clamped to the last bin, so θ = 2π with 12 divisions gives floor(12) = 12, which
        // becomes 11.
        return std::min(static_cast<std::size_t>(std::min(f, 1e18)), divisions - 1);
    }

    // (index into `order`, proxy), nearest first.
    std::vector<std::pair<const TestItem*, double>> nearest(const std::vector<TestItem>& order, SphericalPoint point,
                                                            std::size_t k) const {
        if (k == 0) return {};
        const CartesianPoint q = unit_direction(point);
        std::vector<const TestItem*> candidates;
        // The threshold counts distinct ids, not stored copies. The exhaustive path walks the
        // index's own storage order, repeated copies included.
        if (directions.size() <= 500) {
            for (const TestItem& it : order) candidates.push_back(&it);
        } else {
            const std::size_t td = theta_divisions, pd = phi_divisions;
            std::vector<std::vector<const TestItem*>> sectors(td * pd);
            // Candidates come out in sector-number order and, within a sector, in insertion order.
            // Each copy is binned by its own position.
            for (const TestItem& it : inserted) {
                const std::size_t tb = bin(td * it.position.theta / kTwoPi, td);
                const std::size_t pb = bin(pd * it.position.phi / kPi, pd);
                // Numbering puts phi fastest, the same as SectorIndex::sector_for.
                sectors[pb + pd * tb].push_back(&it);
            }
            // At least 100 candidates, or 20 per neighbour, capped at the distinct count. k = 10
            // wants 200 and k = 1 wants 100.
            const std::size_t target = std::min(directions.size(), std::max<std::size_t>(100, 20 * k));
            const double dt = kTwoPi / td, dp = kPi / pd;
            // 1 − cos of a sector's angular diagonal. For 12×6, dt = dp ≈ 0.5236, the diagonal ≈
            // 0.7405 and base ≈ 0.262, so the margin starts near 0.524.
            const double base = 1 - std::cos(std::sqrt(dt * dt + dp * dp));
            double margin = std::max(2 * base, 0.01);
            for (;;) {
                candidates.clear();
                for (std::size_t s = 0; s < td * pd; ++s) {
                    const double tc = (static_cast<double>(s / pd) + 0.5) * dt;
                    const double pc = (static_cast<double>(s % pd) + 0.5) * dp;
                    // Spherical law of cosines: c is the cosine of the angle between the sector
                    // centre and the query, clamped for acos-style safety.
                    const double c = std::clamp(
                        std::cos(pc) * std::cos(point.phi) +
                            std::sin(pc) * std::sin(point.phi) *
                                (std::cos(tc) * std::cos(point.theta) + std::sin(tc) * std::sin(point.theta)),
                        -1.0, 1.0);
                    if (base + margin >= 1 - c) {
                        candidates.insert(candidates.end(), sectors[s].begin(), sectors[s].end());
                    }
                }
                // 1 − c never exceeds 2, so once the margin reaches 2 every sector is admitted and
                // the loop must end.
                if (margin >= 2 || candidates.size() >= target) break;
                margin *= 2;
            }
        }
        using Entry = std::pair<double, std::size_t>;  // proxy, candidate position
        std::priority_queue<Entry> heap;
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            const CartesianPoint d = directions.at(candidates[i]->id);
            // 1 − cos grows with the angle, so it ranks like the angle without needing acos.
            const double proxy = 1 - std::clamp(vec3::dot(d, q), -1.0, 1.0);
            if (heap.size() < k) {
                heap.push({proxy, i});
            } else if (proxy < heap.top().first) {
                heap.pop();
                heap.push({proxy, i});
            }
        }
        std::vector<std::pair<const TestItem*, double>> out;
        std::vector<Entry> kept;
        for (; !heap.empty(); heap.pop()) kept.push_back(heap.top());
        // Sorting by (proxy, position) puts the nearest first and breaks ties by candidate order.
        std::sort(kept.begin(), kept.end());
        for (const Entry& e : kept) out.push_back({candidates[e.second], e.first});
        return out;
    }
};

// Builds the index and its reference from `n` items with distinct ids.
template <typename Gen>
void fill(SpatialIndex<TestItem>& index, ReferenceIndex& ref, std::size_t n, Gen&& gen) {
    for (std::size_t i = 0; i < n; ++i) {
        TestItem item{item_id(i), gen(i), static_cast<int>(i)};
        index.insert(item);
        ref.insert(item);
    }
}

void check_same_as_reference(const SpatialIndex<TestItem>& index, const ReferenceIndex& ref, SphericalPoint q,
                             std::size_t k) {
    // The index's own storage order feeds the reference's exhaustive path.
    const std::vector<TestItem> order = index.items();
    const auto expected = ref.nearest(order, q, k);
    const auto got = index.nearest(q, k);
    REQUIRE(got.size() == expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        CHECK(got[i].item.id == expected[i].first->id);
        CHECK(got[i].item.tag == expected[i].first->tag);
        // The distance must exactly equal angular_distance to the hit's stored position, even
        // though ranking uses the id's current direction.
        CHECK(got[i].distance == angular_distance(q, got[i].item.position));
    }
}

}  // namespace

TEST_CASE("spatial index: shells by radius") {
    SpatialIndexBuilder builder = default_builder();
    REQUIRE(builder.boundaries.size() == 11);
    CHECK(builder.boundaries.front() == 0.0);
    CHECK(builder.boundaries.back() == 1.0);
    CHECK(SpatialIndexBuilder{}.uniform_shells(0, 1.0).boundaries.empty());

    const ShellIndex shells(builder.boundaries);
    // Eleven boundaries give 12 shells: one below 0, ten between boundaries, and one at 1.0 or
    // above.
    CHECK(shells.shell_count() == 12);
    struct Case {
        double r;
        std::size_t shell;
    };
    // A radius on a boundary goes to the upper shell, so 0.0 maps to 1 and 1.0 to 11. The cases
    // expect −0.0 in shell 0 and NaN placed by its sign bit.
    const Case cases[] = {
        {1.0, 11}, {0.05, 1}, {0.0, 1}, {-0.0, 0}, {-0.1, 0}, {0.1, 2}, {0.95, 10}, {7.0, 11},
        {std::numeric_limits<double>::infinity(), 11}, {std::numeric_limits<double>::quiet_NaN(), 11},
        {-std::numeric_limits<double>::quiet_NaN(), 0},
    };
    for (const Case& c : cases) {
        CAPTURE(c.r);
        CHECK(shells.shell_for(c.r) == c.shell);
    }

    // Unsorted, repeated boundaries are sorted and de-duplicated.
    const ShellIndex messy(ShellIndexBuilder{}.boundary(0.5).boundary(0.2).boundary(0.5).boundary(0.2).boundaries);
    REQUIRE(messy.boundaries().size() == 2);
    CHECK(messy.boundaries()[0] == 0.2);
    CHECK(messy.shell_count() == 3);
    CHECK(messy.shell_for(0.3) == 1);
    CHECK(messy.shell_for(0.5) == 2);
    // No boundaries: one shell holds everything.
    CHECK(ShellIndex({}).shell_for(3.0) == 0);
}

TEST_CASE("spatial index: sector bins and numbering") {
    const SectorIndex sectors(12, 6);
    // 12 × 6 = 72 sectors.
    REQUIRE(sectors.sector_count() == 72);
    // The largest double below 2π.
    const double tiny = std::nextafter(kTwoPi, 0.0);
    struct Case {
        double theta, phi;
        std::size_t theta_bin, phi_bin;
    };
    const Case cases[] = {
        {0.0, 0.0, 0, 0},
        {tiny, 1.0, 11, 1},                                     // just below 2π: last theta bin
        {1.0, kPi, 1, 5},                                       // φ = π is capped into the last bin
        {kTwoPi, 0.1, 11, 0},                                   // out of range: capped
        {-0.5, -0.1, 0, 0},                                     // negative: 0
        {std::numeric_limits<double>::quiet_NaN(), 0.7, 0, 1},  // NaN: 0
        {1e300, 1e300, 11, 5},
    };
    for (const Case& c : cases) {
        CAPTURE(c.theta);
        CAPTURE(c.phi);
        CHECK(sectors.theta_bin(c.theta) == c.theta_bin);
        CHECK(sectors.phi_bin(c.phi) == c.phi_bin);
        // A sector number is phi_bin + 6 · theta_bin.
        CHECK(sectors.sector_for(c.theta, c.phi) == c.phi_bin + 6 * c.theta_bin);
    }
}

TEST_CASE("spatial index: zero divisions") {
    struct Case {
        std::size_t theta, phi;
        const char* field;
    };
    // theta is checked first, so both being zero reports theta_divisions.
    const Case cases[] = {{0, 6, "theta_divisions"}, {0, 0, "theta_divisions"}, {12, 0, "phi_divisions"}};
    for (const Case& c : cases) {
        auto checked = SectorIndex::try_new(c.theta, c.phi);
        REQUIRE_FALSE(checked.has_value());
        CHECK(checked.error() == IndexError::zero_divisions(c.field));
        const std::string message = std::string("SectorIndex::new called with zero divisions; use try_new to handle: ") +
                                    c.field + " must be at least 1";
        // The throwing constructor and build both raise ContractViolation with the same text,
        // while try_new and try_build return the error instead.
        CHECK_THROWS_WITH_AS(SectorIndex(c.theta, c.phi), message.c_str(), ContractViolation);
        SpatialIndexBuilder b = default_builder();
        b.theta_divisions = c.theta;
        b.phi_divisions = c.phi;
        CHECK_THROWS_WITH_AS(b.build<TestItem>(), message.c_str(), ContractViolation);
        auto tried = b.try_build<TestItem>();
        REQUIRE_FALSE(tried.has_value());
        CHECK(tried.error().field == c.field);
    }
    // One division each way is the smallest valid grid.
    CHECK(SectorIndex::try_new(1, 1).has_value());
}

TEST_CASE("spatial index: insert, get, items and len") {
    auto index = default_builder().build<TestItem>();
    CHECK(index.len() == 0);
    CHECK(index.items().empty());
    CHECK_FALSE(index.get("nope").has_value());
    CHECK(index.nearest({1, 0, 0}, 5).empty());

    // Radius 0.95 maps to shell 10, 0.05 to shell 1 and 0.0 to shell 1.
    index.insert({"a", {0.95, 1.0, 1.0}, 1});
    index.insert({"b", {0.05, 2.0, 2.0}, 2});
    index.insert({"c", {0.95, 3.0, 0.5}, 3});
    index.insert({"d", {0.0, 4.0, 3.0}, 4});
    CHECK(index.len() == 4);
    // Storage order: shells ascending, insertion order within a shell.
    std::vector<std::string> ids;
    for (const TestItem& it : index.items()) ids.push_back(it.id);
    CHECK(ids == std::vector<std::string>{"b", "d", "a", "c"});
    REQUIRE(index.get("c").has_value());
    CHECK(index.get("c")->tag == 3);
    CHECK(index.core().shell_of("a") == std::optional<std::size_t>(10));
    // θ = 1.0 gives floor(12 / 2π) = 1 and φ = 1.0 gives floor(6 / π) = 1, so the sector is 1 + 6
    // · 1 = 7.
    CHECK(index.core().sector_of("a") == std::optional<std::size_t>(1 + 6 * 1));

    // A repeated id replaces the map entries but leaves the earlier copy listed.
    index.insert({"a", {0.15, 5.0, 2.5}, 10});
    CHECK(index.len() == 4);
    CHECK(index.items().size() == 5);
    CHECK(index.core().shell_of("a") == std::optional<std::size_t>(2));
    CHECK(index.get("a")->tag == 10);  // the copy in the id's current shell
    // The stored direction is the unit vector of the latest angles.
    const CartesianPoint expected = unit_direction({1, 5.0, 2.5});
    const CartesianPoint d = *index.core().direction_of("a");
    CHECK(d.x == expected.x);
    CHECK(d.y == expected.y);
    CHECK(d.z == expected.z);
    // Re-inserted into the same shell: get returns the first copy listed there.
    index.insert({"a", {0.15, 0.5, 0.5}, 11});
    CHECK(index.get("a")->tag == 10);
    // Both copies are scored with the id's current direction.
    const auto hits = index.nearest({1, 0.5, 0.5}, 2);
    REQUIRE(hits.size() == 2);
    CHECK(hits[0].item.id == "a");
    CHECK(hits[1].item.id == "a");
}

TEST_CASE("spatial index: nearest edge cases") {
    auto index = default_builder().build<TestItem>();
    // Same direction, several radii: all at distance 0 and first.
    const SphericalPoint q{1.0, 1.2, 0.8};
    // Four items share q's direction at radii 0.2 to 0.95. The other sixteen lie elsewhere.
    for (int i = 0; i < 4; ++i) index.insert({item_id(i), {0.2 + 0.25 * i, q.theta, q.phi}, i});
    for (int i = 4; i < 20; ++i) index.insert({item_id(i), {0.5, 0.2 * i, 0.1 * i}, i});
    CHECK(index.nearest(q, 0).empty());
    // k above the item count returns all 20, sorted by distance.
    const auto all = index.nearest(q, 1000);
    CHECK(all.size() == 20);
    for (int i = 0; i < 4; ++i) CHECK(all[i].distance == 0.0);
    for (std::size_t i = 1; i < all.size(); ++i) CHECK(all[i - 1].distance <= all[i].distance);
    CHECK(index.nearest(q, 3).size() == 3);
}

TEST_CASE("spatial index: 500 items search exhaustively, 501 through the sectors") {
    for (const std::size_t n : {std::size_t{500}, std::size_t{501}}) {
        auto index = default_builder().build<TestItem>();
        ReferenceIndex ref;
        TestRng rng{0x9E3779B97F4A7C15ull + n};
        // Radii in [0.3, 1.0) spread the items over several shells.
        fill(index, ref, n, [&](std::size_t) { return direction(rng, 0.3 + 0.7 * rng.uniform()); });
        std::size_t found = 0, wanted = 0;
        for (int qi = 0; qi < 200; ++qi) {
            const SphericalPoint q = direction(rng, 1.0);
            for (const std::size_t k : {std::size_t{1}, std::size_t{10}, std::size_t{37}}) {
                check_same_as_reference(index, ref, q, k);
                // Recall against brute force over every item.
                std::vector<std::pair<double, std::string>> brute;
                // Ground truth: every item ranked by true angular distance.
                for (const TestItem& it : ref.inserted) brute.push_back({angular_distance(q, it.position), it.id});
                std::sort(brute.begin(), brute.end());
                const auto got = index.nearest(q, k);
                REQUIRE(got.size() == k);
                for (std::size_t i = 0; i < k; ++i) {
                    wanted += 1;
                    // Counts each true top-k id that appears anywhere in the result.
                    found += std::any_of(got.begin(), got.end(),
                                         [&](const auto& h) { return h.item.id == brute[i].second; });
                }
            }
        }
        const double recall = static_cast<double>(found) / static_cast<double>(wanted);
        MESSAGE("n = " << n << ": recall@k against brute force " << recall);
        // Five hundred distinct ids use the exhaustive path, so recall must be exact. At 501 the
        // sector pre-filter can miss items.
        if (n == 500) {
            CHECK(recall == 1.0);
        } else {
            CHECK(recall >= 0.95);
        }
    }
}

TEST_CASE("spatial index: sector search matches the stated algorithm") {
    struct Config {
        std::size_t n, theta, phi;
        bool clustered;
    };
    // Grids range from one sector, where every item is always a candidate, to 40×20. Clustered
    // data leaves many sectors empty.
    const Config configs[] = {
        {2000, 12, 6, false}, {2000, 12, 6, true}, {1200, 1, 1, false},
        {1500, 3, 2, true},   {3000, 40, 20, false}, {800, 7, 5, true},
    };
    for (const Config& cfg : configs) {
        CAPTURE(cfg.n);
        CAPTURE(cfg.theta);
        CAPTURE(cfg.phi);
        SpatialIndexBuilder b = default_builder();
        b.theta_divisions = cfg.theta;
        b.phi_divisions = cfg.phi;
        auto index = b.build<TestItem>();
        ReferenceIndex ref;
        ref.theta_divisions = cfg.theta;
        ref.phi_divisions = cfg.phi;
        TestRng rng{0xC0FFEEull * cfg.n + cfg.theta};
        fill(index, ref, cfg.n, [&](std::size_t) {
            return cfg.clustered ? clustered(rng, rng.uniform()) : direction(rng, rng.uniform());
        });
        for (int qi = 0; qi < 60; ++qi) {
            const SphericalPoint q = qi % 3 == 0 ? clustered(rng, 1.0) : direction(rng, 1.0);
            // k = n + 5 makes the target the full distinct count, so the margin doubles until
            // every sector is admitted.
            for (const std::size_t k : {std::size_t{1}, std::size_t{10}, std::size_t{64}, cfg.n + 5}) {
                check_same_as_reference(index, ref, q, k);
            }
        }
        // Poles and the seam, where sector bounds are widest.
        for (const SphericalPoint q : {SphericalPoint{1, 0, 0}, SphericalPoint{1, 0, kPi},
                                       SphericalPoint{1, std::nextafter(kTwoPi, 0.0), 1.5}}) {
            check_same_as_reference(index, ref, q, 10);
        }
    }
}

TEST_CASE("spatial index: repeated ids past 500 keep the stated behaviour") {
    auto index = default_builder().build<TestItem>();
    ReferenceIndex ref;
    TestRng rng{77};
    fill(index, ref, 700, [&](std::size_t) { return direction(rng, rng.uniform()); });
    // Re-inserts every seventh id, 100 in all, at new positions. Distinct ids stay at 700, so the
    // sector path still applies.
    for (std::size_t i = 0; i < 700; i += 7) {
        TestItem again{item_id(i), direction(rng, rng.uniform()), 1000 + static_cast<int>(i)};
        index.insert(again);
        ref.insert(again);
    }
    CHECK(index.len() == 700);
    for (int qi = 0; qi < 50; ++qi) check_same_as_reference(index, ref, direction(rng, 1.0), 15);
}

TEST_CASE("spatial index: deterministic and safe for concurrent reads") {
    auto index = default_builder().build<TestItem>();
    ReferenceIndex ref;
    TestRng rng{4242};
    fill(index, ref, 5000, [&](std::size_t) { return clustered(rng, rng.uniform()); });
    std::vector<SphericalPoint> queries;
    for (int i = 0; i < 200; ++i) queries.push_back(direction(rng, 1.0));
    // Records the id and distance of the ten nearest for each query, in order.
    auto run_all = [&](std::vector<std::vector<std::pair<std::string, double>>>& out) {
        out.clear();
        for (const SphericalPoint& q : queries) {
            std::vector<std::pair<std::string, double>> row;
            for (const auto& h : index.nearest(q, 10)) row.push_back({h.item.id, h.distance});
            out.push_back(std::move(row));
        }
    };
    std::vector<std::vector<std::pair<std::string, double>>> first, second, threaded[4];
    run_all(first);
    run_all(second);
    CHECK(first == second);
    std::vector<std::thread> threads;
    // Each thread writes only to its own output vector while sharing read-only access to the
    // index.
    for (auto& out : threaded) threads.emplace_back([&run_all, &out] { run_all(out); });
    for (auto& t : threads) t.join();
    for (const auto& out : threaded) CHECK(out == first);
}

TEST_CASE("spatial index: the sector pre-filter starts at 501 distinct ids") {
    // Query on the equator near +x. The filler sits in an admitted sector about 88°
    // away; the lone item sits about 76° away in a sector whose centre is too far to
    // be admitted. The exhaustive search finds the lone item, the sector search
    // does not (it has enough candidates without it).
    const double deg = kPi / 180.0;
    const SphericalPoint q{1.0, 0.01, kPi / 2};
    const TestItem lone{"lone", {1.0, 61 * deg, 29 * deg}, -1};
    // 499 fillers plus "lone" make 500 distinct ids, which is exhaustive. 500 fillers make 501,
    // which uses sectors.
    for (const std::size_t filler : {std::size_t{499}, std::size_t{500}}) {
        auto index = default_builder().build<TestItem>();
        ReferenceIndex ref;
        index.insert(lone);
        ref.insert(lone);
        fill(index, ref, filler, [&](std::size_t i) {
            // Fillers sit at θ 88.5°–89.5°, φ 89°: theta bin floor(2.95) = 2 and phi bin
            // floor(2.97) = 2, so sector 14. "lone" falls in theta bin 2, phi bin 0, which is
            // sector 12.
            return SphericalPoint{0.5, (88.5 + static_cast<double>(i) / 500.0) * deg, 89 * deg};
        });
        // For k = 1 the target is 100, which the 500 fillers in sector 14 meet at the first
        // margin.
        const auto hit = index.nearest(q, 1);
        REQUIRE(hit.size() == 1);
        CHECK((hit[0].item.id == "lone") == (index.len() <= 500));
        check_same_as_reference(index, ref, q, 1);
    }
}

TEST_CASE("spatial index: insert_all equals inserting one by one, repeated ids included") {
    // Enough items that the placements are computed on the workers.
    TestRng rng(71);
    std::vector<TestItem> items;
    for (std::size_t i = 0; i < 20000; ++i) {
        // An id equal to i / 2 was already inserted as itself at step i / 2, since i / 2 never
        // falls on a repeating step. For example, i = 10 reuses id 5.
        const std::size_t id = i % 7 == 3 ? i / 2 : i;  // every seventh id repeats an earlier one
        items.push_back({item_id(id), clustered(rng, rng.uniform()), static_cast<int>(i)});
    }
    auto one_by_one = default_builder().build<TestItem>();
    for (const TestItem& item : items) one_by_one.insert(item);
    auto at_once = default_builder().build<TestItem>();
    at_once.insert_all(items);

    // slot_count compares stored copies, repeats included, while len compares distinct ids.
    REQUIRE(at_once.slot_count() == one_by_one.slot_count());
    CHECK(at_once.len() == one_by_one.len());
    CHECK(at_once.core().storage_order() == one_by_one.core().storage_order());
    // Checks every 97th item.
    for (std::size_t i = 0; i < items.size(); i += 97) {
        const std::string& id = items[i].id;
        CHECK(at_once.get(id)->tag == one_by_one.get(id)->tag);
        CHECK(at_once.core().sector_of(id) == one_by_one.core().sector_of(id));
        CHECK(at_once.core().shell_of(id) == one_by_one.core().shell_of(id));
    }
    for (int q = 0; q < 50; ++q) {
        const SphericalPoint query = direction(rng, 1.0);
        const auto a = at_once.nearest(query, 10), b = one_by_one.nearest(query, 10);
        REQUIRE(a.size() == b.size());
        for (std::size_t j = 0; j < a.size(); ++j) {
            CHECK(a[j].item.tag == b[j].item.tag);
            // Distances must match exactly, not just approximately.
            CHECK(a[j].distance == b[j].distance);
        }
    }
}
