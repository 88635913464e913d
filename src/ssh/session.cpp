/* ssh/session - one SSH connection: the socket, the libssh2 session, key exchange, login, goodbye. */
#include "ssh/session.h"

#include <poll.h>
#include <sys/socket.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "ssh/library.h"

namespace velzar {
namespace ssh {

namespace {

// How long ending a session may take: sending the goodbye, and then reading
// until the peer closes.
constexpr milliseconds kGoodbyeWait{1000};
constexpr milliseconds kLingerWait{300};

// libssh2 keeps a session's user data in its "abstract" slot.
Session*& abstractOf(LIBSSH2_SESSION* session) noexcept
{
    return *reinterpret_cast<Session**>(libssh2_session_abstract(session));
}

// The first string of an SSH wire-format key blob: its algorithm name.
std::string blobAlgorithm(const char* blob, size_t length)
{
    if (length < 4)
        return std::string();
    const auto* p = reinterpret_cast<const unsigned char*>(blob);
    const size_t n = (size_t(p[0]) << 24) | (size_t(p[1]) << 16) | (size_t(p[2]) << 8) | size_t(p[3]);
    if (n > length - 4)
        return std::string();
    return std::string(blob + 4, n);
}

// A send error that means the connection is gone, so that nothing more will
// be read from it after what has already arrived.
bool connectionGone(int err)
{
    switch (err) {
    case EPIPE:
    case ECONNRESET:
    case ECONNABORTED:
    case ENOTCONN:
    case ETIMEDOUT:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case ENETDOWN:
        return true;
    default:
        return false;
    }
}

}  // namespace

bool isTransportError(int rc) noexcept
{
    switch (rc) {
    case LIBSSH2_ERROR_SOCKET_NONE:
    case LIBSSH2_ERROR_BANNER_RECV:
    case LIBSSH2_ERROR_BANNER_SEND:
    case LIBSSH2_ERROR_INVALID_MAC:
    case LIBSSH2_ERROR_KEX_FAILURE:
    case LIBSSH2_ERROR_SOCKET_SEND:
    case LIBSSH2_ERROR_KEY_EXCHANGE_FAILURE:
    case LIBSSH2_ERROR_DECRYPT:
    case LIBSSH2_ERROR_SOCKET_DISCONNECT:
    case LIBSSH2_ERROR_PROTO:
    case LIBSSH2_ERROR_SOCKET_TIMEOUT:
    case LIBSSH2_ERROR_SOCKET_RECV:
    case LIBSSH2_ERROR_ENCRYPT:
    case LIBSSH2_ERROR_BAD_SOCKET:
        return true;
    default:
        return false;
    }
}

Error::~Error() = default;

void Session::Free::operator()(LIBSSH2_SESSION* session) const noexcept
{
    // A non-blocking session refuses to be freed (EAGAIN) while a channel it
    // still holds has a close to send. Channels are freed before this, so
    // that is a last resort: let the library block, for a second at most.
    if (libssh2_session_free(session) == LIBSSH2_ERROR_EAGAIN) {
        // Nothing is read for a caller any more: the peer's close, if it
        // came, must reach libssh2 (held back, it read as "would block"
        // until the wait ran out, and libssh2 then freed nothing).
        Session& self = owner(session);
        self.close_released_ = true;
        libssh2_session_set_timeout(session, static_cast<long>(kGoodbyeWait.count()));
        libssh2_session_set_blocking(session, 1);
        if (libssh2_session_free(session) != 0) {
            // A peer that never answers the close: with the connection shut
            // libssh2 stops waiting for it and frees everything.
            ::shutdown(self.fd(), SHUT_RDWR);
            libssh2_session_free(session);
        }
    }
}

Session::Session()
{
    {
        // libssh2_session_init_ex reads the library's init counter.
        std::lock_guard<std::mutex> lock(Library::mutex());
        session_.reset(libssh2_session_init_ex(nullptr, nullptr, nullptr, this));
    }
    if (!session_)
        throw Error(Failure::Library, "Failed to create SSH session");
    libssh2_session_set_blocking(session_.get(), 0);
    libssh2_session_callback_set(session_.get(), LIBSSH2_CALLBACK_RECV, reinterpret_cast<void*>(&Session::receive));
    libssh2_session_callback_set(session_.get(), LIBSSH2_CALLBACK_SEND, reinterpret_cast<void*>(&Session::transmit));
    // Only a blocking call honours it; the last resort of Free is one.
    libssh2_session_set_timeout(session_.get(), 10000);
}

Session::~Session() = default;

Session& Session::owner(LIBSSH2_SESSION* session) noexcept
{
    return *abstractOf(session);
}

std::string Session::lastError() const
{
    char* message = nullptr;
    int length = 0;
    libssh2_session_last_error(session_.get(), &message, &length, 0);
    return message ? std::string(message, static_cast<size_t>(length)) : std::string();
}

void Session::fail(Failure failure, int rc) const
{
    if (rc == kTimedOut)
        throw Error(failure, kTimedOutText, rc, false, true);
    throw Error(failure, lastError(), rc, isTransportError(rc));
}

// libssh2's socket reads, as its own default does them (errors as -errno),
// except that the peer's close is held back once; see peer_closed_.
LIBSSH2_RECV_FUNC(Session::receive)
{
    Session* self = *reinterpret_cast<Session**>(abstract);
    const ssize_t n = ::recv(socket, buffer, length, flags);
    if (n > 0)
        return n;
    const int err = n < 0 ? errno : 0;
    if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK || err == EINTR))
        return -EAGAIN;
    if (!self->close_released_) {
        self->peer_closed_ = true;
        return -EAGAIN;
    }
    return n < 0 ? -err : 0;
}

