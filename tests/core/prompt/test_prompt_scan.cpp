/* Tests of PromptScan's contract: matchEnd, reset, ScanLimit, work within a small address space, compile once. */
#include "prompt_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace prompt_test;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------
// matchEnd
// ---------------------------------------------------------------------------

TEST(PromptScanTest, MatchEndIsCountedFromTheStartOfTheStream)
{
    // Each case feeds its pieces in order and expects a match whose end is counted from the first
    // byte of the first piece, not of the last piece. For example, "abc\nrou" is 7 bytes and
    // "ter#" adds 4, giving 11.
    struct {
        const char* name;
        std::string pattern;
        std::vector<std::string> pieces;
        std::size_t end;
    } const cases[] = {
        {"prompt in the second piece", "router#", {"abc\nrou", "ter# more"}, 11},
        {"prompt at the end", "[>#]\\s*$", {"a# b\n", "x# "}, 8},
        {"boundary judged at the end", "OK\\b", {"xx OK"}, 5},
        {"boundary judged by the next byte", "OK\\b", {"xx OKx", " OK"}, 9},
        {"empty match at the start", "a*", {"bbb"}, 0},
        // the automaton reports the earliest end of any match ...
        {"earliest end (automaton)", "abcd|bc", {"xabcd"}, 4},
        // ... the window search std::regex's leftmost match
        {"leftmost match (window)", "(?=)abcd|bc", {"xabcd"}, 5},
        {"back-reference (window)", "(a)\\1#", {"xaa#y"}, 4},
        {"lookahead satisfied later (window)", "#(?=x)", {"a#", "x"}, 2},
        {"literal straddling pieces", "a(", {"xxa", "(yy"}, 4},
        {"literal whole in a piece", "a(", {"xx", "ya(a("}, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PromptScan scan(PromptPattern::compile(c.pattern));
        std::vector<bool> answers = feedAll(scan, c.pieces);
        // ASSERT_TRUE returns from the whole test, so a stream that never matches stops the
        // remaining cases before matchEnd is read for it.
        ASSERT_TRUE(answers.back());
        EXPECT_EQ(scan.matchEnd(), c.end);
    }
}

// ---------------------------------------------------------------------------
// reset
// ---------------------------------------------------------------------------

TEST(PromptScanTest, ResetStartsANewStream)
{
    // A miss must not match on its own, yet it completes the hit's prompt when earlier bytes are
    // kept (for example, "ter# " after "rou"). A match on it after reset would therefore show
    // state left over from the previous stream.
    struct {
        const char* pattern;
        std::vector<std::string> hit;   // matches, in its last piece
        std::vector<std::string> miss;  // no match on its own
    } const cases[] = {
        {"router#\\s*$", {"show ver\nrou", "ter# "}, {"ter# "}},
        {"^b", {"b"}, {"ab"}},  // ^ is the start of each stream
        {"(a)\\1#$", {"xa", "a#"}, {"a#"}},
        {"#(?=\\s*$)", {"a", "# "}, {" ", "x"}},
        {"ab(", {"xa", "b("}, {"b("}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        PromptScan scan(PromptPattern::compile(c.pattern));
        std::vector<bool> first = feedAll(scan, c.hit);
        ASSERT_TRUE(first.back());
        const std::size_t end = scan.matchEnd();
        // After reset, replaying the hit pieces must give the same answer for every piece and the
        // same matchEnd, so positions count from zero again.
        scan.reset();
        EXPECT_FALSE(scan.matched());
        std::vector<bool> second = feedAll(scan, c.miss);
        EXPECT_FALSE(second.back());
        scan.reset();
        EXPECT_EQ(feedAll(scan, c.hit), first);
        EXPECT_EQ(scan.matchEnd(), end);
    }
}

// ---------------------------------------------------------------------------
// ScanLimit
// ---------------------------------------------------------------------------

// A back-reference pattern on which one search takes seconds (std::regex
// takes as long: the backtracking is exponential here).
const char* const kCostly = "\\w(a|b)\\1{0,}+?{0,}\\dc##";
// The piece lengths 2, 10 and 1 are the byte counts the tests below pass to feed.
const char* const kCostlyPieces[] = {"ba", "aaaaaab>ab", "b"};

// A generous bound past the limit: enough to catch a search that ignores
// the limit, not a measure of speed.
constexpr auto kOvershoot = std::chrono::milliseconds(1000);

// The first piece is fed with no limit, so only the costly second piece runs under the 50 ms
// deadline.
TEST(PromptScanLimitTest, DeadlineStopsACostlySearch)
{
    PromptScan scan(PromptPattern::compile(kCostly));
    ASSERT_EQ(scan.pattern().mode(), PromptMode::Window);
    ASSERT_EQ(scan.feed(kCostlyPieces[0], 2), Result::NoMatch);
    ScanLimit limit;
    limit.deadline = Clock::now() + std::chrono::milliseconds(50);
    EXPECT_EQ(scan.feed(kCostlyPieces[1], 10, limit), Result::Stopped);
    // This measures how late feed returned after the deadline passed, not how long the whole
    // search took.
    EXPECT_LT(Clock::now() - limit.deadline, kOvershoot);
    // not resumable: stays stopped until reset
    EXPECT_EQ(scan.feed(kCostlyPieces[2], 1), Result::Stopped);
    // Even an empty piece reports Stopped. Only reset clears that state, after which a short text
    // the pattern matches is found again.
    EXPECT_EQ(scan.feed("", 0), Result::Stopped);
    scan.reset();
    EXPECT_EQ(scan.feed("xa", 2), Result::NoMatch);
    EXPECT_EQ(scan.feed("a1c##", 5), Result::Match);
}

TEST(PromptScanLimitTest, InterruptFlagStopsACostlySearch)
{
    PromptScan scan(PromptPattern::compile(kCostly));
    ASSERT_EQ(scan.feed(kCostlyPieces[0], 2), Result::NoMatch);
    std::atomic<bool> flag{false};
    Clock::time_point setAt;
    // The flag is set from another thread while feed is busy. setAt is read only after join, which
    // orders the thread's write before that read.
    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        setAt = Clock::now();
        flag = true;
    });
    ScanLimit limit;
    limit.interrupt = &flag;
    const Result r = scan.feed(kCostlyPieces[1], 10, limit);
    const auto returned = Clock::now();
    setter.join();
    EXPECT_EQ(r, Result::Stopped);
    EXPECT_LT(returned - setAt, kOvershoot);
}

