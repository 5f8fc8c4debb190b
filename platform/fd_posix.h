// The owner of a posix file descriptor, used by every backend of the emulation.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <utility>

namespace agent::platform {

// One descriptor, closed once: by Close, Reset or the destructor, whichever comes first.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd < 0 ? -1 : fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.Release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) Reset(o.Release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int Release() noexcept { return std::exchange(fd_, -1); }
  // Closes the held descriptor (if any) and holds `fd` instead.
  void Reset(int fd = -1) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd < 0 ? -1 : fd;
  }
  // Closes the descriptor now and returns close's result (0 when none was held), for the callers
  // that report a failed close.
  int Close() noexcept {
    int fd = std::exchange(fd_, -1);
    return fd >= 0 ? ::close(fd) : 0;
  }

 private:
  int fd_ = -1;
};

// Both ends of a new pipe (close-on-exec unless `flags` say otherwise); false with errno set when
// the pipe cannot be made.
inline bool MakePipe(UniqueFd& read_end, UniqueFd& write_end, int flags = O_CLOEXEC) noexcept {
  int fds[2];
  if (::pipe2(fds, flags) != 0) return false;
  read_end.Reset(fds[0]);
  write_end.Reset(fds[1]);
  return true;
}

}  // namespace agent::platform
