/*
 * Converts between bytes and padded Base64 text. Both directions work on 24-bit groups, three
 * bytes against four characters, and use one alphabet: the encoder indexes it directly, the
 * decoder goes through a reverse table built from it at compile time. The decoder reports errors
 * by byte offset in the source text, with skipped line breaks counted.
 */
#include "libs/core/base64.h"

#include <array>
#include <cstdint>

namespace core {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Lies outside the digit values 0 to 63, so it cannot be mistaken for one.
constexpr uint8_t kInvalid = 0xFF;

constexpr std::array<uint8_t, 256> MakeDecodeMap() {
  std::array<uint8_t, 256> m{};
  for (auto& v : m) v = kInvalid;
  for (uint8_t i = 0; i < 64; ++i) m[static_cast<unsigned char>(kAlphabet[i])] = i;
  return m;
}
constexpr std::array<uint8_t, 256> kDecodeMap = MakeDecodeMap();

base::Error Corrupt(size_t offset) { return base::Errorf("illegal base64 data at input byte {}", offset); }

bool IsLineBreak(char c) { return c == '\n' || c == '\r'; }

}  // namespace

std::string EncodeStdBase64(std::string_view data) {
  // Prefilled with "=", so the tail code writes only the data characters. Four bytes give (4 + 2)
  // / 3 * 4 = 8 characters.
  std::string out((data.size() + 2) / 3 * 4, '=');
  const auto* in = reinterpret_cast<const unsigned char*>(data.data());
  char* o = out.data();
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3, o += 4) {
    uint32_t v = uint32_t{in[i]} << 16 | uint32_t{in[i + 1]} << 8 | in[i + 2];
    o[0] = kAlphabet[v >> 18 & 0x3F];
    o[1] = kAlphabet[v >> 12 & 0x3F];
    o[2] = kAlphabet[v >> 6 & 0x3F];
    o[3] = kAlphabet[v & 0x3F];
  }
  size_t rest = data.size() - i;
  if (rest > 0) {
    // One leftover byte fills two characters and two fill three. For "f" (0x66) the sextets are 25
    // and 32, giving "Zg" before the "==" already there.
    uint32_t v = uint32_t{in[i]} << 16 | (rest == 2 ? uint32_t{in[i + 1]} << 8 : 0);
    o[0] = kAlphabet[v >> 18 & 0x3F];
    o[1] = kAlphabet[v >> 12 & 0x3F];
    if (rest == 2) o[2] = kAlphabet[v >> 6 & 0x3F];
  }
  return out;
}

base::Result<std::string> DecodeStdBase64(std::string_view src) {
  std::string out;
  out.reserve(src.size() / 4 * 3);
  size_t si = 0;
  for (;;) {
    // One quantum of up to four characters.
    uint8_t quantum[4] = {0, 0, 0, 0};
    size_t len = 4;
    bool end = false;
    for (size_t j = 0; j < 4; ++j) {
      if (si == src.size()) {
        // The text may end only between groups; inside one, the error points back j bytes from the
        // end.
        if (j == 0) return out;
        return Corrupt(si - j);  // padding is required
      }
      char in = src[si++];
      // The cast keeps bytes from 0x80 up from becoming negative indexes.
      uint8_t v = kDecodeMap[static_cast<unsigned char>(in)];
      if (v != kInvalid) {
        quantum[j] = v;
        continue;
      }
      if (IsLineBreak(in)) {
        // Undoes the loop's increment so that the same slot is tried again. At j = 0 the unsigned
        // value wraps round and ++j brings it back to 0.
        --j;
        continue;
      }
      if (in != '=') return Corrupt(si - 1);
      // Padding: only after two or three characters of a quantum.
      if (j < 2) return Corrupt(si - 1);
      // After two data characters a second "=" is due, with line breaks allowed before it.
      if (j == 2) {
        while (si < src.size() && IsLineBreak(src[si])) ++si;
        if (si == src.size()) return Corrupt(src.size());
        if (src[si] != '=') return Corrupt(si - 1);
        ++si;
      }
      while (si < src.size() && IsLineBreak(src[si])) ++si;
      if (si < src.size()) return Corrupt(si);  // text after the padding
      // len counts the data characters: two yield one byte, three yield two, four yield three.
      len = j;
      end = true;
      break;
    }
    // Unfilled slots are still 0. Bits beyond the last whole byte are dropped unchecked.
    uint32_t v = uint32_t{quantum[0]} << 18 | uint32_t{quantum[1]} << 12 | uint32_t{quantum[2]} << 6 | quantum[3];
    out += static_cast<char>(v >> 16 & 0xFF);
    if (len >= 3) out += static_cast<char>(v >> 8 & 0xFF);
    if (len == 4) out += static_cast<char>(v & 0xFF);
    if (end) return out;
  }
}

}  // namespace core
