#include "platform/exec.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "libs/base/clock.h"
#include "platform/files.h"
#include "platform/scm.h"
#include "tests/svchelper/emulation_fixture.h"

namespace agent::platform {
namespace {

using agent::testing::WaitUntil;

// Whether a process of the group still runs (one that has ended but is not yet reaped does not).
bool GroupRuns(pid_t group) {
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    auto stat = ReadFile(e.path().string() + "/stat");
    if (!stat) continue;
    // "pid (name) state ppid pgrp ...", the name in brackets as the program chose it.
    std::istringstream rest(stat->substr(stat->rfind(')') + 1));
    char state = 0;
    pid_t ppid = 0, pgrp = 0;
    if (rest >> state >> ppid >> pgrp && pgrp == group && state != 'Z' && state != 'X') return true;
  }
  return false;
}

// The limit ends the command's whole process group, whatever the command does with its output:
// the run returns as killed at once, and no process of the group is left.
TEST(Exec, LimitEndsTheGroupWhateverTheCommandDoesWithItsOutput) {
  char tmpl[] = "/tmp/exec_test.XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  struct Case {
    const char* what;
    const char* line;  // {mark} is the file that tells the group's number once the command is set
  } cases[] = {
      {"keeps its output open", "echo $$ > {mark}; sleep 20"},
      {"closes its output", "exec >/dev/null 2>&1; echo $$ > {mark}; sleep 20"},
      {"ends, leaving a child that holds its output", "sleep 20 & echo $$ > {mark}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string mark = dir + "/group";
    std::filesystem::remove(mark);
    base::FakeClock clock;
    base::Context ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(1), clock);
    base::Result<ExecResult> r = base::Error::New("not run");
    std::thread run([&] { r = Exec(ctx, "cmd", {"/C", fmt::format(fmt::runtime(c.line), fmt::arg("mark", mark))}); });
    ASSERT_TRUE(WaitUntil([&] { return ReadFile(mark).value_or("").find('\n') != std::string::npos; }));
    pid_t group = std::stoi(*ReadFile(mark));
    auto begun = std::chrono::steady_clock::now();
    clock.Advance(std::chrono::seconds(1));
    run.join();
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(5));
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_TRUE(r->killed);
    EXPECT_EQ(r->WaitError(), "signal: killed");
    EXPECT_TRUE(WaitUntil([&] { return !GroupRuns(group); })) << "group " << group << " lives on";
  }
  std::filesystem::remove_all(dir);
}

// A field of /proc/self/status in KiB; -1 when there is none.
long StatusKiB(const std::string& field) {
  std::istringstream in(ReadFile("/proc/self/status").value_or(""));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// A command writing tens of MiB on each stream: each is kept as its start and its end around the
// count of what was cut, read to its end as it came (the command ends and is not stalled by a
// full pipe), and the run's peak memory is the bound, not the output.
TEST(Exec, LongOutputIsKeptAsItsStartAndItsEnd) {
  constexpr size_t kMiddle = size_t{48} << 20;
  // The peak resident set counts from here (where the kernel lets it be reset).
  const bool peak_reset = [] {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5" << std::flush;
    return clear.good() && StatusKiB("VmHWM") >= 0;
  }();
  const long rss_before = StatusKiB("VmRSS");
  const std::string stream = fmt::format("printf HEAD; head -c {} /dev/zero | tr '\\0' m; printf TAIL", kMiddle);
  auto r = Exec(base::Context::Background(), "cmd", {"/C", "{ " + stream + "; } && { " + stream + "; } >&2"});
  const long peak_growth = StatusKiB("VmHWM") - rss_before;
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->exit_code, 0);
  const std::string kept_end(kKeptOutputBytes - 4, 'm');
  const std::string want =
      "HEAD" + kept_end + fmt::format("\n[... {} bytes cut ...]\n", kMiddle + 8 - 2 * kKeptOutputBytes) + kept_end + "TAIL";
  EXPECT_TRUE(r->stdout_text == want) << r->stdout_text.size() << " bytes: " << r->stdout_text.substr(0, 16);
  EXPECT_TRUE(r->stderr_text == want) << r->stderr_text.size() << " bytes: " << r->stderr_text.substr(0, 16);
  EXPECT_EQ(r->stdout_size, kMiddle + 8);
  EXPECT_EQ(r->stderr_size, kMiddle + 8);
  if (!peak_reset) GTEST_SKIP() << "the peak resident set cannot be reset here";
  // Holding either stream whole would take 48 MiB at least.
  EXPECT_LT(peak_growth, 16 * 1024) << "peak grew by " << peak_growth << " KiB";
}

// A command ends with the process that runs it, however that process ends: killed, it takes the
// command along instead of leaving it to run on.
TEST(Exec, CommandEndsWithTheProcessThatRunsIt) {
  char tmpl[] = "/tmp/exec_test.XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  const std::string mark = dir + "/pid";
  const pid_t runner = ::fork();
  ASSERT_GE(runner, 0);
  if (runner == 0) {
    // The shell's process becomes the sleep: the command itself, in the group made for it.
    (void)Exec(base::Context::Background(), "cmd", {"/C", "echo $$ > " + mark + "; exec sleep 60"});
    _exit(0);
  }
  const bool began = WaitUntil([&] { return ReadFile(mark).value_or("").find('\n') != std::string::npos; });
  ::kill(runner, SIGKILL);
  ::waitpid(runner, nullptr, 0);
  ASSERT_TRUE(began);
  const pid_t command = std::stoi(*ReadFile(mark));
  EXPECT_TRUE(WaitUntil([&] { return !GroupRuns(command); })) << "command " << command << " outlives its runner";
  ::kill(-command, SIGKILL);
  std::filesystem::remove_all(dir);
}

// Descriptors this process holds without close-on-exec, as a program's other parts (or the
// libraries it uses) may leave them: a pipe at a high number and a file at a low one.
class StrayDescriptors : public agent::testing::EmulationTest {
 protected:
  void SetUp() override {
    EmulationTest::SetUp();
    ASSERT_EQ(::pipe(pipe_), 0);
    ASSERT_EQ(::dup2(pipe_[1], 251), 251);
    file_ = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(file_, 0);
  }
  void TearDown() override {
    for (int fd : {pipe_[0], pipe_[1], 251, file_}) ::close(fd);
    EmulationTest::TearDown();
  }
  int pipe_[2] = {-1, -1};
  int file_ = -1;
};

// Prints the descriptors the shell holds, one number a line (the one its listing opens is
// closed again by the time it is tested).
constexpr char kListDescriptors[] = "for f in /proc/$$/fd/*; do [ -e \"$f\" ] && echo \"${f##*/}\"; done";

TEST_F(StrayDescriptors, CommandGetsOnlyItsStandardStreams) {
  auto r = Exec(base::Context::Background(), "cmd", {"/C", kListDescriptors});
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->stdout_text, "0\n1\n2\n");
}

TEST_F(StrayDescriptors, ServiceGetsOnlyItsStandardStreams) {
  ASSERT_FALSE(ScmCreateService({.name = "fds", .command = {"/bin/sh", "-c", kListDescriptors}}));
  ASSERT_FALSE(ScmStartService("fds"));
  ASSERT_TRUE(WaitUntil([&] { return agent::testing::SupervisorGone(ServiceDir("fds")); }));
  EXPECT_EQ(agent::testing::ReadAll(ServiceDir("fds") + "/stdout.log"), "0\n1\n2\n");
}

}  // namespace
}  // namespace agent::platform
