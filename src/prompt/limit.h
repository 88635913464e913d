/* limit - checks a scan's deadline and interrupt flag, for searches that look at it every so often. */
#pragma once

#include "prompt.h"

#include <atomic>
#include <chrono>

namespace velzar {
namespace prompt {

class LimitGate {
public:
    explicit LimitGate(const ScanLimit& limit) noexcept
        : limit_(limit),
          active_(limit.interrupt != nullptr || limit.deadline != std::chrono::steady_clock::time_point::max())
    {
    }

    // Whether a limit is set at all (if not, nobody needs to ask).
    bool active() const noexcept { return active_; }

    // Whether the flag is set or the deadline has passed.
    bool expired() const noexcept
    {
        if (!active_) return false;
        if (limit_.interrupt != nullptr && limit_.interrupt->load(std::memory_order_relaxed)) return true;
        return limit_.deadline != std::chrono::steady_clock::time_point::max() &&
               std::chrono::steady_clock::now() >= limit_.deadline;
    }

private:
    ScanLimit limit_;
    bool active_;
};

}  // namespace prompt
}  // namespace velzar
