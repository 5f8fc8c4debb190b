#include <fmt/format.h>

#include <cstdint>
#include <string>

namespace agent::platform {

std::string OsSystemErrorText(uint32_t code) { return fmt::format("Windows error {}", code); }

}  // namespace agent::platform
