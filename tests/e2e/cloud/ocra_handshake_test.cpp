// The token handshake against the cloud simulator: tokens, refusals, cluster redirects and the
// retries under the back-off.
#include <gtest/gtest.h>

#include "internal/ocra/ocra.h"
#include "tests/e2e/cloud/sim_fixture.h"

namespace agent::e2e {
namespace {

using nlohmann::json;
using ocra::JWTResult;
using ocra::RequestParams;

// Params puts this name into JWTHeader and the last test scripts a token under it.
// MissingHeadersFailTheTry spells the same name out in its expected error text, so the two have to
// change together.
constexpr char kJwtHeader[] = "x-corvel-authentication-context";

class HandshakeTest : public SimTest {
 protected:
  // The default secret fits the agent's URL only; a tenant URL needs kSiteSecret passed along.
  // WithRetry is not touched here, as RunWithRetry is the one that turns it on.
  RequestParams Params(const std::string& url, const char* secret = kAgentSecret) {
    RequestParams p;
    p.URL = url;
    p.JWTHeader = kJwtHeader;
    auto s = ocra::DecodeSecret(secret);
    // An EXPECT, because the ASSERT macros return without a value and do not compile in a function
    // that has a result.
    EXPECT_TRUE(s.ok());
    p.Secret = *s;
    p.Timeout = base::seconds(10);
    p.MaxRetryTime = base::hours(24);
    return p;
  }
  RequestParams AgentParams() { return Params(sim().AgentTokenURL(kTenant, kAgent)); }

  // Uses the system clock, so time-outs in tests that call this pass in real time.
  JWTResult Run(const RequestParams& p) {
    return ocra::RequestJWT(base::Context::Background(), logger_, p, base::SystemClock());
  }

  // With retry, the waits on a fake clock.
  JWTResult RunWithRetry(RequestParams p, std::vector<base::Duration>* waits = nullptr,
                         const base::Context& ctx = base::Context::Background(),
                         const std::function<bool(size_t)>& advance = {}) {
    // The parameters were taken by value, so the caller's own copy is left unchanged.
    p.WithRetry = true;
    base::FakeClock clock;
    JWTResult r;
    // The retry client logs each failure just before it waits.
    auto asleep = [this](size_t n) { return TimesLogged("Retrying due to http POST error") > n; };
    // Wait number n counts as begun once more than n retry lines are logged, so the third wait (n
    // = 2) needs three lines. The count covers the log of the whole test, which means a test can
    // use this helper for one handshake only: a second would find the first one's lines and have
    // its clock moved too early. DriveFakeClock joins the task before it returns, so r is complete
    // when it is read.
    auto w = DriveFakeClock(clock, [&] { r = ocra::RequestJWT(ctx, logger_, p, clock); }, asleep, advance);
    if (waits) *waits = w;
    return r;
  }

  // A failed ASSERT leaves only this function; the calling test goes on with its next line.
  void Script(const json& rules) { ASSERT_FALSE(sim().AddRules(rules)); }

  // The expected value comes from the simulator's own list of issued tokens, newest last. An empty
  // list gives an empty string.
  std::string LastToken() {
    auto t = sim().Tokens();
    EXPECT_TRUE(t.ok());
    return t.ok() && !t->empty() ? t->back().at("token").get<std::string>() : "";
  }

