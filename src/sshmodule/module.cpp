/* _ssh - the SSH layer for the velzar package: sessions, channels and compiled prompts, the interpreter lock
   released around every wait. The public classes and errors live in velzar/ (Python). */
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "binding/signals.h"
#include "prompt/prompt.h"
#include "sshmodule/handle.h"
#include "sshmodule/shell.h"
#include "ssh/reader.h"
#include "ssh/socket.h"

namespace py = pybind11;
using namespace velzar;
using namespace velzar::sshmodule;
using ssh::Failure;
using std::chrono::milliseconds;

namespace {

// ---- Errors ----

// A failure of the layer, with what the call had received when it failed.
struct NativeFailure {
    ssh::Error error;
    std::string output;
    std::string err;
};

PyObject* native_error_type = nullptr;

const char* failure_name(Failure failure)
{
    switch (failure) {
    case Failure::Library: return "library";
    case Failure::Socket: return "socket";
    case Failure::SocketOption: return "socket_option";
    case Failure::NonBlocking: return "non_blocking";
    case Failure::Resolve: return "resolve";
    case Failure::TcpConnect: return "tcp_connect";
    case Failure::Handshake: return "handshake";
    case Failure::Auth: return "auth";
    case Failure::Agent: return "agent";
    case Failure::Channel: return "channel";
    case Failure::Exec: return "exec";
    case Failure::Read: return "read";
    case Failure::Write: return "write";
    case Failure::CommandTimeout: return "command_timeout";
    case Failure::ReadTimeout: return "read_timeout";
    case Failure::Interrupted: return "interrupted";
    case Failure::Cancelled: return "cancelled";
    case Failure::Closed: return "closed";
    case Failure::Ended: return "ended";
    }
    return "unknown";
}

// Raises NativeError(detail) with .failure, .code, .transport_lost, .timed_out, .output
// and .stderr (bytes). A failure because a signal handler raised leaves that
// exception (KeyboardInterrupt) pending instead.
void raise_native(const ssh::Error& error, const std::string& output, const std::string& err)
{
    if (error.failure() == Failure::Cancelled && PyErr_Occurred())
        return;
    py::object type = py::reinterpret_borrow<py::object>(native_error_type);
    py::object exc = type(py::str(py::bytes(error.detail()).attr("decode")("utf-8", "replace")));
    exc.attr("failure") = failure_name(error.failure());
    exc.attr("code") = error.code();
    exc.attr("transport_lost") = error.transportLost();
    exc.attr("timed_out") = error.timedOut();
    exc.attr("output") = py::bytes(output);
    exc.attr("stderr") = py::bytes(err);
    PyErr_SetObject(native_error_type, exc.ptr());
}

void translate(std::exception_ptr p)
{
    try {
        if (p)
            std::rethrow_exception(p);
    } catch (const NativeFailure& f) {
        raise_native(f.error, f.output, f.err);
    } catch (const ssh::Error& e) {
        raise_native(e, std::string(), std::string());
    }
}

// ---- Calling the layer ----

// Seconds (a float; None or inf: no limit) as milliseconds for the layer.
milliseconds to_ms(double seconds)
{
    if (std::isnan(seconds) || seconds < 0)
        throw py::value_error("a timeout must be a number of seconds, 0 or more");
    if (std::isinf(seconds) || seconds * 1000.0 >= static_cast<double>(std::numeric_limits<uint32_t>::max()))
        return milliseconds(std::numeric_limits<uint32_t>::max());
    return milliseconds(static_cast<long long>(std::ceil(seconds * 1000.0)));
}

// Runs `call` with the interpreter lock released and the session locked; the
// waits inside run the signal handlers of the main thread every slice.
template <class Call>
auto with_session(SessionHandle& handle, Call&& call) -> decltype(call())
{
    py::gil_scoped_release release;
    ssh::ScopedCancelCheck cancel(&binding::signal_check());
    std::lock_guard<std::mutex> lock(handle.mutex);
    return call();
}

ssh::Session& live_session(SessionHandle& handle)
{
    if (!handle.session || !handle.connected)
        throw ssh::Error(Failure::Closed, "not connected");
    return *handle.session;
}

ssh::WaitLimit limit_of(milliseconds span)
{
    return ssh::WaitLimit{span, ssh::Deadline::after(span)};
}

std::map<std::string, int> method_kinds()
{
    return {{"kex", LIBSSH2_METHOD_KEX},
            {"hostkey", LIBSSH2_METHOD_HOSTKEY},
            {"cipher", LIBSSH2_METHOD_CRYPT_CS},
            {"mac", LIBSSH2_METHOD_MAC_CS},
            {"compression", LIBSSH2_METHOD_COMP_CS}};
}

int server_to_client(int method)
{
    switch (method) {
    case LIBSSH2_METHOD_CRYPT_CS: return LIBSSH2_METHOD_CRYPT_SC;
    case LIBSSH2_METHOD_MAC_CS: return LIBSSH2_METHOD_MAC_SC;
    case LIBSSH2_METHOD_COMP_CS: return LIBSSH2_METHOD_COMP_SC;
    default: return -1;
    }
}

// ---- Channel: a shell or a subsystem kept open ----

struct PyChannel {
    std::unique_ptr<ChannelHandle> handle;

