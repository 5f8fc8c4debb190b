/*
 * Runs short shell command lines through RunOsCommand and compares the returned error and the
 * lines in the fixture's memory sink. The sink belongs to the fixture, so each test starts with no
 * lines and can count from the first.
 */
#include "internal/oscmd/oscmd.h"

#include <gtest/gtest.h>

#include "internal/oscmd/oscmd_testing.h"

namespace agent::oscmd {
namespace {

// The shell's printf turns the escape into a real NUL byte, so the stream is a, NUL, b, and its
// log line reads ab. Standard error is logged before standard output, whichever the command wrote
// first.
TEST_F(CommandFixture, LogsTheCommandAndItsOutput) {
  base::Error err = RunOsCommand(base::Context::Background(), logger, "cmd", {"/C", "printf 'a\\0b'; echo oops >&2"});
  EXPECT_FALSE(err) << err.Text();
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].second, "Running Command: cmd [/C printf 'a\\0b'; echo oops >&2]");
  EXPECT_EQ(lines[1], (std::pair<std::string, std::string>{"error", "stderr: oops\n"}));
  EXPECT_EQ(lines[2], (std::pair<std::string, std::string>{"info", "stdout: ab"}));
}

TEST_F(CommandFixture, OnlyStandardErrorAndStatusZeroIsNoError) {
  EXPECT_FALSE(RunOsCommand(base::Context::Background(), logger, "cmd", {"/C", "echo warn >&2"}));
  EXPECT_EQ(Lines().size(), 2u);
}

TEST_F(CommandFixture, FailuresNameTheCommand) {
  base::Error status = RunOsCommand(base::Context::Background(), logger, "cmd", {"/C", "exit 3"});
  EXPECT_EQ(status.Text(), "error waiting for command cmd: exit status 3");

  // A program that cannot be started fails in Exec, before there is a status, hence the other
  // prefix; the rest of the text is the platform's, so only the start is compared.
  base::Error missing = RunOsCommand(base::Context::Background(), logger, "no-such-program-here", {});
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing.Text().rfind("error running command no-such-program-here: ", 0), 0u) << missing.Text();

  // The limit ends the command also when it has closed its output first.
  for (const char* line : {"sleep 30", "exec >/dev/null 2>&1; sleep 30"}) {
    base::Error killed =
        RunOsCommand(base::Context::Background(), logger, "cmd", {"/C", line}, base::milliseconds(200));
    EXPECT_EQ(killed.Text(), "error waiting for command cmd: signal: killed") << line;
  }
}

TEST_F(CommandFixture, LargeOutputOnOneStreamDoesNotStall) {
  EXPECT_FALSE(RunOsCommand(base::Context::Background(), logger, "cmd", {"/C", "head -c 1048576 /dev/zero | tr '\\0' x"}));
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].second.size(), std::string("stdout: ").size() + 1048576);
}

}  // namespace
}  // namespace agent::oscmd
