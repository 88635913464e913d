/* sshmodule/shell - what a shell command looks for: the prompt, and pager prompts to answer on the way. */
#pragma once

#include <memory>
#include <string>

#include "prompt/prompt.h"
#include "ssh/channel.h"

namespace velzar {
namespace sshmodule {

// A scan for the read loop that ends at the prompt and, whenever a pager
// prompt ("--More--") passes, writes the answer to the device and goes on.
// Both patterns are searched in what arrives after the command was sent;
// the pager's search restarts after each answered page. A channel keeps one
// and begins it again for each command: the searches' automata then keep
// the states they have built (a new search per command cost ~3.5 us each).
class CommandScan {
public:
    // Starts a command: the patterns (rescanned from scratch; the same
    // patterns as last time keep their searches), the answer to a pager
    // prompt, and where and how long to write it.
    void begin(const std::shared_ptr<const PromptPattern>& prompt, const std::shared_ptr<const PromptPattern>& pager,
               const std::string& answer, ssh::Channel& channel, const ssh::WaitLimit& write_limit);

    PromptScan::Result feed(const char* data, std::size_t size, const ScanLimit& limit);
    std::size_t matchEnd() const noexcept { return prompt_->matchEnd(); }
    // How many pager prompts this command answered.
    std::size_t pages() const noexcept { return pages_; }

private:
    std::unique_ptr<PromptScan> prompt_;
    std::unique_ptr<PromptScan> pager_;
    std::string answer_;
    ssh::Channel* channel_ = nullptr;
    ssh::WaitLimit write_limit_{ssh::milliseconds(0), ssh::Deadline::never()};
    std::size_t pages_ = 0;
    std::size_t pager_fed_ = 0;  // bytes the pager's scan has seen since its last reset
};

}  // namespace sshmodule
}  // namespace velzar
