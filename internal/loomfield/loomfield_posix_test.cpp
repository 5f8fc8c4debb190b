// The restart of the log agent's service through the service tool, here a shell-script stand-in
// for "net" found first on PATH (on Windows the system's own net.exe is found before PATH).
#include "internal/loomfield/loomfield.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

namespace agent::loomfield {
namespace {

namespace fs = std::filesystem;

class LoomfieldRestart : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("loomfield-restart-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "bin");
    // A stand-in for the service tool that records its arguments.
    const fs::path net = dir_ / "bin" / "net";
    std::ofstream(net) << "#!/bin/sh\necho \"$@\" >> '" << (dir_ / "net.log").string() << "'\n";
    fs::permissions(net, fs::perms::owner_all);
    oldPath_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", ((dir_ / "bin").string() + ":" + oldPath_).c_str(), 1);
    sink_ = std::make_shared<fxlog::MemorySink>();
    fxlog::Options o;
    o.sampling = false;
    o.sinks = {sink_};
    logger_ = fxlog::Logger(o);
  }
  void TearDown() override {
    ::setenv("PATH", oldPath_.c_str(), 1);
    fs::remove_all(dir_);
  }
  std::string NetLog() const {
    std::ifstream f(dir_ / "net.log", std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }

  fs::path dir_;
  std::string oldPath_;
  std::shared_ptr<fxlog::MemorySink> sink_;
  fxlog::Logger logger_;
};

TEST_F(LoomfieldRestart, StopsThenStartsTheService) {
  ASSERT_FALSE(restart(base::Context::Background(), logger_, base::Duration::zero(), base::SystemClock()));
  EXPECT_EQ(NetLog(), "stop Corvel Loomfield\nstart Corvel Loomfield\n");

  const fs::path failing = dir_ / "bin" / "net";
  std::ofstream(failing) << "#!/bin/sh\nexit 2\n";
  base::Error err = restart(base::Context::Background(), logger_, base::Duration::zero(), base::SystemClock());
  ASSERT_TRUE(err);
  bool logged = false;
  for (const auto& l : sink_->Lines()) logged |= l.find("error stopping log agent service") != std::string::npos;
  EXPECT_TRUE(logged);
}

// A new agent's first start asks for two restarts at once (new credentials, new labels): the
// second joins the first, which stops the service once and starts it after both; one asked for
// once the start has begun runs on its own.
TEST_F(LoomfieldRestart, ARestartAskedForBeforeTheStartJoinsTheOneUnderWay) {
  base::FakeClock clock;
  base::Error first;
  std::thread under_way([&] { first = restart(base::Context::Background(), logger_, std::chrono::seconds(30), clock); });
  EXPECT_TRUE(clock.BlockUntilPending(2));  // the time limit, and the wait after the stop
  EXPECT_FALSE(restart(base::Context::Background(), logger_, base::Duration::zero(), clock));
  clock.Advance(std::chrono::seconds(30));
  under_way.join();
  EXPECT_FALSE(first);
  EXPECT_EQ(NetLog(), "stop Corvel Loomfield\nstart Corvel Loomfield\n");
  EXPECT_FALSE(restart(base::Context::Background(), logger_, base::Duration::zero(), clock));
  EXPECT_EQ(NetLog(), "stop Corvel Loomfield\nstart Corvel Loomfield\nstop Corvel Loomfield\nstart Corvel Loomfield\n");
  for (const auto& l : sink_->Lines()) EXPECT_EQ(l.find("\"level\":\"error\""), std::string::npos) << l;
}

}  // namespace
}  // namespace agent::loomfield
