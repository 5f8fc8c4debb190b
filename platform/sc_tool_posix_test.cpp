// The platform-sc tool as scripts run it.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/exec.h"
#include "platform/scm.h"
#include "platform/syserror.h"
#include "tests/svchelper/emulation_fixture.h"

namespace agent::platform {
namespace {

namespace emu = agent::testing;

class ScToolTest : public agent::testing::EmulationTest {
 protected:
  ExecResult Sc(const std::vector<std::string>& args) {
    auto r = Exec(base::Context::Background(), emu::BinaryDir() + "/bin/platform-sc", args);
    EXPECT_TRUE(r.ok()) << r.error().Text();
    return r.value_or(ExecResult{});
  }
};

// Text that is not UTF-8 is refused with a clear error: the tool ends normally with a nonzero
// status and creates nothing.
TEST_F(ScToolTest, CreateRefusesTextThatIsNotUtf8) {
  struct Case {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {{"create", "bad\xffname", "--", "/bin/true"}, "service name \"bad\\xffname\" is not valid UTF-8"},
      {{"create", "svc", "--description", "d\xff", "--", "/bin/true"},
       "the description of service \"svc\" is not valid UTF-8"},
      {{"create", "svc", "--display", "\xc3", "--", "/bin/true"},
       "the display name of service \"svc\" is not valid UTF-8"},
      {{"create", "svc", "--env", "K=v\xff", "--", "/bin/true"},
       "the environment of service \"svc\" is not valid UTF-8"},
      {{"create", "svc", "--", "/bin/echo", "\xff"}, "the command of service \"svc\" is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    ExecResult r = Sc(c.args);
    EXPECT_EQ(r.exit_code, kErrorNoUnicodeTranslation & 0xFF);
    EXPECT_NE(r.stderr_text.find(c.error), std::string::npos) << r.stderr_text;
  }
  EXPECT_TRUE(ScmListServices()->empty());
}

// A wait that is not a finite number of seconds in range is refused before anything is done.
TEST_F(ScToolTest, StopRefusesAWaitOutOfRange) {
  ASSERT_FALSE(ScmCreateService({.name = "svc", .command = {emu::TestServiceProgram(), "plain"}}));
  ASSERT_FALSE(ScmStartService("svc"));
  ASSERT_TRUE(emu::WaitUntil([] { return emu::StateOf("svc") == kServiceRunning; }));
  for (const char* wait : {"inf", "-inf", "1e300", "nan", "-1", "1e10", "soon", ""}) {
    SCOPED_TRACE(wait);
    ExecResult r = Sc({"stop", "svc", "--wait", wait});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.stderr_text.find("--wait takes a number of seconds from 0 to 1000000000"), std::string::npos)
        << r.stderr_text;
    EXPECT_EQ(emu::StateOf("svc"), kServiceRunning);
  }
  ExecResult stopped = Sc({"stop", "svc", "--wait", "10.5"});
  EXPECT_EQ(stopped.exit_code, 0) << stopped.stderr_text;
  EXPECT_EQ(nlohmann::json::parse(stopped.stdout_text)["state"], "STOPPED");
}

}  // namespace
}  // namespace agent::platform
