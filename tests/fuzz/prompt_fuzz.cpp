/* libFuzzer target: the prompt search (PromptPattern, PromptScan) against std::regex_search over the whole output, fed in random pieces. */
#include "prompt/prompt.h"
#include "prompt/syntax.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

// Input layout (every field optional; a short input just means defaults):
//   byte 0            pattern length P (0..255)
//   P bytes           the pattern (ECMAScript)
//   1 byte            flags: bits 0-2 cut count K, bits 3-5 all set: long output
//   long output only: 1 byte filler, 2 bytes signed offset around the
//                     window size, 1 byte where the filler goes
//   K bytes           cut points, scaled to the output's length
//   the rest          the output (at most kMaxText bytes), plus the filler
//
// The filler makes outputs just shorter or longer than the window of the
// backtracking search (PromptPattern::kWindowBytes), so that its bound is
// checked too: a match is found when it starts at most that far before the
// newest piece, never when it starts further back.

namespace {

using velzar::PromptMode;
using velzar::PromptPattern;
using velzar::PromptScan;

constexpr std::size_t kMaxText = 512;
// What std::regex may spend on one search (iterator reads and compares)
// before the input is set aside: its backtracking is exponential on some
// patterns, and then it has no answer to compare with.
constexpr long kBudget = 3000000;

struct BudgetExceeded {};

// A const char* that counts what std::regex's executor does with it.
class CountedIter {
public:
    using iterator_category = std::bidirectional_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    CountedIter() = default;
    CountedIter(const char* p, long* budget) : p_(p), budget_(budget) {}
    reference operator*() const { spend(); return *p_; }
    CountedIter& operator++() { ++p_; return *this; }
    CountedIter operator++(int) { CountedIter t = *this; ++p_; return t; }
    CountedIter& operator--() { --p_; return *this; }
    CountedIter operator--(int) { CountedIter t = *this; --p_; return t; }
    bool operator==(const CountedIter& o) const { spend(); return p_ == o.p_; }
    bool operator!=(const CountedIter& o) const { return !(*this == o); }
    const char* base() const { return p_; }

private:
    void spend() const
    {
        if (budget_ && --*budget_ < 0) throw BudgetExceeded{};
    }
    const char* p_ = nullptr;
    long* budget_ = nullptr;
};

// What the client did before the prompt search: std::regex_search over the
// output, or the pattern looked for as text when std::regex rejects it.
class Reference {
public:
    explicit Reference(const std::string& pattern) : pattern_(pattern)
    {
        // A count or back-reference too big for a long overflows inside
        // std::regex's compiler (undefined behaviour): such a pattern is
        // taken as rejected, as PromptPattern takes it.
        velzar::prompt::Ast ast;
        velzar::prompt::parsePattern(pattern, velzar::prompt::CharInfo(), ast);
        if (ast.numberOverflows) return;
        try {
            re_ = std::regex(pattern, std::regex::ECMAScript);
            valid_ = true;
        } catch (const std::regex_error&) {
        }
    }

    // Whether text has a match starting at `from` or later (the bytes before
    // it seen by \b, never by ^); *end is where std::regex's match ends.
    bool search(const std::string& text, std::size_t from, std::size_t* end) const
    {
        if (!valid_) {
            const std::size_t at = text.find(pattern_, from);
            if (at != std::string::npos) *end = at + pattern_.size();
            return at != std::string::npos;
        }
        long budget = kBudget;
        std::match_results<CountedIter> m;
        CountedIter first(text.data() + from, &budget), last(text.data() + text.size(), &budget);
        const auto flags = from > 0 ? std::regex_constants::match_prev_avail : std::regex_constants::match_default;
        const bool found = std::regex_search(first, last, m, re_, flags);
        if (found) *end = static_cast<std::size_t>(m[0].second.base() - text.data());
        return found;
    }

private:
    std::string pattern_;
    std::regex re_;
    bool valid_ = false;
};

// A rough bound on the states std::regex builds for a pattern (the product
// of its repeat counts): patterns far beyond the client's size limit only
// make each run slow.
bool affordable(const std::string& pattern)
{
    double product = 1;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] != '{') continue;
        double biggest = 0, number = 0;
        for (std::size_t j = i + 1; j < pattern.size() && pattern[j] != '}'; ++j) {
            if (pattern[j] >= '0' && pattern[j] <= '9') {
                number = number * 10 + (pattern[j] - '0');
                biggest = std::max(biggest, number);
            } else {
                number = 0;
            }
        }
        product *= std::max(1.0, biggest);
    }
    return product <= 40000;
}

std::string show(const std::string& s, std::size_t limit = 300)
{
    std::string out;
    for (std::size_t i = 0; i < s.size() && i < limit; ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '\\') {
            out += "\\\\";
        } else if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        }
    }
    if (s.size() > limit) out += "...(" + std::to_string(s.size()) + " bytes)";
    return out;
}

const char* modeName(PromptMode m)
{
    switch (m) {
    case PromptMode::Literal: return "Literal";
    case PromptMode::Automaton: return "Automaton";
    default: return "Window";
    }
}

