/* ssh/device - a simulated SSH device for the core's tests: started once per test binary, stopped by its pid. */
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velzar {
namespace test {

// The router of sim/devices.py on 127.0.0.1 and an ephemeral port, with its
// event log. GoogleTest sets it up before the first test and tears it down
// after the last; a test that needs it and finds it missing skips.
class SimulatedRouter : public ::testing::Environment {
public:
    static SimulatedRouter* instance();
    void SetUp() override;
    void TearDown() override;

    bool running() const { return pid_ > 0 && port_ > 0; }
    int port() const { return port_; }
    const std::string& why() const { return why_; }
    // The lines of the device's event log that name `event`.
    std::vector<std::string> events(const std::string& event) const;

private:
    int pid_ = -1;
    int port_ = 0;
    int stdin_fd_ = -1;
    std::string events_path_;
    std::string why_;
};

}  // namespace test
}  // namespace velzar

// Skips the current test when the simulated router could not be started.
#define REQUIRE_ROUTER()                                                                      \
    do {                                                                                      \
        if (!::velzar::test::SimulatedRouter::instance()->running())                          \
            GTEST_SKIP() << ::velzar::test::SimulatedRouter::instance()->why();               \
    } while (0)