  // Keeps the order of arrival. Redirected requests are counted as well, since each hop is a
  // request of its own to the simulator.
  static std::vector<json> OfKind(const json& requests, const std::string& kind) {
    std::vector<json> out;
    for (const json& r : requests) {
      if (r.at("kind") == kind) out.push_back(r);
    }
    return out;
  }
};

TEST_F(HandshakeTest, SuccessReturnsTheToken) {
  struct Case {
    std::string url;
    const char* secret;
  } cases[] = {
      {sim().TenantTokenURL(kTenant), kSiteSecret},
      {sim().AgentTokenURL(kTenant, kAgent), kAgentSecret},
  };
  for (const Case& c : cases) {
    // Empties the simulator's request list, so the indexes and counts below hold for one case. The
    // loops here rely on the tenant and the agent staying registered across a reset. The log sink
    // is not emptied and gathers lines from all the cases.
    ASSERT_FALSE(sim().Reset());
    JWTResult r = Run(Params(c.url, c.secret));
    ASSERT_FALSE(r.error) << r.error.Text();
    EXPECT_EQ(r.jwt, LastToken());
    // Two dots separate the three parts of a signed token: header, payload and signature.
    EXPECT_EQ(std::count(r.jwt.begin(), r.jwt.end(), '.'), 2);
    EXPECT_EQ(r.cluster, "");
    json reqs = Requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].at("method"), "POST");
    EXPECT_EQ(reqs[0].at("kind"), "challenge");
    EXPECT_EQ(reqs[0].at("body"), "");
    // Only the second POST carries the one-time password. Its absence here shows that the first
    // request merely asks for a challenge.
    EXPECT_FALSE(reqs[0].at("headers").contains("x-corvel-ocra-response"));
    EXPECT_EQ(reqs[1].at("method"), "POST");
    EXPECT_EQ(reqs[1].at("kind"), "answer");
    EXPECT_EQ(reqs[1].at("headers").at("x-corvel-ocra-response").get<std::string>().size(), 8u);
    EXPECT_EQ(reqs[1].at("status"), 200);
    // Neither the password nor the token reaches the log.
    EXPECT_FALSE(Logged(reqs[1].at("headers").at("x-corvel-ocra-response").get<std::string>()));
    EXPECT_FALSE(Logged(r.jwt));
  }
  EXPECT_TRUE(Logged("\"msg\":\"1: Request Ocra Challenge\""));
  EXPECT_TRUE(Logged("\"msg\":\"Received Ocra challenge\""));
  EXPECT_TRUE(Logged("\"msg\":\"Calculated Ocra response\""));
  EXPECT_TRUE(Logged("\"msg\":\"2: Send Ocra Response\""));
}

// The site secret is well formed but belongs to the tenant, not to the agent. The challenge is
// therefore still handed out and the 401 comes for the second request, which is why the expected
// text ends in "response".
TEST_F(HandshakeTest, AWrongSecretIsRefusedPermanently) {
  JWTResult r = Run(Params(sim().AgentTokenURL(kTenant, kAgent), kSiteSecret));
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(base::Is(r.error, ocra::ErrPermanentServerErrorResponse));
  EXPECT_EQ(r.error.Text(), "permanent error response from server: received 401 sending ocra response");
  EXPECT_TRUE(r.jwt.empty());
}

// Of the statuses tried, 400, 401, 403 and 404 are permanent. The other 4xx codes (402, 409, 429)
// count as transient, just like the 5xx codes.
TEST_F(HandshakeTest, ErrorStatusesArePermanentOrTransient) {
  struct Case {
    std::string kind;
    int status;
    bool permanent;
  } cases[] = {
      {"challenge", 400, true},  {"challenge", 401, true},  {"challenge", 403, true},  {"challenge", 404, true},
      {"challenge", 402, false}, {"challenge", 409, false}, {"challenge", 429, false}, {"challenge", 500, false},
      {"challenge", 503, false}, {"answer", 401, true},     {"answer", 404, true},     {"answer", 500, false},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(sim().Reset());
    // A rule without "times" serves one matching request and is then used up. For an "answer" case
    // the challenge does not match, so the simulator handles it normally and the handshake gets as
    // far as its second request.
    Script(json::array({{{"match", {{"kind", c.kind}}}, {"status", c.status}, {"body", "refused here"}}}));
    JWTResult r = Run(AgentParams());
    ASSERT_TRUE(r.error) << c.kind << " " << c.status;
    // Identifiable through any further wrapping, as the enrolment wraps it.
    base::Error wrapped = base::Wrapf("registration failed: {}", r.error);
    const base::Error& want = c.permanent ? ocra::ErrPermanentServerErrorResponse : ocra::ErrTransientServerErrorResponse;
    const base::Error& other = c.permanent ? ocra::ErrTransientServerErrorResponse : ocra::ErrPermanentServerErrorResponse;
    EXPECT_TRUE(base::Is(wrapped, want)) << c.kind << " " << c.status;
    EXPECT_FALSE(base::Is(wrapped, other)) << c.kind << " " << c.status;
    // For {"challenge", 429} this gives the transient error's text followed by ": received 429
    // sending ocra request".
    EXPECT_EQ(r.error.Text(), fmt::format("{}: received {} sending ocra {}", want.Text(), c.status,
                                          c.kind == "challenge" ? "request" : "response"));
  }
  EXPECT_TRUE(Logged("\"msg\":\"permanent server error requesting ocra challenge\""));
  EXPECT_TRUE(Logged("\"msg\":\"transient server error requesting ocra challenge\""));
  EXPECT_TRUE(Logged("\"msg\":\"permanent server error sending ocra response\""));
  EXPECT_TRUE(Logged("\"response code\":500,\"response\":\"refused here\""));
}

