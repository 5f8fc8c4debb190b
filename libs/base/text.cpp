/*
 * Converts durations, booleans, numbers, UTC times and UTF-8 text between values and their written
 * forms. A parser returns a Result, and its error quotes the text it was given. ParseInt and
 * ParseUint both read through ParseDigits, the two time writers split their TimePoint with
 * UtcParts, and ParseRFC3339 narrows what ParseRFC3339Timestamp has read. ToValidUtf8 asks
 * IsValidUtf8 first about the whole text and then, if that fails, about single characters. The
 * functions keep no state between calls.
 */
#include "libs/base/text.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>

#include <fmt/format.h>

namespace base {

namespace {

// Writes the fraction of v / 10^prec, dropping trailing zeros (and the point when none remain);
// returns v / 10^prec.
uint64_t FormatFraction(std::string& out, uint64_t v, int prec) {
  char digits[32];
  int n = 0;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    // Digits come out lowest first, so zeros are skipped until the first non-zero one and kept
    // after it. 1500 with prec 3 gives 0, 0, 5: out becomes ".5" and 1 is returned.
    print = print || digit != 0;
    if (print) digits[n++] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) {
    std::string frac(".");
    for (int i = n - 1; i >= 0; --i) frac += digits[i];
    out.insert(0, frac);
  }
  return v;
}

}  // namespace

std::string FormatDuration(Duration d) {
  int64_t ns = d.count();
  bool neg = ns < 0;
  // The lowest int64_t has no positive counterpart, so 1 is added before negating and given back
  // in unsigned arithmetic.
  uint64_t u = neg ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  std::string out;  // built from the right
  if (u < 1000000000ULL) {
    if (u == 0) return "0s";
    int prec = 0;
    std::string unit;
    if (u < 1000ULL) {
      unit = "ns";
    } else if (u < 1000000ULL) {
      prec = 3;
      unit = "\xC2\xB5s";
    } else {
      prec = 6;
      unit = "ms";
    }
    out = unit;
    std::string num;
    u = FormatFraction(num, u, prec);
    out = std::to_string(u) + num + out;
  } else {
    std::string frac;
    // For 252.5 s this leaves ".5" in frac and 252 in u; 252 % 60 gives "12.5s" and the remaining
    // 4 minutes make "4m12.5s".
    u = FormatFraction(frac, u, 9);
    out = std::to_string(u % 60) + frac + "s";
    u /= 60;
    if (u > 0) {
      out = std::to_string(u % 60) + "m" + out;
      u /= 60;
      // Hours are the largest unit and are not reduced, so a whole day reads "24h0m0s".
      if (u > 0) out = std::to_string(u) + "h" + out;
    }
  }
  if (neg) out = "-" + out;
  return out;
}

Result<Duration> ParseDuration(std::string_view text) {
  const std::string orig(text);
  auto invalid = [&] { return Errorf("time: invalid duration \"{}\"", orig); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit, and since the sign is already gone, "+0" and
  // "-0" pass too.
  if (s == "0") return Duration::zero();
  if (s.empty()) return invalid();
  long double total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    size_t i = 0;
    uint64_t whole = 0;
    bool pre = false, post = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Stops while whole * 10 + 9 still fits, so the next line cannot wrap whatever the digit is.
      if (whole > (std::numeric_limits<uint64_t>::max() - 9) / 10) return invalid();
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
      ++i;
      pre = true;
    }
    long double frac = 0, scale = 1;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        scale /= 10;
        frac += static_cast<long double>(s[i] - '0') * scale;
        ++i;
        post = true;
      }
    }
    // Digits on one side of the point are enough: "1.s" and ".5s" pass, ".s" does not.
    if (!pre && !post) return invalid();
    // The unit runs up to the next digit or point, which splits "1h30m" into two rounds. A space
    // is no separator: in "1s " the unit is "s " and is refused as unknown.
    size_t u = i;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    std::string_view unit = s.substr(i, u - i);
    if (unit.empty()) return Errorf("time: missing unit in duration \"{}\"", orig);
    long double mult;
    if (unit == "ns") {
      mult = 1;
    } else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") {
      mult = 1e3;
    } else if (unit == "ms") {
      mult = 1e6;
    } else if (unit == "s") {
      mult = 1e9;
    } else if (unit == "m") {
      mult = 60e9;
    } else if (unit == "h") {
      mult = 3600e9;
    } else {
      return Errorf("time: unknown unit \"{}\" in duration \"{}\"", unit, orig);
    }
    total += (static_cast<long double>(whole) + frac) * mult;
    if (total > static_cast<long double>(std::numeric_limits<int64_t>::max())) return invalid();
    s.remove_prefix(u);
  }
  // The conversion drops what is left below one nanosecond, so "1.5ns" becomes 1ns.
  auto ns = static_cast<int64_t>(total);
  return Duration(neg ? -ns : ns);
}

Result<bool> ParseBool(std::string_view t) {
  if (t == "1" || t == "t" || t == "T" || t == "true" || t == "TRUE" || t == "True") return true;
  if (t == "0" || t == "f" || t == "F" || t == "false" || t == "FALSE" || t == "False") return false;
  return Errorf("strconv.ParseBool: parsing \"{}\": invalid syntax", t);
}

