/*
 * Tests the host, token, path and expiry functions with tables of inputs and wanted results. Host
 * names come either from the build's own labels, through the small helpers at the top, or from
 * label rules written out in the test, which cover a top level of two labels whatever the build
 * uses. Tokens are made by encoding JSON text with B64, which gives the unpadded base64url form
 * that ParseJWT reads. Functions that log get a logger over a memory sink, so a test can check
 * both the result and the number of warnings.
 */
#include "internal/util/util.h"

#include <agent/build_settings.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "internal/fxlog/logger.h"

namespace agent::util {
namespace {

// Host names are made from the build's own labels, so the tests hold for any cloud hosts.
std::string Api(const std::string& env) {
  // The labels stand in the order DeriveHostLabels reads them, with env in the production place;
  // "qa" thus gives a well-formed host outside the known environments.
  const HostLabels& h = CloudHostLabels();
  return h.api_service + "." + env + "." + h.domain + "." + h.top_level;
}
std::string ApiCluster(const std::string& cluster, const std::string& env) {
  const HostLabels& h = CloudHostLabels();
  return h.api_service + "." + cluster + "." + env + "." + h.domain + "." + h.top_level;
}
std::string Ingress(const std::string& env) {
  const HostLabels& h = CloudHostLabels();
  return h.ingress_service + "." + env + "." + h.domain + "." + h.top_level;
}

// An API host of fewer than four labels in the build settings would leave most of these fields
// empty, and the tables that build hosts from them would then mean nothing.
TEST(CloudHostLabelsTest, ComeFromTheBuildSettings) {
  const HostLabels& h = CloudHostLabels();
  EXPECT_FALSE(h.api_service.empty());
  EXPECT_FALSE(h.ingress_service.empty());
  EXPECT_FALSE(h.production.empty());
  EXPECT_FALSE(h.domain.empty());
  EXPECT_FALSE(h.top_level.empty());
}

TEST(CloudHostLabelsTest, DerivedFromTheFrontOfTheApiHost) {
  struct Case {
    std::string api, ingress;
    HostLabels want;
  } cases[] = {
      {"https://kestle.prod.corvel.localhost:18443", "tarnway.prod.corvel.localhost:18444",
       {"kestle", "tarnway", "prod", "corvel", "localhost"}},
      // A top level of two labels and of three.
      {"https://kestle.prod.corvel.co.uk", "tarnway.prod.corvel.co.uk:443", {"kestle", "tarnway", "prod", "corvel", "co.uk"}},
      {"https://kestle.live.corvel.gov.co.uk:8443/api?x=1", "tarnway.live.corvel.gov.co.uk",
       {"kestle", "tarnway", "live", "corvel", "gov.co.uk"}},
      // Fewer than four labels give no API labels.
      {"https://corvel.co.uk", "tarnway.corvel.co.uk", {"", "tarnway", "", "", ""}},
      {"", "", {}},
  };
  for (const Case& c : cases) {
    const HostLabels got = DeriveHostLabels(c.api, c.ingress);
    EXPECT_EQ(got.api_service, c.want.api_service) << c.api;
    EXPECT_EQ(got.ingress_service, c.want.ingress_service) << c.api;
    EXPECT_EQ(got.production, c.want.production) << c.api;
    EXPECT_EQ(got.domain, c.want.domain) << c.api;
    EXPECT_EQ(got.top_level, c.want.top_level) << c.api;
  }
  // The build's own hosts: the labels put together again are the API host.
  std::string host(build_settings::kAgentApiHost);
  // The scheme, then the port and path, are cut off by hand here, apart from the code under test.
  // This relies on the setting having a scheme.
  host = host.substr(host.find("://") + 3);
  host = host.substr(0, host.find_first_of(":/"));
  const HostLabels& h = CloudHostLabels();
  EXPECT_EQ(h.api_service + "." + h.production + "." + h.domain + "." + h.top_level, host);
}

// The host checks with a top level of two labels: hosts under it that are not in the maker's
// domain, or that take a label of the top level for the domain, do not pass.
TEST(HostChecksTest, TopLevelOfTwoLabels) {
  // The suffix is the three labels corvel, co, uk. "stage.corvel.co.uk" leaves one label in front,
  // an environment, and passes; "corvel.co.uk" leaves none and fails; "daily.co.uk" and
  // "prod.corvel.uk" do not end with all three.
  const HostLabels h = DeriveHostLabels("https://kestle.prod.corvel.co.uk", "tarnway.prod.corvel.co.uk");
  struct NameCase {
    std::string host;
    bool want;
  } names[] = {
      {"kestle.prod.corvel.co.uk", true},
      {"TARNWAY.C1.DAILY.CORVEL.CO.UK.", true},
      {"stage.corvel.co.uk", true},
      {"daily.evil.co.uk", false},
      {"prod.evil.co.uk", false},
      {"corvel.co.uk", false},
      {"daily.co.uk", false},
      {"prod.corvel.uk", false},
      {"kestle.prod.corvel.co", false},
      {"prod.corvel.co.uk.evil.example", false},
  };
  for (const NameCase& c : names) EXPECT_EQ(IsCorvelHostname(c.host, h), c.want) << c.host;

  // The first two hosts have two labels before the domain and get the cluster inserted; the third
  // has three and gets it replaced. The others come back as given: "kestle.corvel.co.uk" has a
  // single label in front, and the two before it end in another domain or top level.
  struct ClusterCase {
    std::string host, cluster, want;
  } clusters[] = {
      {"kestle.prod.corvel.co.uk:443", "c1", "kestle.c1.prod.corvel.co.uk:443"},
      {"tarnway.daily.corvel.co.uk", "c1", "tarnway.c1.daily.corvel.co.uk"},
      {"kestle.c1.prod.corvel.co.uk", "c2", "kestle.c2.prod.corvel.co.uk"},
      {"kestle.prod.evil.co.uk", "c1", "kestle.prod.evil.co.uk"},
      {"kestle.prod.corvel.uk", "c1", "kestle.prod.corvel.uk"},
      {"kestle.corvel.co.uk", "c1", "kestle.corvel.co.uk"},
  };
  for (const ClusterCase& c : clusters) {
    EXPECT_EQ(GetCorvelHostWithCluster(c.host, c.cluster, h), c.want) << c.host << " / " << c.cluster;
  }

  // One match and three near misses: a different domain, no cluster label, and the ingress service
  // in place of the API's.
  EXPECT_EQ(FetchClusterFromCorvelHostname("kestle.c1.prod.corvel.co.uk", h), "c1");
  EXPECT_EQ(FetchClusterFromCorvelHostname("kestle.c1.prod.evil.co.uk", h), "");
  EXPECT_EQ(FetchClusterFromCorvelHostname("kestle.prod.corvel.co.uk", h), "");
  EXPECT_EQ(FetchClusterFromCorvelHostname("tarnway.c1.prod.corvel.co.uk", h), "");
}

TEST(GetCorvelHostWithClusterTest, Table) {
  const std::string prod = CloudHostLabels().production;
  const HostLabels& h = CloudHostLabels();
  // Both shapes are covered with and without a port. Among the unchanged hosts, "qa" has the right
  // shape but an unknown environment, the "x." prefix makes four labels before the domain, and one
  // host lacks its top level.
  struct Case {
    std::string host, cluster, want;
  } cases[] = {
      {Api(prod), "c1", ApiCluster("c1", prod)},
      {Api(prod) + ":443", "c1", ApiCluster("c1", prod) + ":443"},
      {Api("daily"), "c1", ApiCluster("c1", "daily")},
      {Api("stage") + ":8443", "eu2", ApiCluster("eu2", "stage") + ":8443"},
      {Ingress(prod), "c1", h.ingress_service + ".c1." + prod + "." + h.domain + "." + h.top_level},
      {ApiCluster("c1", prod), "c2", ApiCluster("c2", prod)},
      {ApiCluster("c1", prod) + ":443", "c2", ApiCluster("c2", prod) + ":443"},
      // Not cloud hosts: unchanged, port included.
      {Api("qa"), "c1", Api("qa")},
      {Api("qa") + ":443", "c1", Api("qa") + ":443"},
      {h.api_service + "." + prod + "." + h.domain, "c1", h.api_service + "." + prod + "." + h.domain},
      {"x." + ApiCluster("c1", prod), "c2", "x." + ApiCluster("c1", prod)},
      {"other." + prod + "." + h.domain + "." + h.top_level, "c1", "other." + prod + "." + h.domain + "." + h.top_level},
      {h.api_service + "." + prod + ".example.com", "c1", h.api_service + "." + prod + ".example.com"},
      {"", "c1", ""},
      // An empty cluster changes nothing.
      {Api(prod), "", Api(prod)},
      {ApiCluster("c1", prod) + ":1", "", ApiCluster("c1", prod) + ":1"},
      // Parts after a second colon are dropped.
      {Api(prod) + ":443:9", "c1", ApiCluster("c1", prod) + ":443"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GetCorvelHostWithCluster(c.host, c.cluster), c.want) << c.host << " / " << c.cluster;
  }
}

TEST(GetCorvelURLWithClusterTest, Table) {
  const std::string prod = CloudHostLabels().production;
  auto sink = std::make_shared<fxlog::MemorySink>();
  fxlog::Logger logger(fxlog::Options{.level = fxlog::Level::kDebug, .sampling = false, .service = {}, .sinks = {sink}});
  // The first rows show that scheme, user, port, path, query and fragment survive the change of
  // host. ":abc" fails as a port, "%zz" as an escape and "://nothing" for want of a scheme; each
  // comes back unchanged with a warning. The example.com URL parses, so it is unchanged without
  // one.
  struct Case {
    std::string url, cluster, want;
    bool warns;
  } cases[] = {
      {"https://" + Api(prod) + ":18443/api/v1?x=1#f", "c1", "https://" + ApiCluster("c1", prod) + ":18443/api/v1?x=1#f", false},
      {"wss://" + Ingress(prod) + "/ws", "c9", "wss://" + CloudHostLabels().ingress_service + ".c9." + prod + "." +
                                                  CloudHostLabels().domain + "." + CloudHostLabels().top_level + "/ws",
       false},
      {"https://user@" + ApiCluster("c1", prod), "c2", "https://user@" + ApiCluster("c2", prod), false},
      {"https://example.com/a", "c1", "https://example.com/a", false},
      {"https://" + Api(prod) + ":abc/", "c1", "https://" + Api(prod) + ":abc/", true},
      {"https://" + Api(prod) + "/%zz", "c1", "https://" + Api(prod) + "/%zz", true},
      {"://nothing", "c1", "://nothing", true},
      // An empty cluster returns even an unparsable URL unchanged, without a warning.
      {"https://" + Api(prod) + ":abc/", "", "https://" + Api(prod) + ":abc/", false},
  };
  for (const Case& c : cases) {
    // Cleared for each row, so the count below belongs to one call.
    sink->Clear();
    EXPECT_EQ(GetCorvelURLWithCluster(logger, c.url, c.cluster), c.want) << c.url;
    auto lines = sink->Lines();
    if (c.warns) {
      ASSERT_EQ(lines.size(), 1u) << c.url;
      EXPECT_NE(lines[0].find("\"level\":\"warn\""), std::string::npos);
      EXPECT_NE(lines[0].find("failed to parse url '"), std::string::npos) << lines[0];
    } else {
      EXPECT_TRUE(lines.empty()) << c.url;
    }
  }
}

TEST(FetchClusterFromCorvelHostnameTest, Table) {
  const std::string prod = CloudHostLabels().production;
  const HostLabels& h = CloudHostLabels();
  struct Case {
    std::string host, want;
  } cases[] = {
      {ApiCluster("c1", prod), "c1"},
      {ApiCluster("eu", "daily"), "eu"},
      {ApiCluster("eu", "stage"), "eu"},
      {ApiCluster("eu", "qa"), ""},
      {h.ingress_service + ".c1." + prod + "." + h.domain + "." + h.top_level, ""},
      {Api(prod), ""},
      {"a.b.c.d.e", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(FetchClusterFromCorvelHostname(c.host), c.want) << c.host;
}

TEST(IsCorvelHostnameTest, Table) {
  const HostLabels& h = CloudHostLabels();
  // Starts with a dot, so text put in front becomes a label of its own. "x" + prod gives one
  // longer label, which must fail because labels are compared whole, not by their last letters. A
  // port stays attached to the last label and fails too.
  const std::string domain = "." + h.domain + "." + h.top_level;
  const std::string prod = h.production;
  struct Case {
    std::string host;
    bool want;
  } cases[] = {
      {Api(prod), true},
      {ApiCluster("c1", "daily"), true},
      {Ingress("stage"), true},
      {prod + domain, true},
      {"any.name.under." + prod + domain, true},
      {"TARNWAY.C1." + prod + domain + ".", true},
      // The maker's domain outside an environment, and names that only share its last labels.
      {h.domain + "." + h.top_level, false},
      {"evil" + domain, false},
      {"qa" + domain, false},
      {"evil." + h.top_level, false},
      {"x" + prod + domain, false},
      {Api(prod) + ".evil.example", false},
      {Api(prod) + ":443", false},
      {"127.0.0.1", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsCorvelHostname(c.host), c.want) << c.host;
}

// Encodes as unpadded base64url. Bytes are shifted into acc and taken out six bits at a time,
// highest first. For "a" (0x61, 01100001) the loop emits 011000, which is 24 or "Y", and leaves
// the bits 01.
std::string B64(const std::string& s) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : s) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += a[(acc >> bits) & 63];
    }
  }
  // Input whose length is not a multiple of three leaves 2 or 4 bits, moved up and filled with
  // zeros: 01 becomes 010000, which is 16 or "Q", so "a" encodes as "YQ".
  if (bits > 0) out += a[(acc << (6 - bits)) & 63];
  return out;
}

TEST(ParseJWTTest, ReadsClaimsWithoutCheckingThem) {
  std::string header = B64(R"({"alg":"RS256","typ":"JWT"})");
  // Expired long ago, signature is garbage: still parses.
  std::string payload = B64(R"({"sub":"agent","exp":1000000000,"iat":999999000})");
  // The third part is encoded all the same, because ParseJWT refuses one that does not decode.
  auto t = ParseJWT(header + "." + payload + "." + B64("not a signature"));
  ASSERT_TRUE(t.ok()) << t.error().Text();
  EXPECT_EQ(t->Claims["exp"].get<int64_t>(), 1000000000);
  EXPECT_EQ(t->Claims["sub"], "agent");
  EXPECT_EQ(t->Header["alg"], "RS256");

  // The same two parts in the JSON form, first with "protected" beside the payload, then inside
  // the first entry of "signatures". The "signature" values are not read there.
  auto j = ParseJWT(R"({"payload":")" + payload + R"(","protected":")" + header + R"(","signature":"AAAA"})");
  ASSERT_TRUE(j.ok()) << j.error().Text();
  EXPECT_EQ(j->Claims["sub"], "agent");
  auto js = ParseJWT(R"({"payload":")" + payload + R"(","signatures":[{"protected":")" + header + R"(","signature":"AA"}]})");
  ASSERT_TRUE(js.ok()) << js.error().Text();
  EXPECT_EQ(js->Header["typ"], "JWT");
}

TEST(ParseJWTTest, Failures) {
  std::string header = B64(R"({"alg":"none"})");
  std::string payload = B64(R"({"sub":"x"})");
  // In order: one empty segment, one segment, two, four, a payload with characters outside the
  // alphabet, a payload that is an array, a header that is not JSON, and a JSON form without a
  // payload. "sig" decodes on its own, so the three-segment rows fail for the part named here.
  for (const std::string& bad : {std::string(""), std::string("abc"), header + "." + payload,
                                 header + "." + payload + ".sig.extra", header + ".!!!." + "sig",
                                 header + "." + B64("[1,2]") + ".sig", B64("not json") + "." + payload + ".sig",
                                 std::string(R"({"protected":"x"})")}) {
    auto t = ParseJWT(bad);
    ASSERT_FALSE(t.ok()) << bad;
    EXPECT_EQ(t.error().Text().rfind("failed to parse jwt. error : ", 0), 0u) << t.error().Text();
  }
}

// The expiry claim as every caller reads it: past the clock's range it saturates instead of
// wrapping round to a time long gone.
TEST(ExpiryOfTest, Table) {
  using std::chrono::seconds;
  const base::TimePoint epoch{};
  // The JSON spelling picks the branch of ExpiryOf: plain digits are unsigned, digits after a
  // minus sign are a signed integer, and a point or exponent makes a floating-point number.
  // Nanoseconds in 64 bits end near 9223372036 seconds, so 253402300799 saturates. A quoted number
  // is a string and gives no expiry.
  struct Case {
    const char* exp;  // the claim's JSON text; nullptr: no claim
    std::optional<base::TimePoint> want;
  } cases[] = {
      {"1000000000", base::TimePoint(seconds(1000000000))},
      {"1000000000.5", base::TimePoint(seconds(1000000000) + std::chrono::milliseconds(500))},
      {"253402300799", base::TimePoint::max()},  // 9999-12-31T23:59:59Z
      {"1e300", base::TimePoint::max()},
      {"18446744073709551615", base::TimePoint::max()},  // 2^64-1
      {"9223372036854775807", base::TimePoint::max()},
      {"-1e300", base::TimePoint::min()},
      {"-9223372036854775808", base::TimePoint::min()},
      {"0", epoch},
      {"\"1000000000\"", std::nullopt},
      {"null", std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exp ? c.exp : "no claim");
    // The claim is pasted in as raw text, so that the parser sees the number as spelt in the
    // table.
    std::string claims = c.exp ? std::string(R"({"sub":"a","exp":)") + c.exp + "}" : std::string(R"({"sub":"a"})");
    auto t = ParseJWT(B64(R"({"alg":"none"})") + "." + B64(claims) + ".sig");
    ASSERT_TRUE(t.ok()) << t.error().Text();
    EXPECT_EQ(ExpiryOf(*t), c.want);
  }
}

TEST(EscapePathSegmentTest, Table) {
  // Encoding goes byte by byte, so the two UTF-8 bytes of one letter become two escapes. A "%" is
  // encoded as well, which means that text already encoded would be encoded again.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"8d3f0c52-1b7e-4d3a-9c1e-0f6b2a7d9e41", "8d3f0c52-1b7e-4d3a-9c1e-0f6b2a7d9e41"},
      {"tenant-e2e_1.x~", "tenant-e2e_1.x~"},
      {"g-agent?x=1#frag", "g-agent%3Fx%3D1%23frag"},
      {"a/b c", "a%2Fb%20c"},
      {"id\r\nHost: x", "id%0D%0AHost%3A%20x"},
      {"{injected:[1,2]}", "%7Binjected%3A%5B1%2C2%5D%7D"},
      {"\xc3\xa9%", "%C3%A9%25"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(EscapePathSegment(c.in), c.out) << c.in;
}

TEST(GetBasePathTest, FromProgramFilesOrTheDefault) {
  auto sink = std::make_shared<fxlog::MemorySink>();
  fxlog::Logger logger(fxlog::Options{.level = fxlog::Level::kDebug, .sampling = false, .service = {}, .sinks = {sink}});
  const char* old = std::getenv("PROGRAMFILES");
  // Copied before setenv can invalidate the pointer; old is later tested for null alone, to tell
  // an unset variable from an empty one.
  std::string saved = old ? old : "";
  ::setenv("PROGRAMFILES", "/opt/pf", 1);
  EXPECT_EQ(GetBasePath(logger), "/opt/pf/Corvel/");
  EXPECT_TRUE(sink->Lines().empty());
  ::setenv("PROGRAMFILES", "", 1);
  ::setenv("PLATFORM_ROOT", "/tmp/root-x", 1);
  // The default folder follows PLATFORM_ROOT here, while the warning keeps its fixed text.
  EXPECT_EQ(GetBasePath(logger), "/tmp/root-x/Program Files/Corvel/");
  EXPECT_EQ(GetBasePath(logger), "/tmp/root-x/Program Files/Corvel/");
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 2u);  // on every call
  // The sink holds JSON lines, in which a backslash is written twice; the raw string matches that
  // spelling.
  EXPECT_NE(lines[0].find(R"(unable to get PROGRAMFILES env variable; assuming 'C:\\Program Files')"), std::string::npos)
      << lines[0];
  if (old) ::setenv("PROGRAMFILES", saved.c_str(), 1); else ::unsetenv("PROGRAMFILES");
  ::unsetenv("PLATFORM_ROOT");
}

}  // namespace
}  // namespace agent::util
