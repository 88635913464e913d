/* Tests of the prompt search's answers: prompt behaviours, modes, the window bound, long lines, the automaton's skipping. */
#include "prompt_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace prompt_test;

constexpr std::size_t kWindow = PromptPattern::kWindowBytes;

bool referenceSearch(const std::string& pattern, const std::string& text)
{
    return Reference(pattern)(text);
}

// ---------------------------------------------------------------------------
// Named behaviours
// ---------------------------------------------------------------------------

struct Case {
    const char* name;
    std::string pattern;
    std::vector<std::string> pieces;
    std::vector<bool> answers;  // expected answer after each piece
};

const std::string kNul(1, '\0');

const std::vector<Case>& behaviourCases()
{
    static const std::vector<Case> cases = {
        {"single hash", "#", {"show version\n", "router#"}, {false, true}},
        {"prompt at end", "[>#]\\s*$", {"show run\n", "router# "}, {false, true}},
        {"text after prompt", "[>#]\\s*$", {"router# show", " run\n"}, {false, false}},
        {"prompt then text then prompt", "[>#]\\s*$", {"a> b\n", "router>"}, {false, true}},
        {"case sensitive", "router#", {"Router#", "ROUTER#"}, {false, false}},
        {"case sensitive hit", "Router#", {"xx Router#"}, {true}},
        {"unclosed bracket is literal", "[", {"abc", "a[b"}, {false, true}},
        {"unclosed bracket literal straddles", "host[1", {"host", "[", "1"}, {false, false, true}},
        {"literal overlapping itself", "aa[", {"a", "aa", "["}, {false, false, true}},
        {"literal restarts mid-way", "ab(ab", {"abab", "(a", "b"}, {false, false, true}},
        {"literal partial never completes", "aab(", {"aaaa", "aaab", "x(", "aab("}, {false, false, false, true}},
        {"dot is any byte", "a.c", {"abc"}, {true}},
        {"dot not newline", "a.c", {"a\nc"}, {false}},
        {"dot not carriage return", "a.c", {"a\rc"}, {false}},
        {"dot matches NUL", "a.c", {"a" + kNul + "c"}, {true}},
        {"empty pattern", "", {""}, {true}},
        {"prompt split in two", "router#", {"rou", "ter#"}, {false, true}},
        {"prompt split in bytes", "ab#", {"a", "b", "#"}, {false, false, true}},
        {"prefix then more", "router(\\(config\\))?#$", {"router# x\nrouter(con", "fig)#"}, {false, true}},
        {"prefix partly at a piece end", "router#", {"xx rout", "erouter", "#"}, {false, false, true}},
        {"prefix then boundary", "host1\\b", {"host12 ", "host1"}, {false, true}},
        {"caret at very start", "^router#", {"router#"}, {true}},
        {"caret not after newline", "^router#", {"x\n", "router#"}, {false, false}},
        {"caret not at piece start", "^b", {"a", "b"}, {false, false}},
        {"dollar at current end only", "#$", {"router#", "more"}, {true, true}},
        {"dollar waits for the end", "a#$", {"a#b", "a#"}, {false, true}},
        {"word boundary at piece edge", "\\bOK\\b", {"x ", "OK", "!"}, {false, true, true}},
        {"no boundary inside a word", "\\bOK\\b", {"xO", "K", "!"}, {false, false, false}},
        {"boundary at end of output", "OK\\b", {"O", "K"}, {false, true}},
        {"not-boundary across pieces", "\\BK", {"O", "K"}, {false, true}},
        {"high bytes are not word", "\\bOK", {"\xe9", "OK"}, {false, true}},
        {"NUL bytes in output", "router#", {kNul + "rou" + kNul, "router#" + kNul}, {false, true}},
        {"NUL in pattern escape", "a\\0b", {"a", kNul + "b"}, {false, true}},
        {"NUL in pattern text", "a" + kNul + "b", {"a" + kNul, "b"}, {false, true}},
        {"range across 0x80 is signed", "[\\x80-a]#", {"b#", "\xff#"}, {false, true}},
        {"signed range takes low bytes", "[\\x80-a]#", {"1#"}, {true}},
        {"leading dash literal", "[-a]#", {"b#", "-#"}, {false, true}},
        {"TL1 completion", "^;$|\\n;\\s*$", {"M  0 COMPLD\n", ";"}, {false, true}},
        {"tl1 prompt lt", "<$", {"<", "x"}, {true, true}},
        {"word OK", "\\bOK\\b", {"NOK ", "OK\r\n"}, {false, true}},
        {"lookahead (window)", "#(?!x)", {"a#x", "b#"}, {false, true}},
        {"back-reference (window)", "(a)\\1#$", {"xa", "a#"}, {false, true}},
        {"back-reference prompt (window)", "(rou)ter#(\\1)?", {"xrou", "ter", "#"}, {false, false, true}},
        {"lookahead at piece end (window)", "#(?=\\s*$)", {"a# ", "b"}, {true, true}},
        {"negative lookahead waits (window)", "#(?! *x)", {"a#  ", " x"}, {true, true}},
        {"lazy repeat (window)", "(a+?)\\1#", {"aaa", "a#"}, {false, true}},
        {"unset group matches nothing (window)", "(x)?\\1#", {"#"}, {false}},
        {"equivalence class", "[[=a=]]#", {"b#", "A#"}, {false, true}},
        {"collating element", "[[.number-sign.]]$", {"a", "#"}, {false, true}},
        {"\\u beyond a byte is truncated", "\\u0141#", {"B#", "A#"}, {false, true}},
    };
    return cases;
}

