/*
 * Keeps the process-wide sink in an atomic function pointer, so installing, testing and emitting
 * need no lock.
 */
#include "support/log.h"

#include <atomic>

namespace korvalen::log {
namespace {
std::atomic<Sink> g_sink{nullptr};
}

Sink set_sink(Sink sink) noexcept { return g_sink.exchange(sink, std::memory_order_acq_rel); }

bool enabled() noexcept { return g_sink.load(std::memory_order_acquire) != nullptr; }

void emit(Level level, std::string_view target, std::string_view message,
          const std::vector<Field>& fields) {
    // Loaded once, so a set_sink(nullptr) racing after the check cannot turn the call into a null
    // call.
    Sink sink = g_sink.load(std::memory_order_acquire);
    if (sink == nullptr) return;
    sink(Event{level, target, message, fields});
}

void emit_fit_done(Level level, std::string_view target, std::string_view message, std::uint64_t n,
                   std::uint64_t dim, std::chrono::steady_clock::time_point started) {
    // Skips reading the clock and building the field vector when nothing would receive them.
    if (!enabled()) return;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    emit(level, target, message, {{"n", n}, {"dim", dim}, {"seconds", seconds}});
}

}  // namespace korvalen::log
