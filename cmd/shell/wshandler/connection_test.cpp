/*
 * Tests the connection helper against scripted answers, without a network or real waits between
 * most attempts. Connect builds a ScriptedDialer, a CountingBackOff and a FakeTarnway, runs one
 * CreateConnection and returns what was dialled, sent and logged. The tests tell attempts apart by
 * the dialled URLs: a new attempt shows the start URL again, a followed redirect shows its target.
 * The last test runs the real back-off on a fake clock.
 */
#include "cmd/shell/wshandler/connection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <vector>

#include "cmd/shell/wshandler/testing_test.h"

namespace shell::wshandler {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::CapturedLog;
using testing::FakeTarnway;

// What a scripted 101 yields: enough for the helper to wrap, with no input or output behind it.
class NullConn final : public ClientConn {
 public:
  base::Error Close() override { return {}; }
  base::Error ReadMessage(int&, std::string&) override { return base::Error::New("closed"); }
  base::Error SetReadDeadline(base::TimePoint) override { return {}; }
  base::Error WriteMessage(int, const std::string&) override { return {}; }
  base::Error QueueMessage(const base::Context&, std::string) override { return {}; }
  Unwritten TakeUnwritten() override { return {}; }
};

// One scripted answer: a handshake status (0: no response) with its Location, or a plain error.
struct Answer {
  int status = 101;
  std::string location;
};

// Answers dials from a script; the last answer repeats.
class ScriptedDialer final : public WebSocketDialer {
 public:
  explicit ScriptedDialer(std::vector<Answer> script) : script_(std::move(script)) {}

  // Notes URL and headers before choosing the answer, so failed dials are counted too.
  DialResult DialContext(const base::Context&, const std::string& url, const HeaderSet& header) override {
    std::lock_guard lock(mu_);
    urls.push_back(url);
    headers.push_back(header);
    // The index stops at the last entry: with two answers, the third dial takes min(2, 1) = 1. The
    // script needs at least one answer, since size() - 1 would wrap around on an empty one.
    Answer a = script_[std::min(next_++, script_.size() - 1)];
    DialResult r;
    // No response at all, as when the dial fails before any handshake.
    if (a.status == 0) {
      r.err = base::Error::New("dial tcp: connection refused");
      return r;
    }
    r.resp = std::make_unique<HandshakeResponse>();
    r.resp->StatusCode = a.status;
    r.resp->Reason = "Reason";
    // Written in lower case on purpose of the lookup: the helper asks for "Location", so this only
    // works if names are matched without regard to case.
    if (!a.location.empty()) r.resp->Header.emplace_back("location", a.location);
    if (a.status == 101) {
      r.conn = std::make_unique<NullConn>();
    } else {
      // Response and error together, as the real dialer gives them for a declined upgrade.
      r.err = ErrBadHandshake;
    }
    return r;
  }

  std::mutex mu_;
  std::vector<std::string> urls;
  std::vector<HeaderSet> headers;

 private:
  std::vector<Answer> script_;
  size_t next_ = 0;
};

// No wait between attempts; gives up after `tries` waits.
class CountingBackOff final : public ConnectionBackOff {
 public:
  explicit CountingBackOff(int tries, base::Duration wait = base::Duration::zero()) : tries_(tries), wait_(wait) {}
  // With tries_ = 2 the first two calls return the wait and the third kStop, which makes three
  // attempts in all.
  base::Duration NextBackOff() override { return given_++ < tries_ ? wait_ : kStop; }
  void Reset() override {
    given_ = 0;
    ++resets;
  }
  // Counts the calls of Reset, which should come once per CreateConnection and not once per
  // attempt.
  int resets = 0;

