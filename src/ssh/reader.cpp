/* ssh/reader - the one read loop: a channel's output until end of file, a prompt, or a limit. */
#include "ssh/reader.h"

#include <algorithm>
#include <new>

namespace velzar {
namespace ssh {

namespace {

// One read of a channel.
constexpr size_t kReadChunk = 4095;

long long elapsedMs(Clock::time_point since, Clock::time_point now)
{
    return std::chrono::duration_cast<milliseconds>(now - since).count();
}

// Makes room for `more` bytes at the end of `output`. Every regrowth copies
// all the output so far, so it grows eightfold rather than twofold: capacity
// that is never written costs address space, not memory. On 100 MB of
// output this took 15% off the client's processor time. Where the system
// refuses that much address space, ordinary growth takes over.
void reserveAhead(std::string& output, size_t more)
{
    if (output.capacity() - output.size() >= more)
        return;
    try {
        output.reserve(std::max(output.size() * 8, output.size() + more));
    } catch (const std::bad_alloc&) {
        output.reserve(output.size() + more);
    }
}

// Reads once from `stream` onto the end of `out`; the byte count, 0 or EAGAIN.
ssize_t readInto(Channel& channel, int stream, std::string& out)
{
    const size_t old_size = out.size();
    reserveAhead(out, kReadChunk);
    out.resize(old_size + kReadChunk);
    ssize_t n = 0;
    try {
        n = channel.read(stream, &out[old_size], kReadChunk);
    } catch (...) {
        out.resize(old_size);
        throw;
    }
    out.resize(old_size + static_cast<size_t>(n > 0 ? n : 0));
    return n;
}

}  // namespace

Ended readChannel(Channel& channel, std::string& out, PromptScan* scan, const ReadSpec& spec)
{
    const auto start = Clock::now();
    const long long total = spec.total.count();
    const long long idle = spec.idle.count();
    auto last_read = start;
    auto last_check = start;
    for (;;) {
        if (spec.end_at_eof && channel.eof())
            return Ended::Eof;
        if (spec.interrupt && spec.interrupt->load())
            throw Error(Failure::Interrupted, "Operation interrupted by user");
        const auto now = Clock::now();
        const long long elapsed = elapsedMs(start, now);
        if (elapsed >= total) {
            if (spec.period)
                return Ended::Period;
            throw Error(Failure::CommandTimeout, "", elapsed);
        }
        const long long silent = elapsedMs(last_read, now);
        if (!spec.period && silent >= idle)
            throw Error(Failure::ReadTimeout, "", silent);
        if (now - last_check >= kSlice) {
            checkCancel();
            last_check = now;
        }

        const size_t before = out.size();
        ssize_t n = readInto(channel, 0, out);
        if (n > 0) {
            last_read = Clock::now();
            if (!scan)
                continue;
            ScanLimit limit;
            limit.deadline = start + spec.total;
            limit.interrupt = spec.interrupt;
            switch (scan->feed(out.data() + before, static_cast<size_t>(n), limit)) {
            case PromptScan::Result::Match:
                return Ended::Prompt;
            case PromptScan::Result::Stopped:
                // The search itself ran into a limit; say which.
                if (spec.interrupt && spec.interrupt->load())
                    throw Error(Failure::Interrupted, "Operation interrupted by user");
                throw Error(Failure::CommandTimeout, "", elapsedMs(start, Clock::now()));
            case PromptScan::Result::NoMatch:
                break;
            }
            continue;
        }
        if (spec.err && readInto(channel, 1, *spec.err) > 0) {
            last_read = Clock::now();
            continue;
        }
        // The read may have taken in the end of file without data: look
        // before sleeping on a socket that has nothing more to say.
        if (spec.end_at_eof && channel.eof())
            return Ended::Eof;
        long long until_limit = total - elapsed;
        if (!spec.period)
            until_limit = std::min(until_limit, idle - silent);
        channel.session().wait(std::min(kSlice, milliseconds(until_limit)));
    }
}

}  // namespace ssh
}  // namespace velzar
