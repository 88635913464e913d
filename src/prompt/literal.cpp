/* literal - substring search: patterns std::regex rejects, and the automaton's skip to a literal prefix. */
#include "literal.h"

#include <cstring>
#include <string>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velzar {
namespace prompt {

const char* findSubstring(const char* p, const char* end, const char* needle, std::size_t n) noexcept
{
    if (n == 0) return p;
    if (p >= end || static_cast<std::size_t>(end - p) < n) return nullptr;
    if (n == 1) return static_cast<const char*>(std::memchr(p, needle[0], static_cast<std::size_t>(end - p)));
    const char first = needle[0];
    const char last = needle[n - 1];
    const char* const stop = end - (n - 1);  // candidates start before it
#if defined(__SSE2__)
    const __m128i vf = _mm_set1_epi8(first);
    const __m128i vl = _mm_set1_epi8(last);
    while (stop - p >= 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 1));
        unsigned m = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, vf), _mm_cmpeq_epi8(b, vl))));
        while (m != 0) {
            const unsigned i = static_cast<unsigned>(__builtin_ctz(m));
            if (std::memcmp(p + i + 1, needle + 1, n - 2) == 0) return p + i;
            m &= m - 1;
        }
        p += 16;
    }
#endif
    for (; p < stop; ++p)
        if (p[0] == first && p[n - 1] == last && std::memcmp(p + 1, needle + 1, n - 2) == 0) return p;
    return nullptr;
}

LiteralProgram::LiteralProgram(std::string text) : text_(std::move(text)), fail_(text_.size() + 1, 0)
{
    for (std::size_t i = 1, k = 0; i < text_.size(); ++i) {
        while (k > 0 && text_[i] != text_[k]) k = fail_[k];
        if (text_[i] == text_[k]) ++k;
        fail_[i + 1] = k;
    }
}

std::size_t LiteralSearch::feed(const char* p, std::size_t n) noexcept
{
    const std::string& t = prog_->text_;
    const std::size_t m = t.size();
    if (m == 0) return 0;
    std::size_t i = 0;
    // A partial occurrence carried over from the previous pieces: step
    // until it completes or dies; afterwards every occurrence starts here.
    while (k_ > 0 && i < n) {
        step(p[i++]);
        if (k_ == m) {
            k_ = 0;
            return i;
        }
    }
    if (k_ > 0) return std::string::npos;  // the piece ended inside it
    if (const char* hit = findSubstring(p + i, p + n, t.data(), m)) return static_cast<std::size_t>(hit - p) + m;
    // None: what the output now ends with lies in its last m-1 bytes.
    std::size_t tail = n - i < m - 1 ? i : n - (m - 1);
    for (k_ = 0; tail < n; ++tail) step(p[tail]);
    return std::string::npos;
}

}  // namespace prompt
}  // namespace velzar