 private:
  int tries_;
  base::Duration wait_;
  int given_ = 0;
};

// Everything a test looks at, copied out because the dialer, the log and the fake do not outlive
// Connect.
struct Outcome {
  CreateResult result;
  std::vector<std::string> urls;
  std::vector<HeaderSet> headers;
  int authentications = 0;
  std::string log;
};

// The default of 0 retries allows a single attempt, so success then proves that redirects and 401s
// were handled inside it.
Outcome Connect(const std::string& url, std::vector<Answer> script, int retries = 0, int maxRedirects = 10,
            std::function<base::Error(FakeTarnway&)> onAuthenticate = nullptr) {
  CapturedLog log;
  auto dialer = std::make_shared<ScriptedDialer>(std::move(script));
  ConnectionConfig cfg{std::chrono::seconds(2), maxRedirects, "X-Corvel-Authentication-Context"};
  auto helper =
      NewConnectionHelper(log.logger, dialer, std::make_shared<CountingBackOff>(retries), cfg, base::SystemClock());
  FakeTarnway ap;
  ap.jwt->Set("token-0");
  ap.onAuthenticate = std::move(onAuthenticate);
  Outcome r;
  r.result = helper->CreateConnection(base::Context::Background(), url, ap);
  r.urls = dialer->urls;
  r.headers = dialer->headers;
  r.authentications = ap.authentications;
  r.log = log.All();
  return r;
}

// The path ends in "t/a", so that the relative redirect "b" has a last segment to replace and
// gives "t/b".
const std::string kURL = "wss://tarnway.prod.corvel.localhost/tarnway/v2/controlsocket/t/a";

TEST(ConnectionHelper, FollowsSeeOtherAndPermanentRedirectsWithTheSchemeChanged) {
  struct Case {
    std::string start;
    int status;
    std::string location;
    std::string dialled;
  };
  // Covers http and https turned into their websocket schemes, a target with port and query, a
  // path-only and a relative target, and the step up from ws to wss, which is allowed.
  const std::vector<Case> cases = {
      {kURL, 303, "https://tarnway.c1.prod.corvel.localhost/x", "wss://tarnway.c1.prod.corvel.localhost/x"},
      {kURL, 308, "https://tarnway.c1.prod.corvel.localhost/x", "wss://tarnway.c1.prod.corvel.localhost/x"},
      {kURL, 303, "wss://other.stage.corvel.localhost:8443/y?q=1", "wss://other.stage.corvel.localhost:8443/y?q=1"},
      {kURL, 303, "/elsewhere/t/a", "wss://tarnway.prod.corvel.localhost/elsewhere/t/a"},
      {kURL, 308, "b", "wss://tarnway.prod.corvel.localhost/tarnway/v2/controlsocket/t/b"},
      {"ws://tarnway.prod.corvel.localhost/p", 303, "http://tarnway.c2.prod.corvel.localhost/p",
       "ws://tarnway.c2.prod.corvel.localhost/p"},
      {"ws://tarnway.prod.corvel.localhost/p", 308, "https://tarnway.c2.prod.corvel.localhost/p",
       "wss://tarnway.c2.prod.corvel.localhost/p"},
  };
  for (const auto& c : cases) {
    // The second answer accepts the connection, so two dials are expected: the start and the
    // translated target.
    Outcome r = Connect(c.start, {{c.status, c.location}, {101, ""}});
    ASSERT_FALSE(r.result.err) << c.location << ": " << r.result.err.Text();
    EXPECT_THAT(r.urls, ElementsAre(c.start, c.dialled)) << c.location;
    EXPECT_THAT(r.log, HasSubstr("redirecting to " + c.dialled));
    ASSERT_TRUE(r.result.conn);
    ASSERT_TRUE(r.result.resp);
    EXPECT_EQ(r.result.resp->StatusCode, 101);
  }
}

TEST(ConnectionHelper, OtherRedirectsAndAnswersFailTheAttemptWhichStartsAgainFromTheFirstURL) {
  // 301, 302 and 307 carry a usable Location as well, yet are not followed: the second dial comes
  // from the one retry and goes to kURL.
  for (int status : {301, 302, 307, 403, 500}) {
    Outcome r = Connect(kURL, {{status, "https://tarnway.c1.prod.corvel.localhost/x"}, {101, ""}}, 1);
    ASSERT_FALSE(r.result.err) << status;
    EXPECT_THAT(r.urls, ElementsAre(kURL, kURL)) << status;
    EXPECT_THAT(r.log, HasSubstr("failed to connect: websocket: bad handshake"));
    EXPECT_THAT(r.log, HasSubstr("got response status: " + std::to_string(status) + " Reason"));
  }
  // When the back-off gives up, the attempt's error and the last response come back.
  Outcome r = Connect(kURL, {{307, "https://x.corvel.localhost/"}}, 2);
  EXPECT_TRUE(base::Is(r.result.err, ErrBadHandshake)) << r.result.err.Text();
  ASSERT_TRUE(r.result.resp);
  EXPECT_EQ(r.result.resp->StatusCode, 307);
  // Two waits make three attempts of one dial each.
  EXPECT_EQ(r.urls.size(), 3u);
}

TEST(ConnectionHelper, RedirectsFromWssToWsAreRefused) {
  Outcome r = Connect(kURL, {{303, "http://tarnway.c1.prod.corvel.localhost/x"}, {101, ""}}, 1);
  ASSERT_FALSE(r.result.err);
  // The clear-text address is never dialled; the next attempt starts from the first URL.
  EXPECT_THAT(r.urls, ElementsAre(kURL, kURL));
  // The overall call succeeds on the retry, so the log is the place where the refusal shows.
  EXPECT_THAT(r.log, HasSubstr("refusing redirect from wss to ws"));
}

// The token goes only to the host it was first sent to and to the cloud's own hosts (an
// environment label, then the maker's domain and top-level labels); a redirect elsewhere fails the
// attempt, and the next one starts again from the first URL.
TEST(ConnectionHelper, RedirectsOutsideTheCloudsDomainAreRefused) {
  const std::string kForeign = "wss://ingress.example.co.uk/p";
  // Includes look-alikes: "evilcorvel.localhost" ends in the domain's letters without a dot before
  // them, and "tarnway.prod.corvel.localhost.evil.example" only begins with a cloud host's name.
  const struct {
    std::string start, location;
  } cases[] = {
      {kURL, "wss://evil.example/x"},
      {kURL, "wss://tarnway.prod.corvel.localhost.evil.example/x"},
      {kURL, "wss://evilcorvel.localhost/x"},
      {kURL, "wss://corvel.example/x"},
      {kURL, "wss://127.0.0.1/x"},
      // The maker's domain outside its environments, and a site that shares only the last two
      // labels of the first host.
      {kURL, "wss://corvel.localhost/x"},
      {kURL, "wss://evil.corvel.localhost/x"},
      {kForeign, "wss://evil.co.uk/x"},
      {kForeign, "wss://other.example.co.uk/x"},
      {"ws://127.0.0.1:18444/p", "http://127.0.0.2:18444/p"},
      {"ws://127.0.0.1:18444/p", "http://0.0.1:18444/p"},
  };
  for (const auto& c : cases) {
    // One retry lets the call succeed, and the dialled URLs then show the start twice and the
    // refused target not at all.
    Outcome r = Connect(c.start, {{303, c.location}, {101, ""}}, 1);
    ASSERT_FALSE(r.result.err) << c.location;
    EXPECT_THAT(r.urls, ElementsAre(c.start, c.start)) << c.location;
    EXPECT_THAT(r.log, HasSubstr("refusing redirect to a host outside the cloud's domain")) << c.location;
  }
  // The cloud's hosts in every environment, written in any case, and the first host pass.
  for (const auto& [start, location] : std::vector<std::pair<std::string, std::string>>{
           {kURL, "wss://Tarnway.C3.Prod.Corvel.Localhost./x"},
           {kURL, "wss://tarnway.c1.daily.corvel.localhost/x"},
           {kForeign, "wss://tarnway.c1.prod.corvel.localhost/x"},
           {kForeign, "wss://INGRESS.example.co.uk:8443/q"},
           {"ws://127.0.0.1:18444/p", "http://127.0.0.1:18445/q"}}) {
    // No retry here, so the connection can only come from following the redirect.
    Outcome r = Connect(start, {{308, location}, {101, ""}});
    ASSERT_FALSE(r.result.err) << location;
    EXPECT_EQ(r.urls.size(), 2u) << location;
  }
}

TEST(ConnectionHelper, RedirectWithoutLocationEndsTheAttempt) {
  Outcome r = Connect(kURL, {{303, ""}});
  EXPECT_TRUE(r.result.err);
  EXPECT_THAT(r.log, HasSubstr("failed to get redirect URL: "));
  // The redirect has nowhere to go, so it must not lead to a second dial within the attempt.
  EXPECT_EQ(r.urls.size(), 1u);
}

TEST(ConnectionHelper, EndlessRedirectsAreDialledMaxRedirectsTimesPerAttempt) {
  struct Case {
    int maxRedirects;
    size_t dialsPerAttempt;
  };
  // Two waits give three attempts, hence the factor 3 below: a limit of 10 makes 30 dials, 3 makes
  // 9, and 0 or -1 makes none while still reporting the limit's error.
  for (Case c : {Case{10, 10}, Case{3, 3}, Case{0, 0}, Case{-1, 0}}) {
    Outcome r = Connect(kURL, {{303, kURL}}, 2, c.maxRedirects);
    EXPECT_TRUE(base::Is(r.result.err, errConnectionRedirectMax)) << r.result.err.Text();
    EXPECT_EQ(r.result.err.Text(), "too many redirect attempts");
    EXPECT_EQ(r.urls.size(), 3 * c.dialsPerAttempt) << c.maxRedirects;
  }
}

TEST(ConnectionHelper, UnauthorizedAuthenticatesAgainAndTheNextDialCarriesTheNewToken) {
  Outcome r = Connect(kURL, {{401, ""}, {401, ""}, {101, ""}});
  ASSERT_FALSE(r.result.err) << r.result.err.Text();
  // One authentication for each 401, none before the first dial, which goes out with the token
  // already set.
  EXPECT_EQ(r.authentications, 2);
  ASSERT_EQ(r.headers.size(), 3u);
  // Only the configured header, in its written case, with the raw token.
  EXPECT_EQ(r.headers[0], (HeaderSet{{"X-Corvel-Authentication-Context", "token-0"}}));
  EXPECT_EQ(r.headers[1], (HeaderSet{{"X-Corvel-Authentication-Context", "token-1"}}));
  EXPECT_EQ(r.headers[2], (HeaderSet{{"X-Corvel-Authentication-Context", "token-2"}}));

  // A 401 and a redirect count against the same limit.
  Outcome mixed = Connect(kURL, {{401, ""}, {303, kURL}, {401, ""}, {101, ""}}, 0, 3);
  // The 401, the 303 and the second 401 use up the three dials, so the 101 that follows in the
  // script is not reached.
  EXPECT_TRUE(base::Is(mixed.result.err, errConnectionRedirectMax));
  EXPECT_EQ(mixed.urls.size(), 3u);

  // A failed authentication ends the attempt.
  const base::Error refused = base::Error::New("refused");
  Outcome failed = Connect(kURL, {{401, ""}}, 0, 10, [&](FakeTarnway&) { return refused; });
  // The added prefix must not hide the cause: the returned error still matches the one
  // Authenticate gave.
  EXPECT_TRUE(base::Is(failed.result.err, refused));
  EXPECT_EQ(failed.result.err.Text(), "failed to re-authenticate: refused");
  EXPECT_THAT(failed.log, HasSubstr("failed to re-authenticate"));
  EXPECT_EQ(failed.urls.size(), 1u);
}

TEST(ConnectionHelper, EndOfTheContextDuringTheWaitEndsAtOnce) {
  CapturedLog log;
  auto dialer = std::make_shared<ScriptedDialer>(std::vector<Answer>{{0, ""}});
  auto backOff = std::make_shared<CountingBackOff>(100, std::chrono::hours(1));
  auto helper = NewConnectionHelper(log.logger, dialer, backOff, ConnectionConfig{{}, 10, "h"}, base::SystemClock());
  FakeTarnway ap;
  auto ctx = base::Context::WithCancel(base::Context::Background());
  // Cancels while the helper sits in its first wait, which would otherwise last an hour; the 5 s
  // bound below leaves room for a slow machine.
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ctx.Cancel();
  });
  auto begun = std::chrono::steady_clock::now();
  CreateResult r = helper->CreateConnection(ctx, kURL, ap);
  // Joined before leaving the test, since destroying a joinable std::thread ends the program.
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(5));
  // The context's error wins over the refused dial that led to the wait.
  EXPECT_TRUE(base::Is(r.err, ctx.Err())) << r.err.Text();
  EXPECT_EQ(dialer->urls.size(), 1u);
  EXPECT_EQ(backOff->resets, 1);
  EXPECT_THAT(log.All(), HasSubstr("failed to connect: dial tcp: connection refused"));
}

TEST(ConnectionBackOff, GivesUpAfterFifteenMinutes) {
  // Time moves only through Advance below, so fifteen minutes pass without real waiting and the
  // back-off sees exactly the waits it handed out.
  base::FakeClock clock;
  auto b = NewConnectionBackOff(clock);
  b->Reset();
  base::Duration total{0};
  int waits = 0;
  while (true) {
    base::Duration d = b->NextBackOff();
    if (d == base::BackOff::kStop) break;
    EXPECT_LE(d, std::chrono::seconds(90));  // 60 s at most, spread by 50 %
    total += d;
    clock.Advance(d);
    ++waits;
  }
  EXPECT_LE(total, std::chrono::minutes(15));
  // The sum may stop short by one wait that no longer fits. At up to 90 s that leaves 15 - 1.5 =
  // 13.5 minutes, so 13 is a bound with some room.
  EXPECT_GT(total, std::chrono::minutes(13));
  EXPECT_GT(waits, 10);
  b->Reset();
  // A back-off that has given up must be usable again after Reset, as CreateConnection relies on
  // for its next call.
  EXPECT_NE(b->NextBackOff(), base::BackOff::kStop);
}

}  // namespace
}  // namespace shell::wshandler
