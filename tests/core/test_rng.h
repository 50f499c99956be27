// The tests' own small generator (xorshift64), independent of the library's
// generators so that test data never depends on the code under test.
#pragma once

#include <cmath>
#include <cstdint>

#include "geometry/constants.h"
#include "geometry/point.h"

struct TestRng {
    std::uint64_t s;
    // Uniform in [0, 1) with 53 random bits.
    double uniform() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return static_cast<double>(s >> 11) / 9007199254740992.0;
    }
};

// A random unit direction, uniform on the sphere (theta kept below 2π).
inline korvalen::SphericalPoint random_unit_direction(TestRng& rng) {
    return {1.0, korvalen::kTwoPi * rng.uniform() * 0.999999, std::acos(2.0 * rng.uniform() - 1.0)};
}
