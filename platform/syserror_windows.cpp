/*
 * Fetches Windows's US English message for an error number, without its trailing line end, so that
 * it can stand inside a longer error text.
 */
#include <windows.h>

#include <fmt/format.h>

#include <cstdint>
#include <string>

namespace agent::platform {

std::string OsSystemErrorText(uint32_t code) {
  char* buf = nullptr;
  // IGNORE_INSERTS leaves placeholders such as %1 as they are, since no arguments are passed for
  // them.
  DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                           reinterpret_cast<LPSTR>(&buf), 0, nullptr);
  if (n == 0 || buf == nullptr) return fmt::format("Windows error {}", code);
  std::string text(buf, n);
  LocalFree(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace agent::platform