// libssh2's socket writes, as its own default does them, except that the
// failure of a connection that is gone is held back with the peer's close:
// see peer_closed_. What was written then is lost with the connection; the
// reads report it. Any other failure passes as it is: passing it as sent
// would leave the stream short on a live connection.
LIBSSH2_SEND_FUNC(Session::transmit)
{
    Session* self = *reinterpret_cast<Session**>(abstract);
    const ssize_t n = ::send(socket, buffer, length, flags);
    if (n >= 0)
        return n;
    const int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR)
        return -EAGAIN;
    if (!self->close_released_ && connectionGone(err))
        return static_cast<ssize_t>(length);
    return -err;
}

bool Session::wait(milliseconds timeout) const
{
    if (peer_closed_ && !close_released_) {
        // Nothing was left to read: now libssh2 may see the close.
        close_released_ = true;
        return true;
    }
    short events = 0;
    const int directions = libssh2_session_block_directions(session_.get());
    if (directions & LIBSSH2_SESSION_BLOCK_INBOUND)
        events |= POLLIN;
    if (directions & LIBSSH2_SESSION_BLOCK_OUTBOUND)
        events |= POLLOUT;
    if (events == 0)
        events = POLLIN;
    return waitFor(sock_.get(), events, timeout);
}

void Session::setPreference(int method, const std::string& names)
{
    const int rc = libssh2_session_method_pref(session_.get(), method, names.c_str());
    if (rc != 0)
        fail(Failure::Handshake, rc);
}

std::string Session::negotiated(int method) const
{
    const char* name = libssh2_session_methods(session_.get(), method);
    return name ? name : "";
}

void Session::handshake(const WaitLimit& limit)
{
    LIBSSH2_SESSION* s = session_.get();
    const socket_t fd = sock_.get();
    const int rc = retry(limit, [&] { return libssh2_session_handshake(s, fd); });
    if (rc != 0)
        fail(Failure::Handshake, rc);
}

