// Shared pieces of the C++ benchmark drivers: reading the files the Python side
// writes with numpy's tofile, writing int64 results back, and timing.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <vector>

namespace korvalen::bench {

// The whole file as rows of T (float or double), or exit status 2 with a message
// when it cannot be read.
template <typename T>
std::vector<T> read_rows(const char* path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", path);
        std::exit(2);
    }
    const auto bytes = static_cast<std::size_t>(in.tellg());
    std::vector<T> rows(bytes / sizeof(T));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(rows.data()), static_cast<std::streamsize>(rows.size() * sizeof(T)));
    return rows;
}

// The whole file as native-endian doubles.
inline std::vector<double> read_doubles(const char* path) { return read_rows<double>(path); }

// Writes `values` as native int64 (numpy's fromfile reads it back).
inline void write_int64(const char* path, const std::vector<std::int64_t>& values) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size() * sizeof(std::int64_t)));
}

inline double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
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