    explicit PyChannel(std::unique_ptr<ChannelHandle> opened) : handle(std::move(opened)) {}
    ~PyChannel()
    {
        // Closing waits for the device's reply: not with the lock held.
        py::gil_scoped_release release;
        handle.reset();
    }

    void write(const py::bytes& data, double timeout)
    {
        const std::string text = data;
        const milliseconds span = to_ms(timeout);
        with_session(handle->owner(), [&] { handle->channel().write(text.data(), text.size(), limit_of(span)); });
    }

    // What has arrived: what is buffered, and what comes within `timeout`
    // seconds (0: only what is there already). The end of file ends it early.
    py::bytes read(double timeout)
    {
        const milliseconds span = to_ms(timeout);
        std::string taken = with_session(handle->owner(), [&] {
            ssh::ReadLimits limits;
            limits.total = span;
            limits.period = true;
            limits.interrupt = &handle->owner().interrupt;
            try {
                if (span.count() == 0) {
                    // One pass that never waits: what the socket holds now.
                    ssh::readAvailable(handle->channel(), handle->buffer);
                } else {
                    ssh::readChannel(handle->channel(), handle->buffer, nullptr, limits);
                }
            } catch (const ssh::Error& e) {
                throw NativeFailure{e, handle->buffer, std::string()};
            }
            return std::move(handle->buffer);
        });
        handle->buffer.clear();
        return py::bytes(taken);
    }

    // Reads until `pattern` matches what is buffered; returns everything up
    // to the end of the match, and keeps what follows for the next read.
    // Running out of time or the end of file raise, the text kept buffered.
    py::bytes read_until(const std::shared_ptr<PromptPattern>& pattern, double timeout, double read_timeout)
    {
        std::shared_ptr<const PromptPattern> compiled(pattern);
        ssh::ReadLimits limits;
        limits.total = to_ms(timeout);
        limits.idle = to_ms(read_timeout);
        limits.interrupt = &handle->owner().interrupt;
        std::string taken = with_session(handle->owner(), [&] {
            handle->owner().interrupt = false;
            std::string& buffer = handle->buffer;
            PromptScan scan(compiled);
            try {
                bool found = scan.feed(buffer.data(), buffer.size()) == PromptScan::Result::Match;
                if (!found) {
                    if (ssh::readChannel(handle->channel(), buffer, &scan, limits) != ssh::Ended::Prompt)
                        throw ssh::Error(Failure::Ended, "the device closed the channel");
                }
            } catch (const ssh::Error& e) {
                throw NativeFailure{e, buffer, std::string()};
            }
            const std::size_t end = std::min(scan.matchEnd(), buffer.size());
            std::string head = buffer.substr(0, end);
            buffer.erase(0, end);
            return head;
        });
        return py::bytes(taken);
    }

