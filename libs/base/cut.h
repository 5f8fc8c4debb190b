// How much of a value from outside (the cloud, the bus, a file, a package) a log line or an error
// text shows.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

inline constexpr std::size_t kShownTextBytes = 256;

// `text` as a log line or an error text shows it: whole up to `shown` bytes; a longer one as its
// first `shown` bytes (fewer when that would split a UTF-8 sequence) followed by "... (N bytes)",
// N being its whole length. A peer's value may be megabytes long; what is shown of it is not.
std::string CutText(std::string_view text, std::size_t shown = kShownTextBytes);
// As CutText for a text of `size` bytes of which `head` is the start (at least `shown` + 1 bytes
// of it, or all of it).
std::string CutText(std::string_view head, std::size_t shown, std::size_t size);

}  // namespace base
