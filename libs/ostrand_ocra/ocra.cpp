/*
 * Computes one-time passwords for OCRA suites. NewOCRA checks a suite string against a pattern,
 * splits it at the colons and turns the parts into an algorithm version, a hash choice with a
 * digit count, and a list of the inputs the code depends on. The OTP method then joins the suite
 * and those inputs into one message, runs HMAC over it with the caller's key and cuts the digest
 * down to a number. Errors from any step are handed back as they are.
 */
#include "libs/ostrand_ocra/ocra.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <charconv>
#include <mutex>

#include <fmt/format.h>

#include "libs/base/text.h"

namespace ostrand_ocra {

// The challenge (Q) is the one input a suite must name; counter, password, session and time are
// optional and come in this order.
const std::string_view suitePattern =
    "^(OCRA-[0-9]{1,1}):(HOTP-[A-Z0-9]{4,6}-[0-9]{1,2}):((C-)?Q[ANH]{1,1}[0-9]{1,2}(-P[A-Z0-9]{4,6})?(-S[0-9]{3,3})?(-T["
    "0-9]{1,2}[SMH])?)$";
// Compiled once during start-up, since building a regex is far dearer than matching with it.
const std::regex suiteRegex{std::string(suitePattern), std::regex::ECMAScript | std::regex::optimize};

namespace {

// A challenge always takes this many bytes in the message, whatever its own length.
constexpr size_t kQuestionBlock = 128;
constexpr size_t kMinQuestion = 4;
// Truncation starts at byte 15 at most and reads four bytes, so index 18 must exist.
constexpr size_t kMinDigest = 20;

// The pieces are views into s and are valid only as long as its text. Empty pieces are kept: n
// separators give n + 1 pieces, and an empty text gives one.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t at = s.find(sep);
    if (at == std::string_view::npos) {
      out.push_back(s);
      return out;
    }
    out.push_back(s.substr(0, at));
    s.remove_prefix(at + 1);
  }
}

// Plain decimal, the whole text, no sign or prefix.
base::Result<uint64_t> ParseDecimal(std::string_view s) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  // On overflow from_chars still moves end past all the digits, so stray characters are reported
  // as bad syntax before the range is looked at.
  if (s.empty() || ec == std::errc::invalid_argument || end != s.data() + s.size()) {
    return base::Errorf("strconv.ParseUint: parsing \"{}\": invalid syntax", s);
  }
  if (ec == std::errc::result_out_of_range) {
    return base::Errorf("strconv.ParseUint: parsing \"{}\": value out of range", s);
  }
  return v;
}

// Always eight bytes, highest first: 1 becomes seven zero bytes and then 01.
void AppendBigEndian(Bytes& out, uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

// Returns null for a mode outside the three, which the caller must test before using it.
const EVP_MD* HashOf(ocraMode mode) {
  switch (mode) {
    case cHOTPSHA1:
      return EVP_sha1();
    case cHOTPSHA256:
      return EVP_sha256();
    case cHOTPSHA512:
      return EVP_sha512();
  }
  return nullptr;
}

}  // namespace

std::string OTP::String() const {
  if (size == 0) return fmt::format("{}", Value);
  // Restores leading zeros that the number cannot hold: 1234 with size 6 gives "001234".
  return fmt::format("{:0{}d}", Value, size);
}

// Takes the parts as they are, without checks; NewOCRA has validated them by then. The mutex sits
// behind a pointer because a shared_mutex can be neither copied nor moved.
OCRA::OCRA(std::string suite, uint64_t algorithm, ocraCrypto crypto, ocraDataIn data_in)
    : suite_(std::move(suite)),
      algorithm_(algorithm),
      cryptoFunction_(std::make_shared<const ocraCrypto>(crypto)),
      dataIn_(std::make_shared<const ocraDataIn>(data_in)),
      mtx_(std::make_unique<std::shared_mutex>()) {}

base::Result<uint64_t> algorithmVersion(std::string_view part) {
  // The prefix is optional here, so a bare "1" is accepted too.
  if (part.starts_with("OCRA-")) part.remove_prefix(5);
  auto v = ParseDecimal(part);
  if (!v.ok() || *v != 1) {
    return base::Errorf(
        "unknown OCRA version, this implementation refers to RFC6287 that describes version 1 of the algorithm");
  }
  return *v;
}

