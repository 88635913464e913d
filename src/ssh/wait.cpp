/* ssh/wait - deadlines, the thread's cancel check, and the one wait on a socket. */
#include "ssh/wait.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>

#include "ssh/error.h"

namespace velzar {
namespace ssh {

namespace {
thread_local const CancelCheck* current_check = nullptr;
}  // namespace

milliseconds Deadline::left(Clock::time_point now) const noexcept
{
    if (at_ == Clock::time_point::max())
        return milliseconds::max();
    if (now >= at_)
        return milliseconds(0);
    // Rounded up: a deadline 0.4 ms away is not "no time left".
    return std::chrono::ceil<milliseconds>(at_ - now);
}

ScopedCancelCheck::ScopedCancelCheck(const CancelCheck* check) noexcept : previous_(current_check)
{
    current_check = check;
}

ScopedCancelCheck::~ScopedCancelCheck()
{
    current_check = previous_;
}

void checkCancel()
{
    if (current_check && *current_check && (*current_check)())
        throw Error(Failure::Cancelled, "Operation cancelled");
}

bool waitFor(int fd, short events, milliseconds timeout)
{
    const Deadline deadline = timeout == milliseconds::max() ? Deadline::never() : Deadline::after(timeout);
    for (;;) {
        const milliseconds slice = std::min(deadline.left(), kSlice);
        struct pollfd pfd = {fd, events, 0};
        const int rc = ::poll(&pfd, 1, static_cast<int>(slice.count()));
        if (rc > 0)
            return true;
        if (rc < 0 && errno != EINTR)
            return true;
        checkCancel();
        if (deadline.passed())
            return false;
    }
}

}  // namespace ssh
}  // namespace velzar