namespace {

// Digits of an unsigned number with Go's base-0 rules. `fn` names the function in errors.
Result<uint64_t> ParseDigits(std::string_view s, std::string_view orig, std::string_view fn, uint64_t max) {
  // Errors quote orig, which still has the sign and prefix that s may have lost.
  auto syntax = [&] { return Errorf("strconv.{}: parsing \"{}\": invalid syntax", fn, orig); };
  if (s.empty()) return syntax();
  int base = 10;
  bool prefixed = false;
  if (s[0] == '0') {
    // The size test wants something after the prefix. A bare "0x" falls through to the octal
    // branch, where "x" is not a digit and makes a syntax error.
    if (s.size() >= 3 && (s[1] == 'x' || s[1] == 'X')) {
      base = 16, s.remove_prefix(2), prefixed = true;
    } else if (s.size() >= 3 && (s[1] == 'b' || s[1] == 'B')) {
      base = 2, s.remove_prefix(2), prefixed = true;
    } else if (s.size() >= 3 && (s[1] == 'o' || s[1] == 'O')) {
      base = 8, s.remove_prefix(2), prefixed = true;
    } else if (s.size() >= 2) {
      // A lone "0" stays decimal. With more behind it the zero means octal, so "017" is 15 and
      // "08" is refused.
      base = 8, s.remove_prefix(1), prefixed = true;
    }
  }
  uint64_t v = 0;
  bool any = false;
  char last = '0';  // a prefix counts as a digit: "0x_1F" is fine
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_') {
      if (!prefixed || last == '_') return syntax();
      last = '_';
      continue;
    }
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'z') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'Z') {
      d = c - 'A' + 10;
    } else {
      return syntax();
    }
    // Letters past the base end here: "g" has the value 16, one too many even for hexadecimal.
    if (d >= base) return syntax();
    // Tests v * base + d <= max without computing a product that could wrap. With max 255 in base
    // 10, 25 followed by 5 passes (250 / 10 = 25), while 25 followed by 6 fails (249 / 10 = 24).
    if (v > (max - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
      return Errorf("strconv.{}: parsing \"{}\": value out of range", fn, orig);
    }
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    any = true;
    last = c;
  }
  if (!any || last == '_') return syntax();
  return v;
}

}  // namespace

Result<int64_t> ParseInt(std::string_view text, int bits) {
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // bits must be from 1 to 64, or the shift is undefined. For 8 bits the limit is 128.
  uint64_t limit = uint64_t{1} << (bits - 1);  // magnitude of the most negative value
  // Digits are read against the full 64 bits because the range depends on the sign: with 8 bits,
  // 128 is refused below and -128 passes.
  auto r = ParseDigits(s, text, "ParseInt", std::numeric_limits<uint64_t>::max());
  if (!r) return r.error();
  uint64_t v = *r;
  if ((!neg && v >= limit) || (neg && v > limit)) {
    return Errorf("strconv.ParseInt: parsing \"{}\": value out of range", text);
  }
  // Negating in unsigned arithmetic also covers the lowest value, whose magnitude does not fit in
  // int64_t.
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

Result<uint64_t> ParseUint(std::string_view text, int bits) {
  // Shifting a 64-bit value by 64 is undefined, so the full width takes its maximum directly. A
  // sign is not stripped here, and ParseDigits refuses it as a syntax error.
  uint64_t max = bits >= 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bits) - 1;
  return ParseDigits(text, text, "ParseUint", max);
}

Result<double> ParseFloat(std::string_view text) {
  std::string s(text);
  // strtod would skip leading white space, so it is refused beforehand.
  if (s.empty() || std::isspace(static_cast<unsigned char>(s[0]))) {
    return Errorf("strconv.ParseFloat: parsing \"{}\": invalid syntax", text);
  }
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  // strtod must have used the whole string; trailing characters or an embedded zero byte leave end
  // short of it.
  if (end != s.c_str() + s.size()) return Errorf("strconv.ParseFloat: parsing \"{}\": invalid syntax", text);
  // ERANGE can also report a result too small to represent; only an overflow to infinity is an
  // error, and a tiny value is returned as strtod gave it.
  if (errno == ERANGE && std::isinf(v)) return Errorf("strconv.ParseFloat: parsing \"{}\": value out of range", text);
  return v;
}

