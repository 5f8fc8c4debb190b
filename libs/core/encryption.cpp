/*
 * Seals a byte string into a versioned, Base64-coded envelope under a secret, and opens it again.
 * The public functions wrap the internal Encrypt and Decrypt and turn exceptions into errors.
 * Sealing draws a salt, derives the AES key from it, draws the vector, encrypts behind the header
 * and encodes the whole; opening runs the same steps backwards. The header layout must be the same
 * on both sides, as each finds salt and vector by fixed offsets.
 */
#include "libs/core/encryption.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <exception>
#include <memory>

#include "libs/core/base64.h"

namespace core {

namespace {

// Both the AES block length and the largest pad count.
constexpr size_t kBlockSize = 16;

// The text of OpenSSL's oldest queued error, or `what` when the queue is empty; empties the queue.
std::string OpenSSLError(std::string_view what) {
  unsigned long code = ERR_get_error();
  std::string text;
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text = buf;
  } else {
    text = std::string(what) + " failed";
  }
  // Drops the remaining entries too, so that a later failure does not report a stale one.
  ERR_clear_error();
  return text;
}

// Derived key material, wiped when it goes out of scope.
struct Key {
  std::array<unsigned char, kEnvelopeKeySize> bytes{};
  // Unlike a plain memset before the end of a lifetime, OPENSSL_cleanse is not optimised away.
  ~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// Fills key in place and returns an empty error on success. salt must point to kEnvelopeSaltSize
// readable bytes.
base::Error DeriveKey(std::string_view secret, const unsigned char* salt, Key& key) {
  if (PKCS5_PBKDF2_HMAC(secret.data(), static_cast<int>(secret.size()), salt, kEnvelopeSaltSize,
                        kEnvelopeKeyIterations, EVP_sha256(), kEnvelopeKeySize, key.bytes.data()) != 1) {
    return base::Error::New(OpenSSLError("PKCS5_PBKDF2_HMAC"));
  }
  return {};
}

// All ones when a < b, else 0, without a branch (a and b below 2^31).
unsigned LessMask(unsigned a, unsigned b) { return 0u - ((a - b) >> 31); }

// The pad length of PKCS#7-padded data (at least one whole block): the last byte n must be 1 to
// 16 and the last n bytes must all hold n. Every call looks at the same 16 bytes with the same
// operations, so the time taken tells nothing about where a wrong padding differs.
bool PKCS7PadLength(std::string_view data, size_t& pad) {
  constexpr unsigned kBlock = kBlockSize;
  // Would point before the buffer for less than one block, so Decrypt turns empty ciphertext away
  // first.
  const auto* tail = reinterpret_cast<const unsigned char*>(data.data() + data.size() - kBlock);
  const unsigned n = tail[kBlock - 1];
  // Together these require 1 <= n <= 16. For n = 3, 0 - 3 wraps and sets the top bit, so the mask
  // is all ones; for n = 0 the difference is 0 and so is the mask.
  unsigned good = LessMask(0, n) & LessMask(n, kBlock + 1);
  // Collects every differing bit instead of stopping at the first mismatch, which would make the
  // time depend on the data.
  unsigned diff = 0;
  for (unsigned i = 0; i < kBlock; ++i) {
    // Byte i is padding when its distance from the end is below n.
    diff |= LessMask(kBlock - 1 - i, n) & (tail[i] ^ n);
  }
  // Keeps good only if diff is 0.
  good &= LessMask(diff, 1);
  // Set even when the padding is bad, so the caller may use it only after a true result.
  pad = n;
  return good != 0;
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

base::Result<std::string> Encrypt(std::string_view plainText, std::string_view secret) {
  // Salt and vector are written straight into the header, so the bytes used for encryption are the
  // very ones stored for Decrypt.
  std::string envelope(kEnvelopeHeaderSize, '\0');
  auto* head = reinterpret_cast<unsigned char*>(envelope.data());
  head[0] = kEnvelopeVersion;
  unsigned char* salt = head + 1;
  unsigned char* iv = head + 1 + kEnvelopeSaltSize;

  if (RAND_bytes(salt, kEnvelopeSaltSize) != 1) {
    base::Error cause = base::Errorf("failed to create random salt: {}", OpenSSLError("RAND_bytes"));
    return base::Errorf("unable to derive key from secret: {}", cause);
  }
  Key key;
  if (base::Error err = DeriveKey(secret, salt, key)) {
    return base::Errorf("unable to derive key from secret: {}", err);
  }
  Ctx ctx(EVP_CIPHER_CTX_new());
  // Sets cipher and key only. The vector follows in a second call, whose null arguments leave
  // these two as they are.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.bytes.data(), nullptr) != 1) {
    return base::Wrapf("unable to create cipher {}", base::Error::New(OpenSSLError("EVP_EncryptInit_ex")));
  }
  if (RAND_bytes(iv, kEnvelopeIVSize) != 1) {
    return base::Wrapf("unable to generate salt {}", base::Error::New(OpenSSLError("RAND_bytes")));
  }
  if (EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, nullptr, iv) != 1) {
    return base::Wrapf("unable to create cipher {}", base::Error::New(OpenSSLError("EVP_EncryptInit_ex")));
  }
  // OpenSSL's block padding is PKCS#7: 1 to 16 bytes, each holding the count.
  size_t padded = (plainText.size() / kBlockSize + 1) * kBlockSize;
  envelope.resize(kEnvelopeHeaderSize + padded);
  // The resize may have moved the buffer, so the address is taken afresh; head, salt and iv must
  // not be used from here on.
  auto* out = reinterpret_cast<unsigned char*>(envelope.data()) + kEnvelopeHeaderSize;
  const auto* in = reinterpret_cast<const unsigned char*>(plainText.data());
  size_t written = 0;
  // EVP_EncryptUpdate takes an int length: feed large inputs in pieces.
  constexpr size_t kChunk = size_t{1} << 30;
  for (size_t off = 0; off < plainText.size(); off += kChunk) {
    int n = 0;
    int len = static_cast<int>(std::min(kChunk, plainText.size() - off));
    if (EVP_EncryptUpdate(ctx.get(), out + written, &n, in + off, len) != 1) {
      return base::Errorf("panic while encrypting: {}", OpenSSLError("EVP_EncryptUpdate"));
    }
    written += static_cast<size_t>(n);
  }
  // Update holds back an incomplete block; Final pads it and writes the last 16 bytes.
  int n = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), out + written, &n) != 1) {
    return base::Errorf("panic while encrypting: {}", OpenSSLError("EVP_EncryptFinal_ex"));
  }
  written += static_cast<size_t>(n);
  // The buffer was sized from the same formula, so any other count means the envelope would be cut
  // short or carry filler.
  if (written != padded) {
    return base::Errorf("panic while encrypting: ciphertext of {} bytes where {} were expected", written, padded);
  }
  std::string text = EncodeStdBase64(envelope);
  OPENSSL_cleanse(envelope.data(), envelope.size());
  return text;
}

