// Base64 in the standard alphabet (A-Z, a-z, 0-9, "+", "/") with "=" padding.
#pragma once

#include <string>
#include <string_view>

#include "libs/base/error.h"

namespace core {

std::string EncodeStdBase64(std::string_view data);

// Decodes standard Base64 with padding required. Carriage returns and line feeds anywhere in the
// text are skipped; any other character outside the alphabet, a missing or misplaced "=" and
// text after the padding fail with "illegal base64 data at input byte N".
base::Result<std::string> DecodeStdBase64(std::string_view text);

}  // namespace core
