// Errors of the emulation's system calls: the C library's text for the error number, with the
// Windows number that stands for it as the detail (one table for every backend).
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "libs/base/error.h"
#include "platform/syserror.h"

namespace agent::platform {

// The Windows number for the error number `err`; `otherwise` for numbers the table lacks.
uint32_t WinErrorFromErrno(int err, uint32_t otherwise = kErrorGenFailure);

// An error with `text` whose detail is the Windows number for `err`.
inline base::Error ErrnoError(std::string text, int err) {
  return base::Error::WithDetail(std::move(text), WinError{WinErrorFromErrno(err)});
}

// "<what>: <the C library's text for err>", with the Windows number for `err` as the detail.
template <class... A>
base::Error ErrnoErrorf(int err, fmt::format_string<A...> what, A&&... args) {
  return ErrnoError(fmt::format("{}: {}", fmt::format(what, std::forward<A>(args)...), std::strerror(err)), err);
}

}  // namespace agent::platform
