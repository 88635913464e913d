/* ssh/socket - the TCP socket under a session: one owner, and connecting with a bound. */
#include "ssh/socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>

#include <algorithm>

#include "ssh/error.h"

namespace velzar {
namespace ssh {

namespace {

std::string systemError(int err)
{
    return std::strerror(err);
}

}  // namespace

Socket& Socket::operator=(Socket&& other) noexcept
{
    if (this != &other)
        reset(other.release());
    return *this;
}

socket_t Socket::release() noexcept
{
    socket_t fd = fd_;
    fd_ = -1;
    return fd;
}

void Socket::reset(socket_t fd) noexcept
{
    if (fd_ != -1)
        close_socket(fd_);
    fd_ = fd;
}

std::string Address::text() const
{
    char host[INET6_ADDRSTRLEN] = "";
    int port = 0;
    if (family() == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&storage);
        inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
        port = ntohs(in6->sin6_port);
        return "[" + std::string(host) + "]:" + std::to_string(port);
    }
    const auto* in4 = reinterpret_cast<const sockaddr_in*>(&storage);
    inet_ntop(AF_INET, &in4->sin_addr, host, sizeof host);
    port = ntohs(in4->sin_port);
    return std::string(host) + ":" + std::to_string(port);
}

Socket openTcpSocket(int family)
{
    Socket sock(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!sock)
        throw Error(Failure::Socket, systemError(errno), errno);
    return sock;
}

void setIoTimeouts(const Socket& sock, int seconds)
{
    struct timeval timeout = {seconds, 0};
    if (::setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) < 0 ||
        ::setsockopt(sock.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) < 0)
        throw Error(Failure::SocketOption, systemError(errno), errno);
}

void setNoDelay(const Socket& sock) noexcept
{
    int one = 1;
    (void)::setsockopt(sock.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void setNonBlocking(const Socket& sock)
{
    if (::fcntl(sock.get(), F_SETFL, O_NONBLOCK) != 0)
        throw Error(Failure::NonBlocking, systemError(errno), errno);
}

void connectTcp(const Socket& sock, const sockaddr* address, socklen_t length, milliseconds wait)
{
    if (::connect(sock.get(), address, length) == 0)
        return;
    if (errno != EINPROGRESS)
        throw Error(Failure::TcpConnect, systemError(errno), errno);
    if (!waitFor(sock.get(), POLLOUT, wait))
        throw Error(Failure::TcpConnect, systemError(ETIMEDOUT), ETIMEDOUT);
    int pending = 0;
    socklen_t size = sizeof pending;
    if (::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &pending, &size) != 0)
        pending = errno;
    if (pending != 0)
        throw Error(Failure::TcpConnect, systemError(pending), pending);
}

std::vector<Address> resolve(const std::string& host, int port)
{
    struct addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG | AI_NUMERICSERV;
    // A literal is taken as it is, whatever addresses the machine has.
    in6_addr probe;
    if (inet_pton(AF_INET, host.c_str(), &probe) == 1 || inet_pton(AF_INET6, host.c_str(), &probe) == 1)
        hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    if (host.find('\0') != std::string::npos)
        throw Error(Failure::Resolve, "host name contains a NUL character", EAI_NONAME);

    struct addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (rc != 0)
        throw Error(Failure::Resolve, rc == EAI_SYSTEM ? systemError(errno) : gai_strerror(rc), rc);
    std::vector<Address> addresses;
    for (const struct addrinfo* ai = found; ai; ai = ai->ai_next) {
        if (ai->ai_addrlen > sizeof(sockaddr_storage))
            continue;
        Address address;
        std::memset(&address.storage, 0, sizeof address.storage);
        std::memcpy(&address.storage, ai->ai_addr, ai->ai_addrlen);
        address.length = ai->ai_addrlen;
        addresses.push_back(address);
    }
    ::freeaddrinfo(found);
    if (addresses.empty())
        throw Error(Failure::Resolve, "no address to connect to", EAI_NONAME);
    return addresses;
}

Socket connectToHost(const std::string& host, int port, Deadline deadline, Address* used)
{
    const std::vector<Address> addresses = resolve(host, port);
    for (size_t i = 0; i < addresses.size(); ++i) {
        const Address& address = addresses[i];
        const bool last = i + 1 == addresses.size();
        try {
            Socket sock = openTcpSocket(address.family());
            setNoDelay(sock);
            setNonBlocking(sock);
            const milliseconds left = deadline.left();
            if (left.count() == 0)
                throw Error(Failure::TcpConnect, systemError(ETIMEDOUT), ETIMEDOUT);
            milliseconds share = left / static_cast<long>(addresses.size() - i);
            share = std::max(share, std::min(left, milliseconds(1000)));
            connectTcp(sock, reinterpret_cast<const sockaddr*>(&address.storage), address.length,
                       last ? left : share);
            if (used)
                *used = address;
            return sock;
        } catch (const Error& e) {
            if (last || e.failure() == Failure::Cancelled)
                throw;
        }
    }
    throw Error(Failure::Resolve, "no address to connect to", EAI_NONAME);  // not reached
}

}  // namespace ssh
}  // namespace velzar
