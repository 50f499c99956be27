// Shared pieces of the C++ benchmark drivers: reading the float64 files the Python
// side writes with numpy's tofile, and best-of-N timing.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <fstream>
#include <iterator>
#include <limits>
#include <vector>

namespace korvalen::bench {

// The whole file as native-endian doubles (a trailing partial value is dropped).
inline std::vector<double> read_doubles(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<double> out(bytes.size() / sizeof(double));
    std::copy(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(out.size() * sizeof(double)),
              reinterpret_cast<char*>(out.data()));
    return out;
}

// The best wall-clock time of `repeats` runs of fn, in seconds.
template <typename Fn>
double best_seconds(int repeats, Fn&& fn) {
    double best = std::numeric_limits<double>::infinity();
    for (int r = 0; r < repeats; ++r) {
        const auto start = std::chrono::steady_clock::now();
        fn();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

}  // namespace korvalen::bench
