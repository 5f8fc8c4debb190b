/*
 * Checks the suite parser, the message layout, the truncation and the finished passwords against
 * exact values and exact error texts. Suites go in through NewOCRA, and the passwords come from
 * the object it returns; the single steps are also called directly, so that they can be given
 * pieces the suite pattern would refuse before they were reached. The later tests build on that:
 * message bytes first, then the truncation of a known digest, then published vectors end to end.
 * The tests share nothing but constant keys, so they can run in any order.
 */
#include "libs/ostrand_ocra/ocra.h"

#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <cstring>
#include <thread>

namespace ostrand_ocra {
namespace {

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The same ten digits repeated to 20, 32 and 64 bytes, the digest lengths of SHA-1, SHA-256 and
// SHA-512. The expected passwords below hold only for exactly these key bytes.
const Bytes kKey20 = B("12345678901234567890");
const Bytes kKey32 = B("12345678901234567890123456789012");
const Bytes kKey64 = B("1234567890123456789012345678901234567890123456789012345678901234");

// An accepted suite gives the empty string, so comparing with "" asserts success.
std::string ErrorOf(std::string_view suite) {
  auto r = NewOCRA(suite);
  return r.ok() ? "" : r.error().Text();
}

// Numeric and 8 are also the defaults of ocraDataIn, so the question checks here cannot tell a
// parsed "QN08" from an untouched struct; the next test uses values that can.
TEST(NewOCRA, ShellSuiteParses) {
  auto o = NewOCRA("OCRA-1:HOTP-SHA256-8:QN08");
  ASSERT_TRUE(o.ok()) << o.error().Text();
  // Unwraps the result and then the unique_ptr in it. The reference is valid only while `o` lives.
  const OCRA& ocra = **o;
  EXPECT_EQ(ocra.Algorithm(), 1u);
  EXPECT_EQ(ocra.CryptoFunction().mode, cHOTPSHA256);
  EXPECT_EQ(ocra.CryptoFunction().truncation, 8u);
  const ocraDataIn& in = ocra.DataIn();
  EXPECT_EQ(in.questionFormat, cQuestionNumeric);
  EXPECT_EQ(in.questionSize, 8u);
  EXPECT_FALSE(in.counter);
  EXPECT_FALSE(in.password);
  EXPECT_FALSE(in.session);
  EXPECT_FALSE(in.timeStamp);
}

// Each data-input value here differs from its default (alphanumeric for numeric, 64 for 8, SHA-256
// for SHA-1, session 128 for 64, step 30 for 1, seconds for minutes), so a piece the parser
// skipped would show.
TEST(NewOCRA, EveryDataInputOptionParses) {
  auto o = NewOCRA("OCRA-1:HOTP-SHA512-10:C-QA64-PSHA256-S128-T30S");
  ASSERT_TRUE(o.ok()) << o.error().Text();
  EXPECT_EQ((*o)->CryptoFunction().mode, cHOTPSHA512);
  EXPECT_EQ((*o)->CryptoFunction().truncation, 10u);
  const ocraDataIn& in = (*o)->DataIn();
  EXPECT_TRUE(in.counter);
  EXPECT_EQ(in.questionFormat, cQuestionAlphanumeric);
  EXPECT_EQ(in.questionSize, 64u);
  EXPECT_TRUE(in.password);
  EXPECT_EQ(in.hashMode, cSHA256);
  EXPECT_TRUE(in.session);
  EXPECT_EQ(in.sessionSize, 128u);
  EXPECT_TRUE(in.timeStamp);
  EXPECT_EQ(in.timeStepSize, 30u);
  EXPECT_EQ(in.timeStepUnit, cTimeStampSeconds);
}

TEST(NewOCRA, DataInputDefaultsAndOddPieces) {
  // A question size outside 4..64 keeps the default 8; an unknown password hash means SHA-1; hours.
  ocraDataIn in = dataInput("QH99-PMD5-T2H");
  // Letter and number are judged apart: the H of "QH99" is kept although its 99 is not.
  EXPECT_EQ(in.questionFormat, cQuestionHexadecimal);
  EXPECT_EQ(in.questionSize, 8u);
  EXPECT_EQ(in.hashMode, cSHA1);
  EXPECT_EQ(in.timeStepSize, 2u);
  EXPECT_EQ(in.timeStepUnit, cTimeStampHours);
  // A time step whose number does not parse leaves size and unit alone; "M" is minutes.
  in = dataInput("QN08-TxS");
  // The T alone switches the time stamp on, even when the step after it is unusable.
  EXPECT_TRUE(in.timeStamp);
  EXPECT_EQ(in.timeStepSize, 1u);
  EXPECT_EQ(in.timeStepUnit, cTimeStampMinutes);
  EXPECT_EQ(dataInput("T5M").timeStepUnit, cTimeStampMinutes);
  // A question piece of the wrong length is skipped whole.
  in = dataInput("QA1234");
  // Here the letter is lost with the number, unlike in "QH99": the A does not replace the numeric
  // default.
  EXPECT_EQ(in.questionFormat, cQuestionNumeric);
  EXPECT_EQ(in.questionSize, 8u);
}

// The first four suites match the pattern and are refused by a later step with a text of its own.
// The last three fail the pattern itself (an unknown format letter, a trailing newline, the time
// step before the session) and get the pattern quoted back, so a change to the pattern changes
// those messages too.
TEST(NewOCRA, RefusedSuitesSayWhy) {
  const std::string pattern =
      "^(OCRA-[0-9]{1,1}):(HOTP-[A-Z0-9]{4,6}-[0-9]{1,2}):((C-)?Q[ANH]{1,1}[0-9]{1,2}(-P[A-Z0-9]{4,6})?(-S[0-9]{3,3})?(-"
      "T[0-9]{1,2}[SMH])?)$";
  // The literal is split over two source lines; the length catches a character lost or doubled at
  // the seam.
  ASSERT_EQ(pattern.size(), 133u);
  EXPECT_EQ(std::string(suitePattern), pattern);
  struct Case {
    std::string suite;
    std::string error;
  } cases[] = {
      {"OCRA-2:HOTP-SHA1-6:QN08",
       "unknown OCRA version, this implementation refers to RFC6287 that describes version 1 of the algorithm"},
      {"OCRA-1:HOTP-MD55-6:QA10", "unknown hashing function required (MD55)"},
      {"OCRA-1:HOTP-SHA1-3:QN08", "unexpected truncation value must be 0 or between 4 and 10, having 3"},
      {"OCRA-1:HOTP-SHA1-11:QN08", "unexpected truncation value must be 0 or between 4 and 10, having 11"},
      {"OCRA-1:HOTP-SHA1-6:QX08", "invalid suite format, should match the following format: " + pattern},
      {"OCRA-1:HOTP-SHA1-6:QN08\n", "invalid suite format, should match the following format: " + pattern},
      {"OCRA-1:HOTP-SHA1-6:QN08-T1M-S064", "invalid suite format, should match the following format: " + pattern},
  };
  for (const Case& c : cases) EXPECT_EQ(ErrorOf(c.suite), c.error) << c.suite;
  // 0 and 4 are the accepted neighbours of the refused 3; 10, the upper end, is covered by the
  // test of all options.
  EXPECT_EQ(ErrorOf("OCRA-1:HOTP-SHA1-0:QN08"), "");
  EXPECT_EQ(ErrorOf("OCRA-1:HOTP-SHA1-4:QN08"), "");
  // Called directly because the pattern demands the digits part: a whole suite with only two
  // components would be refused earlier, with the pattern text.
  EXPECT_EQ(cryptoFunction("HOTP-SHA1").error().Text(),
            "unexpected number of crypto function componrents: having 2 expecting 3");
}

TEST(DataInput, ShellSuiteMessageIsSuiteZeroAndPaddedQuestion) {
  const std::string suite = "OCRA-1:HOTP-SHA256-8:QN08";
  auto o = NewOCRA(suite);
  ASSERT_TRUE(o.ok());
  // The suite asks for neither counter nor time stamp, so 77 and 99 must leave no trace. The size
  // is 25 suite bytes, one zero byte and the question padded to 128, together 154.
  auto msg = dataInputConcatenation(suite, (*o)->DataIn(), 77, 99, B("12345678"), {}, "");
  ASSERT_TRUE(msg.ok());
  ASSERT_EQ(msg->size(), 154u);
  EXPECT_EQ(std::string(msg->begin(), msg->begin() + 25), suite);
  EXPECT_EQ((*msg)[25], 0);
  // The numeric question goes in as its ASCII digits, not as the bytes of its value.
  EXPECT_EQ(std::string(msg->begin() + 26, msg->begin() + 34), "12345678");
  for (size_t i = 34; i < msg->size(); ++i) ASSERT_EQ((*msg)[i], 0) << i;
}

// Every optional field is on, and the byte values tell the fields apart, so a swapped or missing
// one breaks the comparison. The message has 40 suite bytes, then 1 + 8 + 128 + 20 + 4 + 8, which
// makes 209.
TEST(DataInput, FieldsFollowInRfcOrder) {
  const std::string suite = "OCRA-1:HOTP-SHA1-6:C-QA08-PSHA1-S004-T1M";
  ocraDataIn in = dataInput("C-QA08-PSHA1-S004-T1M");
  // 20 bytes, because "PSHA1" demands the length of a SHA-1 digest; likewise "sess" has the four
  // bytes "S004" demands.
  Bytes pw(20, 0xAB);
  auto msg = dataInputConcatenation(suite, in, 0x0102030405060708ull, 0x1112131415161718ull, B("ABCD"), pw, "sess");
  ASSERT_TRUE(msg.ok()) << msg.error().Text();
  Bytes want(suite.begin(), suite.end());
  want.push_back(0);
  // The counter goes in with its highest byte first: 0x0102030405060708 gives 1, 2, up to 8. The
  // time stamp at the end follows the same rule with 0x11 to 0x18.
  for (uint8_t b = 1; b <= 8; ++b) want.push_back(b);
  Bytes q = B("ABCD");
  q.resize(128, 0);
  want.insert(want.end(), q.begin(), q.end());
  want.insert(want.end(), pw.begin(), pw.end());
  for (char c : std::string("sess")) want.push_back(static_cast<uint8_t>(c));
  for (uint8_t b = 0x11; b <= 0x18; ++b) want.push_back(b);
  EXPECT_EQ(*msg, want);
}

TEST(DataInput, QuestionPasswordAndSessionLimits) {
  // Both limits are inclusive: 4 and 128 bytes pass, 3 and 129 do not.
  EXPECT_TRUE(validateAndPadQuestion(Bytes(4, '1')).ok());
  EXPECT_TRUE(validateAndPadQuestion(Bytes(128, '1')).ok());
  EXPECT_EQ(validateAndPadQuestion(Bytes(3, '1')).error().Text(),
            "invalid question size should be >4 and <128 bytes but found 3");
  EXPECT_EQ(validateAndPadQuestion(Bytes(129, '1')).error().Text(),
            "invalid question size should be >4 and <128 bytes but found 129");

  // The text gives the length found first and the length required second.
  EXPECT_EQ(validatePassword(cSHA256, Bytes(20, 1)).error().Text(),
            "unexpected password hash len: 20 != 32 should be a SHA256 hash");
  EXPECT_EQ(validatePassword(cSHA1, Bytes(32, 1)).error().Text(),
            "unexpected password hash len: 32 != 20 should be a SHA1 hash");
  EXPECT_EQ(validatePassword(cSHA512, Bytes(20, 1)).error().Text(),
            "unexpected password hash len: 20 != 64 should be a SHA512 hash");
  EXPECT_TRUE(validatePassword(cSHA512, Bytes(64, 1)).ok());
  // The enum has a fixed underlying type, so 7 is a valid value of it without a name; it reaches
  // the branch for unknown hashes, which prints the number.
  EXPECT_EQ(validatePassword(static_cast<ocraPasswordHashFunction>(7), Bytes(20, 1)).error().Text(),
            "unknown hashing algorithm (7)");

  EXPECT_EQ(validateSession(4, "abc").error().Text(), "session string len mismatch: suite require 4 but found 3");
  // The length matches the required 2, so only the UTF-8 check can refuse these bytes.
  EXPECT_EQ(validateSession(2, "\xff\xfe").error().Text(), "produced byte slice contains non UTF8 values");
  // One character encoded in two bytes: the session size counts bytes, not characters.
  EXPECT_TRUE(validateSession(2, "\xc3\xa9").ok());
}

TEST(OTP, KeyAndMessageErrorsComeFirst) {
  auto o = NewOCRA("OCRA-1:HOTP-SHA256-8:QN08");
  ASSERT_TRUE(o.ok());
  // The question is valid here, so the empty key alone causes the refusal.
  EXPECT_EQ((*o)->OTP({}, 0, 0, B("12345678"), {}, "").error().Text(),
            "invalid key value must be not nil and of len > 0");
  // The text of the question check comes out of OTP unchanged, with nothing put in front of it.
  EXPECT_EQ((*o)->OTP(kKey32, 0, 0, B("123"), {}, "").error().Text(),
            "invalid question size should be >4 and <128 bytes but found 3");
}

TEST(OTP, StringIsZeroPaddedToTheSuiteDigits) {
  // The parentheses around the braces are needed: the preprocessor would otherwise split the macro
  // arguments at the comma inside them.
  EXPECT_EQ((OTP{8, 1234}).String(), "00001234");
  EXPECT_EQ((OTP{6, 0}).String(), "000000");
  // The largest int32_t already has ten digits, so nothing is padded.
  EXPECT_EQ((OTP{10, 2147483647}).String(), "2147483647");
}

// Ten digits allow values up to 9999999999, more than the int32_t in OTP can hold. The result fits
// because the truncated number has only 31 bits, and the reduction to ten digits leaves it as it
// is. Many different digests are tried so that a sign bit let through would show as a negative
// value.
TEST(OTP, TenDigitsStayBelowTwoToThe31) {
  auto o = NewOCRA("OCRA-1:HOTP-SHA512-10:QA08");
  ASSERT_TRUE(o.ok());
  for (int i = 0; i < 200; ++i) {
    auto otp = (*o)->OTP(kKey64, 0, 0, B(fmt::format("Q{:07d}", i)), {}, "");
    ASSERT_TRUE(otp.ok());
    EXPECT_GE(otp->Value, 0);
    EXPECT_EQ(otp->String().size(), 10u);
  }
}

TEST(DynamicTruncation, Rfc4226Example) {
  // RFC 4226 section 5.4: the digest of the example, offset 0xa, result 0x50ef7f19 = 1357872921.
  const uint8_t d[] = {0x1f, 0x86, 0x98, 0x69, 0x0e, 0x02, 0xca, 0x16, 0x61, 0x85,
                       0x50, 0xef, 0x7f, 0x19, 0xda, 0x8e, 0x94, 0x5b, 0x55, 0x5a};
  Bytes digest(std::begin(d), std::end(d));
  // The low four bits of the last byte, 0x5a, give offset 10, where 50 ef 7f 19 starts. Six digits
  // keep the remainder of 1357872921 by 1000000.
  EXPECT_EQ(dynamicTruncation(digest, 6), 872921);
  EXPECT_EQ(dynamicTruncation(digest, 10), 1357872921);
  EXPECT_EQ(dynamicTruncation(digest, 0), 1357872921);
}

// RFC 6287 appendix C, the vectors whose questions are alphanumeric and whose suites have no time
// stamp. They reproduce exactly with the question passed as its ASCII text: RFC 6287 itself turns
// an alphanumeric question into its bytes. The "QN" vectors of the appendix do not reproduce, and
// are left out on purpose: there RFC 6287 turns a numeric question into the bytes of its
// hexadecimal value, which this library (and the cloud it talks to) does not do.
TEST(OTP, Rfc6287AlphanumericVectors) {
  // OTP expects the password already hashed, so the PIN is hashed here, as four characters without
  // the terminating zero.
  Bytes pin_sha1(SHA_DIGEST_LENGTH);
  SHA1(reinterpret_cast<const unsigned char*>("1234"), 4, pin_sha1.data());
  struct Case {
    std::string suite;
    const Bytes* key;
    std::string question;
    // True exactly for the suites with "-PSHA1"; the others get an empty password.
    bool pin;
    // Kept as text so that leading zeros count, as in "01984843".
    std::string want;
  } cases[] = {
      // Mutual challenge-response, server side.
      {"OCRA-1:HOTP-SHA256-8:QA08", &kKey32, "CLI22220SRV11110", false, "28247970"},
      {"OCRA-1:HOTP-SHA256-8:QA08", &kKey32, "CLI22221SRV11111", false, "01984843"},
      {"OCRA-1:HOTP-SHA256-8:QA08", &kKey32, "CLI22222SRV11112", false, "65387857"},
      {"OCRA-1:HOTP-SHA256-8:QA08", &kKey32, "CLI22223SRV11113", false, "03351211"},
      {"OCRA-1:HOTP-SHA256-8:QA08", &kKey32, "CLI22224SRV11114", false, "83412541"},
      // Mutual challenge-response, client side.
      {"OCRA-1:HOTP-SHA256-8:QA08", &kKey32, "SRV11110CLI22220", false, "15510767"},
      {"OCRA-1:HOTP-SHA256-8:QA08", &kKey32, "SRV11111CLI22221", false, "90175646"},
      {"OCRA-1:HOTP-SHA256-8:QA08", &kKey32, "SRV11112CLI22222", false, "33777207"},
      {"OCRA-1:HOTP-SHA256-8:QA08", &kKey32, "SRV11113CLI22223", false, "95285278"},
      {"OCRA-1:HOTP-SHA256-8:QA08", &kKey32, "SRV11114CLI22224", false, "28934924"},
      // Mutual challenge-response with SHA-512, server side, then client side with a PIN.
      {"OCRA-1:HOTP-SHA512-8:QA08", &kKey64, "CLI22220SRV11110", false, "79496648"},
      {"OCRA-1:HOTP-SHA512-8:QA08", &kKey64, "CLI22221SRV11111", false, "76831980"},
      {"OCRA-1:HOTP-SHA512-8:QA08", &kKey64, "CLI22222SRV11112", false, "12250499"},
      {"OCRA-1:HOTP-SHA512-8:QA08", &kKey64, "CLI22223SRV11113", false, "90856481"},
      {"OCRA-1:HOTP-SHA512-8:QA08", &kKey64, "CLI22224SRV11114", false, "12761449"},
      {"OCRA-1:HOTP-SHA512-8:QA08-PSHA1", &kKey64, "SRV11110CLI22220", true, "18806276"},
      {"OCRA-1:HOTP-SHA512-8:QA08-PSHA1", &kKey64, "SRV11111CLI22221", true, "70020315"},
      {"OCRA-1:HOTP-SHA512-8:QA08-PSHA1", &kKey64, "SRV11112CLI22222", true, "01600026"},
      {"OCRA-1:HOTP-SHA512-8:QA08-PSHA1", &kKey64, "SRV11113CLI22223", true, "18951020"},
      {"OCRA-1:HOTP-SHA512-8:QA08-PSHA1", &kKey64, "SRV11114CLI22224", true, "32528969"},
      // Plain signature.
      {"OCRA-1:HOTP-SHA256-8:QA08", &kKey32, "SIG10000", false, "53095496"},
      {"OCRA-1:HOTP-SHA256-8:QA08", &kKey32, "SIG11000", false, "04110475"},
      {"OCRA-1:HOTP-SHA256-8:QA08", &kKey32, "SIG12000", false, "31331128"},
      {"OCRA-1:HOTP-SHA256-8:QA08", &kKey32, "SIG13000", false, "76028668"},
      {"OCRA-1:HOTP-SHA256-8:QA08", &kKey32, "SIG14000", false, "46554205"},
  };
  for (const Case& c : cases) {
    auto o = NewOCRA(c.suite);
    ASSERT_TRUE(o.ok()) << c.suite;
    // Most questions have 16 bytes although the suites say "QA08": the size in the suite does not
    // limit the question, only the range of 4 to 128 bytes does.
    auto otp = (*o)->OTP(*c.key, 0, 0, B(c.question), c.pin ? pin_sha1 : Bytes{}, "");
    ASSERT_TRUE(otp.ok()) << otp.error().Text();
    EXPECT_EQ(otp->String(), c.want) << c.suite << " " << c.question;
  }
}

// The expected value is the first vector above. The threads only count mismatches, and the one
// assertion runs after they have ended.
TEST(OTP, OneInstanceServesManyThreads) {
  auto o = NewOCRA("OCRA-1:HOTP-SHA256-8:QA08");
  ASSERT_TRUE(o.ok());
  const OCRA& ocra = **o;
  std::vector<std::jthread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto otp = ocra.OTP(kKey32, 0, 0, B("CLI22220SRV11110"), {}, "");
        if (!otp.ok() || otp->String() != "28247970") ++wrong;
      }
    });
  }
  // Destroying a jthread joins it, so the count is final when it is read. It also ends the threads
  // while `wrong`, which they hold by reference and which is destroyed before the vector, still
  // exists.
  threads.clear();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace ostrand_ocra
