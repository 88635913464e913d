/* ssh/socket - the TCP socket under a session: one owner, and connecting with a bound. */
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "platform.h"
#include "ssh/wait.h"

namespace velzar {
namespace ssh {

// Owns one socket descriptor and closes it; movable, not copyable.
class Socket {
public:
    Socket() noexcept = default;
    explicit Socket(socket_t fd) noexcept : fd_(fd) {}
    ~Socket() { reset(); }
    Socket(Socket&& other) noexcept : fd_(other.release()) {}
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    socket_t get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ != -1; }
    socket_t release() noexcept;
    void reset(socket_t fd = -1) noexcept;

private:
    socket_t fd_ = -1;
};

// One address to try, as getaddrinfo gives it.
struct Address {
    sockaddr_storage storage;
    socklen_t length;
    int family() const noexcept { return storage.ss_family; }
    // "127.0.0.1:22" or "[::1]:22".
    std::string text() const;
};

// A stream socket of `family`, close-on-exec. Error(Socket) with errno.
Socket openTcpSocket(int family);
// The socket's receive and send timeouts (they only matter to a blocking
// call, which this library never makes on it). Error(SocketOption).
void setIoTimeouts(const Socket& sock, int seconds);
// Small request/reply packets would each wait ~40 ms on Nagle's algorithm
// and delayed acknowledgements; only speed depends on it, so failure is ignored.
void setNoDelay(const Socket& sock) noexcept;
// Error(NonBlocking) with errno.
void setNonBlocking(const Socket& sock);

// Starts a TCP connection to `address` and waits at most `wait` for it to
// complete. A refusal that arrives while the connect is in progress is
// reported as what it is. Error(TcpConnect) with errno (ETIMEDOUT when the
// wait ran out).
void connectTcp(const Socket& sock, const sockaddr* address, socklen_t length, milliseconds wait);

// The addresses of `host` (a name, an IPv4 or an IPv6 literal) for TCP,
// in getaddrinfo's order. Error(Resolve) with getaddrinfo's text.
std::vector<Address> resolve(const std::string& host, int port);

// Tries each address of `host` in turn until one accepts, within `deadline`;
// each gets an equal share of the time left, but at least a second (or what
// is left). Returns the connected non-blocking socket and the address used.
// The last address's error is the one reported.
Socket connectToHost(const std::string& host, int port, Deadline deadline, Address* used);

}  // namespace ssh
}  // namespace velzar
