// The tests' own small generator (xorshift64), independent of the library's
// generators so that test data never depends on the code under test.
#pragma once

#include <cstdint>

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
