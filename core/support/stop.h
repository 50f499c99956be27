// A caller's request to stop a long analysis early. The analyses poll it on the
// calling thread between steps (between sample or row batches, never inside a
// worker); once it has answered true it stays stopped, and what the analysis
// returns from then on is incomplete and must be discarded by the caller.
#pragma once

#include <functional>
#include <utility>

namespace korvalen {

class StopCheck {
public:
    StopCheck() = default;  // never stops
    explicit StopCheck(std::function<bool()> poll) : poll_(std::move(poll)) {}

    // Polls the caller (unless already stopped); true once a stop was requested.
    bool operator()() const {
        if (!stopped_ && poll_ && poll_()) stopped_ = true;
        return stopped_;
    }
    bool stopped() const noexcept { return stopped_; }

private:
    std::function<bool()> poll_;
    mutable bool stopped_ = false;
};

}  // namespace korvalen
