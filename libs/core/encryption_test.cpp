/*
 * Exercises the envelope functions from several sides: sizes, round trips, freshness, a fixed
 * envelope from another implementation, line breaks, padding rules, exact error texts and random
 * damage. Where a test needs a chosen last block or version byte, a helper builds the envelope
 * directly with OpenSSL, since EncryptV3 pads correctly and uses random values. Results are
 * checked with ASSERT before they are dereferenced in most places, so one failure does not
 * cascade.
 */
#include "libs/core/encryption.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <random>
#include <set>

#include "libs/core/base64.h"

namespace core {
namespace {

// An envelope around `blocks` (whole AES blocks, no padding added) made with OpenSSL directly, so
// that a test can choose what the last decrypted byte is.
std::string RawEnvelope(std::string_view secret, std::string_view blocks, unsigned char version = 3) {
  // Fixed salt and vector make the helper's output the same on each run.
  unsigned char salt[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  unsigned char iv[16] = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
  unsigned char key[32];
  // The sizes and the iteration count are written out instead of taken from the header, so
  // changing a constant there makes the tests fail. EXPECT is used because ASSERT cannot return
  // from a function that yields a value.
  EXPECT_EQ(PKCS5_PBKDF2_HMAC(secret.data(), static_cast<int>(secret.size()), salt, 8, 4096, EVP_sha256(), 32, key), 1);
  std::string out(1, static_cast<char>(version));
  out.append(reinterpret_cast<char*>(salt), 8);
  out.append(reinterpret_cast<char*>(iv), 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key, iv);
  // Without padding the blocks must be a multiple of 16 bytes; OpenSSL would hold back a remainder
  // and it would be missing from the envelope.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  std::string ct(blocks.size(), '\0');
  int n = 0;
  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(ct.data()), &n,
                    reinterpret_cast<const unsigned char*>(blocks.data()), static_cast<int>(blocks.size()));
  EVP_CIPHER_CTX_free(ctx);
  out += ct.substr(0, static_cast<size_t>(n));
  return out;
}

TEST(EncryptV3, SizesFollowTheLayout) {
  struct Case {
    size_t plain;
    size_t envelope;
    size_t text;
  };
  // The envelope is 25 header bytes plus the padded text, and the text is four characters per
  // three bytes begun. For 16 bytes: 25 + 32 = 57, then 19 groups, so 76 characters.
  for (Case c : {Case{0, 41, 56}, Case{1, 41, 56}, Case{15, 41, 56}, Case{16, 57, 76}, Case{17, 57, 76},
                 Case{32, 73, 100}}) {
    std::string plain(c.plain, 'x');
    auto text = EncryptV3(plain, "secret");
    ASSERT_TRUE(text) << text.error().Text();
    EXPECT_EQ(text->size(), c.text) << c.plain;
    // Neither line breaks nor the URL-safe symbols may appear in the output.
    EXPECT_EQ(text->find_first_of("\r\n-_"), std::string::npos);
    auto envelope = DecodeStdBase64(*text);
    ASSERT_TRUE(envelope);
    EXPECT_EQ(envelope->size(), c.envelope) << c.plain;
    EXPECT_EQ((*envelope)[0], 3);
  }
}

TEST(EncryptV3, RoundTripsAnyBytesAndSecrets) {
  // The fixed seed makes a failure repeatable.
  std::mt19937 rng(7);
  std::string binary(1000, '\0');
  for (char& ch : binary) ch = static_cast<char>(rng());
  // An empty secret, a single character and 300 arbitrary bytes, longer than the 64-byte block of
  // SHA-256's HMAC.
  for (std::string_view secret : {std::string_view(), std::string_view("k"), std::string_view(binary).substr(0, 300)}) {
    // Sizes on both sides of a block boundary, where the padding changes from one byte to a whole
    // block.
    for (size_t size : {0, 1, 15, 16, 17, 100, 1000}) {
      std::string plain = binary.substr(0, size);
      auto text = EncryptV3(plain, secret);
      ASSERT_TRUE(text);
      auto back = DecryptV3(*text, secret);
      ASSERT_TRUE(back) << back.error().Text();
      EXPECT_EQ(*back, plain);
    }
  }
}

TEST(EncryptV3, EveryEncryptionIsFresh) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    auto text = EncryptV3("same text", "same secret");
    ASSERT_TRUE(text);
    // insert reports false for a text already in the set, which would mean that salt and vector
    // had been repeated.
    EXPECT_TRUE(seen.insert(*text).second);
    EXPECT_EQ(*DecryptV3(*text, "same secret"), "same text");
  }
}

