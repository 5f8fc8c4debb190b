/*
 * Tests the address parser and, through whole result strings, how each form of reference takes
 * what it lacks from a base address.
 */
#include "cmd/shell/wshandler/url.h"

#include <gtest/gtest.h>

namespace shell::wshandler {
namespace {

TEST(URL, ReferencesResolveAgainstTheDialledAddress) {
  auto base = ParseURL("wss://Tarnway.Prod.corvel.localhost:8443/tarnway/v2/controlsocket/t/a?q=1");
  ASSERT_TRUE(base);
  // The host was given with capitals: parsing lowers them.
  EXPECT_EQ(base->Host, "tarnway.prod.corvel.localhost");
  EXPECT_EQ(base->Port, "8443");
  struct Case {
    const char* ref;
    const char* want;
  };
  // The base path ends in "/t/a": "b" replaces only the last segment, giving "/t/b", while
  // "../u/a" drops "t" as well, giving "/u/a". The base's "q=1" survives in no result.
  const Case cases[] = {
      {"https://x.corvel.localhost/p", "https://x.corvel.localhost/p"},
      {"//y.corvel.localhost:1/p", "wss://y.corvel.localhost:1/p"},
      {"/other/path?z=2", "wss://tarnway.prod.corvel.localhost:8443/other/path?z=2"},
      {"b", "wss://tarnway.prod.corvel.localhost:8443/tarnway/v2/controlsocket/t/b"},
      {"../u/a", "wss://tarnway.prod.corvel.localhost:8443/tarnway/v2/controlsocket/u/a"},
      {"./c#frag", "wss://tarnway.prod.corvel.localhost:8443/tarnway/v2/controlsocket/t/c"},
      {"?only=query", "wss://tarnway.prod.corvel.localhost:8443/tarnway/v2/controlsocket/t/a?only=query"},
      {"https://[::1]:9/x", "https://[::1]:9/x"},
  };
  for (const auto& c : cases) {
    auto got = ResolveReference(*base, c.ref);
    ASSERT_TRUE(got) << c.ref;
    EXPECT_EQ(got->String(), c.want) << c.ref;
  }
  // Empty text and a scheme without a host resolve to nothing, even though the base is valid.
  EXPECT_FALSE(ResolveReference(*base, ""));
  EXPECT_FALSE(ResolveReference(*base, "https://"));
  EXPECT_EQ(ParseURL("https://[::1]:9/x")->Hostname(), "::1");
  EXPECT_FALSE(ParseURL("no-scheme/x"));
  EXPECT_FALSE(ParseURL("wss://host:port/x"));
}

}  // namespace
}  // namespace shell::wshandler
