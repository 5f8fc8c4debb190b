// The web client's own rules over real HTTPS, against the simulator's echo endpoint.
#include <gtest/gtest.h>

#include "internal/webclient/webclient.h"
#include "tests/e2e/cloud/sim_fixture.h"

namespace agent::e2e {
namespace {

using nlohmann::json;
using webclient::Client;
using webclient::NewRequest;
using webclient::Options;
using webclient::Request;

// Each test scripts the simulator first and then sends through a real client. ASSERT_FALSE needs a
// function that returns void, and on failure it leaves only Script: the test is marked failed but
// its body runs on.
class WebClientTest : public SimTest {
 protected:
  std::string Url(const std::string& path, std::string_view cluster = "") { return sim().ApiBase(cluster) + path; }
  void Script(const json& rules) { ASSERT_FALSE(sim().AddRules(rules)); }
};

// The header goes out in mixed case and is looked up in lower case in the echoed JSON. The
// response side is checked the same way, with a lower-case Get for a header sent in mixed case.
TEST_F(WebClientTest, HeadersGoOutAndComeBackWithoutRegardToCase) {
  auto req = NewRequest("POST", Url("/echo/headers"), "payload");
  ASSERT_TRUE(req.ok());
  req->header.Set("X-Corvel-Ocra-Response", "12345678");
  auto resp = Client().Do(base::Context::Background(), *req);
  ASSERT_TRUE(resp.ok()) << resp.error().Text();
  EXPECT_EQ(resp->status_code, 200);
  EXPECT_EQ(resp->header.Get("x-echo-method"), "POST");  // sent as X-Echo-Method
  // The body has to be read before resp->body is parsed. ReadBody returns an error object that is
  // false on success, hence ASSERT_FALSE.
  ASSERT_FALSE(resp->ReadBody());
  json echo = json::parse(resp->body);
  EXPECT_EQ(echo.at("headers").at("x-corvel-ocra-response"), "12345678");
  EXPECT_EQ(echo.at("body"), "payload");
  // No content type that the request did not ask for.
  EXPECT_FALSE(echo.at("headers").contains("content-type"));
}

// Every case starts as a POST with the body "payload". 301, 302 and 303 must arrive at the target
// as a GET with an empty body, while 307 and 308 must repeat the method and the body.
TEST_F(WebClientTest, RedirectsFollowTheMethodRules) {
  struct Case {
    int status;
    std::string method;
    std::string body;
  } cases[] = {{301, "GET", ""}, {302, "GET", ""}, {303, "GET", ""}, {307, "POST", "payload"}, {308, "POST", "payload"}};
  for (const Case& c : cases) {
    // Every case scripts the same path with another status, so the simulator is reset before the
    // next rule goes in.
    ASSERT_FALSE(sim().Reset());
    Script(json::array({{{"match", {{"path", "^/echo/start$"}}},
                         {"redirect", {{"status", c.status}, {"path", "/echo/target"}}}}}));
    std::vector<std::string> hops;
    Options o;
    // The hook sees the request about to be sent and the ones already made. Returning an empty
    // error lets the redirect go ahead. On the first hop `via` holds just the original request, so
    // for 303 the entry reads "GET <target URL> after 1".
    o.check_redirect = [&](const Request& next, const std::vector<Request>& via) {
      hops.push_back(next.method + " " + next.url + " after " + std::to_string(via.size()));
      return base::Error();
    };
    auto req = NewRequest("POST", Url("/echo/start"), "payload");
    ASSERT_TRUE(req.ok());
    auto resp = Client(o).Do(base::Context::Background(), *req);
    ASSERT_TRUE(resp.ok()) << resp.error().Text();
    ASSERT_FALSE(resp->ReadBody());
    json echo = json::parse(resp->body);
    EXPECT_EQ(echo.at("path"), "/echo/target") << c.status;
    EXPECT_EQ(echo.at("method"), c.method) << c.status;
    EXPECT_EQ(echo.at("body"), c.body) << c.status;
    EXPECT_EQ(resp->url, Url("/echo/target"));
    // Comparing the whole vector also proves that the hook ran exactly once, and that it was shown
    // the rewritten method rather than the original POST.
    EXPECT_EQ(hops, std::vector<std::string>{c.method + " " + Url("/echo/target") + " after 1"});
  }
}

// The target path is the one that redirects, so the chain can end only by the client's own limit
// or by the rule running out. The two halves of the test cover one each.
TEST_F(WebClientTest, WithoutAHookTenRedirectsAreTheLimit) {
  Script(json::array({{{"match", {{"path", "^/echo/loop$"}}}, {"times", -1},
                       {"redirect", {{"status", 302}, {"path", "/echo/loop"}}}}}));
  auto req = NewRequest("GET", Url("/echo/loop"));
  ASSERT_TRUE(req.ok());
  auto resp = Client().Do(base::Context::Background(), *req);
  ASSERT_FALSE(resp.ok());
  EXPECT_NE(resp.error().Text().find("stopped after 10 redirects"), std::string::npos) << resp.error().Text();

  // With a hook the hook decides; the request deadline bounds the chain.
  ASSERT_FALSE(sim().Reset());
  // Fourteen redirects are more than the ten allowed without a hook. Once the rule is used up, the
  // fifteenth request gets the normal echo answer, which is the 200 expected below.
  Script(json::array({{{"match", {{"path", "^/echo/loop$"}}}, {"times", 14},
                       {"redirect", {{"status", 302}, {"path", "/echo/loop"}}}}}));
  Options o;
  o.timeout = base::seconds(20);
  o.check_redirect = [](const Request&, const std::vector<Request>&) { return base::Error(); };
  resp = Client(o).Do(base::Context::Background(), *req);
  ASSERT_TRUE(resp.ok()) << resp.error().Text();
  EXPECT_EQ(resp->status_code, 200);
}

// A 307 repeats the body, so following this redirect would send it over plain HTTP. The target is
// the simulator's control port, which is a real address, so the error text is checked to show that
// the client refused and did not merely fail to connect.
TEST_F(WebClientTest, ARedirectFromHttpsToHttpIsRefused) {
  Script(json::array({{{"match", {{"path", "^/echo/start$"}}},
                       {"redirect", {{"status", 307}, {"url", fmt::format("http://127.0.0.1:{}/health",
                                                                            sim().control_port())}}}}}));
  bool hook_called = false;
  Options o;
  o.check_redirect = [&](const Request&, const std::vector<Request>&) {
    hook_called = true;
    return base::Error();
  };
  auto req = NewRequest("POST", Url("/echo/start"), "secret-bearing body");
  ASSERT_TRUE(req.ok());
  auto resp = Client(o).Do(base::Context::Background(), *req);
  ASSERT_FALSE(resp.ok());
  EXPECT_NE(resp.error().Text().find("refused redirect from https to http"), std::string::npos)
      << resp.error().Text();
  // The scheme check comes before the hook, so a hook that accepts every redirect cannot let this
  // one through.
  EXPECT_FALSE(hook_called);
}

// Both paths redirect with 307 to /echo/target and differ only in the host. On the way to the c1
// host Authorization must be dropped, on the same host it must stay, and X-Custom must arrive in
// both cases.
TEST_F(WebClientTest, CredentialsStayWithTheFirstHost) {
  Script(json::array({
      {{"match", {{"path", "^/echo/away$"}}},
       {"redirect", {{"status", 307}, {"host", CloudSim::ApiHost("c1")}, {"path", "/echo/target"}}}},
      {{"match", {{"path", "^/echo/near$"}}}, {"redirect", {{"status", 307}, {"path", "/echo/target"}}}},
  }));
  for (const auto& [path, kept] : {std::pair{"/echo/away", false}, std::pair{"/echo/near", true}}) {
    auto req = NewRequest("POST", Url(path));
    ASSERT_TRUE(req.ok());
    req->header.Set("Authorization", "Bearer t");
    req->header.Set("X-Custom", "c");
    auto resp = Client().Do(base::Context::Background(), *req);
    ASSERT_TRUE(resp.ok()) << resp.error().Text();
    ASSERT_FALSE(resp->ReadBody());
    json headers = json::parse(resp->body).at("headers");
    EXPECT_EQ(headers.contains("authorization"), kept) << path;
    EXPECT_EQ(headers.at("x-custom"), "c") << path;
  }
}

// The rule applies twice because two requests are made: the first is bounded by the client's
// timeout, the second by the context's deadline. Both must end in the same error kind, so callers
// need not tell them apart.
TEST_F(WebClientTest, TheTimeoutAndTheContextBoundARequest) {
  Script(json::array({{{"match", {{"path", "^/echo/slow$"}}}, {"delay", 3}, {"times", 2}}}));
  auto req = NewRequest("GET", Url("/echo/slow"));
  ASSERT_TRUE(req.ok());
  auto resp = Client(Options{std::chrono::milliseconds(300), nullptr}).Do(base::Context::Background(), *req);
  ASSERT_FALSE(resp.ok());
  EXPECT_TRUE(base::Is(resp.error(), base::kErrDeadlineExceeded)) << resp.error().Text();

  base::Context ctx =
      base::Context::WithTimeout(base::Context::Background(), std::chrono::milliseconds(300), base::SystemClock());
  resp = Client().Do(ctx, *req);
  ASSERT_FALSE(resp.ok());
  EXPECT_TRUE(base::Is(resp.error(), base::kErrDeadlineExceeded)) << resp.error().Text();
}

TEST_F(WebClientTest, TheTrustStoreDecides) {
  auto req = NewRequest("GET", Url("/echo/tls"));
  ASSERT_TRUE(req.ok());
  // Without the test CA the simulator's certificate is not trusted.
  unsetenv("SSL_CERT_FILE");
  auto resp = Client(Options{base::seconds(10), nullptr}).Do(base::Context::Background(), *req);
  // The variable belongs to the whole process, so it is put back before any assertion. A failing
  // ASSERT returns from the test at once and would otherwise leave later tests without the CA. The
  // client is both built and used while the variable is unset.
  setenv("SSL_CERT_FILE", sim().ca_file().c_str(), 1);
  ASSERT_FALSE(resp.ok());
  EXPECT_NE(resp.error().Text().find("certificate"), std::string::npos) << resp.error().Text();
  // With it, cluster hosts are covered as well.
  req = NewRequest("GET", Url("/echo/tls", "c3"));
  ASSERT_TRUE(req.ok());
  resp = Client(Options{base::seconds(10), nullptr}).Do(base::Context::Background(), *req);
  ASSERT_TRUE(resp.ok()) << resp.error().Text();
}

}  // namespace
}  // namespace agent::e2e
