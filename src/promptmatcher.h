/* promptmatcher - the client's prompt matcher, a thin layer over src/prompt/ until the client uses it directly. */
#pragma once

#include "prompt/prompt.h"

#include <cstddef>
#include <memory>
#include <string>

// Whether the output received so far contains a match of the prompt
// pattern: PromptPattern and PromptScan (prompt/prompt.h) under the names
// the client knows, with no time limit. See prompt/prompt.h for what the
// answer is in each mode.
class PromptMatcher {
public:
    enum class Mode { Literal, Automaton, Window };

    static constexpr std::size_t kWindowBytes = velzar::PromptPattern::kWindowBytes;

    // Never throws for a bad pattern (that is Literal mode); may throw
    // std::bad_alloc.
    explicit PromptMatcher(const std::string& pattern)
        : scan_(std::make_unique<velzar::PromptScan>(velzar::PromptPattern::compile(pattern)))
    {
    }

    // Appends the next piece of output (any bytes, NUL included) and returns
    // whether the output so far contains a match. Once true it stays true.
    bool feed(const char* data, std::size_t size)
    {
        return scan_ && scan_->feed(data, size) == velzar::PromptScan::Result::Match;
    }

    // Whether the output fed so far matches; before any feed, the answer for
    // the empty output.
    bool matched() const noexcept { return scan_ && scan_->matched(); }

    Mode mode() const noexcept
    {
        if (!scan_) return Mode::Literal;  // moved-from
        switch (scan_->pattern().mode()) {
        case velzar::PromptMode::Automaton: return Mode::Automaton;
        case velzar::PromptMode::Window: return Mode::Window;
        default: return Mode::Literal;
        }
    }

    // One-shot: whether `text` contains a match of `pattern`.
    static bool search(const std::string& pattern, const std::string& text)
    {
        return velzar::PromptPattern::compile(pattern)->search(text);
    }

private:
    std::unique_ptr<velzar::PromptScan> scan_;
};
