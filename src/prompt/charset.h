/* charset - byte sets, and the character classes std::regex's default traits give each byte. */
#pragma once

#include <algorithm>
#include <cstdint>
#include <locale>
#include <regex>
#include <string>

namespace velzar {
namespace prompt {

// A set of byte values.
struct ByteSet {
    std::uint64_t w[4] = {0, 0, 0, 0};

    bool test(unsigned char c) const noexcept { return (w[c >> 6] >> (c & 63)) & 1u; }
    void set(unsigned char c) noexcept { w[c >> 6] |= std::uint64_t{1} << (c & 63); }
    void merge(const ByteSet& o) noexcept
    {
        for (int i = 0; i < 4; ++i) w[i] |= o.w[i];
    }
    void invert() noexcept
    {
        for (auto& x : w) x = ~x;
    }
    bool empty() const noexcept { return (w[0] | w[1] | w[2] | w[3]) == 0; }
    int count() const noexcept
    {
        return __builtin_popcountll(w[0]) + __builtin_popcountll(w[1]) + __builtin_popcountll(w[2]) +
               __builtin_popcountll(w[3]);
    }
    bool operator==(const ByteSet& o) const noexcept { return std::equal(w, w + 4, o.w); }
};

// The locale-dependent facts the pattern syntax and the matching depend on,
// taken from a std::regex_traits<char> built the way std::regex builds its
// own (global locale at construction), so both agree on \w, \d, [:alpha:],
// collating names and equivalence classes.
struct CharInfo {
    std::regex_traits<char> traits;
    const std::ctype<char>& ctype = std::use_facet<std::ctype<char>>(traits.getloc());
    ByteSet word;  // bytes for which \b sees a word character

    CharInfo() { lookup("w", word); }

    // Adds the bytes of the named class ("w", "d", "alpha", ...); false if
    // regex_traits does not know the name (std::regex rejects those).
    bool lookup(const std::string& name, ByteSet& out) const
    {
        auto mask = traits.lookup_classname(name.begin(), name.end(), false);
        if (mask == std::regex_traits<char>::char_class_type())
            return false;
        for (int b = 0; b < 256; ++b)
            if (traits.isctype(static_cast<char>(b), mask))
                out.set(static_cast<unsigned char>(b));
        return true;
    }

    bool isDigit(char c) const { return ctype.is(std::ctype_base::digit, c); }
    bool isXdigit(char c) const { return ctype.is(std::ctype_base::xdigit, c); }
    bool isUpper(char c) const { return ctype.is(std::ctype_base::upper, c); }
};

}  // namespace prompt
}  // namespace velzar
