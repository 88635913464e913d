/* Differential tests of the prompt search against std::regex: random patterns, random texts, random splits. */
#include "prompt_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace prompt_test;

// Random patterns over the syntax the parser accepts (and some it must
// reject), seeded so failures reproduce.
class PatternGen {
public:
    explicit PatternGen(std::uint32_t seed) : rng_(seed) {}

    std::string pattern()
    {
        groups_ = 0;
        std::string p = disjunction(0);
        if (chance(8)) p = mutate(p);  // mostly invalid
        return p;
    }

    // Up to `longest` bytes over the alphabet; mostly short ones.
    std::string subject(int longest)
    {
        static const char* const kAlphabet[] = {"\n", "\r", "", "\x80", " ", "#", ">", "a", "B", "_", "1", "-"};
        std::string s;
        int n = pick(chance(3) ? longest + 1 : std::min(longest, 12) + 1);
        for (int i = 0; i < n; ++i) {
            int k = pick(12);
            if (k == 2)
                s += '\0';
            else
                s += kAlphabet[k];
        }
        return s;
    }

    // A subject that often contains the pattern's own text, or a start of
    // it followed by the whole (partial overlaps), so that patterns taken
    // literally get hits too.
    std::string subjectWith(const std::string& pattern, int longest)
    {
        std::string s = subject(longest);
        if (pattern.empty() || !chance(3)) return s;
        std::string insert = pattern;
        if (chance(2)) {
            auto head = static_cast<std::size_t>(pick(static_cast<int>(pattern.size())));
            insert = pattern.substr(0, head) + pattern;
        }
        if (chance(4)) insert.pop_back();
        s.insert(static_cast<std::size_t>(pick(static_cast<int>(s.size()) + 1)), insert);
        return s;
    }

    // Cut points splitting `n` bytes into pieces (empty pieces allowed).
    std::vector<std::size_t> cuts(std::size_t n)
    {
        std::vector<std::size_t> c;
        int k = pick(5);
        for (int i = 0; i < k; ++i) c.push_back(static_cast<std::size_t>(pick(static_cast<int>(n) + 1)));
        std::sort(c.begin(), c.end());
        return c;
    }

private:
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
    bool chance(int oneIn) { return pick(oneIn) == 0; }
    template <class T, std::size_t N>
    const T& oneOf(const T (&a)[N])
    {
        return a[pick(static_cast<int>(N))];
    }

    std::string disjunction(int depth)
    {
        std::string s = alternative(depth);
        while (chance(5)) s += "|" + alternative(depth);
        return s;
    }

    std::string alternative(int depth)
    {
        std::string s;
        for (int n = pick(depth == 0 ? 5 : 3); n > 0; --n) s += term(depth);
        return s;
    }

    std::string term(int depth)
    {
        if (chance(7)) {
            static const char* const kAssertions[] = {"^", "$", "\\b", "\\B"};
            if (depth < 2 && chance(6)) return std::string(chance(2) ? "(?=" : "(?!") + disjunction(depth + 1) + ")";
            return oneOf(kAssertions);
        }
        std::string a = atom(depth);
        if (chance(3)) a += quantifier();
        if (chance(12)) a += quantifier();
        return a;
    }

    std::string quantifier()
    {
        static const char* const kSimple[] = {"*", "+", "?"};
        std::string q;
        switch (pick(4)) {
        case 0: q = "{" + std::to_string(pick(3)) + "}"; break;
        case 1: q = "{" + std::to_string(pick(3)) + ",}"; break;
        case 2: {
            int lo = pick(3);
            q = "{" + std::to_string(lo) + "," + std::to_string(lo + pick(3)) + "}";
            break;
        }
        default: q = oneOf(kSimple);
        }
        if (chance(4)) q += "?";
        return q;
    }

    std::string hex2(unsigned v)
    {
        char buf[8];
        std::snprintf(buf, sizeof buf, "%02X", v & 0xFFu);
        return buf;
    }

    // A byte value the subjects contain, most of the time.
    unsigned byteValue()
    {
        static const unsigned kBytes[] = {'\n', '\r', 0, 0x80, ' ', '#', '>', 'a', 'B', '_', '1', 'A', 'b', 0xFF, '\t'};
        return oneOf(kBytes);
    }