HostKey Session::hostKey() const
{
    size_t length = 0;
    int type = 0;
    const char* key = libssh2_session_hostkey(session_.get(), &length, &type);
    HostKey host_key;
    if (!key)
        return host_key;
    host_key.blob.assign(key, length);
    host_key.algorithm = blobAlgorithm(key, length);
    return host_key;
}

// ---- Authentication ----

bool Session::authenticated() const noexcept
{
    return libssh2_userauth_authenticated(session_.get()) == 1;
}

void Session::requireAuthenticated(int rc)
{
    if (rc != 0)
        fail(Failure::Auth, rc);
}

std::string Session::authMethods(const std::string& user, const WaitLimit& limit)
{
    LIBSSH2_SESSION* s = session_.get();
    const char* list = nullptr;
    const int rc = retry(limit, [&] {
        list = libssh2_userauth_list(s, user.data(), static_cast<unsigned>(user.size()));
        // No list from a server that took "none": done, whatever error an
        // earlier would-block pass left behind.
        if (list || libssh2_userauth_authenticated(s))
            return 0;
        return libssh2_session_last_errno(s);
    });
    if (list)
        return list;
    // No list and no error: the server took "none".
    if (rc == 0 || authenticated())
        return std::string();
    fail(Failure::Auth, rc);
}

void Session::authPassword(const std::string& user, const std::string& password, const WaitLimit& limit)
{
    LIBSSH2_SESSION* s = session_.get();
    requireAuthenticated(retry(limit, [&] {
        return libssh2_userauth_password_ex(s, user.data(), static_cast<unsigned>(user.size()), password.data(),
                                            static_cast<unsigned>(password.size()), nullptr);
    }));
}

void Session::keyboardCallback(const char*, int, const char*, int, int num_prompts,
                               const LIBSSH2_USERAUTH_KBDINT_PROMPT* prompts,
                               LIBSSH2_USERAUTH_KBDINT_RESPONSE* responses, void** abstract)
{
    Session* self = *reinterpret_cast<Session**>(abstract);
    for (int i = 0; i < num_prompts; ++i) {
        std::string text(reinterpret_cast<const char*>(prompts[i].text), prompts[i].length);
        self->kbd_prompts_.push_back(text);
        // Echo off is how a server marks a secret, whatever its wording
        // ("Password:", "TACACS Password:", "Enter PASSCODE:").
        const std::string* answer = nullptr;
        if (!prompts[i].echo) {
            answer = self->kbd_password_;
        } else {
            for (char& c : text)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (text.find("user") != std::string::npos || text.find("login") != std::string::npos)
                answer = self->kbd_user_;
        }
        const std::string empty;
        if (!answer)
            answer = &empty;
        // libssh2 frees each answer with its default allocator, free().
        char* copy = static_cast<char*>(std::malloc(answer->size() + 1));
        if (copy) {
            std::memcpy(copy, answer->data(), answer->size());
            copy[answer->size()] = '\0';
        }
        responses[i].text = copy;
        responses[i].length = copy ? static_cast<unsigned>(answer->size()) : 0;
    }
}

void Session::authKeyboardInteractive(const std::string& user, const std::string& password, const WaitLimit& limit)
{
    LIBSSH2_SESSION* s = session_.get();
    kbd_user_ = &user;
    kbd_password_ = &password;
    kbd_prompts_.clear();
    int rc;
    try {
        rc = retry(limit, [&] {
            return libssh2_userauth_keyboard_interactive_ex(s, user.data(), static_cast<unsigned>(user.size()),
                                                            keyboardCallback);
        });
    } catch (...) {
        kbd_user_ = kbd_password_ = nullptr;
        throw;
    }
    kbd_user_ = kbd_password_ = nullptr;
    requireAuthenticated(rc);
}

void Session::authPublicKeyFile(const std::string& user, const std::string& private_key_path,
                                const std::string& passphrase, const WaitLimit& limit)
{
    LIBSSH2_SESSION* s = session_.get();
    requireAuthenticated(retry(limit, [&] {
        return libssh2_userauth_publickey_fromfile_ex(s, user.data(), static_cast<unsigned>(user.size()), nullptr,
                                                      private_key_path.c_str(), passphrase.c_str());
    }));
}

