/* reference - std::regex_search over an output, the prompt fuzzer's oracle, built without sanitizers (see CMakeLists.txt). */
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace fuzz {

// What the client did before the prompt search: std::regex_search (ECMAScript)
// over the output, or the pattern looked for as text when std::regex rejects it.
class Reference {
public:
    // rejected: take the pattern as rejected without asking std::regex.
    Reference(const std::string& pattern, bool rejected);
    ~Reference();

    enum Answer { kNoMatch, kMatch, kNoAnswer };
    // Whether `text` has a match starting at `from` or later (the byte before
    // seen by \b, never by ^); *end is where std::regex's match ends.
    // kNoAnswer when std::regex's backtracking ran past its budget.
    Answer search(const std::string& text, std::size_t from, std::size_t* end) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace fuzz
