/*
 * Asks the operating system for physical and available memory and checks a count × size request
 * against it. A result of 0 means "unknown" and lets the request through.
 */
#include "support/memory.h"

#include <cstdio>
#include <cstring>

#if defined(__unix__) || defined(__APPLE__)
#include <unistd.h>
#endif

namespace korvalen {

std::size_t physical_memory_bytes() noexcept {
#if defined(_SC_PHYS_PAGES) && defined(_SC_PAGESIZE)
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page = sysconf(_SC_PAGESIZE);
    // Uses the overflow-checked product, so an overflowing pages × page size also reads as unknown
    // (0).
    if (pages > 0 && page > 0) return allocation_bytes(static_cast<std::size_t>(pages), static_cast<std::size_t>(page));
#endif
    return 0;
}

std::size_t allocation_bytes(std::size_t count, std::size_t size) noexcept {
    std::size_t bytes = 0;
    if (__builtin_mul_overflow(count, size, &bytes)) return 0;
    return bytes;
}

std::size_t available_memory_bytes() noexcept {
#if defined(__linux__)
    if (std::FILE* f = std::fopen("/proc/meminfo", "r")) {
        char line[256];
        unsigned long long kib = 0;
        bool found = false;
        // Stops at the first line that parses as MemAvailable; "MemAvailable: 2048 kB" gives 2048
        // × 1024 = 2097152 bytes.
        while (!found && std::fgets(line, sizeof line, f) != nullptr)
            found = std::sscanf(line, "MemAvailable: %llu kB", &kib) == 1;
        std::fclose(f);
        if (found) return allocation_bytes(static_cast<std::size_t>(kib), 1024);
    }
#endif
    return physical_memory_bytes();
}

bool allocation_fits(std::size_t count, std::size_t size) noexcept {
    // An empty request fits before any size is computed, so its zero product is not mistaken for
    // overflow.
    if (count == 0 || size == 0) return true;
    const std::size_t bytes = allocation_bytes(count, size);
    // Both factors are nonzero here, so a zero product can only mean overflow.
    if (bytes == 0) return false;
    const std::size_t limit = available_memory_bytes();
    return limit == 0 || bytes <= limit;
}

}  // namespace korvalen
