/*
 * Logs each finished build phase together with its time since the previous phase, then polls the
 * caller's stop check.
 */
#include "pipeline/build_progress.h"

#include <cstdint>
#include <string>

#include "support/log.h"

namespace korvalen {

bool BuildProgress::finished(std::string_view phase, std::size_t size) {
    const auto now = std::chrono::steady_clock::now();
    if (log::enabled()) {
        const double seconds = std::chrono::duration<double>(now - start_).count();
        std::string message = "pipeline build: ";
        message += phase;
        log::emit(log::Level::Info, kPipelineLogTarget, message,
                  {{"phase", std::string(phase)}, {"size", static_cast<std::uint64_t>(size)}, {"seconds", seconds}});
    }
    // Reusing the same now as the logged duration leaves no untimed gap between consecutive
    // phases.
    start_ = now;
    return stop_();
}

}  // namespace korvalen
