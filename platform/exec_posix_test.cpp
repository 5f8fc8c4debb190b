#include "platform/exec.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/scm.h"
#include "tests/svchelper/emulation_fixture.h"

namespace agent::platform {
namespace {

using agent::testing::WaitUntil;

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
