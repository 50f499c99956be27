/*
 * Tests the geometry layer: the validated constructors of SphericalPoint and GeoPoint and their
 * exact error texts, and the message of each KorvalenError kind. It also covers conversions
 * between Cartesian, spherical and geographic forms, the angular, great-circle, chord and cosine
 * distances, and spherical interpolation. Results that should be exact, such as 0, π or a whole
 * number of degrees, are compared exactly, and everything else uses doctest::Approx. Rejected
 * input comes back as an expected-style value whose error() carries the message.
 */
#include <cmath>
#include <limits>
#include <vector>

#include "doctest.h"
#include "geometry/constants.h"
#include "geometry/conversions.h"
#include "geometry/distance.h"
#include "geometry/interpolation.h"
#include "geometry/point.h"

using namespace korvalen;

namespace {
// Used to show that each range check rejects NaN, except the radius check.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
}

TEST_CASE("validated constructors: checks in order, exact texts") {
    struct Case {
        double a, b, c;
        const char* message;  // nullptr: accepted
    };
    // The cases fix the check order: radius before theta, and theta before phi. So {-1, 7, 9}
    // reports only the radius, theta = 2π is rejected, and phi = π is accepted.
    const Case spherical[] = {
        {1, kTwoPi, 0, "invalid theta 6.283185307179586: must be in [0, 2π)"},
        {1, 0, kPi, nullptr},
        {-0.5, 0, 0, "invalid radius -0.5: must be >= 0"},
        {-1, 7, 9, "invalid radius -1: must be >= 0"},
        {1, 7, 0, "invalid theta 7: must be in [0, 2π)"},
        {1, 0, -0.1, "invalid phi -0.1: must be in [0, π]"},
        {1, kNaN, 0, "invalid theta NaN: must be in [0, 2π)"},
        {1, 0, kNaN, "invalid phi NaN: must be in [0, π]"},
        {kNaN, 0, 0, nullptr},  // the radius check is a plain r < 0
    };
    for (const auto& c : spherical) {
        auto p = SphericalPoint::make(c.a, c.b, c.c);
        if (c.message == nullptr) {
            CHECK(p.has_value());
        } else {
            REQUIRE_FALSE(p.has_value());
            // The number's formatting is part of the comparison, for example -1 rather than -1.0,
            // and 2π written as 6.283185307179586.
            CHECK(p.error().message() == c.message);
        }
    }
    // Both longitude ends ±180 are accepted. Latitude is checked first, so {91, 181, -1} reports
    // only the latitude.
    const Case geo[] = {
        {90, -180, 0, nullptr},
        {90, 180, 0, nullptr},
        {90.5, 0, 0, "invalid latitude 90.5: must be in [-90, 90]"},
        {0, 180.5, 0, "invalid longitude 180.5: must be in [-180, 180]"},
        {0, 0, -1, "invalid altitude -1: must be >= 0"},
        {kNaN, 0, 0, "invalid latitude NaN: must be in [-90, 90]"},
        {91, 181, -1, "invalid latitude 91: must be in [-90, 90]"},
    };
    for (const auto& c : geo) {
        auto p = GeoPoint::make(c.a, c.b, c.c);
        if (c.message == nullptr) {
            CHECK(p.has_value());
        } else {
            REQUIRE_FALSE(p.has_value());
            CHECK(p.error().message() == c.message);
        }
    }
}

TEST_CASE("every error variant's display text") {
    using K = KorvalenError::Kind;
    // with_pair fills both numbers of a two-bound message and with_value the single one; the kind
    // alone chooses the wording.
    CHECK(KorvalenError::with_pair(K::InvalidShellBounds, 2, 1).message() ==
          "invalid shell bounds: inner 2 must be < outer 1");
    CHECK(KorvalenError::with_pair(K::InvalidBandBounds, 1.5, 0.5).message() ==
          "invalid band bounds: phi_min 1.5 must be < phi_max 0.5");
    CHECK(KorvalenError::with_value(K::InvalidConeAngle, 0).message() ==
          "invalid cone: half_angle 0 must be in (0, π]");
    CHECK(KorvalenError::with_value(K::InvalidCapAngle, 4).message() ==
          "invalid cap: half_angle 4 must be in (0, π]");
    CHECK(KorvalenError::with_pair(K::InvalidWedgeBounds, -1, 7).message() ==
          "invalid wedge bounds: theta_min -1 and theta_max 7 must be in [0, 2π)");
    CHECK(KorvalenError{K::ZeroVector}.message() == "zero vector cannot be normalized");
    CHECK(KorvalenError::dimension_mismatch(2, 3).message() == "vector length mismatch: expected 2, got 3");
}