    std::string atom(int depth)
    {
        static const char* const kLiterals[] = {"a", "B", "_", "1", "#", ">", " ", "A",
                                                "b", "x", "]", "}", "\x80", "-", ","};
        static const char* const kEscapes[] = {"\\d", "\\D", "\\w", "\\W", "\\s", "\\S", "\\n", "\\t", "\\r", "\\f",
                                               "\\v", "\\0", "\\.", "\\*", "\\[", "\\]", "\\(", "\\)", "\\$", "\\^",
                                               "\\|", "\\?", "\\+", "\\{", "\\}", "\\\\", "\\/", "\\-", "\\#", "\\a",
                                               "\\ca", "\\cB", "\\c#", "\\c\\", "\\ "};
        switch (pick(12)) {
        case 0:
        case 1:
        case 2: return oneOf(kLiterals);
        case 3: return ".";
        case 4:
        case 5: return oneOf(kEscapes);
        case 6: return "\\x" + hex2(byteValue());
        case 7: return chance(4) ? "\\u01" + hex2(byteValue()) : "\\u00" + hex2(byteValue());
        case 8:
        case 9: return bracket();
        case 10:
            if (groups_ > 0 && chance(3)) return "\\" + std::to_string(1 + pick(groups_));
            [[fallthrough]];
        default:
            if (depth >= 3) return "a";
            if (chance(2)) return "(?:" + disjunction(depth + 1) + ")";
            ++groups_;
            return "(" + disjunction(depth + 1) + ")";
        }
    }

    std::string bracketChar()
    {
        static const char* const kChars[] = {"a", "B", "_", "1", "#", ">", " ", "z", "A", "\\n", "\\r", "\\b", "\\0",
                                             "\\]", "\\-", "\\\\", "^", "[", ".", "*", "$", "|", "(", ")", "\x80",
                                             "[.a.]", "[.hyphen.]"};
        if (chance(5)) return "\\x" + hex2(byteValue());
        return oneOf(kChars);
    }

    std::string bracket()
    {
        static const char* const kClasses[] = {"\\d", "\\D", "\\w", "\\W", "\\s", "\\S", "[:alpha:]", "[:digit:]",
                                               "[:space:]", "[:upper:]", "[:punct:]", "[:w:]", "[:cntrl:]",
                                               "[:xdigit:]", "[:ALNUM:]", "[:print:]", "[:blank:]", "[:graph:]",
                                               "[=a=]", "[=B=]", "[.number-sign.]", "[.space.]"};
        std::string s = chance(3) ? "[^" : "[";
        if (chance(8)) s += "]";
        if (chance(6)) s += "-";
        for (int n = pick(4); n > 0; --n) {
            switch (pick(4)) {
            case 0: s += oneOf(kClasses); break;
            case 1: s += bracketChar() + "-" + bracketChar(); break;
            default: s += bracketChar();
            }
        }
        if (chance(6)) s += "-";
        return s + "]";
    }

    // Breaks a pattern, usually into one std::regex rejects.
    std::string mutate(std::string p)
    {
        static const char* const kJunk[] = {"(", ")", "[", "]", "{", "}", "*", "\\", "{1", "[a-", "(?", "?", "+", "|"};
        std::size_t at = static_cast<std::size_t>(pick(static_cast<int>(p.size()) + 1));
        if (chance(3) && !p.empty()) {
            p.erase(std::min(at, p.size() - 1), 1);
        } else {
            p.insert(at, oneOf(kJunk));
        }
        return p;
    }

    std::mt19937 rng_;
    int groups_ = 0;
};

// Whether std::regex can answer for every prefix of `subject` within its
// budget.
bool referenceCanAnswer(const Reference& ref, const std::string& subject)
{
    try {
        for (std::size_t n = 0; n <= subject.size(); ++n) ref(subject.substr(0, n));
        return true;
    } catch (const BudgetExceeded&) {
        return false;
    }
}

