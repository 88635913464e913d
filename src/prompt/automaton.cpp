/* automaton - the pattern as a Thompson NFA over bytes, searched by a lazily built DFA: linear, no recursion on input. */
#include "automaton.h"

#include "literal.h"

#include <algorithm>
#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velzar {
namespace prompt {

// ===========================================================================
// NFA: Thompson construction over bytes
// ===========================================================================

namespace {

class NfaBuilder {
public:
    NfaBuilder(const Ast& ast, Nfa& nfa, std::size_t cap) : ast_(ast), nfa_(nfa), cap_(cap) {}

    bool build()
    {
        nfa_.sets = ast_.sets;
        std::int32_t match = emit({Nfa::kMatch, 0, -1, -1});
        nfa_.start = compile(ast_.root, match);
        return nfa_.start >= 0;
    }

private:
    std::int32_t emit(Nfa::Inst in)
    {
        if (nfa_.inst.size() >= cap_) return -1;
        nfa_.inst.push_back(in);
        return static_cast<std::int32_t>(nfa_.inst.size() - 1);
    }

    // Instructions for subtree `i` followed by `next`; returns the entry
    // instruction, or -1 when the cap is hit. Only whether a match exists
    // counts here: captures and laziness are dropped.
    std::int32_t compile(std::int32_t i, std::int32_t next)
    {
        if (next < 0) return -1;
        const Ast::Node& n = ast_.at(i);
        switch (n.kind) {
        case Ast::kEmpty: return next;
        case Ast::kSet: return emit({Nfa::kByte, 0, next, n.index});
        case Ast::kAssert:
            if (n.arg == Ast::kBol) nfa_.hasBol = true;
            if (n.arg == Ast::kWordB || n.arg == Ast::kNotWordB) nfa_.hasWord = true;
            return emit({Nfa::kAssert, n.arg, next, -1});
        case Ast::kGroup: return compile(n.kids[0], next);
        case Ast::kConcat:
            for (auto k = n.kids.rbegin(); k != n.kids.rend() && next >= 0; ++k) next = compile(*k, next);
            return next;
        case Ast::kAlt: {
            std::int32_t entry = compile(n.kids.back(), next);
            for (auto k = n.kids.rbegin() + 1; k != n.kids.rend() && entry >= 0; ++k) {
                std::int32_t e = compile(*k, next);
                entry = e < 0 ? -1 : emit({Nfa::kSplit, 0, e, entry});
            }
            return entry;
        }
        case Ast::kRepeat: {
            const std::int32_t body = n.kids[0];
            std::int32_t cur = next;
            if (n.max == Ast::kInf) {
                // loop: split(body -> loop, next)
                std::int32_t loop = emit({Nfa::kSplit, 0, -1, next});
                if (loop < 0) return -1;
                std::int32_t e = compile(body, loop);
                if (e < 0) return -1;
                nfa_.inst[static_cast<std::size_t>(loop)].out = e;
                cur = loop;
            } else {
                // (body (body (...)?)?)? for the optional copies
                for (std::int32_t k = n.min; k < n.max && cur >= 0; ++k) {
                    std::int32_t e = compile(body, cur);
                    cur = e < 0 ? -1 : emit({Nfa::kSplit, 0, e, next});
                }
            }
            for (std::int32_t k = 0; k < n.min && cur >= 0; ++k) cur = compile(body, cur);
            return cur;
        }
        default: return -1;  // back-references and lookahead never get here
        }
    }

