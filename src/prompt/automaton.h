/* automaton - the pattern as a Thompson NFA over bytes, searched by a lazily built DFA: linear, no recursion on input. */
#pragma once

#include "charset.h"
#include "syntax.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace velzar {
namespace prompt {

struct Nfa {
    enum Op : std::uint8_t { kByte, kSplit, kAssert, kMatch };
    struct Inst {
        Op op;
        std::uint8_t arg;   // Ast::AssertKind for kAssert
        std::int32_t out;   // next instruction
        std::int32_t out1;  // kSplit: other branch; kByte: byte set index
    };
    std::vector<Inst> inst;
    std::vector<ByteSet> sets;
    std::int32_t start = -1;
    bool hasBol = false;
    bool hasWord = false;
};

// The NFA of `ast`, which has no back-references or lookahead; false when
// it would take more than `cap` instructions. Recursion as deep as the tree.
bool buildNfa(const Ast& ast, std::size_t cap, Nfa& nfa);

// The bytes every match starts with (through groups and required repeats),
// before any assertion or choice; empty if there are none.
std::string requiredPrefix(const Ast& ast);

// What a DFA needs and never changes: the NFA, its byte classes and the
// literal prefix. Shared by all scans of a pattern.
class DfaProgram {
public:
    DfaProgram(Nfa nfa, const ByteSet& word, std::string prefix);

    std::size_t byteClasses() const noexcept { return classes_; }
    const std::string& prefix() const noexcept { return prefix_; }

private:
    friend class Dfa;
    Nfa nfa_;
    ByteSet word_;
    std::uint8_t cls_[256];
    std::size_t classes_ = 1;   // byte classes in use
    std::size_t stride_ = 1;    // table entries per state (>= classes_)
    unsigned strideShift_ = 0;  // log2(stride_)
    bool pairs_ = false;        // two-byte steps (few classes)
    std::vector<unsigned char> rep_;  // a byte of each class
    std::vector<unsigned> classSize_;
    std::string prefix_;  // skipped to from the idle state, if 2+ bytes
};

// The lazily built DFA of one scan. A state is the set of NFA instructions
// a search can rest on between two bytes (byte matchers, pending
// assertions, match) plus the context bits its pending assertions need:
// "at position 0" (only if the pattern has ^) and "previous byte is a word
// byte" (only if it has \b or \B). Assertions are resolved when the next
// byte is known, or at the end of the output when answering. The start
// instruction is added to every state, which makes the search unanchored.
// Each input byte costs one table lookup once the transition is cached; a
// miss costs O(NFA size). When the cache outgrows its budget it is emptied
// and rebuilt on demand, as RE2 does.
//
// States whose only way out is up to four byte values (very common:
// "nothing started yet, waiting for '#'") skip ahead with memchr/SSE2
// instead of stepping byte by byte; the state where nothing has started
// skips to the next occurrence of the pattern's literal prefix, if it has
// one. Skipping stops where it turns out too short to pay. With up to 32
// byte classes a second table steps two bytes at a time.
//
// The cache belongs to the scan (no lock on the byte path) and survives
// reset(), so a scan reused for the next command starts warm.
class Dfa {
public:
    static constexpr std::size_t kCacheBytes = 4u << 20;

    explicit Dfa(const DfaProgram& prog);

    // Back to the start of a stream; built states are kept.
    void reset();

    enum class Step { kMatch, kEnd, kPause };
    // Steps over [p, end). kMatch: a match ends just before *p (p is where
    // it was detected); kEnd: all bytes taken without a match ending before
    // the last one (see matchesAtEnd); kPause: many states were built, p is
    // where to go on (lets the caller look at its limit).
    Step run(const unsigned char*& p, const unsigned char* end);

