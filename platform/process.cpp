/*
 * Joins path parts: "a", "", "b" give a/b on the emulation, and no parts give an empty string.
 */
#include "platform/process.h"

namespace agent::platform {

std::string JoinPath(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) {
    if (p.empty()) continue;
    if (!out.empty()) out += kPathSeparator;
    out += p;
  }
  return out;
}

}  // namespace agent::platform
