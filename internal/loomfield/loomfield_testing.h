// A `net` of the test's own, first on PATH while it lives, standing in for the service control
// tool that the log agent's restart runs: it notes each verb it is given and succeeds. POSIX only.
// Included by tests only.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace agent::loomfield::testing {

class FakeNetTool {
 public:
  explicit FakeNetTool(std::filesystem::path dir) : dir_(std::move(dir)) {
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ / "net") << "#!/bin/sh\necho \"$1\" >> '" << (dir_ / "verbs").string() << "'\n";
    std::filesystem::permissions(dir_ / "net", std::filesystem::perms::owner_all);
    const char* path = getenv("PATH");
    savedPath_ = path ? path : "";
    setenv("PATH", (dir_.string() + ":" + savedPath_).c_str(), 1);
  }
  ~FakeNetTool() {
    setenv("PATH", savedPath_.c_str(), 1);
    std::filesystem::remove_all(dir_);
  }
  FakeNetTool(const FakeNetTool&) = delete;
  FakeNetTool& operator=(const FakeNetTool&) = delete;

  // The verbs so far, one a line.
  std::string Verbs() const {
    std::ifstream in(dir_ / "verbs");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Waits (up to 10 s) until the verbs are `want`.
  bool WaitVerbs(const std::string& want) const {
    for (int i = 0; i < 1000 && Verbs() != want; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return Verbs() == want;
  }

 private:
  std::filesystem::path dir_;
  std::string savedPath_;
};

}  // namespace agent::loomfield::testing