// Round trips alone would still pass if both directions shared the same mistake; an envelope from
// another program ties the code to the documented layout.
TEST(DecryptV3, OpensAnEnvelopeMadeElsewhere) {
  // Made with Python's cryptography package from the layout alone: salt 01..08, vector 100..115.
  auto plain = DecryptV3("AwECAwQFBgcIZGVmZ2hpamtsbW5vcHFycyt9FniD4Hiuhy+ZSoBWSPgsolnUsjz5QUihXUqX+exZ",
                         "fixture secret");
  ASSERT_TRUE(plain) << plain.error().Text();
  EXPECT_EQ(*plain, R"({"TARNWAY_ID":"foo"})");
}

TEST(DecryptV3, SkipsLineBreaksAnywhere) {
  auto text = EncryptV3("a text long enough to span lines", "s");
  ASSERT_TRUE(text);
  std::string broken;
  for (size_t i = 0; i < text->size(); ++i) {
    broken += (*text)[i];
    // Steps of 7 shift the break through all four places of a Base64 group (after indexes 3, 10,
    // 17, 24). At index 38 both conditions hold and three break characters follow each other.
    if (i % 7 == 3) broken += "\r\n";
    if (i % 11 == 5) broken += '\n';
  }
  broken += "\n";
  auto plain = DecryptV3(broken, "s");
  ASSERT_TRUE(plain) << plain.error().Text();
  EXPECT_EQ(*plain, "a text long enough to span lines");
}

// Each row sets the decrypted bytes exactly, so the check is reached with a correct key and only
// the padding decides.
TEST(DecryptV3, PaddingMustBePKCS7) {
  // 1 to 16 pad bytes, each holding the count; anything else is what a wrong secret yields.
  struct Case {
    const char* name;
    // A std::string, because some rows hold a zero byte that would end a C string.
    std::string blocks;  // the decrypted bytes
    const char* want;    // nullptr: refused
  };
  // Leaves four bytes of the block for the padding under test.
  const std::string twelve = "0123456789ab";
  const Case cases[] = {
      {"one pad byte", std::string(15, 'a') + '\x01', "aaaaaaaaaaaaaaa"},
      {"four pad bytes", twelve + std::string(4, '\x04'), "0123456789ab"},
      {"a whole block of padding", std::string(16, 'b') + std::string(16, '\x10'), "bbbbbbbbbbbbbbbb"},
      {"only the last byte agrees", twelve + std::string("\x07\x07\x07\x03", 4), nullptr},
      {"one pad byte differs", twelve + std::string("\x04\x05\x04\x04", 4), nullptr},
      {"first of sixteen differs", '\x0f' + std::string(15, '\x10'), nullptr},
      {"count 0", std::string(15, 'z') + '\0', nullptr},
      {"count 17 within the data", std::string(15, 'c') + std::string(17, '\x11'), nullptr},
      {"count 17 over the data", std::string(15, 'a') + '\x11', nullptr},
      {"count 255", std::string(31, 'a') + '\xff', nullptr},
  };
  for (const Case& c : cases) {
    auto got = DecryptV3(EncodeStdBase64(RawEnvelope("s", c.blocks)), "s");
    if (c.want) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      // All padding faults give one and the same text, whichever byte is wrong.
      EXPECT_EQ(got.error().Text(), "panic while decrypting: invalid padding") << c.name;
    }
  }
}

