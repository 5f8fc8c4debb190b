// A fresh emulated machine for one test: PLATFORM_ROOT and ProgramData point at a new temporary
// folder, and every service still running at the end is stopped (or killed).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/scm.h"

namespace agent::testing {

inline std::string BinaryDir() {
  const char* d = std::getenv("AGENT_BINARY_DIR");
  if (d && *d) return d;
#ifdef AGENT_TEST_BINARY_DIR
  return AGENT_TEST_BINARY_DIR;
#else
  return ".";
#endif
}

// The test service program (see tests/svchelper/main.cpp).
inline std::string TestServiceProgram() { return BinaryDir() + "/tests/svchelper/platform-test-service"; }

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Waits (real time, bounded) until `pred` holds.
template <class P>
bool WaitUntil(P pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

inline uint32_t StateOf(const std::string& name) {
  auto s = platform::ScmQueryStatus(name);
  return s ? s->State : 0;
}

// True once no supervising process holds the service's start lock.
inline bool SupervisorGone(const std::string& service_dir) {
  int fd = ::open((service_dir + "/supervisor.lock").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

class EmulationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/agent-emu-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ::setenv("PLATFORM_ROOT", root_.c_str(), 1);
    ::setenv("ProgramData", (root_ + "/ProgramData").c_str(), 1);
    ::setenv("PLATFORM_SC", (BinaryDir() + "/bin/platform-sc").c_str(), 1);
    ::unsetenv("PLATFORM_SERVICE_NAME");
  }
  void TearDown() override {
    auto names = platform::ScmListServices();
    if (names) {
      for (const std::string& n : *names) {
        if (StateOf(n) == platform::kServiceStopped) continue;
        // A service still starting takes no stop yet.
        WaitUntil([&] { return StateOf(n) != platform::kServiceStartPending; }, std::chrono::seconds(5));
        (void)platform::ScmControlService(n, platform::kControlStop);
        if (!WaitUntil([&] { return StateOf(n) == platform::kServiceStopped; }, std::chrono::seconds(5))) {
          auto s = platform::ScmQueryStatus(n);
          if (s && s->ProcessId > 0) ::kill(static_cast<pid_t>(s->ProcessId), SIGKILL);
          WaitUntil([&] { return StateOf(n) == platform::kServiceStopped; }, std::chrono::seconds(5));
        }
      }
      for (const std::string& n : *names) WaitUntil([&] { return SupervisorGone(ServiceDir(n)); }, std::chrono::seconds(5));
    }
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  std::string ServiceDir(const std::string& name) const { return root_ + "/services/" + name; }

  std::string root_;
};

}  // namespace agent::testing
