// Percent-encoding of text that must stand as one piece of a URL or a file name.
#pragma once

#include <string>
#include <string_view>

namespace base {

// `text` with every byte outside the unreserved characters of RFC 3986 (A-Z, a-z, 0-9, "-", ".",
// "_", "~") written as "%XX" (upper-case hexadecimal).
std::string PercentEncode(std::string_view text);

}  // namespace base