TEST_F(HandshakeTest, MissingHeadersFailTheTry) {
  // The status is a success, so the try can fail only on the absent challenge header.
  Script(json::array({{{"match", {{"kind", "challenge"}}}, {"status", 200}}}));
  JWTResult r = Run(AgentParams());
  EXPECT_TRUE(base::Is(r.error, ocra::errOcraRequestFailure));
  EXPECT_EQ(r.error.Text(), "empty challenge: ocra request failed");

  // The rule above was spent on the first run, so this challenge succeeds and the failure moves on
  // to the answer. The unrelated header shows that the client looks for the token by name and does
  // not take whatever header is there.
  Script(json::array({{{"match", {{"kind", "answer"}}}, {"status", 200}, {"headers", {{"x-other", "1"}}}}}));
  r = Run(AgentParams());
  EXPECT_EQ(r.error.Text(), "failed to find jwt in x-corvel-authentication-context header");

  // The token is read from the header the caller names, in any letter case.
  ASSERT_FALSE(sim().Settings({{"jwt_header", "X-Token-Here"}}));
  RequestParams p = AgentParams();
  p.JWTHeader = "x-token-here";
  r = Run(p);
  EXPECT_FALSE(r.error) << r.error.Text();
  EXPECT_EQ(r.jwt, LastToken());
}

// After 301, 302 or 303 the client follows with a GET, while 307 and 308 keep the POST. The
// cluster has to be learnt in both groups.
TEST_F(HandshakeTest, ARedirectToAClusterHostRewritesTheAddress) {
  struct Case {
    int status;
    std::string method_at_target;
  } cases[] = {{301, "GET"}, {302, "GET"}, {303, "GET"}, {307, "POST"}, {308, "POST"}};
  for (const Case& c : cases) {
    ASSERT_FALSE(sim().Reset());
    // Matching on the main host as well keeps the rule away from the followed request, so c1
    // answers with a real challenge.
    Script(json::array({{{"match", {{"kind", "challenge"}, {"host", CloudSim::ApiHost()}}},
                         {"redirect", {{"status", c.status}, {"host", CloudSim::ApiHost("c1")}}}}}));
    JWTResult r = Run(AgentParams());
    ASSERT_FALSE(r.error) << c.status << ": " << r.error.Text();
    EXPECT_EQ(r.cluster, "c1");
    EXPECT_EQ(r.jwt, LastToken());
    json reqs = Requests();
    // The three are the challenge at the main host, the challenge again at c1 and the answer at
    // c1. A fourth would mean that the answer had gone to the main host first and been redirected
    // too.
    ASSERT_EQ(reqs.size(), 3u) << reqs.dump();
    EXPECT_EQ(reqs[0].at("host"), CloudSim::ApiHost());
    EXPECT_EQ(reqs[0].at("status"), c.status);
    EXPECT_EQ(reqs[1].at("host"), CloudSim::ApiHost("c1"));
    EXPECT_EQ(reqs[1].at("method"), c.method_at_target) << c.status;
    EXPECT_EQ(reqs[1].at("kind"), "challenge");
    // The answer goes straight to the cluster's host, same path.
    EXPECT_EQ(reqs[2].at("host"), CloudSim::ApiHost("c1"));
    EXPECT_EQ(reqs[2].at("kind"), "answer");
    // Holds for all five statuses: a challenge that was turned into a GET must not change the
    // method of the answer.
    EXPECT_EQ(reqs[2].at("method"), "POST");
    EXPECT_EQ(reqs[2].at("path"), reqs[0].at("path"));
  }
  EXPECT_TRUE(Logged("\"msg\":\"fetched cluster from redirect: c1\""));
  EXPECT_TRUE(Logged("\"msg\":\"redirected to cluster c1\""));
}

