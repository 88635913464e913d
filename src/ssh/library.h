/* ssh/library - libssh2's process-wide set-up, counted per owner. */
#pragma once

#include <mutex>

namespace velzar {
namespace ssh {

// One libssh2_init on construction, one libssh2_exit on destruction.
// libssh2_init and libssh2_exit keep a plain counter and set the crypto back
// end up globally: they are not thread-safe, so every call goes through one
// process-wide mutex (which session creation takes too: it reads the counter).
class Library {
public:
    // Error(Failure::Library) with the result code when libssh2_init fails.
    Library();
    ~Library();
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    static std::mutex& mutex();
};

}  // namespace ssh
}  // namespace velzar
