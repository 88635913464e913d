/* libFuzzer target: the prompt search (PromptPattern, PromptScan) against std::regex_search over the whole output, fed in random pieces. */
#include "prompt/prompt.h"
#include "prompt/syntax.h"
#include "reference.h"
#include "reference_support.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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

struct NoAnswer {};

// The reference's answer, or NoAnswer thrown when std::regex has none.
bool ask(const fuzz::Reference& reference, const std::string& text, std::size_t from, std::size_t* end)
{
    const auto answer = reference.search(text, from, end);
    if (answer == fuzz::Reference::kNoAnswer) throw NoAnswer{};
    return answer == fuzz::Reference::kMatch;
}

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

std::string show(const std::string& s)
{
    return prompt_test::show(s, 300);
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

    // A count or back-reference too big for a long overflows inside
    // std::regex's compiler (undefined behaviour): such a pattern is taken
    // as rejected, as PromptPattern takes it.
    velzar::prompt::Ast ast;
    velzar::prompt::parsePattern(pattern, velzar::prompt::CharInfo(), ast);
    const fuzz::Reference reference(pattern, ast.numberOverflows);
    const auto compiled = PromptPattern::compile(pattern);
    const PromptMode mode = compiled->mode();
    const bool window = mode == PromptMode::Window;
    try {
        std::size_t end = 0;
        PromptScan scan(compiled);
        const bool emptyAnswer = ask(reference, std::string(), 0, &end);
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
            const bool now = ask(reference, sofar, windowStart, &refEnd);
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
        if (compiled->search(text) != ask(reference, text, 0, &end))
            mismatch(pattern, mode, text, {}, "one-shot search");
    } catch (const NoAnswer&) {
        // std::regex has no answer in reasonable time: nothing to compare.
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    check(data, size);
    return 0;
}