// Every byte is 'a', so the text never reaches a [>#] and the scan cannot end early with a match.
// Returning Stopped within the bound means the automaton checks the limit in the middle of one 64
// << 20 = 67108864-byte piece, not just between pieces.
TEST(PromptScanLimitTest, AutomatonLooksAtTheLimitWithinAPiece)
{
    // 64 MiB the automaton must step through byte by byte (tens of
    // milliseconds), with a deadline a few milliseconds away.
    std::string text(64u << 20, 'a');
    PromptScan scan(PromptPattern::compile("[a-z]+[>#] ?$"));
    ASSERT_EQ(scan.pattern().mode(), PromptMode::Automaton);
    ScanLimit limit;
    limit.deadline = Clock::now() + std::chrono::milliseconds(2);
    EXPECT_EQ(scan.feed(text.data(), text.size(), limit), Result::Stopped);
    EXPECT_LT(Clock::now() - limit.deadline, kOvershoot);
}

// The 15-byte text holds a match for every pattern ("router#", "ab(", "aa#"). So Stopped together
// with matched() being false shows the limit is checked before any match can be reported.
TEST(PromptScanLimitTest, LimitAlreadyOverStopsEveryMode)
{
    std::atomic<bool> set{true};
    ScanLimit past, flagged;
    past.deadline = Clock::now() - std::chrono::seconds(1);
    flagged.interrupt = &set;
    for (const char* pattern : {"router#", "ab(", "(a)\\1#"}) {
        for (const ScanLimit* limit : {&past, &flagged}) {
            SCOPED_TRACE(std::string(pattern) + (limit == &past ? " deadline" : " flag"));
            PromptScan scan(PromptPattern::compile(pattern));
            EXPECT_EQ(scan.feed("x router#ab(aa#", 15, *limit), Result::Stopped);
            EXPECT_FALSE(scan.matched());
        }
    }
}

// With a deadline an hour away and a clear flag, feed must agree with a one-shot search. The text
// ends in "1c##" so that kCostly is tried as well.
TEST(PromptScanLimitTest, LimitNotReachedChangesNothing)
{
    std::atomic<bool> clear{false};
    ScanLimit limit;
    limit.deadline = Clock::now() + std::chrono::hours(1);
    limit.interrupt = &clear;
    for (const char* pattern : {"router#", "ab(", "(a)\\1#", kCostly}) {
        SCOPED_TRACE(pattern);
        PromptScan scan(PromptPattern::compile(pattern));
        const std::string text = "x router#ab(aa#1c##";
        EXPECT_EQ(scan.feed(text.data(), text.size(), limit) == Result::Match,
                  PromptPattern::compile(pattern)->search(text));
    }
}

// ---------------------------------------------------------------------------
// Within a small address space
// ---------------------------------------------------------------------------

std::size_t addressSpaceInUse()
{
    // The first field of statm is the total program size in pages. It is multiplied by the page
    // size to give bytes, and becomes 0 when the file cannot be opened or read.
    unsigned long pages = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%lu", &pages) != 1) pages = 0;
        std::fclose(f);
    }
    return pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Runs fn in a child process whose address space is capped with
