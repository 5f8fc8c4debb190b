/*
 * Checks the password calculation, the secret decoding, the split into permanent and transient
 * statuses, the cluster rules for hosts and URLs, and two handshakes that fail without a server.
 * Many cases compare the whole error text, so a change of wording or of the wrapping order shows
 * up here. The tests that also look at log output share a fixture whose logger writes to memory.
 */
#include "internal/ocra/ocra.h"

#include <gtest/gtest.h>

#include "internal/util/util.h"
#include "libs/ostrand_ocra/ocra.h"

namespace agent::ocra {
namespace {

// Takes the characters as they are, without decoding, so the secrets in these tests are raw key
// bytes.
Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

class OcraTest : public ::testing::Test {
 protected:
  OcraTest() {
    fxlog::Options o;
    // Sampling could drop lines, and Logged would then miss messages that were in fact written.
    o.sampling = false;
    // The sink exists by now although it is declared further down: member initializers run before
    // the constructor's body.
    o.sinks = {sink_};
    logger_ = fxlog::Logger(o);
  }
  // Looks for a part of any rendered line, so it proves that a message appeared, but not its level
  // or how often.
  bool Logged(std::string_view text) {
    for (const std::string& line : sink_->Lines()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::shared_ptr<fxlog::MemorySink> sink_ = std::make_shared<fxlog::MemorySink>();
  fxlog::Logger logger_;
};

TEST_F(OcraTest, ComputeResponseGivesTheEightDigitsOfTheShellSuite) {
  Bytes secret = B("0123456789abcdef0123456789abcdef");
  auto otp = ComputeResponse(secret, B("48151623"), kOcraSuite, logger_);
  ASSERT_TRUE(otp.ok()) << otp.error().Text();
  // The expected value comes from the library itself, with the suite spelled out. The test thus
  // pins the arguments and the suite that ComputeResponse passes on, not the algorithm.
  auto direct = ostrand_ocra::NewOCRA("OCRA-1:HOTP-SHA256-8:QN08");
  ASSERT_TRUE(direct.ok());
  EXPECT_EQ(*otp, (*direct)->OTP(secret, 0, 0, B("48151623"), {}, "")->String());
  // The 8 in the suite's HOTP-SHA256-8 is the number of digits; a password that lost its leading
  // zeros would be shorter.
  EXPECT_EQ(otp->size(), 8u);
}

TEST_F(OcraTest, ComputeResponseFailures) {
  auto empty = ComputeResponse({}, B("48151623"), kOcraSuite, logger_);
  // SameAs is used for the fixed error returned bare, base::Is further down for one wrapped in a
  // longer text.
  EXPECT_TRUE(empty.error().SameAs(errEmptySecOrQuestion));
  EXPECT_TRUE(ComputeResponse(B("k"), {}, kOcraSuite, logger_).error().SameAs(errEmptySecOrQuestion));
  EXPECT_TRUE(Logged("secret or OCRA challenge question was empty"));

  // A non-empty secret and question get past the first check, so the failure comes from the suite.
  auto bad_suite = ComputeResponse(B("k"), B("48151623"), "OCRA-2:HOTP-SHA1-6:QN08", logger_);
  ASSERT_FALSE(bad_suite.ok());
  EXPECT_TRUE(base::Is(bad_suite.error(), errCreateFail));
  EXPECT_EQ(bad_suite.error().Text(),
            "unknown OCRA version, this implementation refers to RFC6287 that describes version 1 of the algorithm: "
            "ocra create fail");
  EXPECT_TRUE(Logged("failed to create ocra struct for given ocraSuite"));

  // Three bytes are not empty, so the library is what refuses them, and its text arrives without a
  // fixed error behind it.
  auto short_question = ComputeResponse(B("k"), B("123"), kOcraSuite, logger_);
  EXPECT_EQ(short_question.error().Text(), "invalid question size should be >4 and <128 bytes but found 3");
  EXPECT_TRUE(Logged("generating ocra OTP failed"));
}

TEST(DecodeSecret, StandardPaddedBase64) {
  // The first three cover the padding forms: 6 bytes need none, 7 need "==" and 8 need "=".
  EXPECT_EQ(*DecodeSecret("c2VjcmV0"), B("secret"));
  EXPECT_EQ(*DecodeSecret("c2VjcmV0IQ=="), B("secret!"));
  EXPECT_EQ(*DecodeSecret("c2VjcmV0IT8="), B("secret!?"));
  // '+' is 62 and '/' is 63, the two characters in which the standard and URL alphabets differ:
  // 111110 111111 111110 111111 regroups to fb ff bf.
  EXPECT_EQ(*DecodeSecret("+/+/"), (Bytes{0xfb, 0xff, 0xbf}));
  // Line breaks inside and after the text are skipped.
  EXPECT_EQ(*DecodeSecret("c2Vj\r\ncmV0\n"), B("secret"));

  // Offsets count from zero. For "c2VjcmV0IQ", which lacks its padding, the error names byte 8,
  // where the incomplete group starts, not the end of the text.
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "empty secret: secret decode failed"},
      {"c2Vj*mV0", "illegal base64 data at input byte 4: secret decode failed"},
      {"c2VjcmV0IQ", "illegal base64 data at input byte 8: secret decode failed"},
      {"c2VjcmV0I===", "illegal base64 data at input byte 9: secret decode failed"},
      {"c2Vj-_V0", "illegal base64 data at input byte 4: secret decode failed"},  // URL alphabet
      // The offsets are the core decoder's: where the text stops being Base64.
      {"c2==cmV0", "illegal base64 data at input byte 4: secret decode failed"},
      {"QQ=", "illegal base64 data at input byte 3: secret decode failed"},
      {"Q", "illegal base64 data at input byte 0: secret decode failed"},
      {"QQ=\n", "illegal base64 data at input byte 4: secret decode failed"},
  };
  for (const Case& c : cases) {
    auto r = DecodeSecret(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().Text(), c.error);
    EXPECT_TRUE(base::Is(r.error(), errSecretDecodeFail));
  }
}

TEST(PermanentErrorStatusCodes, OnlyTheFourRefusals) {
  for (int s : {400, 401, 403, 404}) EXPECT_TRUE(IsPermanentErrorStatus(s)) << s;
  // 402 and 405 lie next to listed codes, which shows that the rule is a list and not a range.
  for (int s : {402, 405, 408, 409, 429, 500, 502, 503}) EXPECT_FALSE(IsPermanentErrorStatus(s)) << s;
}

// The build settings' hosts: kestle.prod.corvel.localhost for the API, tarnway for the ingress.
TEST(ClusterHost, HostsMoveToTheirCluster) {
  // The first three cases insert the label and the next two replace it. The rest stay unchanged,
  // each for one reason: unknown environment, other domain, too few labels, too many labels,
  // unknown service, empty cluster.
  struct Case {
    std::string host, cluster, want;
  } cases[] = {
      {"kestle.prod.corvel.localhost", "c1", "kestle.c1.prod.corvel.localhost"},
      {"kestle.prod.corvel.localhost:443", "c1", "kestle.c1.prod.corvel.localhost:443"},
      {"tarnway.daily.corvel.localhost:18444", "c1", "tarnway.c1.daily.corvel.localhost:18444"},
      {"kestle.c1.prod.corvel.localhost", "c2", "kestle.c2.prod.corvel.localhost"},
      {"kestle.c1.stage.corvel.localhost:1", "c2", "kestle.c2.stage.corvel.localhost:1"},
      {"kestle.test.corvel.localhost", "c1", "kestle.test.corvel.localhost"},
      {"kestle.prod.other.localhost", "c1", "kestle.prod.other.localhost"},
      {"corvel.localhost", "c1", "corvel.localhost"},
      {"a.kestle.c1.prod.corvel.localhost", "c1", "a.kestle.c1.prod.corvel.localhost"},
      {"downloads.prod.corvel.localhost", "c1", "downloads.prod.corvel.localhost"},
      {"kestle.prod.corvel.localhost:443", "", "kestle.prod.corvel.localhost:443"},
  };
  for (const Case& c : cases) EXPECT_EQ(util::GetCorvelHostWithCluster(c.host, c.cluster), c.want) << c.host;
}

TEST(ClusterHost, OnlyFiveLabelApiHostsNameACluster) {
  EXPECT_EQ(util::FetchClusterFromCorvelHostname("kestle.c1.prod.corvel.localhost"), "c1");
  EXPECT_EQ(util::FetchClusterFromCorvelHostname("kestle.eu2.daily.corvel.localhost"), "eu2");
  // An ingress host can be moved to a cluster, but no cluster is read from one.
  EXPECT_EQ(util::FetchClusterFromCorvelHostname("tarnway.c1.prod.corvel.localhost"), "");
  EXPECT_EQ(util::FetchClusterFromCorvelHostname("kestle.prod.corvel.localhost"), "");
  // "test" is not among the environments, so five labels alone are not enough.
  EXPECT_EQ(util::FetchClusterFromCorvelHostname("kestle.c1.test.corvel.localhost"), "");
  EXPECT_EQ(util::FetchClusterFromCorvelHostname("localhost"), "");
  EXPECT_EQ(util::FetchClusterFromCorvelHostname(""), "");
}

TEST_F(OcraTest, UrlsMoveToTheirClusterWithPathAndPort) {
  EXPECT_EQ(util::GetCorvelURLWithCluster(logger_, "https://kestle.prod.corvel.localhost:18443/v2/t/1/jwt", "c1"),
            "https://kestle.c1.prod.corvel.localhost:18443/v2/t/1/jwt");
  // The address names no port, and none may appear in the result; the query has to survive.
  EXPECT_EQ(util::GetCorvelURLWithCluster(logger_, "https://kestle.c1.prod.corvel.localhost/a?b=c", "c3"),
            "https://kestle.c3.prod.corvel.localhost/a?b=c");
  // An empty cluster returns before any parsing, so even text that is no URL comes back.
  EXPECT_EQ(util::GetCorvelURLWithCluster(logger_, "not a url", ""), "not a url");
  // The space makes curl refuse the host; the text comes back unchanged and a warning is logged.
  EXPECT_EQ(util::GetCorvelURLWithCluster(logger_, "https://bad host/", "c1"), "https://bad host/");
  EXPECT_TRUE(Logged("failed to parse url 'https://bad host/': "));
}

TEST_F(OcraTest, AnAddressThatDoesNotParseFailsBeforeSending) {
  RequestParams p;
  p.URL = "https://bad host/jwt";
  p.Secret = B("secret");
  // WithRetry is off by default, so there is a single try and the system clock never has to time a
  // wait between tries.
  JWTResult r = RequestJWT(base::Context::Background(), logger_, p, base::SystemClock());
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(r.jwt.empty());
  // This message is logged before the client is used, which shows that the try ended without
  // sending.
  EXPECT_TRUE(Logged("creating HTTP RequestWithContext failed"));
}

TEST_F(OcraTest, NoResponseIsARequestFailureUnderItsCause) {
  RequestParams p;
  // Relies on nothing listening on port 1 of the loopback address; the timeout bounds the test if
  // the connection hangs.
  p.URL = "https://127.0.0.1:1/v2/end-user/tenants/t/jwt";
  p.Secret = B("secret");
  p.Timeout = base::seconds(5);
  JWTResult r = RequestJWT(base::Context::Background(), logger_, p, base::SystemClock());
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(base::Is(r.error, errOcraRequestFailure));
  // The transport error leads and the fixed text ends the message, the order that Under gives
  // them.
  EXPECT_TRUE(r.error.Text().starts_with("Post \"https://127.0.0.1:1/v2/end-user/tenants/t/jwt\": "));
  EXPECT_TRUE(r.error.Text().ends_with(": ocra request failed")) << r.error.Text();
  EXPECT_TRUE(Logged("request failed with error: Post "));
  EXPECT_TRUE(Logged("\"msg\":\"1: Request Ocra Challenge\""));
}

}  // namespace
}  // namespace agent::ocra