[[noreturn]] void mismatch(const std::string& pattern, PromptMode mode, const std::string& text,
                           const std::vector<std::size_t>& cuts, const std::string& what)
{
    std::fprintf(stderr, "prompt search mismatch: %s\n  pattern \"%s\" (%s)\n  output  \"%s\"\n  cuts   ",
                 what.c_str(), show(pattern).c_str(), modeName(mode), show(text).c_str());
    for (std::size_t c : cuts) std::fprintf(stderr, " %zu", c);
    std::fprintf(stderr, "\n");
    std::abort();
}

class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : p_(data), end_(data + size) {}
    std::uint8_t byte() { return p_ < end_ ? *p_++ : 0; }
    std::string bytes(std::size_t n)
    {
        n = std::min<std::size_t>(n, static_cast<std::size_t>(end_ - p_));
        std::string s(reinterpret_cast<const char*>(p_), n);
        p_ += n;
        return s;
    }
    std::string rest(std::size_t limit) { return bytes(limit); }

private:
    const std::uint8_t* p_;
    const std::uint8_t* end_;
};

void check(const std::uint8_t* data, std::size_t size)
{
    Input in(data, size);
    const std::string pattern = in.bytes(in.byte());
    if (!affordable(pattern)) return;
    const std::uint8_t flags = in.byte();
    const std::size_t cutCount = flags & 7u;
    // Long outputs cost a hundred times more to check: one input in eight.
    const bool longOutput = (flags & 0x38u) == 0x38u;
    char filler = 0;
    std::size_t fillerLength = 0, fillerAt = 0;
    if (longOutput) {
        filler = static_cast<char>(in.byte());
        const int offset = static_cast<std::int16_t>(in.byte() | (in.byte() << 8)) % 600;
        fillerLength = static_cast<std::size_t>(static_cast<long>(PromptPattern::kWindowBytes) + offset);
        fillerAt = in.byte();
    }
    std::vector<std::uint8_t> cutBytes;
    for (std::size_t i = 0; i < (longOutput ? std::min<std::size_t>(cutCount, 3) : cutCount); ++i) cutBytes.push_back(in.byte());
    std::string text = in.rest(kMaxText);
    if (longOutput) {
        const std::size_t at = text.size() * fillerAt / 256;
        text.insert(at, fillerLength, filler);
    }
    std::vector<std::size_t> cuts;
    for (std::uint8_t b : cutBytes) cuts.push_back(text.size() * b / 255);
    std::sort(cuts.begin(), cuts.end());

    const Reference reference(pattern);
    const auto compiled = PromptPattern::compile(pattern);
    const PromptMode mode = compiled->mode();
    const bool window = mode == PromptMode::Window;
    try {
        std::size_t end = 0;
        PromptScan scan(compiled);
        const bool emptyAnswer = reference.search(std::string(), 0, &end);
        if (scan.matched() != emptyAnswer)
            mismatch(pattern, mode, text, cuts, "the empty output before any piece");

        bool expected = false;
        std::size_t from = 0;
        for (std::size_t k = 0; k <= cuts.size(); ++k) {
            const std::size_t to = k < cuts.size() ? cuts[k] : text.size();
            const std::string sofar = text.substr(0, to);
            const bool before = expected;
            // Window mode: only matches starting at most kWindowBytes before
            // the newest piece count.
            const std::size_t windowStart =
                window && from > PromptPattern::kWindowBytes ? from - PromptPattern::kWindowBytes : 0;
            std::size_t refEnd = 0;
            const bool now = reference.search(sofar, windowStart, &refEnd);
            expected = expected || now;
            const bool got = scan.feed(text.data() + from, to - from) == PromptScan::Result::Match;
            const std::string piece = "piece " + std::to_string(k) + " (bytes " + std::to_string(from) + ".." +
                                      std::to_string(to) + ")";
            if (got != expected || scan.matched() != expected)
                mismatch(pattern, mode, text, cuts,
                         piece + ": the scan says " + (got ? "match" : "no match") + ", std::regex " +
                             (expected ? "match" : "no match"));
            if (got && !before) {
                const std::size_t at = scan.matchEnd();
                // Where the first match is found: in that piece (or at its
                // start); in Window and Literal mode exactly where
                // std::regex's leftmost match (in the window) ends.
                if (mode == PromptMode::Automaton ? (at < from || at > to) : at != refEnd)
                    mismatch(pattern, mode, text, cuts,
                             piece + ": matchEnd " + std::to_string(at) + ", std::regex's match ends at " +
                                 std::to_string(refEnd));
            }
            from = to;
        }
        // The one-shot search: the whole text is the window.
        if (compiled->search(text) != reference.search(text, 0, &end))
            mismatch(pattern, mode, text, {}, "one-shot search");
    } catch (const BudgetExceeded&) {
        // std::regex has no answer in reasonable time: nothing to compare.
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    check(data, size);
    return 0;
}
