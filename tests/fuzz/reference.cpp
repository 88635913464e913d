/* reference - std::regex_search with a budget, for the prompt fuzzer: compiled without sanitizers, as its recursion runs megabytes deep. */
#include "reference.h"
#include "reference_support.h"

#include <iterator>
#include <regex>

namespace fuzz {

namespace {

// What std::regex may spend on one search (iterator reads and compares): its
// backtracking is exponential on some patterns, and then there is no answer.
constexpr long kBudget = 3000000;

using prompt_test::BudgetExceeded;
using prompt_test::CountedIter;

}  // namespace

struct Reference::Impl {
    std::string pattern;
    std::regex re;
    bool valid = false;
};

Reference::Reference(const std::string& pattern, bool rejected) : impl_(new Impl)
{
    impl_->pattern = pattern;
    if (rejected) return;
    try {
        impl_->re = std::regex(pattern, std::regex::ECMAScript);
        impl_->valid = true;
    } catch (const std::regex_error&) {
    }
}

Reference::~Reference() = default;

Reference::Answer Reference::search(const std::string& text, std::size_t from, std::size_t* end) const
{
    if (!impl_->valid) {
        const std::size_t at = text.find(impl_->pattern, from);
        if (at != std::string::npos) *end = at + impl_->pattern.size();
        return at != std::string::npos ? kMatch : kNoMatch;
    }
    long budget = kBudget;
    std::match_results<CountedIter> m;
    CountedIter first(text.data() + from, &budget), last(text.data() + text.size(), &budget);
    const auto flags = from > 0 ? std::regex_constants::match_prev_avail : std::regex_constants::match_default;
    try {
        if (!std::regex_search(first, last, m, impl_->re, flags)) return kNoMatch;
    } catch (const BudgetExceeded&) {
        return kNoAnswer;
    }
    *end = static_cast<std::size_t>(m[0].second.base() - text.data());
    return kMatch;
}

}  // namespace fuzz