TEST(PromptBehaviourTest, NamedBehaviours)
{
    for (const Case& c : behaviourCases()) {
        SCOPED_TRACE(c.name);
        PromptScan scan(PromptPattern::compile(c.pattern));
        std::vector<bool> got = feedAll(scan, c.pieces);
        EXPECT_EQ(got, c.answers) << "pattern \"" << show(c.pattern) << "\"";
        // and each answer is what std::regex says of the output so far
        std::string whole;
        bool sticky = false;
        for (std::size_t i = 0; i < c.pieces.size(); ++i) {
            whole += c.pieces[i];
            sticky = sticky || referenceSearch(c.pattern, whole);
            EXPECT_EQ(c.answers[i], sticky) << "table entry disagrees with std::regex after piece " << i;
        }
    }
}

TEST(PromptBehaviourTest, EmptyOutputAnswerBeforeAnyFeed)
{
    struct {
        const char* pattern;
        bool matched;
    } const cases[] = {{"", true},     {"$", true},     {"^$", true},     {"a*", true},   {"#", false},
                       {"[", false},   {"\\b", false},  {"(?=)", true},   {"()\\1", true}, {"$\\B", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        PromptScan scan(PromptPattern::compile(c.pattern));
        EXPECT_EQ(scan.matched(), c.matched);
        EXPECT_EQ(scan.matched(), referenceSearch(c.pattern, ""));
        EXPECT_EQ(scan.feed("", 0) == Result::Match, c.matched);
    }
}

TEST(PromptBehaviourTest, EmptyOutputAnswerIsNotTheLongerOutputs)
{
    // "$\B" matches the empty output but not "B$_": a first piece that is
    // not empty is judged as a whole.
    const auto compiled = PromptPattern::compile("$\\B");
    PromptScan scan(compiled);
    EXPECT_TRUE(scan.matched());
    EXPECT_EQ(scan.feed("B$_", 3), Result::NoMatch);
    EXPECT_FALSE(scan.matched());
    EXPECT_FALSE(compiled->search("B$_"));
    EXPECT_TRUE(compiled->search(""));
}

TEST(PromptBehaviourTest, StaysMatchOnceMatched)
{
    const std::pair<const char*, std::string> cases[] = {{"#\\s*$", "a# "}, {"(x)\\1#\\s*$", "xx# "}, {"[", "a[b"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        PromptScan scan(PromptPattern::compile(c.first));
        EXPECT_EQ(scan.feed(c.second.data(), c.second.size()), Result::Match);
        const std::size_t end = scan.matchEnd();
        EXPECT_EQ(scan.feed("tail\n", 5), Result::Match);
        EXPECT_EQ(scan.feed("", 0), Result::Match);
        EXPECT_TRUE(scan.matched());
        EXPECT_EQ(scan.matchEnd(), end);
    }
}

TEST(PromptBehaviourTest, MovedScanKeepsProgress)
{
    PromptScan a(PromptPattern::compile("router#"));
    EXPECT_EQ(a.feed("rou", 3), Result::NoMatch);
    PromptScan b(std::move(a));
    EXPECT_EQ(b.feed("ter#", 4), Result::Match);
    PromptScan c(PromptPattern::compile("x"));
    c = std::move(b);
    EXPECT_TRUE(c.matched());
    EXPECT_EQ(c.matchEnd(), 7u);
}

// ---------------------------------------------------------------------------
// Mode selection
// ---------------------------------------------------------------------------

TEST(PromptModeTest, ModeFollowsPattern)
{
    const std::string deep = std::string(80, '(') + "a" + std::string(80, ')');
    struct {
        std::string pattern;
        PromptMode mode;
    } const cases[] = {
        {"router#", PromptMode::Automaton},
        {"[>#]\\s*$", PromptMode::Automaton},
        {".*#\\s*$", PromptMode::Automaton},
        {"^.*[>#] ?$", PromptMode::Automaton},
        {"\\bOK\\b", PromptMode::Automaton},
        {"", PromptMode::Automaton},
        {"\\u0041", PromptMode::Automaton},
        {"[\\x80-\\xff]{2,3}?", PromptMode::Automaton},
        {"[\\x80-a]", PromptMode::Automaton},  // signed range, valid
        {"[[.a.]]", PromptMode::Automaton},
        {"[[=a=]]", PromptMode::Automaton},
        {"\\u0141", PromptMode::Automaton},        // truncated to 'A', as libstdc++ does
        {"a{4294967297}", PromptMode::Automaton},  // libstdc++ truncates the count to 1
        {deep, PromptMode::Automaton},
        {"[", PromptMode::Literal},
        {"a(b", PromptMode::Literal},
        {"*#", PromptMode::Literal},
        {"x{2,1}", PromptMode::Literal},
        {"[a-\\x80]", PromptMode::Literal},
        {"(a)\\2", PromptMode::Literal},
        {"(a\\1)", PromptMode::Literal},      // refers to an open group
        {"[[.nosuch.]]", PromptMode::Literal},
        {"a{200000}", PromptMode::Literal},  // beyond std::regex's own state limit
        {"(a)\\1", PromptMode::Window},
        {"(?=a)a", PromptMode::Window},
        {"(?!b)a", PromptMode::Window},
        {"a{30000}", PromptMode::Window},  // beyond the automaton's size cap
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(show(c.pattern));
        EXPECT_STREQ(modeName(PromptPattern::compile(c.pattern)->mode()), modeName(c.mode));
    }
}

// std::regex adds up the digits of a count or a back-reference in a long;
// past LONG_MAX that is undefined behaviour inside libstdc++ (UBSan stops
// there), so such a pattern never reaches it and is looked for as text.
TEST(PromptModeTest, NumbersTooBigForStdRegexAreLookedForAsText)
{
    const std::string big = "99999999999999999999";  // 20 digits: over LONG_MAX
    struct {
        std::string pattern;
        PromptMode mode;
    } const cases[] = {
        {"a{" + big + "}", PromptMode::Literal},
        {"a{1," + big + "}", PromptMode::Literal},
        {"(a)\\" + big, PromptMode::Literal},
        {"[\\" + big + "]", PromptMode::Literal},
        {"a{0000000000000000000001}#", PromptMode::Automaton},  // many digits, small number: still a{1}
        {"a{9999999999999999999}", PromptMode::Literal},       // 19 digits, just over LONG_MAX
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(show(c.pattern));
        const auto compiled = PromptPattern::compile(c.pattern);
        EXPECT_STREQ(modeName(compiled->mode()), modeName(c.mode));
        if (c.mode == PromptMode::Literal) {
            EXPECT_TRUE(compiled->search("x" + c.pattern + "y"));
            EXPECT_FALSE(compiled->search("aaaa"));
        }
    }
    EXPECT_TRUE(PromptPattern::compile("a{0000000000000000000001}#")->search("xa#"));
}

TEST(PromptModeTest, UnusualSyntaxAnswersLikeStdRegex)
{
    const std::string deep = std::string(80, '(') + "a#" + std::string(80, ')');
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"[[.a.]]#", "xa#"},      {"[[=a=]]#", "b#"},       {"[[=a=]]#", "A#"},        {"\\u0141#", "A#"},
        {"\\u0141#", "B#"},       {deep, "xa#"},            {"a{4294967297}#", "a#"},  {"a{4294967297}#", "#"},
        {"[[.a.]-c]#", "b#"},     {"[[.hyphen.]]", "x-"},   {"(a)\\1{4294967297}", "aa"},
        {"a{30000}", std::string(30000, 'a')},              {"a{30000}", std::string(30000, 'b')},
        {"(?=[[=a=]])..(\\1)?", "Ab"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(show(c.first) + " on " + show(c.second));
        EXPECT_EQ(PromptPattern::compile(c.first)->search(c.second), referenceSearch(c.first, c.second));
    }
}

TEST(PromptModeTest, LongPatternsCompile)
{
    // Compiling recurses per nesting level (std::regex's compiler per term
    // too): long patterns get a stack sized for them.
    const std::string nested = std::string(5000, '(') + "a#" + std::string(5000, ')');
    std::string lookaheads;
    for (int i = 0; i < 3000; ++i) lookaheads += "(?=";
    lookaheads += "a" + std::string(3000, ')') + "a#";
    const std::string terms = std::string(3000, 'a') + "#";
    struct {
        const std::string& pattern;
        PromptMode mode;
        std::string yes, no;
    } const cases[] = {
        {nested, PromptMode::Automaton, "xa#", "a"},
        {lookaheads, PromptMode::Window, "ba#", "b#"},
        {terms, PromptMode::Automaton, "x" + terms, terms.substr(1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern.size());
        const auto compiled = PromptPattern::compile(c.pattern);
        EXPECT_EQ(compiled->mode(), c.mode);
        EXPECT_TRUE(compiled->search(c.yes));
        EXPECT_FALSE(compiled->search(c.no));
    }
}

// ---------------------------------------------------------------------------
// Window mode bound
// ---------------------------------------------------------------------------

// A match of these patterns runs from "aa" to the next '#'; the output is
// "aa", then `gap` filler bytes, then "#" in a piece of its own.
struct WindowBoundTest : ::testing::TestWithParam<const char*> {
    static bool answerWithGap(const char* pattern, std::size_t gap)
    {
        PromptScan scan(PromptPattern::compile(pattern));
        EXPECT_EQ(scan.pattern().mode(), PromptMode::Window);
        std::string first = "aa" + std::string(gap, 'b');
        EXPECT_EQ(scan.feed(first.data(), first.size()), Result::NoMatch);
        return scan.feed("#", 1) == Result::Match;
    }
};

TEST_P(WindowBoundTest, MatchStartingInsideWindowIsFound)
{
    // "aa" is the first byte of the window: the kWindowBytes before "#"
    EXPECT_TRUE(answerWithGap(GetParam(), kWindow - 2));
}

TEST_P(WindowBoundTest, MatchStartingBeforeWindowIsNotFound)
{
    // one byte further back than the window reaches: not found, although
    // the output "aa", b..b, "#" plainly has a match
    EXPECT_FALSE(answerWithGap(GetParam(), kWindow - 1));
}

INSTANTIATE_TEST_SUITE_P(Kinds, WindowBoundTest,
                         ::testing::Values("(a)\\1[^#]*#",      // back-reference
                                           "(?=aa)a[^#]*#"));  // lookahead

TEST(PromptWindowTest, LargePieceIsSearchedWhole)
{
    // A single piece longer than the window: the match near its start and
    // one near its end are both found, and where the match ends.
    for (std::size_t at : {std::size_t{10}, 3 * kWindow - 10}) {
        SCOPED_TRACE(at);
        std::string text(3 * kWindow, 'b');
        text.replace(at, 5, "xx#\n ");
        PromptScan scan(PromptPattern::compile("(x)\\1#"));
        EXPECT_EQ(scan.feed(text.data(), text.size()), Result::Match);
        EXPECT_EQ(scan.matchEnd(), at + 3);
    }
    // No false hit where a '#' is followed by more of the piece.
    std::string text(3 * kWindow, 'z');
    text[kWindow - 1] = '#';
    for (const char* pattern : {"#(?=)$", "#(?=)\\B", "(#)\\1?$", "(#)\\1?\\B"}) {
        SCOPED_TRACE(pattern);
        EXPECT_FALSE(referenceSearch(pattern, text));
        PromptScan scan(PromptPattern::compile(pattern));
        EXPECT_EQ(scan.pattern().mode(), PromptMode::Window);
        EXPECT_EQ(scan.feed(text.data(), text.size()), Result::NoMatch);
    }
}

TEST(PromptWindowTest, CaretAndBoundaryStayRightAtWindowEdge)
{
    // The window before "z" starts at the 'x', which follows a 'y': neither
    // ^ nor \b holds there.
    std::string first = std::string(10, 'y') + "x" + std::string(kWindow - 1, 'y');
    for (const char* pattern : {"^xy(?=)", "\\bxy(?=)", "^()\\1xy", "\\b()\\1xy"}) {
        SCOPED_TRACE(pattern);
        EXPECT_FALSE(referenceSearch(pattern, first + "z"));
        PromptScan scan(PromptPattern::compile(pattern));
        EXPECT_EQ(scan.pattern().mode(), PromptMode::Window);
        EXPECT_EQ(scan.feed(first.data(), first.size()), Result::NoMatch);
        EXPECT_EQ(scan.feed("z", 1), Result::NoMatch);
    }
}

TEST(PromptWindowTest, AttemptsWaitingForMoreOutputAreTriedAgain)
{
    // Each attempt here runs into the end of the output: the answer depends
    // on what comes next, piece after piece, byte by byte.
    struct {
        const char* pattern;
        std::string text;
    } const cases[] = {
        {"(a+)\\1#$", "xaaaa#"},       {"(a+)\\1#$", "xaaa#"},     {"#(?=[^#]*$)(\\s*)\\1", "a# b"},
        {"(\\w)\\1\\b", "abb cdd"},   {"(?!.*#).{3}\\B", "ab#cde"}, {"((a)|b)+\\2$", "abbaba"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " on " + c.text);
        PromptScan scan(PromptPattern::compile(c.pattern));
        bool sticky = false;
        for (std::size_t i = 0; i < c.text.size(); ++i) {
            sticky = sticky || referenceSearch(c.pattern, c.text.substr(0, i + 1));
            ASSERT_EQ(scan.feed(&c.text[i], 1) == Result::Match, sticky) << "after byte " << i;
        }
    }
}

// ---------------------------------------------------------------------------
// Long lines and linear cost
// ---------------------------------------------------------------------------

// Feeds `text` in `piece`-byte pieces; returns the answers before the last
// piece and after it.
std::pair<bool, bool> feedInPieces(PromptScan& scan, const std::string& text, std::size_t piece)
{
    bool before = false;
    std::size_t off = 0;
    for (; off + piece < text.size(); off += piece) before = scan.feed(text.data() + off, piece) == Result::Match || before;
    return {before, scan.feed(text.data() + off, text.size() - off) == Result::Match};
}

TEST(PromptLongLineTest, LongSingleLineFinishesWithTheRightAnswer)
{
    const std::size_t kLine = 1 << 20;
    struct {
        const char* pattern;
        char last;    // last byte of the 1 MB line
        bool answer;  // std::regex's answer, by reasoning: the line ends with "aa" + last
    } const cases[] = {
        {".*#\\s*$", '#', true}, {".*#\\s*$", 'a', false}, {"^.*[>#] ?$", '>', true},
        {"(a)\\1#$", '#', true}, {"(a)\\1#$", 'a', false}, {"(?=a)a#$", '#', true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " ending in " + c.last);
        std::string line(kLine, 'a');
        line.back() = c.last;
        PromptScan scan(PromptPattern::compile(c.pattern));
        auto answers = feedInPieces(scan, line, 4096);
        EXPECT_FALSE(answers.first);
        EXPECT_EQ(answers.second, c.answer);
    }
}

TEST(PromptLongLineTest, WholeMegabyteInOnePiece)
{
    std::string line(1 << 20, 'x');
    line += "router#";
    for (const char* pattern : {".*#\\s*$", "x+router#$", "\\bx*\\B", "(x)\\1*router#$", "x(?=x*router#)"}) {
        SCOPED_TRACE(pattern);
        EXPECT_TRUE(PromptPattern::compile(pattern)->search(line));
    }
}

TEST(PromptAutomatonTest, SkippingAheadAdaptsToTheText)
{
    // While nothing is under way the automaton skips to the next 'a' or
    // 'b'; where those are frequent it stops skipping, where they are rare
    // again it keeps stepping. Answers are checked after every piece.
    std::mt19937 rng(11);
    std::string text = "#";
    for (int stretch = 0; stretch < 12; ++stretch) {
        unsigned every = stretch % 2 == 0 ? 3 : 200;  // dense, then sparse
        for (int i = 0; i < 20000; ++i) {
            unsigned r = rng() % every;
            text += r == 0 ? "ab"[rng() % 2] : r == 1 ? '#' : 'x';
        }
    }
    // no match before the tail: "ab#" and "ba#" lose their '#'
    for (std::size_t i = 2; i < text.size(); ++i)
        if (text[i] == '#' && text[i - 1] != text[i - 2] && text[i - 1] != 'x' && text[i - 1] != '#' &&
            text[i - 2] != 'x' && text[i - 2] != '#')
            text[i] = 'x';
    for (const char* tail : {"ba#", "ab#"}) {
        SCOPED_TRACE(tail);
        const std::string t = text + tail;
        // "^x" never matches here (the text starts with '#') but makes the
        // start state differ from the one that skips; the last pattern has
        // too many byte classes for the pair table.
        for (const char* pattern : {"ab#", "(ab|ba)#", "^x|ab#", "^x|ab#|cdefghijklmnopqrstuvwxyz0123456789"}) {
            SCOPED_TRACE(pattern);
            const bool both = pattern[0] == '(';
            PromptScan scan(PromptPattern::compile(pattern));
            for (std::size_t off = 0; off < t.size(); off += 4096) {
                std::size_t end = std::min(t.size(), off + 4096);
                bool expected = end == t.size() && (both || std::string(tail) == "ab#");
                ASSERT_EQ(scan.feed(t.data() + off, end - off) == Result::Match, expected) << "piece ending at " << end;
            }
            if (scan.matched()) {
                EXPECT_EQ(scan.matchEnd(), t.size());
            }
        }
    }
}

TEST(PromptAutomatonTest, SkipToPrefixFindsEveryPlacement)
{
    // Text full of near misses of the prefix ("route", "router" without
    // '#'), then the prompt, split at every point: the skip must never jump
    // over a prefix that starts in one piece and ends in the next.
    std::string text;
    for (int i = 0; i < 40; ++i) text += i % 3 == 0 ? "route " : i % 3 == 1 ? "routerx\n" : "rrouter ";
    const std::size_t at = text.size();
    text += "router#";
    for (const char* pattern : {"router#", "router#\\s*$", "router(\\(c\\))?#"}) {
        SCOPED_TRACE(pattern);
        const auto compiled = PromptPattern::compile(pattern);
        for (std::size_t cut = 0; cut <= text.size(); ++cut) {
            PromptScan scan(compiled);
            EXPECT_EQ(scan.feed(text.data(), cut) == Result::Match, cut == text.size()) << "cut " << cut;
            EXPECT_EQ(scan.feed(text.data() + cut, text.size() - cut), Result::Match) << "cut " << cut;
            EXPECT_EQ(scan.matchEnd(), at + 7) << "cut " << cut;
        }
    }
}

TEST(PromptAutomatonTest, AutomatonWithManyStatesStaysExact)
{
    // [ab]*a[ab]{14}# makes a DFA of 2^15 states over a/b text, more than
    // the transition cache holds; it is emptied and rebuilt as it goes.
    // Frequent '#'s that do not match (the letter 15 before is 'b') catch a
    // state that comes out wrong after the cache is emptied. A scan reset
    // for the second text keeps its cache.
    const char* pattern = "[ab]*a[ab]{14}#";
    std::mt19937 rng(7);
    std::string text;
    while (text.size() < 400000) {
        text += (rng() & 1) ? 'a' : 'b';
        if (text.size() > 16 && rng() % 8 == 0 && text[text.size() - 15] == 'b') text += '#';
    }
    const std::size_t pos = text.size() - 15;
    text[pos] = 'b';
    text += '#';
    PromptScan scan(PromptPattern::compile(pattern));
    EXPECT_EQ(scan.pattern().mode(), PromptMode::Automaton);
    auto answers = feedInPieces(scan, text, 4096);
    EXPECT_FALSE(answers.first);
    EXPECT_FALSE(answers.second);
    // with 'a' there the last '#' matches
    text[pos] = 'a';
    scan.reset();
    answers = feedInPieces(scan, text, 4096);
    EXPECT_FALSE(answers.first);
    EXPECT_TRUE(answers.second);
    EXPECT_EQ(scan.matchEnd(), text.size());
}

}  // namespace
