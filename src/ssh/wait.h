/* ssh/wait - deadlines, the thread's cancel check, and the one wait on a socket. */
#pragma once

#include <chrono>
#include <functional>

namespace velzar {
namespace ssh {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The longest single wait between two looks at the cancel check, the
// interrupt flag and the limits.
constexpr milliseconds kSlice{100};

// A point in time that an operation must not run past.
class Deadline {
public:
    static Deadline never() noexcept { return Deadline(Clock::time_point::max()); }
    static Deadline after(milliseconds span) noexcept { return Deadline(Clock::now() + span); }
    explicit Deadline(Clock::time_point at) noexcept : at_(at) {}

    Clock::time_point at() const noexcept { return at_; }
    bool passed(Clock::time_point now = Clock::now()) const noexcept { return now >= at_; }
    // Time left, never negative; the largest milliseconds value for never().
    milliseconds left(Clock::time_point now = Clock::now()) const noexcept;
    // The nearer of the two.
    Deadline min(Deadline other) const noexcept { return other.at_ < at_ ? other : *this; }

private:
    Clock::time_point at_;
};

// How long one blocking step may take: each wait for the socket at most
// `per_wait`, and the whole step no later than `deadline`. The second bound
// is what stops a server that trickles one byte just before every wait runs out.
struct WaitLimit {
    milliseconds per_wait;
    Deadline deadline;
};

// A check the waits of this thread consult between slices; it returns true
// to abandon the operation (which then throws Error(Failure::Cancelled)).
// Installed by a binding around one call, so that the core stays free of
// Python and a signal handler still runs while the core waits.
using CancelCheck = std::function<bool()>;

class ScopedCancelCheck {
public:
    explicit ScopedCancelCheck(const CancelCheck* check) noexcept;
    ~ScopedCancelCheck();
    ScopedCancelCheck(const ScopedCancelCheck&) = delete;
    ScopedCancelCheck& operator=(const ScopedCancelCheck&) = delete;

private:
    const CancelCheck* previous_;
};

// Runs the calling thread's cancel check, if one is installed; throws
// Error(Failure::Cancelled) when it asks to stop.
void checkCancel();

// Waits until `fd` is ready for `events` (poll() flags) or `timeout` has
// passed, whichever is first. Returns true when ready; errors and hang-ups
// count as ready, so the next call on the socket reports them. The wait is
// cut into slices of at most kSlice, and the thread's cancel check runs after
// each one. A signal (EINTR) resumes the wait for the time that remains, on
// the monotonic clock. poll() has no limit on the descriptor's number.
bool waitFor(int fd, short events, milliseconds timeout);

}  // namespace ssh
}  // namespace velzar
