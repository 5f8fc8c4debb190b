/*
 * Reads, writes, renames and creates files through plain system calls, turning errno into errors
 * that name the operation and the path. A durable replacement takes two steps: WriteFileSynced
 * puts the new content on the disk under one name, then RenameReplacing moves it over the old name
 * and flushes the folder. In that order the final name refers to content already flushed. Nothing
 * is shared between calls, and descriptors opened here are closed on every return path.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/errno_posix.h"
#include "platform/fd_posix.h"

namespace agent::platform {

const base::Error kErrFolderNotSynced = base::Error::New("folder not flushed to disk");

namespace {

// Takes the error number by value, so a later close in a destructor cannot change what is
// reported.
base::Error PathError(std::string_view op, const std::string& path, int err) {
  return ErrnoErrorf(err, "{} {}", op, path);
}

// "/a/b" gives "/a", "/b" gives "/" and "b" gives ".", so the result can always be opened or
// tested as a folder.
std::string FolderOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

base::Result<std::string> ReadFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return PathError("open", path, errno);
  std::string out;
  char buf[65536];
  for (;;) {
    // Reads until end of file instead of asking for the size first, which also suits /sys files,
    // whose reported size is not their content's length.
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("read", path, errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

base::Error WriteFileSynced(const std::string& path, std::string_view data, unsigned mode) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd) return PathError("open", path, errno);
  // A file that existed before keeps its old mode through open: set it.
  if (::fchmod(fd.get(), mode) != 0) return PathError("chmod", path, errno);
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("write", path, errno);
    }
    // A write may take fewer bytes than offered; the next round continues after the accepted ones.
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return PathError("sync", path, errno);
  // Closed by hand because the destructor would drop the result of a failed close.
  if (fd.Close() != 0) return PathError("close", path, errno);
  return {};
}

base::Error RenameReplacing(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return ErrnoErrorf(errno, "rename {} {}", from, to);
  }
  std::string folder = FolderOf(to);
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) {
    // Saved first: building the message makes further calls, strerror among them, that may change
    // errno.
    int e = errno;
    return base::Wrapf("{}: open {}: {}", kErrFolderNotSynced, folder, ErrnoError(std::strerror(e), e));
  }
  int rc = ::fsync(fd.get());
  int e = errno;
  if (rc != 0) return base::Wrapf("{}: sync {}: {}", kErrFolderNotSynced, folder, ErrnoError(std::strerror(e), e));
  return {};
}

base::Error ReplaceExistingFile(const std::string& replacement, const std::string& target) {
  return RenameReplacing(replacement, target);
}

base::Error RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return PathError("remove", path, errno);
  return {};
}

base::Result<base::TimePoint> ModificationTime(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return PathError("stat", path, errno);
  // Both parts count: 5 s and 250000000 ns make 5.25 s, so two writes within one second can be
  // told apart.
  return base::TimePoint(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

namespace {

bool IsFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

base::Error MakeDirectories(const std::string& dir, unsigned mode) {
  std::string target = dir;
  while (target.size() > 1 && target.back() == '/') target.pop_back();
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return PathError("mkdir", dir, ENOTDIR);
  }
  // The missing folders, innermost first.
  std::vector<std::string> missing;
  // With only "/a" present, "/a/b/c" collects "/a/b/c" and then "/a/b", and stops at "/a", whose
  // mode stays untouched. The creation loop runs backwards through the list because mkdir needs
  // the parent to exist.
  for (std::string p = target; ::stat(p.c_str(), &st) != 0; p = FolderOf(p)) {
    missing.push_back(p);
    // FolderOf maps these two to themselves, so the walk up would not end without this stop.
    if (p == "." || p == "/") break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), mode) != 0) {
      // One made meanwhile by another process is theirs to keep as it is.
      if (errno == EEXIST && IsFolder(*it)) continue;
      return PathError("mkdir", *it, errno);
    }
    // mkdir applies the umask; the mode asked for is set afterwards.
    if (::chmod(it->c_str(), mode) != 0) return PathError("chmod", *it, errno);
  }
  return {};
}

base::Result<std::FILE*> OpenFileNotInherited(const std::string& path, const char* mode) {
  // glibc's "e" opens with O_CLOEXEC.
  std::FILE* f = std::fopen(path.c_str(), (std::string(mode) + "e").c_str());
  if (!f) return PathError("open", path, errno);
  return f;
}

base::Error SyncFile(std::FILE* f, const std::string& path) {
  // fsync covers only what the kernel has already received, so the stream's own buffer must go out
  // first. The stream stays open and remains the caller's to close.
  if (std::fflush(f) != 0) return PathError("write", path, errno);
  if (::fsync(::fileno(f)) != 0) return PathError("sync", path, errno);
  return {};
}

}  // namespace agent::platform
