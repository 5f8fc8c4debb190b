#include "platform/msiexecute.h"

#include <sys/file.h>

#include <cerrno>

#include "platform/emulation_posix.h"
#include "platform/process.h"

namespace agent::platform {

namespace emulation {

std::string InstallerLockPath() { return EmulationRoot() + "/installer/_MSIExecute"; }

UniqueFd HoldInstallerLock() {
  if (MakeDirs(EmulationRoot() + "/installer")) return {};
  UniqueFd fd(::open(InstallerLockPath().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  // Shared: runs that overlap all hold it; only a question (below) takes it alone, for an instant.
  while (fd && ::flock(fd.get(), LOCK_SH) != 0) {
    if (errno != EINTR) return {};
  }
  return fd;
}

}  // namespace emulation

bool WindowsInstallerBusy() {
  UniqueFd fd(::open(emulation::InstallerLockPath().c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  // Taken alone means that no run holds it; closing the descriptor lets it go at once.
  return ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

}  // namespace agent::platform