    // Takes what arrived before the command (not its output: the caller
    // files it as unsolicited), sends `line`, then reads until `prompt`
    // matches what came after it, answering every `pager` prompt on the way
    // with `answer`. Returns (what came before, raw output, pages answered);
    // what follows the prompt stays buffered.
    py::tuple command(const py::bytes& line, const std::shared_ptr<PromptPattern>& prompt,
                      const std::shared_ptr<PromptPattern>& pager, const py::bytes& answer, double timeout,
                      double read_timeout)
    {
        const std::string text = line;
        const std::string reply = answer;
        std::shared_ptr<const PromptPattern> prompt_pattern(prompt);
        std::shared_ptr<const PromptPattern> pager_pattern(pager);
        ssh::ReadLimits limits;
        limits.total = to_ms(timeout);
        limits.idle = to_ms(read_timeout);
        limits.interrupt = &handle->owner().interrupt;
        std::size_t pages = 0;
        std::string before;
        std::string taken = with_session(handle->owner(), [&] {
            handle->owner().interrupt = false;
            ssh::Channel& channel = handle->channel();
            std::string& buffer = handle->buffer;
            const ssh::WaitLimit write_limit = limit_of(limits.total);
            CommandScan& scan = handle->scan;
            scan.begin(prompt_pattern, pager_pattern, reply, channel, write_limit);
            try {
                ssh::readAvailable(channel, buffer);
                before.swap(buffer);
                buffer.clear();
                channel.write(text.data(), text.size(), write_limit);
                if (ssh::readChannel(channel, buffer, &scan, limits) != ssh::Ended::Prompt)
                    throw ssh::Error(Failure::Ended, "the device closed the channel");
            } catch (const ssh::Error& e) {
                std::string partial = std::move(buffer);
                buffer.clear();
                throw NativeFailure{e, std::move(partial), std::move(before)};
            }
            pages = scan.pages();
            const std::size_t end = std::min(scan.matchEnd(), buffer.size());
            std::string head = buffer.substr(0, end);
            buffer.erase(0, end);
            return head;
        });
        return py::make_tuple(py::bytes(before), py::bytes(taken), pages);
    }

    bool eof()
    {
        return with_session(handle->owner(), [&] { return handle->open() ? handle->channel().eof() : true; });
    }

    // The exit status once the device has ended the channel, else None.
    std::optional<int> exit_status()
    {
        return with_session(handle->owner(), [&]() -> std::optional<int> {
            if (!handle->open() || !handle->channel().eof())
                return std::nullopt;
            return handle->channel().exitStatus();
        });
    }

    void close()
    {
        py::gil_scoped_release release;
        std::lock_guard<std::mutex> lock(handle->owner().mutex);
        handle->drop();
    }

    py::bytes pending()
    {
        std::string copy = with_session(handle->owner(), [&] { return handle->buffer; });
        return py::bytes(copy);
    }
};

// ---- Session ----

struct PySession {
    std::shared_ptr<SessionHandle> handle = std::make_shared<SessionHandle>();

    ~PySession()
    {
        // Ending may say goodbye over the network: not with the lock held.
        py::gil_scoped_release release;
        handle.reset();
    }