TEST_CASE("conversions") {
    // The origin maps to all zeros rather than to NaN angles.
    auto s = cartesian_to_spherical({0, 0, 0});
    CHECK((s.r == 0 && s.theta == 0 && s.phi == 0));
    s = cartesian_to_spherical({0, -1, 0});
    // theta lies in [0, 2π), so (0, -1, 0) gives 3π/2 rather than -π/2.
    CHECK(s.r == 1);
    CHECK(s.theta == doctest::Approx(3 * kPi / 2).epsilon(1e-15));
    CHECK(s.phi == doctest::Approx(kPi / 2).epsilon(1e-15));
    s = cartesian_to_spherical({0, 0, -2});
    CHECK((s.r == 2 && s.theta == 0 && s.phi == kPi));

    auto g = geo_to_spherical({0, -90, 0});
    CHECK(g.theta == doctest::Approx(3 * kPi / 2).epsilon(1e-15));
    // Geographic longitude comes back in (-180, 180]: theta 3π/2 gives -90 and theta π gives +180.
    CHECK(spherical_to_geo(g).lon == doctest::Approx(-90).epsilon(1e-12));
    CHECK(spherical_to_geo({1, kPi, kPi / 2}).lon == 180);
    CHECK(spherical_to_geo({1, 3 * kPi / 2, kPi / 2}).lon == doctest::Approx(-90));
    // In these cases altitude is r - 1 floored at 0, so r = 0.5 gives 0 and r = 3 gives 2, and phi
    // 0 gives latitude 90.
    CHECK(spherical_to_geo({0.5, 0, 0}).alt == 0);
    CHECK(spherical_to_geo({3, 0, 0}).alt == 2);
    CHECK(spherical_to_geo({1, 0, 0}).lat == 90);

    // Normalising a zero vector returns zeros instead of NaN.
    auto c = normalize({0, 0, 0});
    CHECK((c.x == 0 && c.y == 0 && c.z == 0));
    CHECK(magnitude({3, 4, 12}) == 13);
    // Round trip spherical -> Cartesian -> spherical.
    for (double theta : {0.0, 0.5, 2.0, 3.5, 6.0})
        for (double phi : {0.3, 1.0, 2.9}) {
            // The phi values avoid the poles, where theta is not recoverable.
            auto back = cartesian_to_spherical(spherical_to_cartesian({2, theta, phi}));
            CHECK(back.r == doctest::Approx(2));
            CHECK(back.theta == doctest::Approx(theta));
            CHECK(back.phi == doctest::Approx(phi));
        }
    CHECK(wrap_two_pi(-0.5) == doctest::Approx(kTwoPi - 0.5));
    // 2π itself wraps to 0, keeping the range half-open.
    CHECK(wrap_two_pi(kTwoPi) == 0);
}

TEST_CASE("distances") {
    SphericalPoint a{1, 0.3, 1.1};
    CHECK(angular_distance(a, a) == 0);
    CHECK(angular_distance({1, 0, 0}, {1, 0, kPi}) == doctest::Approx(kPi));
    CHECK(angular_distance({2, 0, kPi / 2}, {5, 0, kPi / 2}) == 0);
    // atan2 form stays accurate where acos of the dot product loses everything.
    CHECK(angular_distance({1, 0, kPi / 2}, {1, 1e-9, kPi / 2}) == doctest::Approx(1e-9).epsilon(1e-6));
    // Two points at phi 0.25 on opposite meridians are 0.25 + 0.25 = 0.5 apart through the pole.
    CHECK(angular_distance({1, 0, 0.25}, {1, kPi, 0.25}) == doctest::Approx(0.5));
    // The angle is multiplied by the radius as given, even a negative one: π/2 × -2 = -π.
    CHECK(great_circle_distance({1, 0, kPi / 2}, {1, kPi / 2, kPi / 2}, -2.0) == doctest::Approx(-kPi));
    // The chord uses each point's own radius, so opposite equator points at radii 1 and 2 are 1 +
    // 2 = 3 apart.
    CHECK(chord_distance({1, 0, kPi / 2}, {2, kPi, kPi / 2}) == doctest::Approx(3));

    std::vector<double> x{1, 0}, zero{0, 0}, y{1, 2}, z{1, 2, 3}, none{};
    // A zero vector, like a pair of empty vectors below, yields 0 rather than dividing by a zero
    // norm.
    CHECK(*cosine_similarity(x, zero) == 0);
    auto mismatch = cosine_similarity(y, z);
    REQUIRE_FALSE(mismatch);
    CHECK(mismatch.error().message() == "vector length mismatch: expected 2, got 3");
    CHECK(*cosine_similarity(none, none) == 0);
    CHECK(*cosine_similarity(y, y) == doctest::Approx(1));
    std::vector<double> big{1e200, 1e200};  // norms overflow to inf: clamps, stays finite or NaN
    auto r = cosine_similarity(big, big);
    CHECK(r.has_value());
}

TEST_CASE("slerp") {
    SphericalPoint a{3, 0.4, 1.0};
    for (double t : {0.0, 0.5, 7.0}) {
        auto p = slerp(a, {0.5, 0.4, 1.0}, t);
        // For identical directions the result keeps a's angles with radius 1, whatever t is, even
        // 7.
        CHECK(p.r == 1);
        CHECK(p.theta == a.theta);
        CHECK(p.phi == a.phi);
    }
    SphericalPoint x{1, 0, kPi / 2}, y{1, kPi / 2, kPi / 2};
    auto mid = slerp(x, y, 0.5);
    CHECK(mid.theta == doctest::Approx(kPi / 4));
    CHECK(mid.phi == doctest::Approx(kPi / 2));
    CHECK(mid.r == doctest::Approx(1));
    auto end = slerp(x, y, 2.0);  // clamped to 1
    CHECK(end.theta == doctest::Approx(kPi / 2));
    // Opposite directions rotate through the helper axis (+z for an equatorial start).
    auto half = slerp(x, {1, kPi, kPi / 2}, 0.5);
    // The midpoint of two antipodal equatorial points lies at phi 0, the +z pole.
    CHECK(half.phi == doctest::Approx(0).epsilon(1e-12));
    // Near a pole the helper is +x.
    auto polar = slerp({1, 0, 0}, {1, 0, kPi}, 0.5);
    auto c = spherical_to_cartesian(polar);
    // Halfway from the north pole to the south pole through the +x helper lands on (1, 0, 0).
    CHECK(c.x == doctest::Approx(1));
    CHECK(std::fabs(c.z) < 1e-12);
}