// For every random pattern: the answer before any piece, after each piece
// of a random split of a random text (sticky: once the output so far had a
// match), and of a one-shot search equal std::regex's; where a piece gives
// the first match, matchEnd lies in that piece (or at its start: a match
// can end there and need the next byte to be seen), or before it in Window
// mode (a lookahead can look further than the match ends); for a one-piece
// scan in Window and Literal mode, matchEnd is the end of std::regex's
// match.
TEST(PromptDifferentialTest, AgreesWithStdRegexOnRandomPatternsAndSplits)
{
    onBigStack([] {
        PatternGen gen(20240611);
        int failures = 0;
        int modes[3] = {0, 0, 0};
        long feeds = 0, ends = 0, shortened = 0;
        const int kPatterns = 3000;
        for (int i = 0; i < kPatterns && failures < 5; ++i) {
            const std::string pattern = gen.pattern();
            const Reference expectedFor(pattern);

            const auto compiled = PromptPattern::compile(pattern);
            PromptScan scan(compiled);
            ++modes[static_cast<int>(compiled->mode())];
            const char* mode = modeName(compiled->mode());
            if (scan.matched() != expectedFor("")) {
                ADD_FAILURE() << "empty output, pattern \"" << show(pattern) << "\" mode " << mode;
                ++failures;
                continue;
            }

            std::string subject = gen.subjectWith(pattern, 150);
            if (!referenceCanAnswer(expectedFor, subject)) {
                // std::regex takes exponential time on this one: a short
                // text, on which it can answer
                ++shortened;
                do subject = gen.subject(12);
                while (!referenceCanAnswer(expectedFor, subject));
            }
            const std::vector<std::size_t> cuts = gen.cuts(subject.size());
            std::size_t from = 0;
            bool expected = false;
            for (std::size_t k = 0; k <= cuts.size(); ++k) {
                std::size_t to = k < cuts.size() ? cuts[k] : subject.size();
                const bool before = expected;
                expected = expected || expectedFor(subject.substr(0, to));
                const bool got = scan.feed(subject.data() + from, to - from) == Result::Match;
                ++feeds;
                const std::string where = "pattern \"" + show(pattern) + "\" mode " + mode + "\nsubject \"" +
                                          show(subject) + "\"\npiece " + std::to_string(k) + " (bytes " +
                                          std::to_string(from) + ".." + std::to_string(to) + ")";
                if (got != expected || scan.matched() != expected) {
                    ADD_FAILURE() << where << ": got " << got << ", std::regex says " << expected;
                    ++failures;
                    break;
                }
                const bool window = compiled->mode() == PromptMode::Window;
                if (got && !before && ((scan.matchEnd() < from && !window) || scan.matchEnd() > to)) {
                    ADD_FAILURE() << where << ": matchEnd " << scan.matchEnd() << " outside the piece";
                    ++failures;
                    break;
                }
                from = to;
            }

            std::size_t refEnd = 0;
            const bool whole = expectedFor(subject, &refEnd);
            EXPECT_EQ(compiled->search(subject), whole)
                << "one-shot, pattern \"" << show(pattern) << "\" subject \"" << show(subject) << "\"";
            if (whole && !subject.empty() && compiled->mode() != PromptMode::Automaton) {
                PromptScan one(compiled);
                one.feed(subject.data(), subject.size());
                EXPECT_EQ(one.matchEnd(), refEnd)
                    << "match end, pattern \"" << show(pattern) << "\" mode " << mode << " subject \""
                    << show(subject) << "\"";
                ++ends;
            }
        }
        std::printf("[ figures  ] %d patterns (%d literal, %d automaton, %d window), %ld pieces fed, "
                    "%ld match ends compared, %ld texts shortened for std::regex's sake, %d mismatches\n",
                    kPatterns, modes[0], modes[1], modes[2], feeds, ends, shortened, failures);
        // The generator must reach every mode, or the comparison proves little.
        EXPECT_GT(modes[static_cast<int>(PromptMode::Literal)], 50);
        EXPECT_GT(modes[static_cast<int>(PromptMode::Automaton)], 1000);
        EXPECT_GT(modes[static_cast<int>(PromptMode::Window)], 50);
    });
}

// regex_match over the whole text of "anything, then the pattern, then
// exactly text[end..]": true iff a match of the pattern ends at `end`, with
// the bytes before and after it in view for ^, $ and \b.
bool matchEndsAt(const std::string& pattern, const std::string& text, std::size_t end)
{
    std::string rest;
    char buf[8];
    for (std::size_t i = end; i < text.size(); ++i) {
        std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned char>(text[i]));
        rest += buf;
    }
    const std::regex re("[\\s\\S]*?(?:" + pattern + ")" + rest, std::regex::ECMAScript);
    long budget = Reference::kBudget;
    CountedIter first(text.data(), &budget), last(text.data() + text.size(), &budget);
    return std::regex_match(first, last, re);
}

// In Automaton mode matchEnd is the earliest end of any match: checked for
// random patterns on one-piece texts against std::regex, position by
// position.
TEST(PromptDifferentialTest, AutomatonMatchEndIsTheEarliestMatchEnd)
{
    onBigStack([] {
        PatternGen gen(4242);
        int checked = 0, skipped = 0, failures = 0;
        while (checked < 400 && failures < 5) {
            const std::string pattern = gen.pattern();
            const auto compiled = PromptPattern::compile(pattern);
            if (compiled->mode() != PromptMode::Automaton) continue;
            const std::string text = gen.subject(40);
            if (text.empty()) continue;
            PromptScan scan(compiled);
            const bool got = scan.feed(text.data(), text.size()) == Result::Match;
            std::size_t expected = text.size() + 1;  // none
            try {
                for (std::size_t e = 0; e <= text.size() && expected > text.size(); ++e)
                    if (matchEndsAt(pattern, text, e)) expected = e;
            } catch (const BudgetExceeded&) {
                ++skipped;
                continue;
            }
            ++checked;
            const bool any = expected <= text.size();
            if (got != any || (got && scan.matchEnd() != expected)) {
                ADD_FAILURE() << "pattern \"" << show(pattern) << "\" text \"" << show(text) << "\": got "
                              << (got ? std::to_string(scan.matchEnd()) : "no match") << ", std::regex says "
                              << (any ? std::to_string(expected) : "no match");
                ++failures;
            }
        }
        std::printf("[ figures  ] %d automaton match ends compared, %d skipped for std::regex's sake, %d mismatches\n",
                    checked, skipped, failures);
    });
}

}  // namespace