    // Resolves `host`, tries its addresses in turn, and runs the key exchange,
    // all within `timeout` seconds. Returns the address that answered.
    std::string connect(const std::string& host, int port, double timeout, const std::map<std::string, std::string>& preferences)
    {
        const milliseconds span = to_ms(timeout);
        const auto kinds = method_kinds();
        return with_session(*handle, [&] {
            if (handle->connected)
                throw ssh::Error(Failure::Closed, "already connected");
            // A session a failed attempt has used is not handed to libssh2 again.
            handle->session = std::make_unique<ssh::Session>();
            ssh::Session& session = *handle->session;
            for (const auto& item : preferences) {
                const auto kind = kinds.find(item.first);
                if (kind == kinds.end())
                    throw py::value_error("unknown algorithm category");
                session.setPreference(kind->second, item.second);
                if (server_to_client(kind->second) >= 0)
                    session.setPreference(server_to_client(kind->second), item.second);
            }
            const ssh::Deadline deadline = ssh::Deadline::after(span);
            ssh::Address used;
            session.attach(ssh::connectToHost(host, port, deadline, &used));
            session.handshake(ssh::WaitLimit{span, deadline});
            handle->connected = true;
            return used.text();
        });
    }

    py::tuple host_key()
    {
        auto key = with_session(*handle, [&] { return live_session(*handle).hostKey(); });
        return py::make_tuple(key.algorithm, py::bytes(key.blob));
    }

    std::map<std::string, std::string> negotiated()
    {
        return with_session(*handle, [&] {
            std::map<std::string, std::string> found;
            ssh::Session& session = live_session(*handle);
            for (const auto& kind : method_kinds())
                found[kind.first] = session.negotiated(kind.second);
            return found;
        });
    }

    // The methods the server offers `user`; None when it accepted "none".
    py::object auth_methods(const std::string& user, double timeout)
    {
        const milliseconds span = to_ms(timeout);
        std::string methods = with_session(*handle, [&] { return live_session(*handle).authMethods(user, limit_of(span)); });
        if (methods.empty())
            return py::none();
        return py::str(methods);
    }

    bool authenticated()
    {
        return with_session(*handle, [&] { return handle->connected && handle->session->authenticated(); });
    }

    void auth_password(const std::string& user, const std::string& password, double timeout)
    {
        const milliseconds span = to_ms(timeout);
        with_session(*handle, [&] { live_session(*handle).authPassword(user, password, limit_of(span)); });
    }

    std::vector<std::string> auth_keyboard_interactive(const std::string& user, const std::string& password, double timeout)
    {
        const milliseconds span = to_ms(timeout);
        return with_session(*handle, [&] {
            ssh::Session& session = live_session(*handle);
            try {
                session.authKeyboardInteractive(user, password, limit_of(span));
            } catch (const ssh::Error&) {
                throw;
            }
            return session.keyboardPrompts();
        });
    }

    void auth_publickey_file(const std::string& user, const std::string& path, const std::string& passphrase, double timeout)
    {
        const milliseconds span = to_ms(timeout);
        with_session(*handle, [&] { live_session(*handle).authPublicKeyFile(user, path, passphrase, limit_of(span)); });
    }

    void auth_publickey_memory(const std::string& user, const py::bytes& key, const std::string& passphrase, double timeout)
    {
        const milliseconds span = to_ms(timeout);
        const std::string data = key;
        with_session(*handle, [&] { live_session(*handle).authPublicKeyMemory(user, data, passphrase, limit_of(span)); });
    }

    std::vector<std::string> auth_agent(const std::string& user, const std::string& path, double timeout)
    {
        const milliseconds span = to_ms(timeout);
        return with_session(*handle, [&] { return live_session(*handle).authAgent(user, path, limit_of(span)); });
    }

