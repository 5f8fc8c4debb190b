// The command runner: its output logged, its exit status, and the limit, through the platform's
// command interpreter (/bin/sh in the emulation, cmd.exe on Windows).
#include "internal/oscmd/oscmd.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <utility>
#include <vector>

namespace agent::oscmd {
namespace {

using Line = std::pair<std::string, std::string>;

struct CommandFixture : ::testing::Test {
  std::shared_ptr<fxlog::MemorySink> sink = std::make_shared<fxlog::MemorySink>();
  fxlog::Logger logger{fxlog::Options{fxlog::Level::kDebug, false, "berthwick", {sink}, nullptr}};

  std::vector<Line> Lines() {
    std::vector<Line> out;
    for (const auto& l : sink->Lines()) {
      auto j = nlohmann::json::parse(l);
      out.emplace_back(j["level"], j["msg"]);
    }
    return out;
  }
};

// Each platform's command lines for the cases, and what its interpreter writes for them.
struct Interpreter {
  const char* both_streams;  // writes to both streams
  const char* stderr_line;
  const char* stdout_line;
  const char* stderr_only;  // writes only to standard error, exits 0
  std::vector<const char*> endless;  // run until ended (also after closing their output)
  const char* killed;  // how a command ended by the limit exits
};

#ifdef _WIN32
const Interpreter kShell{"echo out& echo oops 1>&2", "stderr: oops \r\n", "stdout: out\r\n", "echo warn 1>&2",
                         {"for /L %i in (1,1,2000000000) do @rem"}, "exit status 1"};
#else
const Interpreter kShell{"printf 'a\\0b'; echo oops >&2", "stderr: oops\n", "stdout: ab", "echo warn >&2",
                         {"sleep 30", "exec >/dev/null 2>&1; sleep 30"}, "signal: killed"};
#endif

TEST_F(CommandFixture, LogsTheCommandAndItsOutput) {
  base::Error err = RunOsCommand(base::Context::Background(), logger, "cmd", {"/C", kShell.both_streams});
  EXPECT_FALSE(err) << err.Text();
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].second, std::string("Running Command: cmd [/C ") + kShell.both_streams + "]");
  EXPECT_EQ(lines[1], (Line{"error", kShell.stderr_line}));
  EXPECT_EQ(lines[2], (Line{"info", kShell.stdout_line}));
}

TEST_F(CommandFixture, OnlyStandardErrorAndStatusZeroIsNoError) {
  EXPECT_FALSE(RunOsCommand(base::Context::Background(), logger, "cmd", {"/C", kShell.stderr_only}));
  EXPECT_EQ(Lines().size(), 2u);
}

TEST_F(CommandFixture, FailuresNameTheCommand) {
  base::Error status = RunOsCommand(base::Context::Background(), logger, "cmd", {"/C", "exit 3"});
  EXPECT_EQ(status.Text(), "error waiting for command cmd: exit status 3");

  base::Error missing = RunOsCommand(base::Context::Background(), logger, "no-such-program-here", {});
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing.Text().rfind("error running command no-such-program-here: ", 0), 0u) << missing.Text();

  for (const char* line : kShell.endless) {
    base::Error killed =
        RunOsCommand(base::Context::Background(), logger, "cmd", {"/C", line}, base::milliseconds(200));
    EXPECT_EQ(killed.Text(), std::string("error waiting for command cmd: ") + kShell.killed) << line;
  }
}

#ifndef _WIN32
TEST_F(CommandFixture, LargeOutputOnOneStreamDoesNotStall) {
  EXPECT_FALSE(RunOsCommand(base::Context::Background(), logger, "cmd", {"/C", "head -c 1048576 /dev/zero | tr '\\0' x"}));
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  // The whole output was read; the log line shows its start and its length.
  EXPECT_EQ(lines[1].second, "stdout: " + std::string(256, 'x') + "... (1048576 bytes)");
}
#endif

}  // namespace
}  // namespace agent::oscmd
