/* ssh/library - libssh2's process-wide set-up, counted per owner. */
#include "ssh/library.h"

#include <libssh2.h>

#include <string>

#include "ssh/error.h"

namespace velzar {
namespace ssh {

std::mutex& Library::mutex()
{
    static std::mutex global;
    return global;
}

Library::Library()
{
    std::lock_guard<std::mutex> lock(mutex());
    const int rc = libssh2_init(0);
    if (rc != 0)
        throw Error(Failure::Library, std::to_string(rc), rc);
}

Library::~Library()
{
    try {
        std::lock_guard<std::mutex> lock(mutex());
        libssh2_exit();
    } catch (...) {
    }
}

}  // namespace ssh
}  // namespace velzar