base::Result<std::string> Decrypt(std::string_view cipherText, std::string_view secret) {
  base::Result<std::string> decoded = DecodeStdBase64(cipherText);
  if (!decoded) return base::Wrapf("decoding error: {}", decoded.error());
  // Owned by decoded; head, salt, iv and in all point into it, so it must stay alive and unchanged
  // until the end.
  const std::string& envelope = *decoded;
  // Has to come before any header read, as even an empty text decodes successfully.
  if (envelope.size() < kEnvelopeHeaderSize) {
    return base::Errorf("panic while decrypting: envelope of {} bytes is shorter than its {}-byte header",
                        envelope.size(), kEnvelopeHeaderSize);
  }
  const auto* head = reinterpret_cast<const unsigned char*>(envelope.data());
  // Checked before the key is derived, so another version costs no PBKDF2 run.
  if (head[0] != kEnvelopeVersion) {
    return base::Errorf("expected version 3 but found version {}", static_cast<unsigned>(head[0]));
  }
  const unsigned char* salt = head + 1;
  const unsigned char* iv = head + 1 + kEnvelopeSaltSize;
  Key key;
  if (base::Error err = DeriveKey(secret, salt, key)) {
    return base::Errorf("unable to derive key from secret: {}", err);
  }
  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.bytes.data(), iv) != 1) {
    return base::Errorf("unable to create cipher: {}", OpenSSLError("EVP_DecryptInit_ex"));
  }
  // The padding is taken off below, by the envelope's own rule.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);

  size_t size = envelope.size() - kEnvelopeHeaderSize;
  // The padding check reads a full last block, so there must be one.
  if (size == 0) return base::Error::New("panic while decrypting: ciphertext is empty");
  if (size % kBlockSize != 0) {
    return base::Errorf("panic while decrypting: crypto/cipher: input not full blocks ({} bytes)", size);
  }
  std::string plain(size, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  const unsigned char* in = head + kEnvelopeHeaderSize;
  size_t written = 0;
  constexpr size_t kChunk = size_t{1} << 30;
  for (size_t off = 0; off < size; off += kChunk) {
    int n = 0;
    int len = static_cast<int>(std::min(kChunk, size - off));
    // With padding off, no block is held back, and a buffer of exactly size bytes is enough.
    if (EVP_DecryptUpdate(ctx.get(), out + written, &n, in + off, len) != 1) {
      return base::Errorf("panic while decrypting: {}", OpenSSLError("EVP_DecryptUpdate"));
    }
    written += static_cast<size_t>(n);
  }
  int n = 0;
  // Adds no bytes here; it fails only if a partial block were left over.
  if (EVP_DecryptFinal_ex(ctx.get(), out + written, &n) != 1) {
    return base::Errorf("panic while decrypting: {}", OpenSSLError("EVP_DecryptFinal_ex"));
  }
  written += static_cast<size_t>(n);
  if (written != size) {
    return base::Errorf("panic while decrypting: {} bytes decrypted from {}", written, size);
  }
  size_t pad = 0;
  if (!PKCS7PadLength(plain, pad)) {
    // A wrong secret nearly always ends here; the decrypted bytes are wiped before they are given
    // back to the heap.
    OPENSSL_cleanse(plain.data(), plain.size());
    return base::Error::New("panic while decrypting: invalid padding");
  }
  // A pad of 16 on a single block leaves the empty string, which is a valid result.
  plain.resize(plain.size() - pad);
  return plain;
}

}  // namespace

base::Result<std::string> EncryptV3(std::string_view plainText, std::string_view secret) {
  // Allocation failures and the like in the string work below arrive as exceptions and leave as
  // errors.
  try {
    return Encrypt(plainText, secret);
  } catch (const std::exception& e) {
    return base::Errorf("panic while encrypting: {}", e.what());
  } catch (...) {
    return base::Error::New("panic while encrypting: unknown fault");
  }
}

base::Result<std::string> DecryptV3(std::string_view cipherText, std::string_view secret) {
  try {
    return Decrypt(cipherText, secret);
  } catch (const std::exception& e) {
    return base::Errorf("panic while decrypting: {}", e.what());
  } catch (...) {
    return base::Error::New("panic while decrypting: unknown fault");
  }
}

}  // namespace core
