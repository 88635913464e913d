/* Helpers shared by the prompt search tests: readable bytes, mode names, feeding pieces, a budgeted std::regex reference. */
#pragma once

#include "prompt/prompt.h"
#include "reference_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <exception>
#include <functional>
#include <iterator>
#include <regex>
#include <string>
#include <system_error>
#include <vector>

#include <pthread.h>

namespace prompt_test {

using velzar::PromptMode;
using velzar::PromptPattern;
using velzar::PromptScan;
using velzar::ScanLimit;
using Result = velzar::PromptScan::Result;

inline const char* modeName(PromptMode m)
{
    switch (m) {
    case PromptMode::Literal: return "Literal";
    case PromptMode::Automaton: return "Automaton";
    default: return "Window";
    }
}

// Feeds `pieces` one by one and returns whether each answer was Match.
inline std::vector<bool> feedAll(PromptScan& scan, const std::vector<std::string>& pieces)
{
    std::vector<bool> answers;
    for (const std::string& p : pieces) answers.push_back(scan.feed(p.data(), p.size()) == Result::Match);
    return answers;
}

// What the client did before the prompt search: std::regex_search
// (ECMAScript, default flags, its default backtracking executor) over the
// whole output, or a plain substring search when std::regex rejects the
// pattern. operator() throws BudgetExceeded when std::regex would take too
// long to say.
class Reference {
public:
    static constexpr long kBudget = 4000000;

    explicit Reference(const std::string& pattern) : pattern_(pattern)
    {
        try {
            re_ = std::regex(pattern, std::regex::ECMAScript);
            valid_ = true;
        } catch (const std::regex_error&) {
        }
    }

    bool valid() const { return valid_; }

    // Whether `text` has a match; if so, *end is the end of std::regex's
    // match (of the first occurrence, for a rejected pattern).
    bool operator()(const std::string& text, std::size_t* end = nullptr) const
    {
        if (!valid_) {
            std::size_t at = text.find(pattern_);
            if (at != std::string::npos && end != nullptr) *end = at + pattern_.size();
            return at != std::string::npos;
        }
        long budget = kBudget;
        std::match_results<CountedIter> m;
        CountedIter first(text.data(), &budget), last(text.data() + text.size(), &budget);
        bool found = std::regex_search(first, last, m, re_);
        if (found && end != nullptr) *end = static_cast<std::size_t>(m[0].second.base() - text.data());
        return found;
    }

private:
    std::string pattern_;
    std::regex re_;
    bool valid_ = false;
};

// Runs fn on a thread with a stack big enough for std::regex's recursion
// over the test texts (it recurses per byte of a match attempt); failures
// reported there count as usual.
inline void onBigStack(const std::function<void()>& fn)
{
    struct Job {
        const std::function<void()>* fn;
        std::exception_ptr error;
    } job{&fn, nullptr};
    pthread_attr_t attr;
    ASSERT_EQ(::pthread_attr_init(&attr), 0);
    ASSERT_EQ(::pthread_attr_setstacksize(&attr, std::size_t{512} << 20), 0);
    pthread_t tid;
    int rc = ::pthread_create(
        &tid, &attr,
        [](void* p) -> void* {
            auto* j = static_cast<Job*>(p);
            try {
                (*j->fn)();
            } catch (...) {
                j->error = std::current_exception();
            }
            return nullptr;
        },
        &job);
    ::pthread_attr_destroy(&attr);
    ASSERT_EQ(rc, 0);
    ::pthread_join(tid, nullptr);
    if (job.error) std::rethrow_exception(job.error);
}

}  // namespace prompt_test