    // Whether a match ends at the end of the output fed so far ($ holds
    // there, \b sees no byte after it).
    bool matchesAtEnd();

private:
    static constexpr std::int32_t kUnknown = -1;
    static constexpr std::int32_t kMatch = -2;
    static constexpr std::int32_t kAtStart = 1;
    static constexpr std::int32_t kPrevWord = 2;
    static constexpr std::int32_t kSkipPair = -3;  // in pair_: skip ahead
    static constexpr std::int32_t kSkipSelf = -4;  // in table_ without pair_
    static constexpr std::uint8_t kNoAccel = 255;
    static constexpr std::uint8_t kPrefixAccel = 254;
    // Skipping stops paying below about this many bytes per skip (a call
    // costs as much as stepping over that many bytes two at a time).
    static constexpr std::uint64_t kMinSkipAverage = 12;
    static constexpr std::uint32_t kSkipSample = 64;
    // States built per run() before it pauses.
    static constexpr unsigned kBuildsPerRun = 16;

    struct Context {
        bool atStart, prevWord, nextWord, atEnd;
    };

    struct VecHash {
        std::size_t operator()(const std::vector<std::int32_t>& v) const noexcept
        {
            std::uint64_t h = 1469598103934665603ull;
            for (std::int32_t x : v) h = (h ^ static_cast<std::uint32_t>(x)) * 1099511628211ull;
            return static_cast<std::size_t>(h ^ (h >> 29));
        }
    };

    struct State {
        std::vector<std::int32_t> key;  // [flags, sorted resting instructions...]
        std::int8_t endMatch = -1;      // cached matchesAtEnd, -1 unknown
        std::uint8_t accel = kNoAccel;  // number of exit bytes when accelerated
        unsigned char exits[4] = {0, 0, 0, 0};
        std::uint32_t skips = 0;        // skips, and bytes skipped, since the
        std::uint64_t skipped = 0;      // last look at whether they pay
    };

    std::size_t row(std::int32_t offset) const { return static_cast<std::size_t>(offset) >> p_.strideShift_; }
    void restingSet(const std::vector<std::int32_t>& seeds, std::vector<std::int32_t>& out);
    void finishKey(std::vector<std::int32_t>& key) const;
    void newStamp();
    static bool passes(std::uint8_t kind, const Context& c);
    void resolve(const std::vector<std::int32_t>& key, const Context& c, std::vector<std::int32_t>* bytes, bool& match);
    void nextKey(const std::vector<std::int32_t>& key, int k, std::vector<std::int32_t>& out);
    std::size_t stateCost(const std::vector<std::int32_t>& key) const;
    std::int32_t addState(std::vector<std::int32_t> key);
    std::int32_t findOrAdd(const std::vector<std::int32_t>& key);
    void analyseAccel(std::int32_t offset);
    void computeTransition(std::int32_t& s, int k);
    void flush();
    const unsigned char* skip(const unsigned char* p, const unsigned char* end, std::int32_t s);
    const unsigned char* findPrefix(const unsigned char* p, const unsigned char* end) const;
    static const unsigned char* findExit(const State& st, const unsigned char* p, const unsigned char* end);

    const DfaProgram& p_;
    std::vector<std::int32_t> startKey_;  // the state at position 0
    std::vector<std::int32_t> idleKey_;   // nothing under way (start instruction only)
    std::int32_t start_ = 0;              // row offset of startKey_

    std::vector<std::int32_t> table_;  // stride_ entries per state
    // With few byte classes, also stride_^2 entries per state: the state
    // two bytes on (as the byte offset of its row in pair_), kUnknown when
    // not learnt or when either step is not a plain one, or kSkipPair.
    // Halves the chain of dependent loads the scan is bound by.
    std::vector<std::int32_t> pair_;
    std::vector<State> states_;
    std::unordered_map<std::vector<std::int32_t>, std::int32_t, VecHash> index_;
    std::size_t cacheBytes_ = 0;
    std::int32_t cur_ = 0;
    unsigned builds_ = 0;  // states built in this run()

    std::vector<std::uint32_t> mark_;
    std::uint32_t stamp_ = 0;
    std::vector<std::int32_t> stack_, bytes_, seeds_;
};

}  // namespace prompt
}  // namespace velzar
