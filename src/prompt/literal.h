/* literal - substring search: patterns std::regex rejects, and the automaton's skip to a literal prefix. */
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace velzar {
namespace prompt {

// First occurrence of needle[0, n) that lies wholly inside [p, end), or
// nullptr. Compares the needle's first and last bytes 16 positions at a
// time (SSE2) and checks the rest only where both agree, so text that seldom
// holds that pair is crossed at memchr speed.
const char* findSubstring(const char* p, const char* end, const char* needle, std::size_t n) noexcept;

// The pattern text and its Knuth-Morris-Pratt failure table; immutable.
class LiteralProgram {
public:
    explicit LiteralProgram(std::string text);
    const std::string& text() const noexcept { return text_; }

private:
    friend class LiteralSearch;
    std::string text_;
    std::vector<std::size_t> fail_;
};

// Streaming search for the text, also where it straddles pieces. The
// Knuth-Morris-Pratt state (how much of the text the output currently ends
// with) stands for the bytes of overlap, so nothing is buffered.
class LiteralSearch {
public:
    explicit LiteralSearch(const LiteralProgram& prog) noexcept : prog_(&prog) {}
    void reset() noexcept { k_ = 0; }

    // Searches the next piece; returns the offset in it just past the end
    // of the first occurrence that ends there, or npos.
    std::size_t feed(const char* p, std::size_t n) noexcept;

private:
    // One Knuth-Morris-Pratt step over byte c.
    void step(char c) noexcept
    {
        const std::string& t = prog_->text_;
        while (k_ > 0 && c != t[k_]) k_ = prog_->fail_[k_];
        if (c == t[k_]) ++k_;
    }

    const LiteralProgram* prog_;
    std::size_t k_ = 0;
};

}  // namespace prompt
}  // namespace velzar
