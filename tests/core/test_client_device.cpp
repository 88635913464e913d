/* test_client_device - the documented client against the simulated router: the prompt compiled once. */
#include <gtest/gtest.h>

#include <unistd.h>

#include "prompt/prompt.h"
#include "ssh/device.h"
#include "velzarclient.h"

using velzar::PromptPattern;
using velzar::test::SimulatedRouter;

namespace {

// connect() writes progress lines on descriptor 1; keep them out of the test log.
class QuietStdout {
public:
    QuietStdout() : saved_(::dup(1))
    {
        FILE* null = std::fopen("/dev/null", "w");
        ::dup2(fileno(null), 1);
        std::fclose(null);
    }
    ~QuietStdout()
    {
        ::dup2(saved_, 1);
        ::close(saved_);
    }

private:
    int saved_;
};

}  // namespace

TEST(ClientPromptTest, CompiledOncePerPromptWhateverTheNumberOfCommands)
{
    REQUIRE_ROUTER();
    QuietStdout quiet;
    VelzarClient client("127.0.0.1", "admin", "secret", "router#", true, SimulatedRouter::instance()->port(), 5000,
                        5000, "vt100", false);
    client.connect();
    const auto before = PromptPattern::compilations();
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(client.send("prompt-open", 0, 0, ""), "line one\r\nline two\r\nrouter#");
    EXPECT_EQ(PromptPattern::compilations(), before);

    // The same override again and again is compiled once; a new one once more.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(client.send("prompt-open", 0, 0, "two"), "line one\r\nline two\r\nrouter#");
    EXPECT_EQ(PromptPattern::compilations(), before + 1);
    client.setPrompt("line two");
    EXPECT_EQ(PromptPattern::compilations(), before + 2);
    client.disconnect();
}