    // Runs one command on a fresh exec channel. Returns (output, stderr,
    // exit status or None, exit signal or None, "eof" or "prompt").
    py::tuple run(const py::bytes& command, const std::shared_ptr<PromptPattern>& prompt, double timeout,
                  double read_timeout, double request_timeout)
    {
        const std::string text = command;
        ssh::ReadLimits limits;
        limits.total = to_ms(timeout);
        limits.idle = to_ms(read_timeout);
        limits.interrupt = &handle->interrupt;
        const milliseconds request = to_ms(request_timeout);
        std::string output, err;
        ssh::Ended ended = ssh::Ended::Eof;
        int status = 0;
        std::string signal;
        with_session(*handle, [&] {
            ssh::Session& session = live_session(*handle);
            handle->interrupt = false;
            try {
                ssh::Channel channel(session, limit_of(request));
                channel.keepStderr(true, limit_of(request));
                channel.exec(text.data(), text.size(), limit_of(request));
                channel.sendEof(limit_of(request));
                limits.err = &err;
                if (prompt) {
                    PromptScan scan{std::shared_ptr<const PromptPattern>(prompt)};
                    ended = ssh::readChannel(channel, output, &scan, limits);
                } else {
                    ended = ssh::readChannel(channel, output, nullptr, limits);
                }
                if (ended == ssh::Ended::Eof) {
                    // Close now so that the exit status, which follows the
                    // end of file, has arrived.
                    channel.waitClosed(limit_of(milliseconds(1000)));
                    status = channel.exitStatus();
                    signal = channel.exitSignal();
                }
            } catch (const ssh::Error& e) {
                throw NativeFailure{e, std::move(output), std::move(err)};
            }
        });
        py::object exit_status = py::none();
        py::object exit_signal = py::none();
        if (ended == ssh::Ended::Eof) {
            if (!signal.empty())
                exit_signal = py::str(signal);
            else
                exit_status = py::int_(status);
        }
        return py::make_tuple(py::bytes(output), py::bytes(err), exit_status, exit_signal,
                              ended == ssh::Ended::Prompt ? "prompt" : "eof");
    }

    // Opens a channel with a pseudo-terminal (unless `pty` is false) and a
    // shell, or the named subsystem.
    std::unique_ptr<PyChannel> open_shell(const std::string& term, int width, int height, bool pty,
                                          const std::string& subsystem, double timeout)
    {
        const milliseconds span = to_ms(timeout);
        auto opened = std::make_unique<ChannelHandle>(handle);
        with_session(*handle, [&] {
            ssh::Session& session = live_session(*handle);
            ssh::Channel channel(session, limit_of(span));
            channel.keepStderr(false, limit_of(span));
            if (pty)
                channel.requestPty(term, width, height, limit_of(span));
            if (subsystem.empty())
                channel.shell(limit_of(span));
            else
                channel.subsystem(subsystem, limit_of(span));
            opened->adopt(std::move(channel));
        });
        return std::make_unique<PyChannel>(std::move(opened));
    }

    void interrupt() { handle->interrupt = true; }
    void clear_interrupt() { handle->interrupt = false; }

    // Whether the connection is still there: no goodbye was said, and the
    // peer has not closed its side (looked at without reading anything).
    bool alive()
    {
        return with_session(*handle, [&] {
            if (!handle->connected || !handle->session)
                return false;
            const int fd = handle->session->fd();
            struct pollfd pfd = {fd, POLLIN, 0};
            if (::poll(&pfd, 1, 0) <= 0)
                return true;
            if (pfd.revents & (POLLERR | POLLHUP | POLLNVAL))
                return false;
            char byte;
            const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
            return n != 0;
        });
    }

    void disconnect()
    {
        py::gil_scoped_release release;
        std::lock_guard<std::mutex> lock(handle->mutex);
        handle->end();
    }
};

// ---- Pattern ----

std::shared_ptr<const PromptPattern> compile_pattern(const std::string& pattern)
{
    return PromptPattern::compile(pattern);
}

// ---- Algorithms ----

std::map<std::string, std::vector<std::string>> supported_algorithms()
{
    ssh::Library library;
    ssh::Session session;
    std::map<std::string, std::vector<std::string>> found;
    for (const auto& kind : method_kinds()) {
        const char** names = nullptr;
        const int count = libssh2_session_supported_algs(session.raw(), kind.second, &names);
        std::vector<std::string> list;
        for (int i = 0; i < count; ++i)
            list.emplace_back(names[i]);
        if (names)
            libssh2_free(session.raw(), names);
        found[kind.first] = list;
    }
    return found;
}

}  // namespace

