/* ssh/reader - the one read loop: a channel's output until end of file, a prompt, or a limit. */
#pragma once

#include <atomic>
#include <string>

#include "prompt/prompt.h"
#include "ssh/channel.h"

namespace velzar {
namespace ssh {

// How a read may end, besides end of file and the prompt.
struct ReadSpec {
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
// The limits and the interrupt flag end it with Error(CommandTimeout),
// Error(ReadTimeout) or Error(Interrupted); `out` then holds the partial output.
// Each pass looks at end of file, the flag and the limits before reading; a
// pass that finds nothing waits for the socket, at most kSlice and never past
// the nearer limit, so output is taken as soon as it arrives. The thread's
// cancel check runs at least every kSlice, waiting or not.
Ended readChannel(Channel& channel, std::string& out, PromptScan* scan, const ReadSpec& spec);

}  // namespace ssh
}  // namespace velzar
