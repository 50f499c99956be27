// The core's log facility: a few events with a level, a target (the emitting
// subsystem, e.g. "projection.kernel_pca"), a message and named fields. Events go
// to one process-wide sink; with no sink installed they are discarded. The sink is
// called on the emitting thread and must be thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace korvalen::log {

enum class Level { Debug, Info, Warning, Error };

using FieldValue = std::variant<std::int64_t, std::uint64_t, double, bool, std::string>;

struct Field {
    std::string name;
    FieldValue value;
};

struct Event {
    Level level;
    std::string_view target;
    std::string_view message;
    const std::vector<Field>& fields;
};

using Sink = void (*)(const Event& event);

// Installs `sink` (nullptr removes it). Returns the previous sink.
Sink set_sink(Sink sink) noexcept;

// True when a sink is installed, so callers can skip building fields.
bool enabled() noexcept;

void emit(Level level, std::string_view target, std::string_view message,
          const std::vector<Field>& fields = {});

// The closing event of a fit: `message` with the fields n, dim and the seconds since
// `started` (only when a sink is installed).
void emit_fit_done(Level level, std::string_view target, std::string_view message, std::uint64_t n,
                   std::uint64_t dim, std::chrono::steady_clock::time_point started);

}  // namespace korvalen::log