TEST_F(HandshakeTest, TheLastHopOfARedirectChainDecides) {
  // prod -> c1 -> c2: the cluster is c2.
  Script(json::array({
      {{"match", {{"kind", "challenge"}, {"host", CloudSim::ApiHost()}}},
       {"redirect", {{"status", 302}, {"host", CloudSim::ApiHost("c1")}}}},
      {{"match", {{"kind", "challenge"}, {"host", CloudSim::ApiHost("c1")}}},
       {"redirect", {{"status", 307}, {"host", CloudSim::ApiHost("c2")}}}},
  }));
  JWTResult r = Run(AgentParams());
  ASSERT_FALSE(r.error) << r.error.Text();
  EXPECT_EQ(r.cluster, "c2");
  // The answer is the last request, so its host shows which address the client kept after the
  // chain.
  EXPECT_EQ(Requests().back().at("host"), CloudSim::ApiHost("c2"));

  // prod -> c1 -> prod: the last hop has no cluster label, so none is learnt.
  ASSERT_FALSE(sim().Reset());
  Script(json::array({
      {{"match", {{"kind", "challenge"}, {"host", CloudSim::ApiHost()}}},
       {"redirect", {{"status", 302}, {"host", CloudSim::ApiHost("c1")}}}},
      {{"match", {{"kind", "challenge"}, {"host", CloudSim::ApiHost("c1")}}},
       {"redirect", {{"status", 302}, {"host", CloudSim::ApiHost()}}}},
  }));
  r = Run(AgentParams());
  ASSERT_FALSE(r.error) << r.error.Text();
  EXPECT_EQ(r.cluster, "");
  // Passing through c1 must leave no trace: the answer goes to the host where the chain ended.
  EXPECT_EQ(Requests().back().at("host"), CloudSim::ApiHost());
}

// The cluster is taken from a redirect of the challenge alone. Here the 307 is followed, with
// method and password header kept, and the handshake succeeds at c3, yet the result names no
// cluster.
TEST_F(HandshakeTest, ARedirectOfTheAnswerTeachesNoCluster) {
  Script(json::array({{{"match", {{"kind", "answer"}}},
                       {"redirect", {{"status", 307}, {"host", CloudSim::ApiHost("c3")}}}}}));
  JWTResult r = Run(AgentParams());
  ASSERT_FALSE(r.error) << r.error.Text();
  EXPECT_EQ(r.cluster, "");
  json last = Requests().back();
  EXPECT_EQ(last.at("host"), CloudSim::ApiHost("c3"));
  EXPECT_EQ(last.at("method"), "POST");
  EXPECT_TRUE(last.at("headers").contains("x-corvel-ocra-response"));
}

