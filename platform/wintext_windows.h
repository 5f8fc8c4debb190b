// Text conversions of the Windows backends (included by *_windows.cpp only).
#pragma once

#include <windows.h>

#include <string>

#include "platform/syserror.h"

namespace agent::platform::win {

inline std::wstring Widen(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

inline std::string Narrow(const wchar_t* w, size_t len) {
  if (len == 0) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w, static_cast<int>(len), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, static_cast<int>(len), s.data(), n, nullptr, nullptr);
  return s;
}

inline std::string Narrow(const wchar_t* w) { return w ? Narrow(w, wcslen(w)) : std::string(); }
inline std::string Narrow(const std::wstring& w) { return Narrow(w.data(), w.size()); }

// The error of the last failed call of this thread.
inline base::Error LastError() { return SystemError(static_cast<uint32_t>(GetLastError())); }

}  // namespace agent::platform::win