void Session::authPublicKeyMemory(const std::string& user, const std::string& private_key,
                                  const std::string& passphrase, const WaitLimit& limit)
{
    LIBSSH2_SESSION* s = session_.get();
    requireAuthenticated(retry(limit, [&] {
        return libssh2_userauth_publickey_frommemory(s, user.data(), user.size(), nullptr, 0, private_key.data(),
                                                     private_key.size(), passphrase.c_str());
    }));
}

std::vector<std::string> Session::authAgent(const std::string& user, const std::string& agent_path,
                                            const WaitLimit& limit)
{
    struct AgentFree {
        void operator()(LIBSSH2_AGENT* agent) const noexcept
        {
            libssh2_agent_disconnect(agent);
            libssh2_agent_free(agent);
        }
    };
    LIBSSH2_SESSION* s = session_.get();
    std::unique_ptr<LIBSSH2_AGENT, AgentFree> agent(libssh2_agent_init(s));
    if (!agent)
        throw Error(Failure::Agent, lastError());
    if (!agent_path.empty())
        libssh2_agent_set_identity_path(agent.get(), agent_path.c_str());
    // The agent is a local Unix socket: these two calls block briefly.
    if (libssh2_agent_connect(agent.get()) != 0)
        throw Error(Failure::Agent, "cannot reach the SSH agent: " + lastError());
    if (libssh2_agent_list_identities(agent.get()) != 0)
        throw Error(Failure::Agent, "cannot list the agent's keys: " + lastError());

    std::vector<std::string> tried;
    struct libssh2_agent_publickey* identity = nullptr;
    struct libssh2_agent_publickey* previous = nullptr;
    int last_rc = LIBSSH2_ERROR_AUTHENTICATION_FAILED;
    while (libssh2_agent_get_identity(agent.get(), &identity, previous) == 0) {
        previous = identity;
        tried.push_back(identity->comment ? identity->comment : "");
        last_rc = retry(limit, [&] { return libssh2_agent_userauth(agent.get(), user.c_str(), identity); });
        if (last_rc == 0)
            return tried;
        if (last_rc == kTimedOut || isTransportError(last_rc))
            break;
    }
    if (tried.empty())
        throw Error(Failure::Auth, "the SSH agent holds no keys", LIBSSH2_ERROR_AUTHENTICATION_FAILED);
    fail(Failure::Auth, last_rc);
}

// ---- The end ----

void Session::disconnect(const char* description) noexcept
{
    if (!session_)
        return;
    if (sock_) {
        try {
            LIBSSH2_SESSION* s = session_.get();
            const WaitLimit limit{kGoodbyeWait, Deadline::after(kGoodbyeWait)};
            retry(limit, [&] { return libssh2_session_disconnect_ex(s, SSH_DISCONNECT_BY_APPLICATION, description, ""); });
            // Our side is done; reading until the peer closes its side keeps
            // the kernel from answering its last packets with a reset.
            ::shutdown(sock_.get(), SHUT_WR);
            const Deadline linger = Deadline::after(kLingerWait);
            char sink[4096];
            for (;;) {
                const ssize_t n = ::recv(sock_.get(), sink, sizeof sink, MSG_DONTWAIT);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
                    break;
                if (n > 0)
                    continue;
                struct pollfd pfd = {sock_.get(), POLLIN, 0};
                if (linger.passed() || ::poll(&pfd, 1, static_cast<int>(linger.left().count())) == 0)
                    break;
            }
        } catch (...) {
            // A cancel check may fire while waiting: the end goes on without it.
        }
        ::shutdown(sock_.get(), SHUT_RDWR);
    }
    session_.reset();
    sock_.reset();
}

}  // namespace ssh
}  // namespace velzar
