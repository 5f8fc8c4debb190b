// The command runner with Windows's command interpreter: its output logged, its exit status and
// the limit (a command ended by the limit exits with status 1, as Windows ends it).
#include "internal/oscmd/oscmd.h"

#include <gtest/gtest.h>

#include "internal/oscmd/oscmd_testing.h"

namespace agent::oscmd {
namespace {

TEST_F(CommandFixture, LogsTheCommandAndItsOutput) {
  base::Error err = RunOsCommand(base::Context::Background(), logger, "cmd", {"/C", "echo out& echo oops 1>&2"});
  EXPECT_FALSE(err) << err.Text();
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].second, "Running Command: cmd [/C echo out& echo oops 1>&2]");
  EXPECT_EQ(lines[1], (std::pair<std::string, std::string>{"error", "stderr: oops \r\n"}));
  EXPECT_EQ(lines[2], (std::pair<std::string, std::string>{"info", "stdout: out\r\n"}));
}

TEST_F(CommandFixture, FailuresNameTheCommand) {
  base::Error status = RunOsCommand(base::Context::Background(), logger, "cmd", {"/C", "exit 3"});
  EXPECT_EQ(status.Text(), "error waiting for command cmd: exit status 3");

  base::Error missing = RunOsCommand(base::Context::Background(), logger, "no-such-program-here", {});
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing.Text().rfind("error running command no-such-program-here: ", 0), 0u) << missing.Text();

  base::Error killed = RunOsCommand(base::Context::Background(), logger, "cmd",
                                    {"/C", "for /L %i in (1,1,2000000000) do @rem"}, base::milliseconds(200));
  EXPECT_EQ(killed.Text(), "error waiting for command cmd: exit status 1");
}

}  // namespace
}  // namespace agent::oscmd
