/* ssh/device - a simulated SSH device for the core's tests: started once per test binary, stopped by its pid. */
#include "device.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace velzar {
namespace test {

SimulatedRouter* SimulatedRouter::instance()
{
    // Owned by GoogleTest once registered (see the registration below).
    static SimulatedRouter* router = new SimulatedRouter;
    return router;
}

void SimulatedRouter::SetUp()
{
    const char* python = std::getenv("VELZAR_SIM_PYTHON");
    const std::string interpreter = python && *python ? python : "/usr/bin/python3";
    const std::string script = std::string(VELZAR_SOURCE_DIR) + "/sim/devices.py";

    char path[] = "/tmp/velzar-core-events-XXXXXX";
    const int events_fd = ::mkstemp(path);
    if (events_fd < 0) {
        why_ = "cannot create the event log";
        return;
    }
    ::close(events_fd);
    events_path_ = path;

    int out[2], in[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) {
        why_ = "pipe failed";
        return;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::execl(interpreter.c_str(), interpreter.c_str(), script.c_str(), "--device", "router", "--events",
                events_path_.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(in[0]);
    // The device stops by itself when its stdin closes, if this process dies.
    stdin_fd_ = in[1];
    pid_ = pid;

    // "READY <port>\n", within 30 s.
    std::string line;
    char c;
    struct pollfd pfd = {out[0], POLLIN, 0};
    while (line.find('\n') == std::string::npos && ::poll(&pfd, 1, 30000) > 0 && ::read(out[0], &c, 1) == 1)
        line += c;
    ::close(out[0]);
    if (line.compare(0, 6, "READY ") != 0) {
        why_ = "the simulated router did not start (" + interpreter + " " + script + "): " + line;
        TearDown();
        return;
    }
    port_ = std::atoi(line.c_str() + 6);
}

void SimulatedRouter::TearDown()
{
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    if (stdin_fd_ >= 0) {
        ::close(stdin_fd_);
        stdin_fd_ = -1;
    }
    if (!events_path_.empty()) {
        ::unlink(events_path_.c_str());
        events_path_.clear();
    }
    port_ = 0;
}

std::vector<std::string> SimulatedRouter::events(const std::string& event) const
{
    std::vector<std::string> found;
    std::ifstream log(events_path_);
    const std::string key = "\"event\": \"" + event + "\"";
    for (std::string line; std::getline(log, line);)
        if (line.find(key) != std::string::npos)
            found.push_back(line);
    return found;
}

namespace {
// GoogleTest takes ownership of the environment.
::testing::Environment* const registered = ::testing::AddGlobalTestEnvironment(SimulatedRouter::instance());
}  // namespace

}  // namespace test
}  // namespace velzar
