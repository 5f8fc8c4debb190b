#include "platform/files.h"

#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/syserror.h"
#include "platform/wintext_windows.h"

namespace agent::platform {

const base::Error kErrFolderNotSynced = base::Error::New("folder not flushed to disk");

using win::Handle;
using win::Widen;

namespace {

// "<op> <path>: <Windows's message>", the number kept as the detail.
base::Error PathError(std::string_view op, const std::string& path, DWORD code) {
  base::Error sys = SystemError(static_cast<uint32_t>(code));
  return base::Error::Wrap(fmt::format("{} {}: {}", op, path, sys), {sys});
}

}  // namespace

base::Result<std::string> ReadFile(const std::string& path) {
  Handle h(CreateFileW(Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return PathError("open", path, GetLastError());
  std::string out;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h.get(), buf, sizeof buf, &n, nullptr)) return PathError("read", path, GetLastError());
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

base::Error WriteFileSynced(const std::string& path, std::string_view data, unsigned mode) {
  Handle h(CreateFileW(Widen(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return PathError("open", path, GetLastError());
  size_t done = 0;
  while (done < data.size()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - done, 1u << 30));
    DWORD n = 0;
    if (!::WriteFile(h.get(), data.data() + done, chunk, &n, nullptr)) return PathError("write", path, GetLastError());
    done += n;
  }
  if (!FlushFileBuffers(h.get())) return PathError("sync", path, GetLastError());
  return {};
}

base::Error RenameReplacing(const std::string& from, const std::string& to) {
  // Written through: the call returns once the rename is on the disk, so the folder needs no
  // flush of its own.
  if (!MoveFileExW(Widen(from).c_str(), Widen(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return win::LastErrorf("rename {} {}", from, to);
  }
  return {};
}

base::Error ReplaceExistingFile(const std::string& replacement, const std::string& target) {
  // No backup copy; errors merging the access lists and attributes are errors, so that the
  // caller falls back to writing in place rather than leaving the file with other rights.
  if (!ReplaceFileW(Widen(target).c_str(), Widen(replacement).c_str(), nullptr, 0, nullptr, nullptr)) {
    return win::LastErrorf("replace {} {}", target, replacement);
  }
  return {};
}

base::Error RemoveFile(const std::string& path) {
  if (!DeleteFileW(Widen(path).c_str())) return PathError("remove", path, GetLastError());
  return {};
}

base::Result<base::TimePoint> ModificationTime(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(Widen(path).c_str(), GetFileExInfoStandard, &data)) {
    return PathError("stat", path, GetLastError());
  }
  // FILETIME counts 100 ns steps from 1601-01-01; the Unix epoch is 11644473600 s later.
  const uint64_t ticks = (uint64_t{data.ftLastWriteTime.dwHighDateTime} << 32) | data.ftLastWriteTime.dwLowDateTime;
  constexpr int64_t kEpochTicks = 116444736000000000;
  return base::TimePoint(std::chrono::nanoseconds((static_cast<int64_t>(ticks) - kEpochTicks) * 100));
}

base::Error MakeDirectories(const std::string& dir, unsigned) {
  // The folders inherit the access rules of their parent; there is no mode to set.
  std::filesystem::path p(Widen(dir));
  std::error_code ec;
  if (std::filesystem::is_directory(p, ec)) return {};
  std::filesystem::create_directories(p, ec);
  if (ec) return base::Errorf("mkdir {}: {}", dir, ec.message());
  if (!std::filesystem::is_directory(p, ec)) return base::Errorf("mkdir {}: not a directory", dir);
  return {};
}

base::Result<std::FILE*> OpenFileNotInherited(const std::string& path, const char* mode) {
  // "N": the handle is not inherited by started processes.
  std::FILE* f = _wfopen(Widen(path).c_str(), Widen(std::string(mode) + "N").c_str());
  if (!f) return base::Errorf("open {}: {}", path, std::strerror(errno));
  return f;
}

base::Error SyncFile(std::FILE* f, const std::string& path) {
  if (std::fflush(f) != 0) return base::Errorf("write {}: {}", path, std::strerror(errno));
  if (_commit(_fileno(f)) != 0) return base::Errorf("sync {}: {}", path, std::strerror(errno));
  return {};
}

}  // namespace agent::platform
