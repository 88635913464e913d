/* reference - std::regex_search with a budget, for the prompt fuzzer: compiled without sanitizers, as its recursion runs megabytes deep. */
#include "reference.h"

#include <iterator>
#include <regex>

namespace fuzz {

namespace {

// What std::regex may spend on one search (iterator reads and compares): its
// backtracking is exponential on some patterns, and then there is no answer.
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