TEST(DecryptV3, RefusesBadEnvelopes) {
  std::string good = *EncryptV3("fifteen bytes!!", "s");  // 41 bytes: ends in one "="
  std::string url_safe = good;
  // Replaces the first character of the second group; the error must name this very offset.
  url_safe[4] = '-';
  std::string underscore = good;
  underscore[8] = '_';
  std::string envelope = *DecodeStdBase64(good);
  std::string v2 = envelope;
  // Only the version byte changes, so the refusal can come from nothing else.
  v2[0] = 2;
  std::string over = std::string(15, 'a') + '\x11';  // 17 to take off 16 bytes

  struct Case {
    const char* name;
    std::string text;
    std::string want;  // exact text, or a prefix when it ends with "..."
  };
  // The offsets follow from the decoder: without its "=", the 55-character text has an unfinished
  // group that began at 52. Cutting the envelope to 40 bytes leaves 15 bytes of ciphertext, and
  // cutting the text to 40 characters leaves 30 bytes, thus 5. The ten-byte rows show that length
  // is checked before version.
  const Case cases[] = {
      {"url-safe dash", url_safe, "decoding error: illegal base64 data at input byte 4"},
      {"url-safe underscore", underscore, "decoding error: illegal base64 data at input byte 8"},
      {"padding missing", good.substr(0, good.size() - 1), "decoding error: illegal base64 data at input byte 52"},
      {"text after padding", good + "AAAA", "decoding error: illegal base64 data at input byte 56"},
      {"blank inside", good.substr(0, 8) + " " + good.substr(8), "decoding error: illegal base64 data at input byte 8"},
      {"version 2", EncodeStdBase64(v2), "expected version 3 but found version 2"},
      {"version 0", EncodeStdBase64(std::string(41, '\0')), "expected version 3 but found version 0"},
      {"empty text", "", "panic while decrypting: ..."},
      {"ten bytes", EncodeStdBase64("\x03" "123456789"), "panic while decrypting: ..."},
      {"ten bytes other version", EncodeStdBase64("0123456789"), "panic while decrypting: ..."},
      {"header only", EncodeStdBase64(envelope.substr(0, 25)), "panic while decrypting: ..."},
      {"partial block", EncodeStdBase64(envelope.substr(0, 40)), "panic while decrypting: ..."},
      {"block and a byte", EncodeStdBase64(envelope + "x"), "panic while decrypting: ..."},
      {"truncated text", good.substr(0, 40), "panic while decrypting: ..."},
      {"padding count over the data", EncodeStdBase64(RawEnvelope("s", over)),
       "panic while decrypting: invalid padding"},
  };
  for (const Case& c : cases) {
    auto got = DecryptV3(c.text, "s");
    ASSERT_FALSE(got) << c.name;
    const std::string& text = got.error().Text();
    if (c.want.ends_with("...")) {
      // Drops the three dots and compares what stands before them.
      EXPECT_TRUE(text.starts_with(c.want.substr(0, c.want.size() - 3))) << c.name << ": " << text;
    } else {
      EXPECT_EQ(text, c.want) << c.name;
    }
  }
}

// A wrong key gives noise whose last byte is 1 in about one case of 256, which passes as valid
// padding. Success is therefore allowed, but never with the original text.
TEST(DecryptV3, OtherSecretNeverGivesThePlainText) {
  for (int i = 0; i < 20; ++i) {
    auto text = EncryptV3(R"({"TENANT_ID":"t"})", "right");
    ASSERT_TRUE(text);
    auto got = DecryptV3(*text, "wrong");
    if (got) {
      EXPECT_NE(*got, R"({"TENANT_ID":"t"})");
    }
  }
}

TEST(DecryptV3, MangledEnvelopesComeBackAsErrorsOrBytes) {
  // Random cuts, flips and junk: the result is a value or an error, never a crash or an
  // out-of-bounds read (the sanitizer tree runs this too).
  std::mt19937 rng(12345);
  std::string envelope = *DecodeStdBase64(*EncryptV3("some plain text of a few blocks, 48 bytes long", "s"));
  for (int i = 0; i < 300; ++i) {
    // Each round damages a fresh copy, so changes do not pile up.
    std::string e = envelope;
    switch (rng() % 4) {
      case 0: e.resize(rng() % (e.size() + 1)); break;
      // The mask is 1 to 255 and never 0, so the byte really changes.
      case 1: e[rng() % e.size()] ^= static_cast<char>(1 + rng() % 255); break;
      case 2: e.insert(rng() % e.size(), std::string(rng() % 20, static_cast<char>(rng()))); break;
      case 3: e[e.size() - 1] = static_cast<char>(rng()); break;
    }
    if (rng() % 8 == 0) e[0] = 3;
    std::string text = EncodeStdBase64(e);
    if (rng() % 8 == 0) text[rng() % text.size()] = static_cast<char>(rng());
    auto got = DecryptV3(text, "s");
    // Damage in the ciphertext can still decrypt to well-formed padding, so success is accepted
    // and only an error without a text is a failure.
    if (!got) {
      EXPECT_FALSE(got.error().Text().empty());
    }
  }
}

}  // namespace
}  // namespace core