// A target that redirects to itself ends the request after the client's 10 redirects, well
// before the request's deadline, for either request of the handshake.
TEST_F(HandshakeTest, ARedirectLoopStopsAfterTenRedirects) {
  for (const char* kind : {"challenge", "answer"}) {
    ASSERT_FALSE(sim().Reset());
    // A "times" of -1 keeps the rule in force for every matching request, where the default would
    // let the second hop through and break the loop.
    Script(json::array({{{"match", {{"kind", kind}}}, {"times", -1}, {"redirect", {{"status", 307}}}}}));
    JWTResult r = Run(AgentParams());
    ASSERT_TRUE(r.error) << kind;
    EXPECT_NE(r.error.Text().find("stopped after 10 redirects"), std::string::npos) << r.error.Text();
    // Ten requests arrive: the first one and nine followed redirects. The redirect in the tenth
    // reply is the one that is not followed.
    EXPECT_EQ(OfKind(Requests(), kind).size(), 10u) << kind;
  }
}

TEST_F(HandshakeTest, ARedirectFromHttpsToHttpIsRefusedAndRetried) {
  json to_clear = {{"match", {{"kind", "challenge"}}},
                   {"redirect",
                    {{"status", 302},
                     {"url", fmt::format("http://{}:{}/v2/end-user/tenants/{}/end-user-agents/{}/jwt",
                                         CloudSim::ApiHost(), sim().control_port(), kTenant, kAgent)}}}};
  Script(json::array({to_clear}));
  JWTResult r = Run(AgentParams());
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(base::Is(r.error, ocra::errOcraRequestFailure));
  EXPECT_NE(r.error.Text().find("refused redirect from https to http"), std::string::npos) << r.error.Text();
  // One request shows that the handshake ended at the redirect and sent no answer.
  EXPECT_EQ(Requests().size(), 1u);

  ASSERT_FALSE(sim().Reset());
  // Scripted anew because the first run used the rule up. It again covers a single request, so the
  // first try is refused, one wait follows and the second try succeeds. This shows that a refused
  // redirect is retried like other failures.
  Script(json::array({to_clear}));
  std::vector<base::Duration> waits;
  r = RunWithRetry(AgentParams(), &waits);
  ASSERT_FALSE(r.error) << r.error.Text();
  EXPECT_EQ(waits.size(), 1u);
}

// The two rules apply in order, one request each: a transient status, then a success without a
// challenge. Both kinds of failure have to lead to another try, and the third challenge is
// answered normally.
TEST_F(HandshakeTest, FailuresRepeatUnderTheBackOffUntilSuccess) {
  Script(json::array({
      {{"match", {{"kind", "challenge"}}}, {"status", 500}},
      {{"match", {{"kind", "challenge"}}}, {"status", 200}},  // no challenge header
  }));
  std::vector<base::Duration> waits;
  JWTResult r = RunWithRetry(AgentParams(), &waits);
  ASSERT_FALSE(r.error) << r.error.Text();
  EXPECT_EQ(r.jwt, LastToken());
  ASSERT_EQ(waits.size(), 2u);
  // The bounds are those of a 5 s interval spread by half either way: 2.5 s to 7.5 s. The next
  // interval is one and a half times as long, 7.5 s, which gives 3.75 s to 11.25 s.
  EXPECT_GE(waits[0], std::chrono::milliseconds(2500));
  EXPECT_LE(waits[0], std::chrono::milliseconds(7500));
  EXPECT_GE(waits[1], std::chrono::milliseconds(3750));
  EXPECT_LE(waits[1], std::chrono::milliseconds(11250));
  EXPECT_EQ(OfKind(Requests(), "challenge").size(), 3u);
  EXPECT_TRUE(Logged("Retrying due to http POST error: transient error response from server: received 500 sending "
                     "ocra request.  Backoff interval: "));
  EXPECT_TRUE(Logged("Retrying due to http POST error: empty challenge: ocra request failed.  Backoff interval: "));
}