PYBIND11_MODULE(_ssh, m)
{
    m.doc() = "The SSH layer under the velzar package (private: use velzar.Client).";
    binding::remember_main_thread();

    static py::exception<NativeFailure> error(m, "NativeError", PyExc_RuntimeError);
    native_error_type = error.ptr();
    py::register_exception_translator(translate);

    // Plain `type` as the metaclass: the classes look to inspect and to type
    // checkers like any other class (pybind11's own metaclass is only needed
    // for static properties, which these do not have).
    const py::metaclass plain_type(reinterpret_cast<PyObject*>(&PyType_Type));

    py::class_<PromptPattern, std::shared_ptr<PromptPattern>>(m, "Pattern", plain_type)
        .def(py::init([](const std::string& pattern) {
                 return std::const_pointer_cast<PromptPattern>(compile_pattern(pattern));
             }),
             py::arg("pattern"))
        .def_property_readonly("source", &PromptPattern::source)
        .def("search", [](const PromptPattern& p, const py::bytes& text) { return p.search(std::string(text)); });

    py::class_<PySession>(m, "Session", plain_type)
        .def(py::init<>())
        .def("connect", &PySession::connect, py::arg("host"), py::arg("port"), py::arg("timeout"),
             py::arg("preferences"))
        .def("host_key", &PySession::host_key)
        .def("negotiated", &PySession::negotiated)
        .def("auth_methods", &PySession::auth_methods, py::arg("user"), py::arg("timeout"))
        .def_property_readonly("authenticated", &PySession::authenticated)
        .def("auth_password", &PySession::auth_password, py::arg("user"), py::arg("password"), py::arg("timeout"))
        .def("auth_keyboard_interactive", &PySession::auth_keyboard_interactive, py::arg("user"),
             py::arg("password"), py::arg("timeout"))
        .def("auth_publickey_file", &PySession::auth_publickey_file, py::arg("user"), py::arg("path"),
             py::arg("passphrase"), py::arg("timeout"))
        .def("auth_publickey_memory", &PySession::auth_publickey_memory, py::arg("user"), py::arg("key"),
             py::arg("passphrase"), py::arg("timeout"))
        .def("auth_agent", &PySession::auth_agent, py::arg("user"), py::arg("path"), py::arg("timeout"))
        .def("run", &PySession::run, py::arg("command"), py::arg("prompt"), py::arg("timeout"),
             py::arg("read_timeout"), py::arg("request_timeout"))
        .def("open_shell", &PySession::open_shell, py::arg("term"), py::arg("width"), py::arg("height"),
             py::arg("pty"), py::arg("subsystem"), py::arg("timeout"))
        .def("interrupt", &PySession::interrupt)
        .def("clear_interrupt", &PySession::clear_interrupt)
        .def("alive", &PySession::alive)
        .def("disconnect", &PySession::disconnect);

    py::class_<PyChannel>(m, "Channel", plain_type)
        .def("write", &PyChannel::write, py::arg("data"), py::arg("timeout"))
        .def("read", &PyChannel::read, py::arg("timeout"))
        .def("read_until", &PyChannel::read_until, py::arg("pattern"), py::arg("timeout"), py::arg("read_timeout"))
        .def("command", &PyChannel::command, py::arg("line"), py::arg("prompt"), py::arg("pager"),
             py::arg("answer"), py::arg("timeout"), py::arg("read_timeout"))
        .def("eof", &PyChannel::eof)
        .def("exit_status", &PyChannel::exit_status)
        .def("pending", &PyChannel::pending)
        .def("close", &PyChannel::close);

    m.def("supported_algorithms", &supported_algorithms);
}
