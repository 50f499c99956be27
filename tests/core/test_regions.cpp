/*
 * Tests the spherical cap, triangle, coverage, exclusivity, Voronoi, curvature-signature and
 * coherence routines by rebuilding each result independently. Analytic cap areas are checked
 * against Simpson quadrature in integrated_intersection, and excess is checked against a separate
 * closed formula. The Monte Carlo routines are replayed draw by draw with ReferenceStream and
 * counted in plain loops, so they must match exactly, including sample counts on either side of
 * kSampleBlock. Random inputs come from TestRng, so test data never depends on the library's own
 * generators.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "doctest.h"
#include "test_rng.h"
#include "geometry/constants.h"
#include "geometry/distance.h"
#include "geometry/regions.h"
#include "geometry/total_order.h"
#include "geometry/vec3.h"
#include "support/contract.h"

using namespace korvalen;

namespace {

constexpr double kDeg = kPi / 180.0;


// The sampler written out from its definition, stepping one draw at a time.
struct ReferenceStream {
    // Full 64-bit state; each draw first advances it by one multiply-add step and only then reads
    // it.
    std::uint64_t s;
    double draw() {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        // s >> 33 keeps the top 31 bits, and dividing by 2^31 maps them into [0, 1).
        return static_cast<double>(s >> 33) / 2147483648.0;
    }
    // Uses two draws in a fixed order, azimuth first and height z second; a uniform z in [-1, 1]
    // with a uniform azimuth is uniform on the sphere, and sqrt(1 - z²) is the radius of the
    // circle at height z. The tests compare components with ==, so the library must use this exact
    // order and arithmetic.
    CartesianPoint direction() {
        const double alpha = 2.0 * kPi * draw();
        const double z = 2.0 * draw() - 1.0;
        return {std::sqrt(1.0 - z * z) * std::cos(alpha), std::sqrt(1.0 - z * z) * std::sin(alpha), z};
    }
};

// Inclusive membership test: a unit point lies in the cap when its cosine to the centre is at
// least cos(h), so a point exactly on the rim counts as inside.
bool contains(SphericalPoint centre, double h, CartesianPoint p) {
    return vec3::dot(p, unit_direction(centre)) >= std::cos(h);
}

// Intersection area by quadrature over the polar angle t of cap a: the points at
// angle t from a's centre that lie in cap b span an azimuth of 2·acos(...).
double integrated_intersection(double ra, double rb, double d) {
    // Simpson's rule needs an even number of intervals; the count is large because the integrand
    // has kinks where the boundary circles cross.
    const int steps = 200000;  // Simpson, even
    // The integrand is sin t, the sphere's area element over polar angle, times the azimuth width
    // of the ring at angle t that falls inside cap b.
    auto f = [&](double t) {
        const double st = std::sin(t);
        // At t = 0 the ring shrinks to a point and contributes nothing, which also avoids dividing
        // by zero below.
        if (st == 0.0) return 0.0;
        const double denom = st * std::sin(d);
        double width;
        // When sin d vanishes (d = 0 or π), each ring is either wholly inside b or wholly outside
        // it, depending only on whether cos t·cos d ≥ cos rb.
        if (std::abs(denom) < 1e-300) {
            width = (std::cos(t) * std::cos(d) >= std::cos(rb)) ? 2 * kPi : 0.0;
        } else {
            // By the spherical law of cosines, a ring point at azimuth φ is within rb of b when
            // cos t·cos d + sin t·sin d·cos φ ≥ cos rb, that is, when cos φ ≥ c. Clamping gives
            // width 0 for c > 1 and a full 2π for c < −1.
            const double c = (std::cos(rb) - std::cos(t) * std::cos(d)) / denom;
            width = 2.0 * std::acos(std::clamp(c, -1.0, 1.0));
        }
        return st * width;
    };
    const double h = ra / steps;
    // Simpson weights are 1 at both ends and alternate 4, 2 inside; the sum times h/3 integrates t
    // over [0, ra].
    double sum = f(0) + f(ra);
    for (int i = 1; i < steps; ++i) sum += f(i * h) * (i % 2 ? 4 : 2);
    return sum * h / 3;
}

// Same n and seed give the same list, since TestRng is deterministic.
std::vector<SphericalPoint> random_points(std::size_t n, std::uint64_t seed) {
    TestRng rng{seed};
    std::vector<SphericalPoint> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(random_unit_direction(rng));
    return out;
}

}  // namespace

// The first three outputs of the coverage stream are pinned, so any change to the sequence fails
// here before it reaches the geometric tests.
TEST_CASE("regions: sampler stream and jump-ahead") {
    LcgSampler s(kCoverageSeed);
    CHECK(s.next_uniform() == 0.6323331450112164);
    CHECK(s.next_uniform() == 0.10558907082304358);
    CHECK(s.next_uniform() == 0.29889180650934577);
    for (const std::uint64_t steps : {0ull, 1ull, 2ull, 7ull, 8192ull, 1000003ull}) {
        LcgSampler jumped(kVoronoiSeed), walked(kVoronoiSeed);
        // discard must land on the same state as stepping one draw at a time, including zero,
        // small odd counts and a large count.
        jumped.discard(steps);
        for (std::uint64_t i = 0; i < steps; ++i) walked.next_uniform();
        CHECK(jumped.state() == walked.state());
    }
    ReferenceStream ref{kExclusivitySeed};
    LcgSampler lib(kExclusivitySeed);
    for (int i = 0; i < 100; ++i) {
        // next_direction must consume draws exactly as ReferenceStream does, so every component is
        // compared bit for bit.
        const CartesianPoint a = lib.next_direction(), b = ref.direction();
        CHECK(a.x == b.x);
        CHECK(a.y == b.y);
        CHECK(a.z == b.z);
    }
}

TEST_CASE("regions: cap intersection area in all cases") {
    struct Case {
        double ra, rb, d;
        const char* what;
    };
    const Case cases[] = {
        {0.3, 0.4, 0.8, "disjoint"},
        {0.3, 0.4, 0.7, "touching"},
        {1.0, 0.3, 0.5, "b inside a"},
        {0.2, 0.9, 0.4, "a inside b"},
        {0.5, 0.5, 0.0, "identical"},
        {0.5, 0.5, 0.6, "lens"},
        {1.0, 0.3, 1.1, "lens, unequal"},
        {1.5, 1.5, 2.0, "lens, large caps"},
        {2.5, 2.5, 1.0, "lens, caps beyond a hemisphere"},
        {2.0, 0.5, 2.0, "lens, one cap beyond a hemisphere"},
        {2.0, 2.0, 3.0, "complements disjoint: the caps cover the sphere"},
        {3.0, 0.5, 2.9, "complements disjoint, unequal"},
        {2.0, 2.0, kPi, "antipodal centres, large caps"},
        {kPi, 0.7, 1.3, "full sphere contains the other"},
    };
    for (const Case& c : cases) {
        const std::string what = c.what;
        CAPTURE(what);
        // Centre a has polar angle 0, and b sits at polar angle d, so the centres are exactly d
        // apart.
        const SphericalPoint a{1.0, 0.0, 0.0};
        const SphericalPoint b{3.0, 0.0, c.d};  // radius is ignored
        const double area = cap_intersection_area(a, b, c.ra, c.rb);
        // Quadrature error is largest where the boundary circles only just cross.
        CHECK(area == doctest::Approx(integrated_intersection(c.ra, c.rb, c.d)).epsilon(1e-5).scale(1.0));
        // Swapping the two caps must give the same area.
        CHECK(area == doctest::Approx(cap_intersection_area(b, a, c.rb, c.ra)).epsilon(1e-14).scale(1.0));
        CHECK(area >= 0.0);
        // Bounded by the smaller cap's area, with a small slack for rounding.
        CHECK(area <= 2 * kPi * (1 - std::cos(std::min(c.ra, c.rb))) + 1e-12);
    }
    // Opposite hemispheres share only their boundary, although the computed angle
    // between the centres falls just short of π.
    const SphericalPoint east{1, 0.3, 0.7}, west{1, 0.3 + kPi, kPi - 0.7};
    REQUIRE(angular_distance(east, west) < kPi);
    CHECK(cap_intersection_area(east, west, kPi / 2, kPi / 2) == 0.0);
    // With one cap widened by 0.1, the result must match quadrature taken at exactly d = π.
    CHECK(cap_intersection_area(east, west, kPi / 2 + 0.1, kPi / 2) ==
          doctest::Approx(integrated_intersection(kPi / 2 + 0.1, kPi / 2, kPi)).epsilon(1e-5));
    // Identical caps: exactly the cap's area.
    const SphericalPoint p{1.0, 1.0, 1.0};
    // Exact equality: identical centres must reduce to 2π(1 − cos r), and a radius of π gives the
    // whole sphere, 4π, because cos π = −1.
    CHECK(cap_intersection_area(p, p, 0.7, 0.7) == 2 * kPi * (1 - std::cos(0.7)));
    CHECK(cap_intersection_area(p, p, kPi, kPi) == 4 * kPi);
}

TEST_CASE("regions: spherical excess") {
    const SphericalPoint x{1, 0, kPi / 2}, y{1, kPi / 2, kPi / 2}, z{1, 0, 0};
    // The octant triangle has three right angles, so its excess is 3·π/2 − π = π/2, one eighth of
    // 4π.
    CHECK(spherical_excess(x, y, z) == doctest::Approx(kPi / 2).epsilon(1e-14));
    // Collinear on a great circle.
    CHECK(spherical_excess({1, 0, kPi / 2}, {1, 0.5, kPi / 2}, {1, 1.2, kPi / 2}) == 0.0);
    // A repeated vertex gives a degenerate triangle and must give exactly zero.
    CHECK(spherical_excess(x, x, y) == 0.0);
    // Against the Van Oosterom–Strackee formula on small and large triangles.
    TestRng rng{11};
    for (int i = 0; i < 200; ++i) {
        const SphericalPoint a = random_unit_direction(rng), b = random_unit_direction(rng), c = random_unit_direction(rng);
        const CartesianPoint u = unit_direction(a), v = unit_direction(b), w = unit_direction(c);
        // The ratio equals tan(E/2); atan2 stays correct when the denominator goes negative for
        // large triangles, and the absolute triple product ignores vertex orientation.
        const double expected = 2.0 * std::atan2(std::abs(vec3::dot(u, vec3::cross(v, w))),
                                                 1 + vec3::dot(u, v) + vec3::dot(v, w) + vec3::dot(w, u));
        CHECK(spherical_excess(a, b, c) == doctest::Approx(std::abs(expected)).epsilon(1e-9).scale(1.0));
    }
}

TEST_CASE("regions: pairwise overlaps, parallel rows equal sequential") {
    // Empty input and a single cap have no pairs.
    CHECK(pairwise_overlaps({}, {}).empty());
    const SphericalPoint one[] = {{1, 0, 0}};
    const double h1[] = {1.0};
    CHECK(pairwise_overlaps(one, h1).empty());

    // Equal areas keep pair order.
    const SphericalPoint same[] = {{1, 0, 1}, {1, 0, 1}, {1, 0, 1}, {1, 3, 2}};
    const double hs[] = {0.3, 0.3, 0.3, 0.1};
    // The three identical caps give three pairs of equal area that must stay in (0,1), (0,2),
    // (1,2) order, and the fourth cap overlaps none of them.
    const auto eq = pairwise_overlaps(same, hs);
    REQUIRE(eq.size() == 3);
    CHECK(eq[0] == PairwiseOverlap{0, 1, 2 * kPi * (1 - std::cos(0.3))});
    CHECK(eq[1].first == 0);
    CHECK(eq[1].second == 2);
    CHECK(eq[2].first == 1);
    CHECK(eq[2].second == 2);

    // Sizes on either side of 128 and a larger one exercise how the rows are split between
    // workers.
    for (const std::size_t n : {std::size_t{127}, std::size_t{128}, std::size_t{300}}) {
        const auto centres = random_points(n, 1000 + n);
        std::vector<double> halves;
        TestRng rng{n};
        // Half-angles fall in [0.05, 0.55).
        for (std::size_t i = 0; i < n; ++i) halves.push_back(0.05 + 0.5 * rng.uniform());
        std::vector<PairwiseOverlap> expected;
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t j = i + 1; j < n; ++j) {
                const double a = cap_intersection_area(centres[i], centres[j], halves[i], halves[j]);
                // Pairs whose area is at most 1e-15 are dropped; the equality below requires the
                // library to drop exactly the same pairs.
                if (a > 1e-15) expected.push_back({i, j, a});
            }
        }
        // stable_sort by descending area keeps pairs with equal areas in their (i, j) scan order.
        std::stable_sort(expected.begin(), expected.end(), [](auto& a, auto& b) { return a.area > b.area; });
        CHECK(pairwise_overlaps(centres, halves) == expected);
    }
}

TEST_CASE("regions: coverage") {
    const SphericalPoint c[] = {{1, 0, 0}, {1, 1, 1}};
    const double h[] = {0.5, 0.8};
    // Zero samples give a default-constructed estimate.
    CHECK(estimate_coverage(c, h, 0) == CoverageEstimate{});

    const SphericalPoint whole[] = {{1, 2.0, 1.0}};
    const double pi_half[] = {kPi};
    const CoverageEstimate full = estimate_coverage(whole, pi_half, 100000);
    CHECK(full.coverage_fraction == 1.0);
    CHECK(full.void_samples == 0);
    // A cap of half-angle π holds every sample, so the covered area is exactly 1 × 4π.
    CHECK(full.covered_area == 4 * kPi);
    CHECK(full.total_samples == 100000);

    // One cap: the fraction matches its share of the sphere within 5 standard errors.
    for (const double angle : {0.2, 1.0, 2.0}) {
        const SphericalPoint cap[] = {{1, 0.4, 0.9}};
        const double half[] = {angle};
        const std::size_t n = 100000;
        // (1 − cos h)/2 is the cap's share of the sphere. For h = 1.0 the share is about 0.230 and
        // the standard error at n = 1e5 is about 0.0013, so the allowed gap is about 0.0067.
        const double share = (1 - std::cos(angle)) / 2;
        const CoverageEstimate e = estimate_coverage(cap, half, n);
        CHECK(std::abs(e.coverage_fraction - share) < 5 * std::sqrt(share * (1 - share) / n));
        // A single cap has nothing to overlap.
        CHECK(e.overlap_area == 0.0);
    }

    // Exactly the sequential count, across block boundaries.
    const auto centres = random_points(40, 5);
    std::vector<double> halves(40);
    // Half-angles 0.10 to 0.49 make some caps overlap, so the double count is exercised.
    for (std::size_t i = 0; i < halves.size(); ++i) halves[i] = 0.1 + 0.01 * static_cast<double>(i);
    // These counts straddle kSampleBlock, so block-wise sampling must reproduce one continuous
    // stream.
    for (const std::size_t samples : {std::size_t{1}, kSampleBlock - 1, kSampleBlock, kSampleBlock + 1,
                                      std::size_t{30001}}) {
        ReferenceStream ref{kCoverageSeed};
        std::size_t covered = 0, doubly = 0;
        for (std::size_t s = 0; s < samples; ++s) {
            const CartesianPoint p = ref.direction();
            std::size_t k = 0;
            for (std::size_t j = 0; j < centres.size(); ++j) k += contains(centres[j], halves[j], p);
            // covered counts samples in at least one cap and doubly counts samples in two or more;
            // overlap_area is then 4π·doubly/samples.
            covered += k >= 1;
            doubly += k >= 2;
        }
        const CoverageEstimate e = estimate_coverage(centres, halves, samples);
        CHECK(e.void_samples == samples - covered);
        // Exact equality holds because both sides divide the same integers.
        CHECK(e.coverage_fraction == static_cast<double>(covered) / static_cast<double>(samples));
        CHECK(e.overlap_area == 4 * kPi * static_cast<double>(doubly) / static_cast<double>(samples));
        CHECK(e == estimate_coverage(centres, halves, samples));  // deterministic
    }
}

TEST_CASE("regions: cap exclusivity") {
    const SphericalPoint c[] = {{1, 0, 0}, {1, 0, kPi}, {1, 1, 1}};
    const double h[] = {0.5, 0.5, 0.4};
    // An out-of-range index, including any index into an empty list, throws ContractViolation with
    // this exact message.
    CHECK_THROWS_WITH_AS(cap_exclusivity(3, c, h, 100), "cap_index 3 out of bounds for 3 caps", ContractViolation);
    CHECK_THROWS_WITH_AS(cap_exclusivity(0, {}, {}, 100), "cap_index 0 out of bounds for 0 caps",
                         ContractViolation);
    // Zero samples report 1.0. Cap 2's centre lies 1.0 from cap 0's, more than 0.5 + 0.4, so caps
    // 0 and 2 are disjoint and cap 0 is fully exclusive.
    CHECK(cap_exclusivity(0, c, h, 0) == 1.0);
    CHECK(cap_exclusivity(0, c, h, 30000) == 1.0);  // disjoint caps
    const SphericalPoint twins[] = {{1, 0.3, 0.3}, {1, 0.3, 0.3}};
    const double th[] = {0.6, 0.6};
    // Every sample inside cap 1 also lies in its twin, cap 0, so none is exclusive.
    CHECK(cap_exclusivity(1, twins, th, 30000) == 0.0);
    // A tiny cap that no sample hits.
    const SphericalPoint tiny[] = {{1, 0.3, 0.3}};
    const double tiny_h[] = {1e-9};
    // With no sample inside, the result is 1.0 rather than 0/0.
    CHECK(cap_exclusivity(0, tiny, tiny_h, 1000) == 1.0);

    const auto centres = random_points(30, 9);
    std::vector<double> halves(30, 0.45);
    for (const std::size_t cap : {std::size_t{0}, std::size_t{17}}) {
        for (const std::size_t samples : {kSampleBlock - 1, kSampleBlock + 1, std::size_t{30000}}) {
            // Each cap index seeds its own stream at kExclusivitySeed + cap; samples outside the
            // cap are skipped but still consume draws.
            ReferenceStream ref{kExclusivitySeed + cap};
            std::size_t inside = 0, exclusive = 0;
            for (std::size_t s = 0; s < samples; ++s) {
                const CartesianPoint p = ref.direction();
                if (!contains(centres[cap], halves[cap], p)) continue;
                ++inside;
                bool other = false;
                for (std::size_t j = 0; j < centres.size(); ++j) other |= j != cap && contains(centres[j], halves[j], p);
                exclusive += !other;
            }
            // The ratio below is meaningful only if some sample fell inside.
            REQUIRE(inside > 0);
            CHECK(cap_exclusivity(cap, centres, halves, samples) ==
                  static_cast<double>(exclusive) / static_cast<double>(inside));
        }
    }
}

TEST_CASE("regions: spherical Voronoi") {
    CHECK(spherical_voronoi({}, 1000).empty());
    const SphericalPoint single[] = {{1, 1, 1}};
    const auto one = spherical_voronoi(single, 1000);
    REQUIRE(one.size() == 1);
    // A lone centre owns the whole sphere and has no neighbours.
    CHECK(one[0] == VoronoiCell{{}, 0, 4 * kPi});

    // The six axis directions: equal cells, each the neighbour of the four
    // perpendicular axes but not of its opposite.
    const SphericalPoint axes[] = {{1, 0, kPi / 2}, {1, kPi, kPi / 2}, {1, kPi / 2, kPi / 2},
                                   {1, 3 * kPi / 2, kPi / 2}, {1, 0, 0}, {1, 0, kPi}};
    // Zero samples leave every cell empty.
    for (const VoronoiCell& cell : spherical_voronoi(axes, 0)) {
        CHECK(cell.area == 0.0);
        CHECK(cell.neighbors.empty());
    }
    const auto cells = spherical_voronoi(axes, 100000);
    REQUIRE(cells.size() == 6);
    double total = 0;
    for (std::size_t i = 0; i < 6; ++i) {
        CHECK(cells[i].index == i);
        // The six axis cells are equal sixths; 2% allows for sampling noise, while the total is
        // tight because every sample is counted exactly once.
        CHECK(cells[i].area == doctest::Approx(4 * kPi / 6).epsilon(0.02));
        CHECK(cells[i].neighbors.size() == 4);
        // Axes come in opposite pairs at indices 2k and 2k+1, so i ^ 1 is the opposite axis, which
        // must not be a neighbour.
        CHECK(std::find(cells[i].neighbors.begin(), cells[i].neighbors.end(), i ^ 1u) == cells[i].neighbors.end());
        total += cells[i].area;
    }
    CHECK(total == doctest::Approx(4 * kPi).epsilon(1e-12));

    // Exactly the sequential in-order scan, including ties between equal centres
    // (the earlier centre wins) and across block boundaries.
    auto centres = random_points(50, 21);
    // Centre 7 duplicates centre 3, so every tie between them must go to the earlier index.
    centres[7] = centres[3];
    for (const std::size_t samples : {kSampleBlock - 1, kSampleBlock + 1, std::size_t{20000}}) {
        ReferenceStream ref{kVoronoiSeed};
        std::vector<std::size_t> counts(centres.size());
        std::vector<std::set<std::size_t>> near(centres.size());
        for (std::size_t s = 0; s < samples; ++s) {
            const CartesianPoint p = ref.direction();
            // Starting below −1, the smallest possible dot product of unit vectors, lets the first
            // centre always take the lead.
            double b1 = -2, b2 = -2;
            std::size_t i1 = 0, i2 = 0;
            for (std::size_t j = 0; j < centres.size(); ++j) {
                const double d = vec3::dot(p, unit_direction(centres[j]));
                // Strict > keeps the earlier index on ties and demotes the old best to second
                // place.
                if (d > b1) {
                    b2 = b1, i2 = i1, b1 = d, i1 = j;
                } else if (d > b2) {
                    b2 = d, i2 = j;
                }
            }
            ++counts[i1];
            // Best and second best become mutual neighbours when their dot products differ by less
            // than 0.05; std::set removes duplicates and yields the ascending order that the
            // neighbour lists must match.
            if (b1 - b2 < 0.05) near[i1].insert(i2), near[i2].insert(i1);
        }
        const auto got = spherical_voronoi(centres, samples);
        REQUIRE(got.size() == centres.size());
        for (std::size_t i = 0; i < centres.size(); ++i) {
            CHECK(got[i].area == static_cast<double>(counts[i]) * 4 * kPi / static_cast<double>(samples));
            CHECK(got[i].neighbors == std::vector<std::size_t>(near[i].begin(), near[i].end()));
        }
        CHECK(got[7].area == 0.0);  // the duplicate of centre 3 never wins
        CHECK(got == spherical_voronoi(centres, samples));
    }
}

TEST_CASE("regions: curvature signature, parallel rows equal sequential") {
    const auto three = random_points(3, 2);
    const auto sig3 = curvature_signature(1, three);
    REQUIRE(sig3.size() == 1);
    // For three points and v = 1, the only triangle is (v, 0, 2), with the other two points in
    // index order.
    CHECK(sig3[0] == spherical_excess(three[1], three[0], three[2]));
    // An out-of-range vertex, or fewer than three points, gives an empty signature.
    CHECK(curvature_signature(3, three).empty());
    CHECK(curvature_signature(0, random_points(2, 2)).empty());

    for (const std::size_t n : {std::size_t{127}, std::size_t{128}}) {
        const auto pts = random_points(n, 40 + n);
        for (const std::size_t v : {std::size_t{0}, n / 2, n - 1}) {
            std::vector<double> expected;
            for (std::size_t f = 0; f < n; ++f) {
                for (std::size_t g = f + 1; g < n; ++g) {
                    // Every unordered pair excluding v gives one triangle, (n−1)(n−2)/2 in all;
                    // for n = 127 that is 7875.
                    if (f != v && g != v) expected.push_back(spherical_excess(pts[v], pts[f], pts[g]));
                }
            }
            std::sort(expected.begin(), expected.end(), total_order_less);
            const auto got = curvature_signature(v, pts);
            REQUIRE(got.size() == (n - 1) * (n - 2) / 2);
            bool same = true;
            // Comparing total_order_key values requires an exact match in the total order, not
            // just equality under ==.
            for (std::size_t i = 0; i < got.size(); ++i) same &= total_order_key(got[i]) == total_order_key(expected[i]);
            CHECK(same);
        }
    }
}

TEST_CASE("regions: region coherence") {
    const auto uniform = random_points(20000, 3);
    const SphericalPoint centre{1, 1.0, 1.0};
    // A non-positive radius or an empty point set gives zero.
    CHECK(region_coherence(centre, uniform, 0.0) == 0.0);
    CHECK(region_coherence(centre, uniform, -1.0) == 0.0);
    CHECK(region_coherence(centre, {}, 1.0) == 0.0);
    CHECK(region_coherence(centre, uniform, 1e-9) == 0.0);  // share below machine epsilon
    // Coherence is the observed fraction inside the cap divided by the cap's share of the sphere,
    // so uniform points give about 1.
    CHECK(region_coherence(centre, uniform, 0.8) == doctest::Approx(1.0).epsilon(0.05));
    std::vector<SphericalPoint> packed;
    // All 50 points lie within about 0.04 of the centre, inside the 0.1 cap, so the fraction is 1
    // and the ratio is 1/share, about 400.
    for (int i = 0; i < 50; ++i) packed.push_back({1, 1.0 + 0.001 * i, 1.0});
    const double share = (1 - std::cos(0.1)) / 2;
    CHECK(region_coherence(centre, packed, 0.1) == doctest::Approx(1.0 / share));
    CHECK(region_coherence(centre, packed, 0.1) > 1.0);
    // The boundary is inclusive.
    const SphericalPoint on_edge[] = {{1, 1.0, 1.0 + 0.25}};
    // A point at exactly the measured distance must be counted.
    CHECK(region_coherence(centre, on_edge, angular_distance(centre, on_edge[0])) > 0.0);
}