// With retry on, "permanent" does not end the handshake: it is tried again until MaxRetryTime
// would be passed, and the last refusal is then returned.
TEST_F(HandshakeTest, APermanentRefusalRepeatsUntilTheOverallLimit) {
  Script(json::array({{{"match", {{"kind", "answer"}}}, {"status", 401}, {"times", -1}}}));
  RequestParams p = AgentParams();
  p.MaxRetryTime = base::seconds(40);
  std::vector<base::Duration> waits;
  JWTResult r = RunWithRetry(p, &waits);
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(base::Is(r.error, ocra::ErrPermanentServerErrorResponse));
  EXPECT_NE(r.error.Text().find("401"), std::string::npos);
  // Holds whatever the random spread: even the longest first two waits, 7.5 s and 11.25 s, make
  // 18.75 s and fit into the 40 s.
  EXPECT_GE(waits.size(), 2u);
  base::Duration total{};
  for (auto w : waits) total += w;
  EXPECT_LE(total, base::seconds(40));
  // Each try sends one answer and the waits lie between tries, so n waits go with n + 1 answers.
  EXPECT_EQ(OfKind(Requests(), "answer").size(), waits.size() + 1);
}

TEST_F(HandshakeTest, WithoutLimitTheRetriesEndWithTheContext) {
  Script(json::array({{{"match", {{"kind", "challenge"}}}, {"status", 503}, {"times", -1}}}));
  RequestParams p = AgentParams();
  // Zero stands for no overall limit, which leaves the context as the only thing that can end
  // these retries.
  p.MaxRetryTime = base::Duration::zero();
  base::Context ctx = base::Context::WithCancel(base::Context::Background());
  std::vector<base::Duration> waits;
  // Called at the start of each wait with its number. Waits 0 to 3 are let through; in wait 4 the
  // context is cancelled and the clock stays put, so only the cancellation can wake the task. By
  // then five tries have failed, hence the five challenges below.
  JWTResult r = RunWithRetry(p, &waits, ctx, [&](size_t n) {
    if (n < 4) return true;
    ctx.Cancel();
    return false;
  });
  ASSERT_TRUE(r.error);
  // The caller sees the cancellation, not the last 503.
  EXPECT_TRUE(base::Is(r.error, base::kErrCanceled)) << r.error.Text();
  EXPECT_EQ(OfKind(Requests(), "challenge").size(), 5u);
}

TEST_F(HandshakeTest, LaterTriesGoToTheLearntCluster) {
  Script(json::array({
      {{"match", {{"kind", "challenge"}, {"host", CloudSim::ApiHost()}}},
       {"redirect", {{"status", 302}, {"host", CloudSim::ApiHost("c2")}}}},
      {{"match", {{"kind", "answer"}}}, {"status", 502}},
  }));
  JWTResult r = RunWithRetry(AgentParams());
  ASSERT_FALSE(r.error) << r.error.Text();
  EXPECT_EQ(r.cluster, "c2");
  json reqs = Requests();
  // The first try makes three requests: challenge at the main host, challenge at c2, answer
  // refused with 502. The second makes two, both straight to c2.
  ASSERT_EQ(reqs.size(), 5u) << reqs.dump();
  // Starts at 1 because only the very first request may go to the main host.
  for (size_t i = 1; i < reqs.size(); ++i) EXPECT_EQ(reqs[i].at("host"), CloudSim::ApiHost("c2")) << i;
}

TEST_F(HandshakeTest, ConcurrentHandshakesShareNothing) {
  // The tenant's endpoint redirects to c1, the agent's does not; both run at once, several times.
  Script(json::array({{{"match", {{"kind", "challenge"}, {"host", CloudSim::ApiHost()}, {"path", "/tenants/[^/]+/jwt$"}}},
                       {"times", -1},
                       {"redirect", {{"status", 302}, {"host", CloudSim::ApiHost("c1")}}}}}));
  // Sized before the threads start, so each one writes to its own element and no lock is needed.
  std::vector<JWTResult> tenant(4), agent(4);
  {
    // The block ends the life of the threads: a jthread joins when destroyed, so the results are
    // complete when they are read below.
    std::vector<std::jthread> tasks;
    for (size_t i = 0; i < tenant.size(); ++i) {
      tasks.emplace_back([&, i] { tenant[i] = Run(Params(sim().TenantTokenURL(kTenant), kSiteSecret)); });
      tasks.emplace_back([&, i] { agent[i] = Run(AgentParams()); });
    }
  }
  for (size_t i = 0; i < tenant.size(); ++i) {
    EXPECT_FALSE(tenant[i].error) << tenant[i].error.Text();
    EXPECT_EQ(tenant[i].cluster, "c1");
    EXPECT_FALSE(agent[i].error) << agent[i].error.Text();
    EXPECT_EQ(agent[i].cluster, "");
  }
  for (const json& r : OfKind(Requests(), "answer")) {
    // Only the agent's path contains "end-user-agents". The answers arrive in no fixed order, so
    // each is told apart by its path.
    bool is_tenant = r.at("path").get<std::string>().find("end-user-agents") == std::string::npos;
    EXPECT_EQ(r.at("host"), is_tenant ? CloudSim::ApiHost("c1") : CloudSim::ApiHost());
  }
}

