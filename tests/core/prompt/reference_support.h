/* Shared by the prompt search tests and the prompt fuzzer, without gtest: readable bytes, and a budgeted iterator for the std::regex reference. */
#pragma once

#include <cstddef>
#include <cstdio>
#include <iterator>
#include <string>

namespace prompt_test {

// Readable form of arbitrary bytes for failure messages.
inline std::string show(const std::string& s, std::size_t limit = std::string::npos)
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

// Thrown by CountedIter when a reference search has used up its budget.
struct BudgetExceeded {};

// A const char* that counts what std::regex's executor does with it
// (reads, comparisons) and gives up past a budget: random patterns with
// nested quantifiers make the backtracking executor exponential.
class CountedIter {
public:
    using iterator_category = std::bidirectional_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    CountedIter() = default;
    CountedIter(const char* p, long* budget) : p_(p), budget_(budget) {}

    reference operator*() const
    {
        spend();
        return *p_;
    }
    CountedIter& operator++()
    {
        ++p_;
        return *this;
    }
    CountedIter operator++(int)
    {
        CountedIter t = *this;
        ++p_;
        return t;
    }
    CountedIter& operator--()
    {
        --p_;
        return *this;
    }
    CountedIter operator--(int)
    {
        CountedIter t = *this;
        --p_;
        return t;
    }
    bool operator==(const CountedIter& o) const
    {
        spend();
        return p_ == o.p_;
    }
    bool operator!=(const CountedIter& o) const { return !(*this == o); }
    const char* base() const { return p_; }

private:
    void spend() const
    {
        if (budget_ != nullptr && --*budget_ < 0) throw BudgetExceeded{};
    }
    const char* p_ = nullptr;
    long* budget_ = nullptr;
};

}  // namespace prompt_test
