// The few C library calls of the posix world that the unit tests use and Windows's C runtime
// names differently or lacks: environment variables and temporary folders. Included ahead of
// every unit-test source of the Windows build (see cmake/package.cmake); the programs never see
// it.
#pragma once

#include <direct.h>
#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <random>

// Sets NAME to VALUE in the C runtime's environment (the one getenv reads), unless NAME is set
// and `overwrite` is 0. An empty VALUE removes NAME: the C runtime of Windows keeps no empty
// variables.
inline int setenv(const char* name, const char* value, int overwrite) {
  if (name == nullptr || *name == '\0' || std::strchr(name, '=') != nullptr) {
    errno = EINVAL;
    return -1;
  }
  if (!overwrite && getenv(name) != nullptr) return 0;
  return _putenv_s(name, value) == 0 ? 0 : -1;
}

inline int unsetenv(const char* name) {
  if (name == nullptr || *name == '\0' || std::strchr(name, '=') != nullptr) {
    errno = EINVAL;
    return -1;
  }
  return _putenv_s(name, "") == 0 ? 0 : -1;
}

// Replaces the trailing "XXXXXX" of `tmpl` with random letters and digits and creates that
// folder; returns `tmpl`, or nullptr with errno set.
inline char* mkdtemp(char* tmpl) {
  size_t len = tmpl ? std::strlen(tmpl) : 0;
  if (len < 6 || std::strcmp(tmpl + len - 6, "XXXXXX") != 0) {
    errno = EINVAL;
    return nullptr;
  }
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    for (size_t i = len - 6; i < len; ++i) tmpl[i] = kChars[rd() % (sizeof kChars - 1)];
    if (_mkdir(tmpl) == 0) return tmpl;
    if (errno != EEXIST) return nullptr;
  }
  errno = EEXIST;
  return nullptr;
}
