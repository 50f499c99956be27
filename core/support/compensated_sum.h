// Neumaier's compensated sum: the rounding error of each addition is carried in a
// second term, so a long sum stays (nearly) independent of the order of its terms.
#pragma once

#include <cmath>

namespace korvalen {

struct CompensatedSum {
    double sum = 0.0;
    double compensation = 0.0;

    void add(double x) noexcept {
        const double t = sum + x;
        if (std::fabs(sum) >= std::fabs(x)) compensation += (sum - t) + x;
        else compensation += (x - t) + sum;
        sum = t;
    }
    // Adds another partial sum: its running sum, then its compensation.
    void add(const CompensatedSum& other) noexcept {
        add(other.sum);
        add(other.compensation);
    }
    double value() const noexcept { return sum + compensation; }
};

}  // namespace korvalen
