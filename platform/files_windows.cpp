#include "platform/files.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

namespace agent::platform {

const base::Error kErrFileNotExist = base::Error::New("file does not exist");
const base::Error kErrFolderNotSynced = base::Error::New("folder not flushed to disk");

namespace {

std::wstring Wide(std::string_view s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string SystemMessage(DWORD code) {
  char* buf = nullptr;
  DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<char*>(&buf), 0,
                           nullptr);
  std::string text = n && buf ? std::string(buf, n) : "error " + std::to_string(code);
  if (buf) LocalFree(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

base::Error PathError(std::string_view op, const std::string& path, DWORD code) {
  std::string text = fmt::format("{} {}: {}", op, path, SystemMessage(code));
  uint32_t c = code;
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
    return base::Error::Wrap(std::move(text), {kErrFileNotExist, base::Error::WithDetail(SystemMessage(code), c)});
  }
  return base::Error::WithDetail(std::move(text), c);
}

}  // namespace

base::Result<std::string> ReadFile(const std::string& path) {
  HANDLE h = CreateFileW(Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return PathError("open", path, GetLastError());
  std::string out;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      DWORD e = GetLastError();
      CloseHandle(h);
      return PathError("read", path, e);
    }
    if (n == 0) break;
    out.append(buf, n);
  }
  CloseHandle(h);
  return out;
}

base::Error WriteFileSynced(const std::string& path, std::string_view data, unsigned mode) {
  HANDLE h = CreateFileW(Wide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return PathError("open", path, GetLastError());
  size_t done = 0;
  while (done < data.size()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - done, 1u << 30));
    DWORD n = 0;
    if (!::WriteFile(h, data.data() + done, chunk, &n, nullptr)) {
      DWORD e = GetLastError();
      CloseHandle(h);
      return PathError("write", path, e);
    }
    done += n;
  }
  if (!FlushFileBuffers(h)) {
    DWORD e = GetLastError();
    CloseHandle(h);
    return PathError("sync", path, e);
  }
  CloseHandle(h);
  return {};
}

base::Error RenameReplacing(const std::string& from, const std::string& to) {
  // Written through: the call returns once the rename is on the disk, so the folder needs no
  // flush of its own.
  if (!MoveFileExW(Wide(from).c_str(), Wide(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    DWORD e = GetLastError();
    return base::Error::WithDetail(fmt::format("rename {} {}: {}", from, to, SystemMessage(e)), static_cast<uint32_t>(e));
  }
  return {};
}

base::Error RemoveFile(const std::string& path) {
  if (!DeleteFileW(Wide(path).c_str())) return PathError("remove", path, GetLastError());
  return {};
}

base::Error MakeDirectories(const std::string& dir, unsigned) {
  // The folders inherit the access rules of their parent; there is no mode to set.
  std::filesystem::path p(Wide(dir));
  std::error_code ec;
  if (std::filesystem::is_directory(p, ec)) return {};
  std::filesystem::create_directories(p, ec);
  if (ec) return base::Errorf("mkdir {}: {}", dir, ec.message());
  if (!std::filesystem::is_directory(p, ec)) return base::Errorf("mkdir {}: not a directory", dir);
  return {};
}

base::Result<std::FILE*> OpenFileNotInherited(const std::string& path, const char* mode) {
  // "N": the handle is not inherited by started processes.
  std::FILE* f = _wfopen(Wide(path).c_str(), Wide(std::string(mode) + "N").c_str());
  if (!f) return base::Errorf("open {}: {}", path, std::strerror(errno));
  return f;
}

}  // namespace agent::platform