// Reads a part such as "HOTP-SHA1-6". The pattern admits any four to six capitals or digits as the
// hash name, so a name like SHA384 gets this far and is refused here.
base::Result<ocraCrypto> cryptoFunction(std::string_view part) {
  std::vector<std::string_view> pieces = Split(part, '-');
  if (pieces.size() != 3) {
    return base::Errorf("unexpected number of crypto function componrents: having {} expecting 3", pieces.size());
  }
  ocraCrypto c;
  if (pieces[1] == "SHA1") {
    c.mode = cHOTPSHA1;
  } else if (pieces[1] == "SHA256") {
    c.mode = cHOTPSHA256;
  } else if (pieces[1] == "SHA512") {
    c.mode = cHOTPSHA512;
  } else {
    return base::Errorf("unknown hashing function required ({})", pieces[1]);
  }
  auto digits = ParseDecimal(pieces[2]);
  if (!digits.ok()) return digits.error();
  // 0 asks for the whole truncated number. The pattern lets one or two digits through, so 3 or 11
  // must be stopped here.
  if (*digits != 0 && (*digits < 4 || *digits > 10)) {
    return base::Errorf("unexpected truncation value must be 0 or between 4 and 10, having {}", *digits);
  }
  c.truncation = *digits;
  return c;
}

// Has no way to fail: a piece it cannot read leaves the defaults of ocraDataIn standing.
// "C-QN08-PSHA1" sets the counter flag, a numeric challenge of size 8 and a SHA-1 password.
ocraDataIn dataInput(std::string_view part) {
  ocraDataIn in;
  for (std::string_view piece : Split(part, '-')) {
    if (piece.empty()) continue;
    std::string_view rest = piece.substr(1);
    switch (piece[0]) {
      case 'C':
        in.counter = true;
        break;
      case 'P':
        in.password = true;
        in.hashMode = rest == "SHA256" ? cSHA256 : rest == "SHA512" ? cSHA512 : cSHA1;
        break;
      case 'Q': {
        // What follows Q is one format letter and one or two digits.
        if (rest.size() != 2 && rest.size() != 3) break;
        auto size = ParseDecimal(rest.substr(1));
        if (!size.ok()) break;
        if (*size >= 4 && *size <= 64) in.questionSize = *size;
        switch (rest[0]) {
          case 'A':
            in.questionFormat = cQuestionAlphanumeric;
            break;
          case 'N':
            in.questionFormat = cQuestionNumeric;
            break;
          case 'H':
            in.questionFormat = cQuestionHexadecimal;
            break;
        }
        break;
      }
      case 'S':
        in.session = true;
        if (auto size = ParseDecimal(rest); size.ok()) in.sessionSize = *size;
        break;
      case 'T': {
        in.timeStamp = true;
        if (rest.empty()) break;
        // The last character is the unit and the rest the count, so "T30S" is 30 seconds.
        auto size = ParseDecimal(rest.substr(0, rest.size() - 1));
        if (!size.ok()) break;
        in.timeStepSize = *size;
        char unit = rest.back();
        in.timeStepUnit = unit == 'H' ? cTimeStampHours : unit == 'S' ? cTimeStampSeconds : cTimeStampMinutes;
        break;
      }
      default:
        break;
    }
  }
  return in;
}

base::Result<std::unique_ptr<OCRA>> NewOCRA(std::string_view suite) {
  // The pattern must match the entire suite before any part is taken from it; the later steps rely
  // on its shape.
  if (!std::regex_match(suite.begin(), suite.end(), suiteRegex)) {
    return base::Errorf("invalid suite format, should match the following format: {}", suitePattern);
  }
  std::vector<std::string_view> parts = Split(suite, ':');
  if (parts.size() != 3) {
    return base::Errorf("invalid suite format, should match the following format: {}", suitePattern);
  }
  auto version = algorithmVersion(parts[0]);
  if (!version.ok()) return version.error();
  auto crypto = cryptoFunction(parts[1]);
  if (!crypto.ok()) return crypto.error();
  return std::make_unique<OCRA>(std::string(suite), *version, *crypto, dataInput(parts[2]));
}

base::Result<Bytes> validateAndPadQuestion(const Bytes& question) {
  if (question.size() < kMinQuestion || question.size() > kQuestionBlock) {
    return base::Errorf("invalid question size should be >4 and <128 bytes but found {}", question.size());
  }
  Bytes out = question;
  // Zero bytes are added at the end, so the challenge itself stays at the front of the block.
  out.resize(kQuestionBlock, 0);
  return out;
}

// The password is expected already hashed. Only its length can be checked, against the digest size
// of the suite's hash.
base::Result<Bytes> validatePassword(ocraPasswordHashFunction mode, const Bytes& password) {
  size_t want = 0;
  std::string_view name;
  switch (mode) {
    case cSHA1:
      want = 20;
      name = "SHA1";
      break;
    case cSHA256:
      want = 32;
      name = "SHA256";
      break;
    case cSHA512:
      want = 64;
      name = "SHA512";
      break;
    default:
      return base::Errorf("unknown hashing algorithm ({})", static_cast<int>(mode));
  }
  if (password.size() != want) {
    return base::Errorf("unexpected password hash len: {} != {} should be a {} hash", password.size(), want, name);
  }
  return password;
}

