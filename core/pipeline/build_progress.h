// Progress of a pipeline build: each finished phase is an INFO event (fields phase,
// size, seconds) on the pipeline's log target, and after each phase the caller's
// stop check is polled, so a long build can be abandoned between phases.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

#include "support/stop.h"

namespace korvalen {

// Python logger "korvalen.embed.pipeline".
inline constexpr std::string_view kPipelineLogTarget = "korvalen_embed::pipeline";

class BuildProgress {
public:
    explicit BuildProgress(const StopCheck& stop) : stop_(stop), start_(std::chrono::steady_clock::now()) {}

    // Reports the phase that has just finished (`size`: the count it worked on) and
    // starts timing the next; true when the caller asked to stop.
    bool finished(std::string_view phase, std::size_t size);

private:
    const StopCheck& stop_;
    std::chrono::steady_clock::time_point start_;
};

}  // namespace korvalen
