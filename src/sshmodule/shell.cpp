/* sshmodule/shell - what a shell command looks for: the prompt, and pager prompts to answer on the way. */
#include "sshmodule/shell.h"

namespace velzar {
namespace sshmodule {

namespace {

// The scan to use for `pattern`: `scan` itself, started again, when it
// searches for the same compiled pattern; a new one otherwise (none for none).
void rescan(std::unique_ptr<PromptScan>& scan, const std::shared_ptr<const PromptPattern>& pattern)
{
    if (!pattern)
        scan.reset();
    else if (scan && &scan->pattern() == pattern.get())
        scan->reset();
    else
        scan = std::make_unique<PromptScan>(pattern);
}

}  // namespace

void CommandScan::begin(const std::shared_ptr<const PromptPattern>& prompt,
                        const std::shared_ptr<const PromptPattern>& pager, const std::string& answer,
                        ssh::Channel& channel, const ssh::WaitLimit& write_limit)
{
    rescan(prompt_, prompt);
    rescan(pager_, pager);
    answer_ = answer;
    channel_ = &channel;
    write_limit_ = write_limit;
    pages_ = 0;
    pager_fed_ = 0;
}

PromptScan::Result CommandScan::feed(const char* data, std::size_t size, const ScanLimit& limit)
{
    if (pager_) {
        // A piece may hold the end of one page and the next pager prompt:
        // answer each in turn, searching again after each.
        const char* rest = data;
        std::size_t left = size;
        while (left > 0) {
            const std::size_t base = pager_fed_;
            const PromptScan::Result found = pager_->feed(rest, left, limit);
            pager_fed_ += left;
            if (found == PromptScan::Result::Stopped)
                return found;
            if (found != PromptScan::Result::Match)
                break;
            channel_->write(answer_.data(), answer_.size(), write_limit_);
            ++pages_;
            // matchEnd counts from the pager's last reset: what of this piece
            // lies beyond it is searched again by the fresh scan.
            const std::size_t end = pager_->matchEnd();
            const std::size_t used = end > base ? end - base : 0;
            pager_->reset();
            pager_fed_ = 0;
            if (used == 0 || used >= left)
                break;
            rest += used;
            left -= used;
        }
    }
    return prompt_->feed(data, size, limit);
}

}  // namespace sshmodule
}  // namespace velzar
