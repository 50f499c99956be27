// Checks on sizes that come from user input, made before allocating: a request
// that cannot fit in this machine's memory is refused up front, instead of
// running for minutes and being killed by the system's out-of-memory handler.
#pragma once

#include <cstddef>

namespace korvalen {

// Bytes of physical memory on this machine; 0 when it cannot be told.
std::size_t physical_memory_bytes() noexcept;

// count × size bytes, or 0 when the product overflows.
std::size_t allocation_bytes(std::size_t count, std::size_t size) noexcept;

// Bytes of memory available to a new allocation without swapping (Linux's
// MemAvailable); the physical memory where that cannot be told.
std::size_t available_memory_bytes() noexcept;

// Whether count × size bytes could be allocated here: the product does not
// overflow and does not exceed the available memory (when that is known).
bool allocation_fits(std::size_t count, std::size_t size) noexcept;

}  // namespace korvalen
