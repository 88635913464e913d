/* sshmodule/shell - what a shell command looks for: the prompt, and pager prompts to answer on the way. */
#include "sshmodule/shell.h"

namespace velzar {
namespace sshmodule {

CommandScan::CommandScan(std::shared_ptr<const PromptPattern> prompt, std::shared_ptr<const PromptPattern> pager,
                         std::string answer, ssh::Channel& channel, const ssh::WaitLimit& write_limit)
    : prompt_(std::move(prompt)), answer_(std::move(answer)), channel_(channel), write_limit_(write_limit)
{
    if (pager)
        pager_ = std::make_unique<PromptScan>(std::move(pager));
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
            channel_.write(answer_.data(), answer_.size(), write_limit_);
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
    return prompt_.feed(data, size, limit);
}

}  // namespace sshmodule
}  // namespace velzar