namespace {

// Splits t into calendar fields and a sub_ns that stays within 0 to 999999999 before 1970 as well.
// Division rounds toward zero, so a negative remainder borrows a second: -1 ms becomes second -1
// plus 999000000 ns.
std::tm UtcParts(TimePoint t, int64_t& sub_ns) {
  int64_t ns = t.time_since_epoch().count();
  int64_t secs = ns / 1000000000;
  sub_ns = ns % 1000000000;
  if (sub_ns < 0) {
    sub_ns += 1000000000;
    --secs;
  }
  // Calendar arithmetic rather than gmtime_r, which not every C library has (and whose Windows
  // counterpart refuses times before 1970).
  const std::chrono::sys_days date = std::chrono::floor<std::chrono::days>(
      std::chrono::sys_seconds(std::chrono::seconds(secs)));
  const std::chrono::year_month_day ymd(date);
  // The date was rounded down, so this is from 0 to 86399: second -1 lies in day -1 and gives
  // 86399, which is 23:59:59.
  const int64_t in_day = secs - static_cast<int64_t>(date.time_since_epoch().count()) * 86400;
  std::tm tm{};
  tm.tm_year = static_cast<int>(ymd.year()) - 1900;
  tm.tm_mon = static_cast<int>(static_cast<unsigned>(ymd.month())) - 1;
  tm.tm_mday = static_cast<int>(static_cast<unsigned>(ymd.day()));
  tm.tm_hour = static_cast<int>(in_day / 3600);
  tm.tm_min = static_cast<int>(in_day / 60 % 60);
  tm.tm_sec = static_cast<int>(in_day % 60);
  return tm;
}

}  // namespace

std::string FormatRFC3339Millis(TimePoint t) {
  int64_t sub;
  std::tm tm = UtcParts(t, sub);
  // The milliseconds are cut, not rounded, so .9999 s prints as .999 and never carries into the
  // seconds.
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:03d}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, sub / 1000000);
}

std::string FormatRFC3339(TimePoint t) {
  int64_t sub;
  std::tm tm = UtcParts(t, sub);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

Result<Timestamp> ParseRFC3339Timestamp(std::string_view s) {
  auto bad = [&] { return Errorf("parsing time \"{}\": not RFC 3339", s); };
  // Reads exactly len digits at pos, and returns false instead of reading past the end of s.
  auto num = [&](size_t pos, size_t len, int& out) {
    if (pos + len > s.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int year, mon, day, hour, min, sec;
  // The order matters: the size test comes before the first direct index into s. Twenty characters
  // is the shortest form, a time in whole seconds followed by "Z".
  if (!num(0, 4, year) || s.size() < 20 || s[4] != '-' || !num(5, 2, mon) || s[7] != '-' || !num(8, 2, day) ||
      (s[10] != 'T' && s[10] != 't') || !num(11, 2, hour) || s[13] != ':' || !num(14, 2, min) || s[16] != ':' ||
      !num(17, 2, sec)) {
    return bad();
  }
  const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(mon)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  // num only proves that these are digits. Without date.ok(), converting to sys_days would carry
  // February 30 over into March.
  if (!date.ok() || hour > 23 || min > 59 || sec > 59) return bad();
  size_t i = 19;
  int64_t frac_ns = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    // The first digit counts 100000000 ns. After nine digits scale is 0, so further digits are
    // accepted but add nothing.
    int64_t scale = 100000000;
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      frac_ns += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return bad();
  }
  int64_t offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!num(i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !num(i + 4, 2, om) || oh > 23 || om > 59) {
      return bad();
    }
    // The sign is read before i moves on. The offset is subtracted at the end, so 14:34:56+02:00
    // becomes 12:34:56 UTC.
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return bad();
  }
  if (i != s.size()) return bad();
  // Seconds since 1970 hold every year from 0000 to 9999.
  const int64_t days = std::chrono::sys_days(date).time_since_epoch().count();
  return Timestamp(days * 86400 + hour * 3600 + min * 60 + sec - offset, static_cast<int32_t>(frac_ns));
}

Result<TimePoint> ParseRFC3339(std::string_view text) {
  Result<Timestamp> t = ParseRFC3339Timestamp(text);
  if (!t) return t.error();
  return t->ToTimePoint();
}

bool IsValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    // ASCII eight bytes at a time: texts of tens of MiB (a read answer's data) are mostly that.
    while (i + 8 <= s.size()) {
      uint64_t word;
      std::memcpy(&word, s.data() + i, 8);
      // ASCII bytes have the top bit clear, so one set bit in the mask sends the word to the
      // byte-wise path below; byte order does not matter.
      if ((word & 0x8080808080808080ULL) != 0) break;
      i += 8;
    }
    // The word loop can stop exactly at the end, where s[i] would be out of range.
    if (i == s.size()) break;
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t n;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      n = 2, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 3, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 4, cp = c & 0x07;
    } else {
      // A continuation byte (0x80 to 0xBF) or one from 0xF8 up cannot start a character.
      return false;
    }
    if (i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Refuses characters written longer than needed, surrogates and values past U+10FFFF. The
    // bytes C0 80 decode to 0, which fits in one byte, so they fail.
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n;
  }
  return true;
}

std::string ToValidUtf8(std::string_view s) {
  if (IsValidUtf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    size_t n = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    // The lead byte calls for n bytes, so a valid slice of n bytes is exactly one character.
    if (n != 0 && i + n <= s.size() && IsValidUtf8(s.substr(i, n))) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      // Moves on by one byte only, so a valid character right after a broken lead byte is kept. An
      // encoded surrogate of three bytes therefore yields three U+FFFD.
      ++i;
    }
  }
  return out;
}

}  // namespace base
