#include "geometry/sampling.h"

namespace korvalen {

void LcgSampler::discard(std::uint64_t steps) noexcept {
    // Compose the affine map x → a·x + c with itself by squaring (all mod 2^64).
    std::uint64_t acc_mul = 1, acc_add = 0;
    std::uint64_t cur_mul = kMultiplier, cur_add = kIncrement;
    while (steps > 0) {
        if (steps & 1u) {
            acc_mul *= cur_mul;
            acc_add = acc_add * cur_mul + cur_add;
        }
        cur_add = (cur_mul + 1) * cur_add;
        cur_mul *= cur_mul;
        steps >>= 1;
    }
    state_ = acc_mul * state_ + acc_add;
}

}  // namespace korvalen
