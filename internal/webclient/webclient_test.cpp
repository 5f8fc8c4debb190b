#include "internal/webclient/webclient.h"

#include <gtest/gtest.h>

#include <map>

namespace agent::webclient {
namespace {

TEST(Header, NamesMatchWithoutRegardToCase) {
  Header h;
  h.Add("X-Corvel-Ocra-Challenge", "1234");
  h.Add("set-cookie", "a");
  h.Add("Set-Cookie", "b");
  EXPECT_EQ(h.Get("x-corvel-ocra-challenge"), "1234");
  EXPECT_EQ(h.Get("X-CORVEL-OCRA-CHALLENGE"), "1234");
  EXPECT_EQ(h.Values("SET-COOKIE"), (std::vector<std::string>{"a", "b"}));
  h.Set("SET-COOKIE", "c");
  EXPECT_EQ(h.Values("set-cookie"), (std::vector<std::string>{"c"}));
  h.Del("x-corvel-OCRA-challenge");
  EXPECT_FALSE(h.Has("X-Corvel-Ocra-Challenge"));
  EXPECT_EQ(h.Get("missing"), "");
}

TEST(NewRequest, RefusesAddressesThatDoNotParse) {
  EXPECT_TRUE(NewRequest("POST", "https://kestle.prod.corvel.localhost:18443/v2/x/jwt").ok());
  EXPECT_FALSE(NewRequest("POST", "https://bad host/").ok());
  EXPECT_FALSE(NewRequest("POST", "://nothing").ok());
  EXPECT_FALSE(NewRequest("POST", "").ok());
  auto ftp = NewRequest("GET", "ftp://example.localhost/file");
  ASSERT_FALSE(ftp.ok());
  EXPECT_EQ(ftp.error().Text(), "unsupported protocol scheme \"ftp\"");
}

TEST(Hostname, DropsPortAndBrackets) {
  EXPECT_EQ(Hostname("https://Kestle.C1.prod.corvel.localhost:18443/a?b"), "kestle.c1.prod.corvel.localhost");
  EXPECT_EQ(Hostname("http://[::1]:80/"), "::1");
  EXPECT_EQ(Hostname("not a url"), "");
}

TEST(ProxyFromEnvironment, EitherLetterCaseUpperFirst) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string url;
    std::string proxy;
    std::string no_proxy;
  } cases[] = {
      {{{"HTTPS_PROXY", "http://upper:1"}, {"https_proxy", "http://lower:2"}}, "https://a.localhost/", "http://upper:1",
       ""},
      {{{"https_proxy", "http://lower:2"}}, "https://a.localhost/", "http://lower:2", ""},
      {{{"HTTPS_PROXY", ""}, {"https_proxy", "http://lower:2"}}, "https://a.localhost/", "http://lower:2", ""},
      {{{"HTTP_PROXY", "http://plain:3"}}, "https://a.localhost/", "", ""},
      {{{"HTTP_PROXY", "http://plain:3"}}, "http://a.localhost/", "http://plain:3", ""},
      {{{"http_proxy", "http://plain:4"}}, "http://a.localhost/", "http://plain:4", ""},
      {{{"HTTPS_PROXY", "http://p:1"}, {"no_proxy", ".corvel.localhost"}}, "https://a.localhost/", "http://p:1",
       ".corvel.localhost"},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "x"}, {"no_proxy", "y"}}, "https://a.localhost/", "http://p:1",
       "x"},
      // Loopback never goes through a proxy.
      {{{"HTTPS_PROXY", "http://p:1"}}, "https://localhost:8443/", "", ""},
      {{{"HTTPS_PROXY", "http://p:1"}}, "https://127.0.0.1:8443/", "", ""},
      {{{"HTTPS_PROXY", "http://p:1"}}, "https://[::1]:8443/", "", ""},
      {{}, "https://a.localhost/", "", ""},
  };
  for (const Case& c : cases) {
    auto getenv = [&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    ProxySettings s = ProxyFromEnvironment(c.url, getenv);
    EXPECT_EQ(s.proxy, c.proxy) << c.url;
    EXPECT_EQ(s.no_proxy, c.no_proxy) << c.url;
  }
}

TEST(Client, NoResponseIsAnErrorNamingTheRequest) {
  Client client(Options{std::chrono::seconds(5), nullptr});
  auto req = NewRequest("POST", "https://127.0.0.1:1/v2/jwt");
  ASSERT_TRUE(req.ok());
  auto resp = client.Do(base::Context::Background(), *req);
  ASSERT_FALSE(resp.ok());
  EXPECT_TRUE(resp.error().Text().starts_with("Post \"https://127.0.0.1:1/v2/jwt\": ")) << resp.error().Text();
}

TEST(Client, AnEndedContextSendsNothing) {
  base::Context ctx = base::Context::WithCancel(base::Context::Background());
  ctx.Cancel();
  auto req = NewRequest("GET", "https://127.0.0.1:1/");
  ASSERT_TRUE(req.ok());
  auto resp = Client().Do(ctx, *req);
  ASSERT_FALSE(resp.ok());
  EXPECT_TRUE(base::Is(resp.error(), base::kErrCanceled));
}

}  // namespace
}  // namespace agent::webclient
