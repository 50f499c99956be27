// Per-object borrow flag for the mutable Python classes: any number of reading
// calls, or exactly one changing call, may hold an object at a time. A conflicting
// call is refused at once (never waited on): a changing call while the object is
// held raises "Already borrowed", a reading call while a changing call holds it
// raises "Already mutably borrowed". Plain C++ (no Python), so it is unit-tested
// directly; binding.h turns a refusal into RuntimeError.
#pragma once

#include <atomic>
#include <cstddef>
#include <utility>

namespace korvalen::py {

class BorrowFlag {
public:
    // Shared (reading) borrow; false when a changing call holds the object.
    bool try_shared() noexcept {
        std::ptrdiff_t cur = state_.load(std::memory_order_relaxed);
        while (cur >= 0) {
            if (state_.compare_exchange_weak(cur, cur + 1, std::memory_order_acquire,
                                             std::memory_order_relaxed))
                return true;
        }
        return false;
    }
    void release_shared() noexcept { state_.fetch_sub(1, std::memory_order_release); }

    // Exclusive (changing) borrow; false when any call holds the object.
    bool try_exclusive() noexcept {
        std::ptrdiff_t expected = 0;
        return state_.compare_exchange_strong(expected, -1, std::memory_order_acquire,
                                              std::memory_order_relaxed);
    }
    void release_exclusive() noexcept { state_.store(0, std::memory_order_release); }

    static constexpr const char* kAlreadyBorrowed = "Already borrowed";
    static constexpr const char* kAlreadyMutablyBorrowed = "Already mutably borrowed";

private:
    // > 0: that many readers; 0: free; -1: one writer.
    std::atomic<std::ptrdiff_t> state_{0};
};

// RAII holder of one borrow; empty (false) when the borrow was refused.
class Borrow {
public:
    static Borrow shared(BorrowFlag& flag) noexcept {
        return flag.try_shared() ? Borrow(&flag, false) : Borrow();
    }
    static Borrow exclusive(BorrowFlag& flag) noexcept {
        return flag.try_exclusive() ? Borrow(&flag, true) : Borrow();
    }
    Borrow(Borrow&& other) noexcept
        : flag_(std::exchange(other.flag_, nullptr)), exclusive_(other.exclusive_) {}
    Borrow& operator=(Borrow&&) = delete;
    Borrow(const Borrow&) = delete;
    ~Borrow() {
        if (flag_ == nullptr) return;
        if (exclusive_) flag_->release_exclusive();
        else flag_->release_shared();
    }
    explicit operator bool() const noexcept { return flag_ != nullptr; }

private:
    Borrow() = default;
    Borrow(BorrowFlag* flag, bool exclusive) : flag_(flag), exclusive_(exclusive) {}
    BorrowFlag* flag_ = nullptr;
    bool exclusive_ = false;
};

}  // namespace korvalen::py