TEST_F(HandshakeTest, EachRequestIsBoundedByTheTimeoutOnTheCallersClock) {
  Script(json::array({{{"match", {{"kind", "challenge"}}}, {"delay", 20}}}));
  RequestParams p = AgentParams();
  base::FakeClock clock;
  JWTResult r;
  {
    std::jthread task([&] { r = ocra::RequestJWT(base::Context::Background(), logger_, p, clock); });
    // Waits until the request has set its deadline on the fake clock. Moving the clock earlier
    // would have the deadline counted from the later time, and the single step below would not
    // reach it.
    ASSERT_TRUE(clock.BlockUntilPending(1)) << "the request keeps no deadline on the caller's clock";
    clock.Advance(p.Timeout);
  }
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(base::Is(r.error, ocra::errOcraRequestFailure));
  // One error matches both: the general request failure and, inside it, the passed deadline.
  EXPECT_TRUE(base::Is(r.error, base::kErrDeadlineExceeded)) << r.error.Text();
  EXPECT_TRUE(Logged("request failed with error: "));
}

// An error answer is judged by its status; a body cut short is only lost to the log.
TEST_F(HandshakeTest, AnErrorAnswerWhoseBodyIsCutShortKeepsItsStatus) {
  struct Case {
    std::string kind;
    int status;
    std::string want;
  } cases[] = {
      {"challenge", 401, "permanent error response from server: received 401 sending ocra request"},
      {"answer", 503, "transient error response from server: received 503 sending ocra response"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(sim().Reset());
    // The reply announces 100 bytes and delivers 3, so reading the body fails after "abc".
    Script(json::array(
        {{{"match", {{"kind", c.kind}}}, {"status", c.status}, {"body", "abc"}, {"body_length", 100}}}));
    JWTResult r = Run(AgentParams());
    ASSERT_TRUE(r.error) << c.kind;
    // The text is compared whole, so a mention of the failed read in the returned error would be
    // noticed.
    EXPECT_EQ(r.error.Text(), c.want);
    EXPECT_TRUE(Logged(fmt::format("\"response code\":{},\"response\":\"abc\"", c.status))) << c.kind;
  }
  // One line for each of the two cases, counted after the loop because the sink outlives the
  // resets.
  EXPECT_EQ(TimesLogged("\"msg\":\"failed to read response body: "), 2u);
}

TEST_F(HandshakeTest, AnAnswerBelow400NeedsNoBody) {
  // The token is in the header fields; the body would come only after the request's time-out.
  Script(json::array({{{"match", {{"kind", "answer"}}},
                       {"status", 200},
                       {"headers", {{kJwtHeader, "head.pay.sig"}}},
                       {"body", "late"},
                       {"body_delay", 20}}}));
  RequestParams p = AgentParams();
  // Runs on the system clock, so a client that waited for the body would fail here after three
  // real seconds.
  p.Timeout = base::seconds(3);
  JWTResult r = Run(p);
  ASSERT_FALSE(r.error) << r.error.Text();
  // The made-up value comes back unchanged: the handshake does not check the form or signature of
  // the token.
  EXPECT_EQ(r.jwt, "head.pay.sig");
}

}  // namespace
}  // namespace agent::e2e
