// Text conversions and error helpers of the Windows backends (included by *_windows.cpp only).
// Texts are UTF-8 on the agent's side and UTF-16 on Windows's: every call goes through the W
// functions with these conversions.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>
#include <utility>

#include "platform/syserror.h"

namespace agent::platform::win {

inline std::wstring Widen(std::string_view s) {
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

// The error of the last failed call of this thread: Windows's message, the number as detail.
inline base::Error LastError() { return SystemError(static_cast<uint32_t>(GetLastError())); }

// "<what>: <Windows's message>" for the last failed call of this thread, the number kept as the
// detail of its cause. The number is read before anything else runs.
template <class... A>
base::Error LastErrorf(fmt::format_string<A...> what, A&&... args) {
  const auto code = static_cast<uint32_t>(GetLastError());
  return base::Wrapf("{}: {}", fmt::format(what, std::forward<A>(args)...), SystemError(code));
}

// One argument quoted so that CommandLineToArgvW (and the C runtime's start-up) reads it back as
// it is: blanks and quotes inside quotes, backslashes doubled only before a quote.
inline std::wstring QuoteArg(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  for (size_t i = 0;; ++i) {
    size_t backslashes = 0;
    while (i < arg.size() && arg[i] == L'\\') {
      ++i;
      ++backslashes;
    }
    if (i == arg.size()) {
      out.append(backslashes * 2, L'\\');
      break;
    }
    if (arg[i] == L'"') {
      out.append(backslashes * 2 + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    out += arg[i];
  }
  out += L'"';
  return out;
}

// One owner of a kernel handle; closing is idempotent.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  ~Handle() { Close(); }
  Handle(Handle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      Close();
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  HANDLE get() const { return h_; }
  // For calls that fill in a handle: the old one is closed first.
  HANDLE* put() {
    Close();
    return &h_;
  }
  explicit operator bool() const { return h_ != nullptr; }
  void Close() noexcept {
    if (h_) CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

}  // namespace agent::platform::win
