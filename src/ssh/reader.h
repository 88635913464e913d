/* ssh/reader - the one read loop: a channel's output until end of file, a prompt, or a limit. */
#pragma once

#include <algorithm>
#include <atomic>
#include <string>

#include "prompt/prompt.h"
#include "ssh/channel.h"

namespace velzar {
namespace ssh {

// How a read may end, besides end of file and the prompt.
struct ReadLimits {
    milliseconds total{0};        // the limit on the whole read
    milliseconds idle{0};         // the limit on silence since the last data
    bool end_at_eof = true;       // false: read for the whole of `total`
    bool period = false;          // running out of `total` ends the read normally
    const std::atomic<bool>* interrupt = nullptr;  // another thread may set it
    std::string* err = nullptr;   // the error stream goes here (the channel keeps it)
};

enum class Ended { Eof, Prompt, Period };

// Appends the channel's output to `out` until the device's end of file, a
// match of `scan` (when given) in what has arrived, or the end of the period.
// `scan` is a PromptScan, or anything with its feed() (a shell command's scan
// also answers pager prompts as they pass).
// The limits and the interrupt flag end it with Error(CommandTimeout),
// Error(ReadTimeout) or Error(Interrupted); `out` then holds the partial output.
// Each pass looks at end of file, the flag and the limits before reading; a
// pass that finds nothing waits for the socket, at most kSlice and never past
// the nearer limit, so output is taken as soon as it arrives. The thread's
// cancel check runs at least every kSlice, waiting or not.
template <class Scan>
Ended readChannel(Channel& channel, std::string& out, Scan* scan, const ReadLimits& limits);

// No prompt: only the end of file, the period or a limit ends the read.
inline Ended readChannel(Channel& channel, std::string& out, std::nullptr_t, const ReadLimits& limits);

// Appends what the channel already holds to `out`, without waiting; the
// byte count (0: nothing had arrived).
size_t readAvailable(Channel& channel, std::string& out);

// The loop's steps that do not depend on the scan.
namespace detail {
long long elapsedMs(Clock::time_point since, Clock::time_point now);
// Reads once from `stream` onto the end of `out`; the byte count, 0 or EAGAIN.
ssize_t readInto(Channel& channel, int stream, std::string& out);
}  // namespace detail

template <class Scan>
Ended readChannel(Channel& channel, std::string& out, Scan* scan, const ReadLimits& limits)
{
    using detail::elapsedMs;
    const auto start = Clock::now();
    const long long total = limits.total.count();
    const long long idle = limits.idle.count();
    auto last_read = start;
    auto last_check = start;
    for (;;) {
        if (limits.end_at_eof && channel.eof())
            return Ended::Eof;
        if (limits.interrupt && limits.interrupt->load())
            throw Error(Failure::Interrupted, "Operation interrupted by user");
        const auto now = Clock::now();
        const long long elapsed = elapsedMs(start, now);
        if (elapsed >= total) {
            if (limits.period)
                return Ended::Period;
            throw Error(Failure::CommandTimeout, "", elapsed);
        }
        const long long silent = elapsedMs(last_read, now);
        if (!limits.period && silent >= idle)
            throw Error(Failure::ReadTimeout, "", silent);
        if (now - last_check >= kSlice) {
            checkCancel();
            last_check = now;
        }

        const size_t before = out.size();
        const ssize_t n = detail::readInto(channel, 0, out);
        if (n > 0) {
            last_read = Clock::now();
            if (!scan)
                continue;
            ScanLimit limit;
            limit.deadline = start + limits.total;
            limit.interrupt = limits.interrupt;
            switch (scan->feed(out.data() + before, static_cast<size_t>(n), limit)) {
            case PromptScan::Result::Match:
                return Ended::Prompt;
            case PromptScan::Result::Stopped:
                // The search itself ran into a limit; say which.
                if (limits.interrupt && limits.interrupt->load())
                    throw Error(Failure::Interrupted, "Operation interrupted by user");
                throw Error(Failure::CommandTimeout, "", elapsedMs(start, Clock::now()));
            case PromptScan::Result::NoMatch:
                break;
            }
            continue;
        }
        if (limits.err && detail::readInto(channel, 1, *limits.err) > 0) {
            last_read = Clock::now();
            continue;
        }
        // The read may have taken in the end of file without data: look
        // before sleeping on a socket that has nothing more to say.
        if (limits.end_at_eof && channel.eof())
            return Ended::Eof;
        long long until_limit = total - elapsed;
        if (!limits.period)
            until_limit = std::min(until_limit, idle - silent);
        channel.session().wait(std::min(kSlice, milliseconds(until_limit)));
    }
}

inline Ended readChannel(Channel& channel, std::string& out, std::nullptr_t, const ReadLimits& limits)
{
    return readChannel<PromptScan>(channel, out, nullptr, limits);
}

}  // namespace ssh
}  // namespace velzar