// setrlimit(RLIMIT_AS); returns fn's result, 101 for std::bad_alloc,
// 102 for another exception, 200 + the signal that killed the child.
int inChildWithAddressLimit(std::size_t limit, const std::function<int()>& fn)
{
    // In the child, a failed setrlimit exits with 103 without running fn. _exit skips atexit
    // handlers and stdio flushing, so the forked copy does not tear down the test framework's
    // state a second time.
    const pid_t pid = ::fork();
    if (pid == 0) {
        struct rlimit rl;
        rl.rlim_cur = rl.rlim_max = limit;
        int rc = 103;
        if (::setrlimit(RLIMIT_AS, &rl) == 0) {
            try {
                rc = fn();
            } catch (const std::bad_alloc&) {
                rc = 101;
            } catch (...) {
                rc = 102;
            }
        }
        ::_exit(rc);
    }
    int status = 0;
    // A failed fork or waitpid yields -1, which no outcome of fn or signal code can produce.
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 200 + WTERMSIG(status);
}

TEST(PromptScanMemoryTest, WindowSearchWorksUnderA512MiBAddressSpace)
{
    // As "ulimit -v 524288" on a hardened host (more if this process
    // already uses much of that).
    const std::size_t limit = std::max(std::size_t{512} << 20, addressSpaceInUse() + (std::size_t{256} << 20));
    // The limit is 512 MiB, or the current use plus 256 MiB when that is larger. For example, 400
    // MiB in use gives 656 MiB.
    const std::string longPattern = std::string(4000, 'a') + "(?=#)";
    struct {
        const char* name;
        std::string pattern;
        std::string text;
    } const cases[] = {
        {"back-reference prompt", "(rou)ter#(\\1)?", "show ver\nrouter#"},
        {"lookahead prompt", "[>#](?=\\s*$)", "show ver\nrouter# "},
        {"long back-reference match", "(a)\\1[^#]*#", "aa" + std::string(400000, 'b') + "#"},
        {"long pattern", longPattern, std::string(4000, 'a') + "#"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Returning 2 outside Window mode makes each case also check that its pattern reaches the
        // mode this test is about. Any other exception shows up as 102 and a killing signal as 200
        // plus the signal number.
        const int rc = inChildWithAddressLimit(limit, [&] {
            PromptScan scan(PromptPattern::compile(c.pattern));
            if (scan.pattern().mode() != PromptMode::Window) return 2;
            return scan.feed(c.text.data(), c.text.size()) == Result::Match ? 0 : 1;
        });
        EXPECT_EQ(rc, 0) << "1: no match, 2: not Window mode, 101: std::bad_alloc";
    }
}

// ---------------------------------------------------------------------------
// Compile once
// ---------------------------------------------------------------------------

TEST(PromptScanTest, ScansAndResetsNeverCompile)
{
    // The compilation counter must rise by exactly one for the single compile and stay unchanged
    // across 50 rounds of fresh scans, reset scans and one-shot searches. The reference result is
    // taken from a temporary scan.
    for (const char* pattern : {"router#\\s*$", "ab(", "(a)\\1#", "#(?=\\s*$)"}) {
        SCOPED_TRACE(pattern);
        const std::uint64_t before = PromptPattern::compilations();
        const auto compiled = PromptPattern::compile(pattern);
        EXPECT_EQ(PromptPattern::compilations(), before + 1);
        const std::string out = "show ver\nrouter# aa# ";
        PromptScan reused(compiled);
        const Result first = PromptScan(compiled).feed(out.data(), out.size());
        for (int i = 0; i < 50; ++i) {
            PromptScan scan(compiled);
            EXPECT_EQ(scan.feed(out.data(), out.size()), first);
            reused.reset();
            EXPECT_EQ(reused.feed(out.data(), out.size()), first);
            EXPECT_EQ(compiled->search(out), first == Result::Match);
        }
        EXPECT_EQ(PromptPattern::compilations(), before + 1);
    }
}

// Four threads share one compiled pattern, each with its own scan. In each round the text is 100*t
// + i bytes of 'x' followed by the prompt. matchEnd must equal the full length because \s*$ takes
// the trailing space. The atomic counter lets the threads record failures concurrently, and the
// test reads it only after every thread has joined.
TEST(PromptScanTest, OnePatternServesScansOnSeveralThreads)
{
    const auto compiled = PromptPattern::compile("router(\\(config\\))?#\\s*$");
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            PromptScan scan(compiled);
            for (int i = 0; i < 200; ++i) {
                scan.reset();
                const std::string out = std::string(static_cast<std::size_t>(100 * t + i), 'x') + "\nrouter(config)# ";
                if (scan.feed(out.data(), out.size()) != Result::Match || scan.matchEnd() != out.size()) ++wrong;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
