/*
 * Runs a child process with optional pipes on its input and output, and offers small helpers for
 * loopback ports and temporary directories. Start forks and gives the pid and the parent's pipe
 * ends to a Subprocess; ReadLine, Running and Stop then work on that shared state, in which -1
 * marks a pid or descriptor as gone. Stop sets each of them to -1 once released, so the destructor
 * can call it again without harm.
 */
#include "tests/e2e/cloud/subprocess.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

namespace agent::e2e {

namespace {

// Call it right after the failing call, since later calls may overwrite errno. FreePort builds its
// error before close for this reason.
base::Error Errno(std::string_view what) { return base::Errorf("{}: {}", what, std::strerror(errno)); }

std::chrono::steady_clock::time_point Deadline(base::Duration d) { return std::chrono::steady_clock::now() + d; }

// Never negative, because poll takes a negative time-out as "wait for ever".
int MsLeft(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

base::Result<std::unique_ptr<Subprocess>> Subprocess::Start(const std::vector<std::string>& argv,
                                                            const std::string& cwd, bool pipe_stdin,
                                                            bool pipe_stdout) {
  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  // Close-on-exec keeps these descriptors out of other programs. The copies dup2 makes in the
  // child do not carry the flag, so they survive execv.
  if (pipe_stdin && pipe2(in, O_CLOEXEC) != 0) return Errno("pipe");
  if (pipe_stdout && pipe2(out, O_CLOEXEC) != 0) return Errno("pipe");
  // Built before the fork so that the child need not allocate memory. The pointers refer to the
  // strings in argv.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) return Errno("fork");
  if (pid == 0) {
    if (pipe_stdin) dup2(in[0], STDIN_FILENO);
    if (pipe_stdout) dup2(out[1], STDOUT_FILENO);
    // _exit skips the exit handlers and buffers copied from the parent. Start has already
    // succeeded for the parent by then, so 126 and 127 show only as an early end of the child.
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    execv(args[0], args.data());
    _exit(127);
  }
  std::unique_ptr<Subprocess> p(new Subprocess());
  p->pid_ = pid;
  if (pipe_stdin) {
    close(in[0]);
    p->in_ = in[1];
  }
  if (pipe_stdout) {
    // While the parent held this write end open, ReadLine would see no end of file after the
    // child's exit.
    close(out[1]);
    p->out_ = out[0];
  }
  return p;
}

Subprocess::~Subprocess() { Stop(); }

base::Result<std::string> Subprocess::ReadLine(base::Duration timeout) {
  if (out_ < 0) return base::Errorf("no pipe on the child's output");
  auto deadline = Deadline(timeout);
  for (;;) {
    // Looks in the buffer first, as one read may bring several lines: from "a\nb\n" this call
    // returns "a" and the next returns "b" without polling.
    if (size_t nl = buffered_.find('\n'); nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    pollfd pfd{out_, POLLIN, 0};
    int n = poll(&pfd, 1, MsLeft(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return base::Errorf("no line from the child within the time");
    char buf[4096];
    ssize_t got = read(out_, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return base::Errorf("the child closed its output");
    buffered_.append(buf, static_cast<size_t>(got));
  }
}

bool Subprocess::Running() {
  if (pid_ < 0) return false;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    // waitpid has reaped the child, and its pid may be reused, so Stop must not signal it any
    // more.
    pid_ = -1;
    return false;
  }
  return true;
}

// Closes the child's input first, then sends SIGTERM and checks every 10 ms; SIGKILL follows when
// the grace is over.
void Subprocess::Stop(base::Duration grace) {
  if (in_ >= 0) {
    close(in_);
    in_ = -1;
  }
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    auto deadline = Deadline(grace);
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (MsLeft(deadline) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
  }
  if (out_ >= 0) {
    close(out_);
    out_ = -1;
  }
}

base::Result<int> FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Errno("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname then reads the choice back into addr.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    base::Error err = Errno("bind");
    close(fd);
    return err;
  }
  close(fd);
  return static_cast<int>(ntohs(addr.sin_port));
}

bool WaitForListener(int port, base::Duration timeout) {
  auto deadline = Deadline(timeout);
  // Tries at least once, even with a time-out of zero.
  do {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (MsLeft(deadline) > 0);
  return false;
}

base::Result<std::string> MakeTempDir(const std::string& prefix) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "-XXXXXX";
  // mkdtemp writes the final name over the X's, so it needs a writable copy that ends in a zero
  // byte.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) return Errno("mkdtemp");
  return std::string(buf.data());
}

void RemoveTree(const std::string& path) {
  std::error_code ec;
  // With an error code passed in, a failed removal is ignored instead of thrown.
  if (!path.empty()) std::filesystem::remove_all(path, ec);
}

}  // namespace agent::e2e