    const Ast& ast_;
    Nfa& nfa_;
    std::size_t cap_;
};

// Appends the bytes every match of subtree `i` starts with; true if the
// subtree is exactly those bytes, so that what follows it continues them.
bool prefixOf(const Ast& ast, std::int32_t i, std::string& out)
{
    const Ast::Node& n = ast.at(i);
    switch (n.kind) {
    case Ast::kEmpty: return true;
    case Ast::kSet: {
        const ByteSet& s = ast.sets[static_cast<std::size_t>(n.index)];
        if (s.count() != 1) return false;
        for (int b = 0; b < 256; ++b)
            if (s.test(static_cast<unsigned char>(b))) out += static_cast<char>(b);
        return true;
    }
    case Ast::kConcat:
        for (std::int32_t k : n.kids)
            if (!prefixOf(ast, k, out)) return false;
        return true;
    case Ast::kGroup: return prefixOf(ast, n.kids[0], out);
    case Ast::kRepeat:
        if (n.min > 0) prefixOf(ast, n.kids[0], out);  // the first copy is required
        return false;
    default: return false;
    }
}

}  // namespace

bool buildNfa(const Ast& ast, std::size_t cap, Nfa& nfa)
{
    return NfaBuilder(ast, nfa, cap).build();
}

std::string requiredPrefix(const Ast& ast)
{
    std::string out;
    prefixOf(ast, ast.root, out);
    return out;
}

// ===========================================================================
// DFA program: byte classes
// ===========================================================================

DfaProgram::DfaProgram(Nfa nfa, const ByteSet& word, std::string prefix)
    : nfa_(std::move(nfa)), word_(word), prefix_(prefix.size() >= 2 ? std::move(prefix) : std::string())
{
    // Split the 256 byte values into classes that no byte set (and, when
    // \b/\B is used, no word test) tells apart.
    std::vector<ByteSet> splitters = nfa_.sets;
    if (nfa_.hasWord) splitters.push_back(word_);
    std::fill(std::begin(cls_), std::end(cls_), 0);
    int n = 1;
    for (const ByteSet& s : splitters) {
        int remap[256][2];
        for (auto& r : remap) r[0] = r[1] = -1;
        int m = 0;
        for (int b = 0; b < 256; ++b) {
            int& slot = remap[cls_[b]][s.test(static_cast<unsigned char>(b)) ? 1 : 0];
            if (slot < 0) slot = m++;
            cls_[b] = static_cast<std::uint8_t>(slot);
        }
        n = m;
    }
    classes_ = static_cast<std::size_t>(n);
    pairs_ = classes_ <= 32;
    // rows of a power of two entries: offsets convert with shifts
    for (stride_ = 1, strideShift_ = 0; stride_ < classes_; stride_ *= 2) ++strideShift_;
    rep_.assign(stride_, 0);
    classSize_.assign(stride_, 0);
    for (int b = 255; b >= 0; --b) {
        rep_[cls_[b]] = static_cast<unsigned char>(b);
        ++classSize_[cls_[b]];
    }
}

// ===========================================================================
// DFA: lazily built states, bounded cache
// ===========================================================================

Dfa::Dfa(const DfaProgram& prog) : p_(prog)
{
    mark_.assign(p_.nfa_.inst.size(), 0);
    idleKey_.push_back(0);
    restingSet({p_.nfa_.start}, idleKey_);
    finishKey(idleKey_);
    startKey_ = idleKey_;
    if (p_.nfa_.hasBol) {
        startKey_[0] = kAtStart;
        finishKey(startKey_);
    }
    start_ = addState(startKey_);
    cur_ = start_;
}

void Dfa::reset()
{
    cur_ = start_;
}

// Appends to `out` the sorted set of byte/assert/match instructions
// reachable from `seeds` through splits (assertions are not crossed).
void Dfa::restingSet(const std::vector<std::int32_t>& seeds, std::vector<std::int32_t>& out)
{
    const std::size_t from = out.size();
    newStamp();
    stack_.assign(seeds.begin(), seeds.end());
    while (!stack_.empty()) {
        std::int32_t i = stack_.back();
        stack_.pop_back();
        auto ui = static_cast<std::size_t>(i);
        if (mark_[ui] == stamp_) continue;
        mark_[ui] = stamp_;
        const Nfa::Inst& in = p_.nfa_.inst[ui];
        if (in.op == Nfa::kSplit) {
            stack_.push_back(in.out1);
            stack_.push_back(in.out);
        } else {
            out.push_back(i);
        }
    }
    std::sort(out.begin() + static_cast<std::ptrdiff_t>(from), out.end());
}

// The context bits only matter to pending assertions: without any, states
// that differ in them alone are one state.
void Dfa::finishKey(std::vector<std::int32_t>& key) const
{
    for (std::size_t i = 1; i < key.size(); ++i)
        if (p_.nfa_.inst[static_cast<std::size_t>(key[i])].op == Nfa::kAssert) return;
    key[0] = 0;
}

// A fresh "visited" mark for one walk over the NFA; on wrap-around the old
// marks are cleared so that none can pass for the new one.
void Dfa::newStamp()
{
    if (++stamp_ == 0) {
        std::fill(mark_.begin(), mark_.end(), 0);
        stamp_ = 1;
    }
}

bool Dfa::passes(std::uint8_t kind, const Context& c)
{
    switch (kind) {
    case Ast::kBol: return c.atStart;
    case Ast::kEol: return c.atEnd;
    case Ast::kWordB: return c.prevWord != c.nextWord;
    default: return c.prevWord == c.nextWord;
    }
}

// Everything reachable from a state's resting set in context `c`, crossing
// the assertions that hold: collects byte instructions into `bytes` (if
// given) and reports whether the match is reachable.
void Dfa::resolve(const std::vector<std::int32_t>& key, const Context& c, std::vector<std::int32_t>* bytes,
                  bool& match)
{
    newStamp();
    stack_.assign(key.begin() + 1, key.end());
    while (!stack_.empty()) {
        std::int32_t i = stack_.back();
        stack_.pop_back();
        auto ui = static_cast<std::size_t>(i);
        if (mark_[ui] == stamp_) continue;
        mark_[ui] = stamp_;
        const Nfa::Inst& in = p_.nfa_.inst[ui];
        switch (in.op) {
        case Nfa::kByte:
            if (bytes != nullptr) bytes->push_back(i);
            break;
        case Nfa::kMatch: match = true; break;
        case Nfa::kSplit:
            stack_.push_back(in.out1);
            stack_.push_back(in.out);
            break;
        case Nfa::kAssert:
            if (passes(in.arg, c)) stack_.push_back(in.out);
            break;
        }
    }
}

// Key of the state reached from `key` over byte class k, or an empty vector
// when a match ends before that byte.
void Dfa::nextKey(const std::vector<std::int32_t>& key, int k, std::vector<std::int32_t>& out)
{
    const Nfa& nfa = p_.nfa_;
    unsigned char b = p_.rep_[static_cast<std::size_t>(k)];
    bool nextWord = nfa.hasWord && p_.word_.test(b);
    Context c{(key[0] & kAtStart) != 0, (key[0] & kPrevWord) != 0, nextWord, false};
    bool match = false;
    bytes_.clear();
    resolve(key, c, &bytes_, match);
    out.clear();
    if (match) return;
    seeds_.assign(1, nfa.start);
    for (std::int32_t i : bytes_) {
        const Nfa::Inst& in = nfa.inst[static_cast<std::size_t>(i)];
        if (nfa.sets[static_cast<std::size_t>(in.out1)].test(b)) seeds_.push_back(in.out);
    }
    out.push_back(nextWord ? kPrevWord : 0);
    restingSet(seeds_, out);
    finishKey(out);
}

std::size_t Dfa::stateCost(const std::vector<std::int32_t>& key) const
{
    std::size_t row = p_.stride_ * (p_.pairs_ ? p_.stride_ + 1 : 1);
    return row * sizeof(std::int32_t) + 2 * key.size() * sizeof(std::int32_t) + 128;
}

// Adds a state (its key must be new) and returns its row offset.
std::int32_t Dfa::addState(std::vector<std::int32_t> key)
{
    cacheBytes_ += stateCost(key);
    auto offset = static_cast<std::int32_t>(table_.size());
    table_.resize(table_.size() + p_.stride_, kUnknown);
    if (p_.pairs_) pair_.resize(pair_.size() + p_.stride_ * p_.stride_, kUnknown);
    index_.emplace(key, offset);
    states_.push_back(State{});
    states_.back().key = std::move(key);
    analyseAccel(offset);
    return offset;
}

std::int32_t Dfa::findOrAdd(const std::vector<std::int32_t>& key)
{
    auto it = index_.find(key);
    return it != index_.end() ? it->second : addState(key);
}

// Marks the state accelerated when all bytes but at most four keep it
// where it is. Its self-loops are filled in and its pairs of them marked
// kSkipPair; without the pair table the self-loops are marked kSkipSelf
// instead. Only for small automata and the first states of a cache
// generation, so that trying every byte class stays a bounded extra cost on
// state creation. The idle state of a pattern with a literal prefix needs
// no trying: every byte but the prefix's first keeps it idle.
void Dfa::analyseAccel(std::int32_t offset)
{
    State& st = states_[row(offset)];
    std::vector<std::size_t> self;
    if (!p_.prefix_.empty() && st.key == idleKey_) {
        const std::size_t exit = p_.cls_[static_cast<unsigned char>(p_.prefix_[0])];
        for (std::size_t k = 0; k < p_.classes_; ++k)
            if (k != exit) self.push_back(k);
        st.accel = kPrefixAccel;
    } else {
        if (p_.nfa_.inst.size() > 512 || p_.classes_ > 64 || states_.size() > 64) return;
        std::vector<std::int32_t> next;
        unsigned char exits[4];
        unsigned nexits = 0;
        for (std::size_t k = 0; k < p_.classes_; ++k) {
            nextKey(st.key, static_cast<int>(k), next);
            if (next == st.key) {
                self.push_back(k);
                continue;
            }
            nexits += p_.classSize_[k];
            if (nexits > 4) return;
            for (int b = 0, j = static_cast<int>(nexits - p_.classSize_[k]); b < 256; ++b)
                if (p_.cls_[b] == k) exits[j++] = static_cast<unsigned char>(b);
        }
        st.accel = static_cast<std::uint8_t>(nexits);
        std::copy(exits, exits + nexits, st.exits);
    }
    for (std::size_t k : self) table_[static_cast<std::size_t>(offset) + k] = p_.pairs_ ? offset : kSkipSelf;
    if (!p_.pairs_) return;
    std::size_t base = static_cast<std::size_t>(offset) << p_.strideShift_;
    for (std::size_t a : self)
        for (std::size_t b : self) pair_[base + (a << p_.strideShift_) + b] = kSkipPair;
}

// Fills the transition of row `s` over class k, building the target state
// if needed. A full cache is emptied first; `s` then names the same state
// in the new cache.
void Dfa::computeTransition(std::int32_t& s, int k)
{
    std::vector<std::int32_t> next;
    nextKey(states_[row(s)].key, k, next);
    std::int32_t entry = kMatch;
    if (!next.empty()) {
        auto it = index_.find(next);
        if (it != index_.end()) {
            entry = it->second;
        } else {
            if (cacheBytes_ + stateCost(next) > Dfa::kCacheBytes) {
                std::vector<std::int32_t> source = states_[row(s)].key;
                flush();
                s = findOrAdd(source);
            }
            entry = findOrAdd(next);
            ++builds_;
        }
    }
    table_[static_cast<std::size_t>(s) + static_cast<std::size_t>(k)] = entry;
}

void Dfa::flush()
{
    table_.clear();
    pair_.clear();
    states_.clear();
    index_.clear();
    cacheBytes_ = 0;
    start_ = addState(startKey_);
}

Dfa::Step Dfa::run(const unsigned char*& pos, const unsigned char* end)
{
    const unsigned char* p = pos;
    std::int32_t s = cur_;
    const std::int32_t* tab = table_.data();
    const std::uint8_t* cls = p_.cls_;
    builds_ = 0;
    while (p < end) {
        if (p_.pairs_) {
            // Two bytes per dependent load (one add, one load: pair_ holds
            // byte offsets) while the pair table knows the way. Unknown
            // pairs are learnt when both steps are plain ones; a self-loop
            // pair of an accelerated state says: skip.
            char* base = reinterpret_cast<char*>(pair_.data());
            const unsigned sh = p_.strideShift_;
            std::uint32_t off = static_cast<std::uint32_t>(s) << (sh + 2);
            for (;;) {
                std::int32_t t2 = -1;
                std::uint32_t idx = 0;
                while (end - p >= 2) {
                    idx = ((static_cast<std::uint32_t>(cls[p[0]]) << sh) + cls[p[1]]) << 2;
                    std::memcpy(&t2, base + off + idx, sizeof t2);
                    if (t2 < 0) break;
                    off = static_cast<std::uint32_t>(t2);
                    p += 2;
                }
                if (end - p < 2) break;
                std::int32_t here = static_cast<std::int32_t>(off >> (sh + 2));
                if (t2 == kSkipPair) {
                    p = skip(p, end, here);
                    continue;
                }
                std::int32_t t0 = tab[here + cls[p[0]]];
                std::int32_t t1 = t0 >= 0 ? tab[t0 + cls[p[1]]] : -1;
                if (t1 < 0) break;
                t2 = t1 << (sh + 2);
                std::memcpy(base + off + idx, &t2, sizeof t2);
                off = static_cast<std::uint32_t>(t2);
                p += 2;
            }
            s = static_cast<std::int32_t>(off >> (sh + 2));
            if (p == end) break;
        }
        // one step: a pair that could not be learnt, the last byte, or
        // every byte when there are too many classes for pairs
        std::int32_t t = tab[s + cls[*p]];
        if (t >= 0) {
            s = t;
            ++p;
        } else if (t == kMatch) {
            cur_ = s;
            pos = p;
            return Step::kMatch;
        } else if (t == kSkipSelf) {
            p = skip(p, end, s);
        } else {
            computeTransition(s, cls[*p]);  // may flush: s is updated
            tab = table_.data();
            if (builds_ >= kBuildsPerRun) {
                cur_ = s;
                pos = p;
                return Step::kPause;
            }
        }
    }
    cur_ = s;
    pos = p;
    return Step::kEnd;
}

bool Dfa::matchesAtEnd()
{
    State& st = states_[row(cur_)];
    if (st.endMatch < 0) {
        Context ctx{(st.key[0] & kAtStart) != 0, (st.key[0] & kPrevWord) != 0, false, true};
        bool match = false;
        resolve(st.key, ctx, nullptr, match);
        st.endMatch = match ? 1 : 0;
    }
    return st.endMatch == 1;
}

// First position at or after p where accelerated state s can leave (one of
// its exit bytes, or the prefix), or end. Keeps count of how far skips get
// and turns the acceleration off for a state whose skips are too short to
// pay for themselves (text where its exit bytes are frequent).
const unsigned char* Dfa::skip(const unsigned char* p, const unsigned char* end, std::int32_t s)
{
    State& st = states_[row(s)];
    const unsigned char* q = st.accel == kPrefixAccel ? findPrefix(p, end) : findExit(st, p, end);
    st.skipped += static_cast<std::uint64_t>(q - p);
    if (++st.skips == kSkipSample) {
        if (st.skipped < kSkipSample * kMinSkipAverage) {
            st.accel = kNoAccel;
            if (p_.pairs_) {
                std::size_t base = static_cast<std::size_t>(s) << p_.strideShift_;
                for (std::size_t k = 0; k < p_.stride_ * p_.stride_; ++k)
                    if (pair_[base + k] == kSkipPair) pair_[base + k] = kUnknown;
            } else {
                std::int32_t* own = table_.data() + s;
                for (std::size_t k = 0; k < p_.stride_; ++k)
                    if (own[k] == kSkipSelf) own[k] = s;
            }
        }
        st.skips = 0;
        st.skipped = 0;
    }
    return q;
}

// Where the idle state must step again: the next occurrence of the prefix,
// or else the first byte in the last prefix-length - 1 bytes that could
// begin one continued in the next piece (always a byte that leaves idle, or
// end, so the caller makes progress).
const unsigned char* Dfa::findPrefix(const unsigned char* p, const unsigned char* end) const
{
    const std::string& pre = p_.prefix_;
    const char* hit = findSubstring(reinterpret_cast<const char*>(p), reinterpret_cast<const char*>(end),
                                    pre.data(), pre.size());
    if (hit != nullptr) return reinterpret_cast<const unsigned char*>(hit);
    const std::size_t keep = pre.size() - 1;
    const unsigned char* tail = static_cast<std::size_t>(end - p) > keep ? end - keep : p;
    const void* first = std::memchr(tail, static_cast<unsigned char>(pre[0]), static_cast<std::size_t>(end - tail));
    return first != nullptr ? static_cast<const unsigned char*>(first) : end;
}

const unsigned char* Dfa::findExit(const State& st, const unsigned char* p, const unsigned char* end)
{
    if (st.accel == 0 || p >= end) return end;
    if (st.accel == 1) {
        const void* hit = std::memchr(p, st.exits[0], static_cast<std::size_t>(end - p));
        return hit != nullptr ? static_cast<const unsigned char*>(hit) : end;
    }
    unsigned char e[4];
    for (unsigned i = 0; i < 4; ++i) e[i] = st.exits[i < st.accel ? i : 0];
#if defined(__SSE2__)
    const __m128i v0 = _mm_set1_epi8(static_cast<char>(e[0]));
    const __m128i v1 = _mm_set1_epi8(static_cast<char>(e[1]));
    const __m128i v2 = _mm_set1_epi8(static_cast<char>(e[2]));
    const __m128i v3 = _mm_set1_epi8(static_cast<char>(e[3]));
    for (; end - p >= 16; p += 16) {
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        __m128i m = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, v0), _mm_cmpeq_epi8(x, v1)),
                                 _mm_or_si128(_mm_cmpeq_epi8(x, v2), _mm_cmpeq_epi8(x, v3)));
        if (int bits = _mm_movemask_epi8(m)) return p + __builtin_ctz(static_cast<unsigned>(bits));
    }
#endif
    for (; p < end; ++p)
        if (*p == e[0] || *p == e[1] || *p == e[2] || *p == e[3]) return p;
    return end;
}

}  // namespace prompt
}  // namespace velzar
