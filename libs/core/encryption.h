// The version-3 envelope: symmetric encryption of a byte string under a secret of any length.
//
// Envelope (then written as standard Base64 with padding):
//   offset 0, 1 byte     version, always 3
//   offset 1, 8 bytes    random salt
//   offset 9, 16 bytes   random AES initialisation vector
//   offset 25, 16 x n    AES-256-CBC ciphertext of the PKCS#7-padded plain text (n >= 1)
// The AES key is PBKDF2-HMAC-SHA-256 over the secret and the salt, 4096 iterations, 32 bytes.
//
// Both functions are safe for concurrent use and never end the process: any fault inside them
// comes back as an error ("panic while encrypting: ..." / "panic while decrypting: ...").
#pragma once

#include <string>
#include <string_view>

#include "libs/base/error.h"

namespace core {

inline constexpr unsigned char kEnvelopeVersion = 3;
inline constexpr size_t kEnvelopeSaltSize = 8;
inline constexpr size_t kEnvelopeIVSize = 16;
inline constexpr size_t kEnvelopeHeaderSize = 1 + kEnvelopeSaltSize + kEnvelopeIVSize;  // 25
inline constexpr int kEnvelopeKeyIterations = 4096;
inline constexpr size_t kEnvelopeKeySize = 32;

// Returns the Base64 text of a new envelope around plainText.
base::Result<std::string> EncryptV3(std::string_view plainText, std::string_view secret);

// Opens the Base64 text of an envelope and returns the plain text.
base::Result<std::string> DecryptV3(std::string_view cipherText, std::string_view secret);

}  // namespace core
