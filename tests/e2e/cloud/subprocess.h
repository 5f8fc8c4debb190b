// A child process for end-to-end tests: started with pipes on its standard input and output,
// ended (terminate, then kill) when the object goes.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "libs/base/clock.h"
#include "libs/base/error.h"

namespace agent::e2e {

class Subprocess {
 public:
  // Starts argv[0] (a path) with `argv` in `cwd`. With `pipe_stdin` the child reads a pipe that
  // closes when this object goes (test peers end on that); with `pipe_stdout` ReadLine reads its
  // standard output. Standard error is the test's own.
  static base::Result<std::unique_ptr<Subprocess>> Start(const std::vector<std::string>& argv, const std::string& cwd,
                                                         bool pipe_stdin, bool pipe_stdout);
  ~Subprocess();
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  // One line of the child's standard output, without its line break, within `timeout`.
  base::Result<std::string> ReadLine(base::Duration timeout);
  // Ends the child: closes its input, sends SIGTERM, waits up to `grace`, then SIGKILL.
  void Stop(base::Duration grace = std::chrono::seconds(5));
  bool Running();
  pid_t pid() const { return pid_; }

 private:
  Subprocess() = default;
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffered_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
base::Result<int> FreePort();
// Waits until something accepts connections on 127.0.0.1:port.
bool WaitForListener(int port, base::Duration timeout);
// A new private directory under the temporary folder; RemoveTree removes it.
base::Result<std::string> MakeTempDir(const std::string& prefix);
void RemoveTree(const std::string& path);

}  // namespace agent::e2e