base::Result<Bytes> validateSession(uint64_t size, std::string_view session) {
  // Counts bytes, not characters, and demands an exact match; nothing is padded, so the caller
  // must bring the session to full length.
  if (session.size() != size) {
    return base::Errorf("session string len mismatch: suite require {} but found {}", size, session.size());
  }
  if (!base::IsValidUtf8(session)) return base::Errorf("produced byte slice contains non UTF8 values");
  return Bytes(session.begin(), session.end());
}

// Optional fields are left out altogether when the suite does not name them, and their arguments
// are then ignored. For "OCRA-1:HOTP-SHA1-6:C-QN08" the message has 25 + 1 + 8 + 128 = 162 bytes.
// The order of the steps is the order of the fields, so moving one changes every resulting code.
base::Result<Bytes> dataInputConcatenation(std::string_view suite, const ocraDataIn& in, uint64_t counter,
                                           uint64_t time_stamp, const Bytes& question, const Bytes& password,
                                           std::string_view session) {
  Bytes msg(suite.begin(), suite.end());
  // Marks the end of the suite text, which has no fixed length.
  msg.push_back(0);
  if (in.counter) AppendBigEndian(msg, counter);
  auto q = validateAndPadQuestion(question);
  if (!q.ok()) return q.error();
  msg.insert(msg.end(), q->begin(), q->end());
  if (in.password) {
    auto p = validatePassword(in.hashMode, password);
    if (!p.ok()) return p.error();
    msg.insert(msg.end(), p->begin(), p->end());
  }
  if (in.session) {
    auto s = validateSession(in.sessionSize, session);
    if (!s.ok()) return s.error();
    msg.insert(msg.end(), s->begin(), s->end());
  }
  // The value goes in as given; the suite's step size is not applied to it here.
  if (in.timeStamp) AppendBigEndian(msg, time_stamp);
  return msg;
}

int32_t dynamicTruncation(const Bytes& digest, uint64_t digits) {
  // The low four bits of the last byte pick the start, 0 to 15.
  size_t offset = digest.back() & 0x0f;
  // Clearing the top bit keeps the number below 2^31, so it fits an int32_t without turning
  // negative. Bytes 80 00 30 39 give 12345, and with four digits the result is 2345.
  uint32_t bin = (static_cast<uint32_t>(digest[offset] & 0x7f) << 24) |
                 (static_cast<uint32_t>(digest[offset + 1]) << 16) | (static_cast<uint32_t>(digest[offset + 2]) << 8) |
                 static_cast<uint32_t>(digest[offset + 3]);
  if (digits == 0) return static_cast<int32_t>(bin);
  // Built in 64 bits because ten digits need 10^10, which is more than 32 bits can hold.
  uint64_t mod = 1;
  for (uint64_t i = 0; i < digits; ++i) mod *= 10;
  return static_cast<int32_t>(bin % mod);
}

base::Result<OTP> OCRA::OTP(const Bytes& key, uint64_t counter, uint64_t time_stamp, const Bytes& question,
                            const Bytes& password, std::string_view session) const {
  if (key.empty()) return base::Errorf("invalid key value must be not nil and of len > 0");
  // A shared lock, so concurrent calls do not hold each other up; it is kept until the method
  // returns.
  std::shared_lock lock(*mtx_);
  auto msg = dataInputConcatenation(suite_, *dataIn_, counter, time_stamp, question, password, session);
  if (!msg.ok()) return msg.error();
  const EVP_MD* md = HashOf(cryptoFunction_->mode);
  if (md == nullptr) return base::Errorf("unable to intialize HMAC function (key len: {})", key.size());
  // Room for the longest digest OpenSSL can produce. It must be cut to the real length afterwards,
  // because truncation takes its offset from the last byte.
  Bytes digest(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  if (HMAC(md, key.data(), static_cast<int>(key.size()), msg->data(), msg->size(), digest.data(), &len) == nullptr) {
    return base::Errorf("unable to intialize HMAC function (key len: {})", key.size());
  }
  digest.resize(len);
  if (digest.size() < kMinDigest) return base::Errorf("unexpected hashed data len must not > {}", kMinDigest);
  // Qualified because inside this class the plain name OTP means the method.
  ostrand_ocra::OTP otp;
  // Kept with the value so that String can restore the leading zeros.
  otp.size = cryptoFunction_->truncation;
  otp.Value = dynamicTruncation(digest, cryptoFunction_->truncation);
  return otp;
}

}  // namespace ostrand_ocra
