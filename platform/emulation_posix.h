// Plain-file helpers of the posix emulation, shared by its backends.
#pragma once

#include <sys/un.h>

#include <chrono>
#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

#include "libs/base/error.h"
#include "platform/fd_posix.h"
#include "platform/scm.h"

namespace agent::platform::emulation {

// $PLATFORM_ROOT/services and $PLATFORM_ROOT/services/<name>.
std::string ServicesDir();
std::string ServiceDir(const std::string& name);

base::Result<std::string> ReadFile(const std::string& path);
// Writes through a temporary file in the same folder and a rename, creating the folder.
base::Error WriteFileAtomic(const std::string& path, const std::string& content, unsigned mode = 0644);
base::Error MakeDirs(const std::string& dir);
bool Exists(const std::string& path);
// Appends `line` and a line feed in one write (O_APPEND), creating the file with mode 0644.
base::Error AppendLine(const std::string& path, const std::string& line);

// Replaces the definition of an existing service (service.json), leaving its state and events
// alone; 1060 when the service does not exist.
base::Error UpdateServiceDefinition(const ServiceDefinition& def);

// The status file's JSON (one line) for `s` at the current time.
std::string StatusJson(const ServiceStatus& s);
ServiceStatus StatusFromJson(const nlohmann::json& j);
// The recorded status of the service in `dir`: STOPPED when there is no status file.
ServiceStatus ReadStatus(const std::string& dir);
// Records a reported status: status.json rewritten atomically and, when the state differs from
// the recorded one, a line in events.jsonl; both under the folder's status lock, so that the
// service process and its supervisor never interleave.
base::Error RecordStatus(const std::string& dir, const ServiceStatus& s);
// Records the final STOPPED state with `win32_exit_code` unless the service already reported
// STOPPED itself.
base::Error RecordStoppedUnlessReported(const std::string& dir, uint32_t win32_exit_code);

// The variable's value; empty when it is not set.
std::string Env(const char* name);

// A name that can name a service's folder, and whether that service exists (has service.json).
bool ValidServiceName(const std::string& name);
bool Installed(const std::string& name);

// The recorded status, taking a status left behind by a supervisor that no longer runs (a
// killed process tree, a machine restart) for what it is: stopped.
ServiceStatus CurrentStatus(const std::string& dir);

// How long a start waits for the process of a service that has reported STOPPED to end.
inline constexpr auto kStoppedProcessEndWait = std::chrono::seconds(30);

// The control socket of the service in `dir`, and one request or reply on a connection.
// How long a control request may wait for the handler to take it.
inline constexpr auto kControlTimeout = std::chrono::seconds(30);
// The socket's address. Paths longer than sun_path are reached through the folder's descriptor
// under /proc/self/fd, which `dirfd` then holds (as long as the address is used).
bool SocketAddress(const std::string& dir, sockaddr_un& addr, UniqueFd& dirfd);
// Writes all of `data`; false when the peer went away or the write failed.
bool WriteAll(int fd, const std::string& data);
// Reads up to the first line break (not included), EOF or `limit` bytes.
std::string ReadLine(int fd, size_t limit = 4096);
// Send and receive timeouts of a socket.
void SetTimeouts(int fd, std::chrono::seconds d);

// True while a supervising process holds the start lock of the service in `dir` (from the start
// until the service process has ended and its final state is on record).
bool SupervisorAlive(const std::string& dir);

// The supervising process's work, run by `platform-sc supervise NAME` with the held start lock
// on file descriptor 3 and the start report pipe on descriptor 4. Returns the exit status.
int RunSupervisor(const std::string& name);

// The emulation's counterpart of the Windows Installer's mutex: the file whose lock every running
// msiexec holds, and that lock taken (shared) for as long as the descriptor stays open; an empty
// descriptor when it cannot be taken.
std::string InstallerLockPath();
UniqueFd HoldInstallerLock();

}  // namespace agent::platform::emulation
