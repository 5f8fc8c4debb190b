#include "libs/base/cut.h"

#include <fmt/format.h>

namespace base {

std::string CutText(std::string_view text, std::size_t shown) { return CutText(text, shown, text.size()); }

std::string CutText(std::string_view text, std::size_t shown, std::size_t size) {
  if (size <= shown) return std::string(text);
  // Back up over at most three continuation bytes, so that a sequence is shown whole or not at all.
  std::size_t cut = shown;
  for (int k = 0; k < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++k) --cut;
  if ((static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) cut = shown;  // not UTF-8 anyway
  return fmt::format("{}... ({} bytes)", text.substr(0, cut), size);
}

}  // namespace base
