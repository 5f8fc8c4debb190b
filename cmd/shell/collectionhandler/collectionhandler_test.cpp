/*
 * Drives the relay between modules on the message bus and the cloud link end to end, with scripted
 * ends on both sides. A test puts frames on a worker's queue, reads the request the relay writes
 * to `tx`, pushes a cloud answer into the channel registered under the responder's name, and
 * checks the frames sent back over the bus. Fakes for the router, the token source and the clock
 * let tests hold a handshake open, fill the link's queue or move time by exact steps. Settings
 * must be in place before `Start`, which hands them to the relay. Separate tests cover refused
 * configurations and the periodic test document sender.
 */
#include "cmd/shell/collectionhandler/collectionhandler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <set>

#include "internal/websocket/wsproto/wsproto.h"
#include "internal/zeromq/bus_testing.h"
#include "internal/zeromq/zeromq_fake.h"
#include "libs/base/text.h"
#include "libs/core/base64.h"
#include "libs/wirekit/fxenv/fxenv_testing.h"

namespace shell::collectionhandler {
namespace {

using agent::jsontext::Value;
using agent::zeromq::Frames;
using agent::zeromq::testing::CapturedLog;
using agent::zeromq::testing::ScriptedZeroMq;

// Keeps the channel registered under each service name, so that `RelayTest::Cloud` can push
// answers into it. A name already present is refused and its first channel stays, which the
// assembly test uses to make a start fail.
struct FakeRouter final : requesthandler::RequestHandler {
  base::Error RegisterInternalServiceChannel(const std::string& service, requesthandler::ServiceChannel ch) override {
    if (channels.count(service)) return base::Errorf("a channel is already registered for the {} service", service);
    channels.emplace(service, ch);
    return {};
  }
  std::map<std::string, requesthandler::ServiceChannel> channels;
};

// A token source that counts its handshakes; with a clock, each one takes `challenge` on it.
struct FakeTarnway final : kestle::Tarnway {
  // Without a clock it returns `fail` at once. With one it blocks until that clock has moved on by
  // `challenge` or the caller's context ends, so a test decides when a handshake finishes.
  base::Error Authenticate(const base::Context& ctx, bool withRetry) override {
    ++calls;
    if (withRetry) ++withRetryCalls;
    if (clock) {
      // The deadline is set before `waiting` goes up. A test that sees the new count may advance
      // the clock by `challenge` straight away; in the reverse order the advance could come first
      // and the handshake would then wait for time that never passes.
      base::Context answered = base::Context::WithTimeout(ctx, challenge, *clock);
      ++waiting;
      answered.Wait();
      // Tells the two ways the wait can end apart: `answered` ends in both cases, while `ctx` is
      // done only if the caller cancelled or ran out of time.
      if (ctx.Done()) {
        // A request that takes a moment to notice its cancellation.
        std::this_thread::sleep_for(lingerAfterCancel);
        // Counted after the linger, so a stop that did not wait for the handshake would return
        // while this is still 0.
        ++returned;
        return ctx.Err();
      }
    }
    // Taken only after the wait, so the lock is not held through a handshake and `Fail` can be
    // called meanwhile. The result is whatever `fail` holds once the challenge is over.
    std::lock_guard lock(mu);
    return fail;
  }
  void Fail(base::Error err) {
    std::lock_guard lock(mu);
    fail = std::move(err);
  }
  // The remaining accessors give empty values, or hand the host or URL back unchanged.
  kestle::EndUser EndUser() const override { return {}; }
  std::pair<std::string, base::Error> EndUserSecret() const override { return {}; }
  std::string GetCorvelHostWithCluster(const std::string& h) const override { return h; }
  std::string GetCorvelURLWithCluster(const std::string& u) const override { return u; }
  std::shared_ptr<kestle::JWT> JWT() const override { return nullptr; }
  kestle::Tenant Tenant() const override { return {}; }
  // The counters are atomic because the relay's tasks raise them while the test thread reads them.
  std::atomic<int> calls{0};
  std::atomic<int> withRetryCalls{0};
  std::atomic<int> waiting{0};  // handshakes that have set out to wait for their challenge
  std::atomic<int> returned{0};  // handshakes that ended with their context
  base::Duration lingerAfterCancel{0};
  std::mutex mu;
  base::Error fail;
  // Null means that handshakes finish at once. This, `challenge` and `lingerAfterCancel` are plain
  // fields read by the relay's tasks, so tests set them before `Start`.
  base::Clock* clock = nullptr;
  base::Duration challenge{0};
};

// Queue sizes of 100 leave ample room for the tests that are not about full worker queues.
// `UseTestDocSender` is left at its initialiser, which `OffByDefaultAndRefusesAPeriodOfZero`
// expects to be off.
Config DefaultConfig() {
  Config c;
  c.TestDocSenderFrequency = std::chrono::seconds(10);
  c.WriteWorker.ChannelSize = c.ReadWorker.ChannelSize = c.CommandWorker.ChannelSize = 100;
  // The service that answers to two-frame Sondrel reads are sent to, and the one the test document
  // sender runs its own worker for.
  c.SondrelWorker = {"sondrel-shell-messages", 100};
  return c;
}

// A cloud answer as the cloud writes it.
std::string CloudAnswer(const std::string& requestID, int statusCode, const std::string& error,
                        std::optional<std::string> data) {
  // `payload` is left without its closing brace so that `data` can be appended; the return
  // statement closes both objects. For ("rid-1", 401, "", nullopt) the payload is
  // {"error":"","statusCode":401}. An absent `data` leaves the key out altogether, which the relay
  // treats differently from data that holds a null.
  std::string payload = "{\"error\":" + agent::jsontext::Quote(error) + ",\"statusCode\":" + std::to_string(statusCode);
  if (data) payload += ",\"data\":\"" + core::EncodeStdBase64(*data) + "\"";
  return "{\"serviceName\":\"x\",\"messageType\":\"y\",\"requestID\":" + agent::jsontext::Quote(requestID) +
         ",\"payload\":" + payload + "}}";
}

// The failure reply of a read that found the cloud link's queue full.
Frames LinkFullReply(const std::string& requestID) {
  // The status is 0 because no cloud answer was involved. The second frame carries the request id,
  // by which the module matches the reply to its request.
  return {"{\"body\":null,\"error\":\"failed to send message to ingress: failed to write to websocket: failed to "
          "write to channel\",\"statusCode\":0}",
          requestID};
}

// Fixture that owns both ends of a running relay. Tests change `up`, `clock` and `tarnway` first,
// then call `Start`, then talk through `Module`, `CloudRequest`, `Cloud` and `Replies`. The
// helpers time their own waits on the system clock, so they still give up when the relay runs on a
// fake clock that stands still.
class RelayTest : public ::testing::Test {
 protected:
  // Assembles the relay, starts the app that runs it, then looks up the three worker queues. `up`
  // and `clock` are passed on here, so pointing them elsewhere afterwards has no effect on the
  // relay.
  void Start(Config cfg = DefaultConfig()) {
    cfg_ = cfg;
    auto h = startCollectionHandler(base::Context::Background(), app, log.logger, bus, tarnway,
                                    wshandler::NewWebSocket(rx, tx, up), cfg, router, *clock);
    ASSERT_TRUE(h.ok()) << h.error().Text();
    // An error converts to true when it is set, so `ASSERT_FALSE` here means success.
    ASSERT_FALSE(app.Start(base::Context::Background(), base::SystemClock()));
    for (const char* s : {kWriteService, kReadService, kCommandService}) {
      auto q = bus->Worker(s);
      ASSERT_TRUE(q) << s;
      workers[s] = *q;
    }
  }
  // Also runs after a test that has stopped the app itself, so the result of this stop is not
  // checked.
  void TearDown() override { (void)app.Stop(base::Context::Background()); }

  // Does not wait: a full queue fails the test instead of blocking it. A failed ASSERT in a helper
  // leaves only the helper, and the calling test goes on.
  void Module(const std::string& service, Frames frames) { ASSERT_TRUE(workers.at(service).TrySend(std::move(frames))); }

  // The next JSON request written to the cloud link, as text.
  std::optional<std::string> CloudRequest(base::Duration wait = std::chrono::seconds(3)) {
    // Takes whatever frame is next, so tests that put fillers in `tx` must drain them before
    // calling this.
    auto frame = tx.Recv(base::Context::WithTimeout(base::Context::Background(), wait, base::SystemClock()));
    if (!frame) return std::nullopt;
    auto records = agent::websocket::wsproto::DecodeRoutedAgentFrame(*frame);
    EXPECT_TRUE(records.ok());
    // One frame must hold exactly one record. A timeout, an undecodable frame and a wrong record
    // count all give nullopt, so callers assert on the result before they use it.
    if (!records.ok() || records->size() != 1) return std::nullopt;
    EXPECT_FALSE((*records)[0].has_routing());
    return (*records)[0].agent().json().request().body();
  }
  // Gives an empty string when the text does not parse or has no such key; a parse failure also
  // fails the test.
  std::string RequestID(const std::string& text) {
    auto v = agent::jsontext::Parse(text);
    EXPECT_TRUE(v.ok());
    const Value* id = v.ok() ? v->Find("requestID") : nullptr;
    return id ? id->Text() : "";
  }
  // `at` throws if the relay has registered nothing under this name, so a misspelt responder shows
  // up at once.
  void Cloud(const std::string& responder, const std::string& answer) {
    ASSERT_TRUE(router.channels.at(responder).TrySend(answer));
  }
  // The module replies sent so far, after waiting for `n` of them.
  std::vector<ScriptedZeroMq::Sent> Replies(size_t n) { return bus->WaitSent(n); }
  // Waits until the relay has handled `writes` writes: it saw them all, then answered a read
  // behind them (with the link's queue full, at once).
  void Settle(size_t writes) {
    // Polls for up to 5 s (500 times 10 ms). Seeing a write logged only shows that the relay has
    // taken it up; the read sent afterwards shows that it is done with it.
    for (int i = 0; i < 500 && log.With("received collection write request for processing ").size() < writes; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The lambda runs only if the assertion fails and then prints the whole log, each line cut to
    // 300 characters.
    ASSERT_EQ(log.With("received collection write request for processing ").size(), writes) << [&] {
      std::string all;
      for (const std::string& l : log.sink->Lines()) all += l.substr(0, 300) + "\n";
      return all;
    }();
    // The barrier's failure reply must be the first reply of the test, since `Replies` counts from
    // the test's start. Its request reaches the cloud if the link's queue has room, so callers
    // fill that queue first.
    Module(kReadService, {"coll", "q", "mod-reply", "rid-barrier"});
    ASSERT_EQ(Replies(1).size(), 1u);
  }
  // Passes only while the test has had no reply at all, because `WaitSent` counts from the
  // beginning. It costs the full 300 ms each time it passes.
  void ExpectNoReply() {
    EXPECT_TRUE(bus->WaitSent(1, std::chrono::milliseconds(300)).empty()) << bus->SentNow()[0].service;
  }
  // Polls for about 3 s, with one last check after the final sleep so that a change during that
  // sleep still counts.
  static bool Eventually(const std::function<bool()>& cond) {
    for (int i = 0; i < 300; ++i) {
      if (cond()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return cond();
  }
  // The number of polls is the wait divided by 10 ms: 3 s gives 300, and less than 10 ms gives
  // none and so false. It searches all captured lines, including old ones, so a test that looks
  // for the same text twice must clear the sink in between. Expecting false costs the whole wait.
  bool WaitLog(const std::string& needle, base::Duration wait = std::chrono::seconds(3)) {
    for (int i = 0; i < wait / std::chrono::milliseconds(10); ++i) {
      for (const std::string& l : log.sink->Lines()) {
        if (l.find(needle) != std::string::npos) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  CapturedLog log;
  wirekit::fx::App app;
  std::shared_ptr<ScriptedZeroMq> bus = std::make_shared<ScriptedZeroMq>(std::chrono::milliseconds(100));
  std::shared_ptr<FakeTarnway> tarnway = std::make_shared<FakeTarnway>();
  FakeRouter router;
  // Handed to the socket but not fed by these tests: answers go in through the router's channels.
  base::Channel<wshandler::Received> rx = wshandler::newRxChan();
  base::Channel<wshandler::Frame> tx = wshandler::newTxChan();
  std::map<std::string, agent::zeromq::RequestQueue> workers;
  Config cfg_;
  // Shared with the relay, so a test can bring the link up or down in mid-run by storing to it.
  wshandler::LinkUp up;  // none: the link was never up
  // The relay's clock only; the app's start and stop and the helpers use the system clock.
  base::Clock* clock = &base::SystemClock();
};

TEST_F(RelayTest, WriteBecomesACollectionRequestAndIsNeverAnswered) {
  Start();
  Module(kWriteService, {"c", "d\"<", "ignored"});
  auto req = CloudRequest();
  ASSERT_TRUE(req);
  std::string id = RequestID(*req);
  // The pattern of a random (version 4) UUID: the third group starts with 4 and the fourth with 8,
  // 9, a or b.
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"))) << id;
  EXPECT_EQ(*req, "{\"serviceName\":\"agent-shell-collections-responder\",\"messageType\":\"COLLECTION_WRITE_REQUEST\","
                  "\"requestID\":\"" + id + "\",\"payload\":{\"collectionID\":\"c\",\"document\":\"d\\\"\\u003c\","
                  "\"queryParams\":\"\"}}");
  Cloud("agent-shell-collections-responder", CloudAnswer(id, 500, "boom", std::nullopt));
  // Waiting for this line first shows that the answer has been handled, so the silence checked
  // next is not just a matter of timing.
  ASSERT_TRUE(WaitLog("received error response: boom"));
  ExpectNoReply();
  // Short and empty-id writes go nowhere.
  Module(kWriteService, {"only"});
  Module(kWriteService, {"", "d"});
  ASSERT_TRUE(WaitLog("failed to process collection write request: collection id is empty"));
  EXPECT_TRUE(WaitLog("failed to process collection write request: collection message is too short"));
  EXPECT_FALSE(CloudRequest(std::chrono::milliseconds(200)));
}

// Covers three ways a reply finds its way: a fixed service for a two-frame Sondrel read,
// `remoteSession` with a generated id for a two-frame command, and the service and id named in the
// third and fourth frames.
TEST_F(RelayTest, ReadsAndCommandsAreAnsweredToTheirReplyService) {
  Start();
  std::string data = R"({"status":"success","data":{"k":[1,"<"]}})";
  // A Sondrel read of two frames: one frame, the data's JSON.
  Module(kReadService, {kSondrelConfigCollection, "{\"primaryKey\":\"SENTINEL_ID\"}"});
  auto read = CloudRequest();
  ASSERT_TRUE(read);
  EXPECT_NE(read->find("\"messageType\":\"COLLECTION_READ_REQUEST\""), std::string::npos);
  // A read carries its second frame as `queryParams`, a string of JSON within the JSON, and has a
  // null document.
  EXPECT_NE(read->find("\"payload\":{\"collectionID\":\"corvel.endpoint.Sondrel.Config\",\"document\":null,"
                       "\"queryParams\":\"{\\\"primaryKey\\\":\\\"SENTINEL_ID\\\"}\"}"),
            std::string::npos)
      << *read;
  Cloud("agent-shell-read-collections-responder", CloudAnswer(RequestID(*read), 200, "", data));
  auto sent = Replies(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].service, "sondrel-shell-messages");
  // Only the inner `data` goes out, with no error, status or id around it. The other two replies
  // wrap the same value in `body`.
  EXPECT_EQ(sent[0].frames, (Frames{R"({"k":[1,"\u003c"]})"}));

  // A command of two frames: answered to remoteSession under the generated id.
  Module(kCommandService, {"do.it", R"({"b":2, "a":1})"});
  auto cmd = CloudRequest();
  ASSERT_TRUE(cmd);
  std::string id = RequestID(*cmd);
  // The command's name serves as both `id` and `name`. Its body is parsed and written anew, so the
  // keys come out sorted and the space is gone: {"b":2, "a":1} becomes {"a":1,"b":2}.
  EXPECT_NE(cmd->find(R"("payload":{"collectionID":"","document":"{\"id\":\"do.it\",\"name\":\"do.it\",\"body\":{\"a\":1,\"b\":2}}","queryParams":""})"),
            std::string::npos)
      << *cmd;
  Cloud("agent-shell-command-handlers-responder", CloudAnswer(id, 200, "", data));
  // The number is the total since the test began, not the replies still to come, so it grows by
  // one with each exchange.
  sent = Replies(2);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].service, "remoteSession");
  EXPECT_EQ(sent[1].frames, (Frames{R"({"body":{"k":[1,"\u003c"]},"error":"","statusCode":200})", id}));

  // A read of four frames: its own reply service and request id.
  Module(kReadService, {"coll", "q", "mod-reply", "rid-1"});
  read = CloudRequest();
  ASSERT_TRUE(read);
  EXPECT_EQ(RequestID(*read), "rid-1");
  Cloud("agent-shell-read-collections-responder", CloudAnswer("rid-1", 200, "", data));
  sent = Replies(3);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2].service, "mod-reply");
  EXPECT_EQ(sent[2].frames, (Frames{R"({"body":{"k":[1,"\u003c"]},"error":"","statusCode":200})", "rid-1"}));
}

// None of these requests may reach the cloud. A read with an empty collection id is answered to
// "mod", whereas a command with an empty id is only logged, although it names a reply service too.
// Bad JSON in a command is reported even to "no-reply".
TEST_F(RelayTest, RequestsThatFailBeforeTheCloudAreAnsweredOnlyOnceTheirReplyServiceIsKnown) {
  Start();
  struct Case {
    std::string service;
    Frames frames;
    std::string replyTo;  // empty: no reply
    std::string error;
  } cases[] = {
      {kReadService, {"other.collection", "q"}, "", "collection message is too short"},
      {kReadService, {"c"}, "", "collection message is too short"},
      {kReadService, {"c", "q", ""}, "", "reply-to frame is missing"},
      {kReadService, {"", "q", "mod", "rid"}, "mod", "collection id is empty"},
      {kCommandService, {"", "{}", "mod", "rid"}, "", "collection id is empty"},
      {kCommandService, {"cmd", "{}", ""}, "", "reply-to frame is missing"},
      {kCommandService, {"cmd", "not json", "mod", "rid"}, "mod", ""},
      {kCommandService, {"cmd", "{", "no-reply", "rid"}, "no-reply", ""},
  };
  // Replies accumulate over the whole table, so each case checks against this running total.
  size_t replies = 0;
  for (const Case& c : cases) {
    // Several cases fail with the same message; without clearing, a line left by an earlier case
    // would satisfy `WaitLog`.
    log.sink->Clear();
    Module(c.service, c.frames);
    if (c.replyTo.empty()) {
      ASSERT_TRUE(WaitLog("failed to process")) << c.frames[0];
      if (!c.error.empty()) {
        EXPECT_TRUE(WaitLog(c.error));
      }
      // Asks for one reply more than there should be and lets the 200 ms run out, so an unwanted
      // reply would be seen.
      EXPECT_EQ(bus->WaitSent(replies + 1, std::chrono::milliseconds(200)).size(), replies);
      continue;
    }
    auto sent = Replies(++replies);
    ASSERT_EQ(sent.size(), replies);
    EXPECT_EQ(sent.back().service, c.replyTo);
    ASSERT_EQ(sent.back().frames.size(), 2u);
    EXPECT_EQ(sent.back().frames[1], "rid");
    auto reply = agent::jsontext::Parse(sent.back().frames[0]);
    ASSERT_TRUE(reply.ok());
    EXPECT_TRUE(reply->Find("body")->IsNull());
    EXPECT_EQ(reply->Find("statusCode")->Text(), "0");
    // An empty `error` in a case that is answered means the parser's wording is not fixed here;
    // the reply must still carry some text.
    if (!c.error.empty()) {
      EXPECT_EQ(reply->Find("error")->Text(), c.error);
    }
    EXPECT_FALSE(reply->Find("error")->Text().empty());
  }
  EXPECT_FALSE(CloudRequest(std::chrono::milliseconds(200)));
}

// Shows which fault wins. The cloud's own error text comes before the complaint about a 500, and a
// status of 0 counts as missing. A success envelope without `data` gives a null body and no error,
// but a payload without `data` is an error.
TEST_F(RelayTest, CloudAnswersBecomeBodyErrorAndStatus) {
  Start();
  // `reply` is the exact first frame expected; it is empty for the one case whose error ends in a
  // parser's message, where only the start of that error is checked.
  struct Case {
    int status;
    std::string error;
    std::optional<std::string> data;
    std::string reply;
  } cases[] = {
      {200, "", R"({"status":"success","data":null})", R"({"body":null,"error":"","statusCode":200})"},
      {201, "", R"({"status":"success"})", R"({"body":null,"error":"","statusCode":201})"},
      {200, "", R"({"status":"failure","data":1})",
       R"({"body":null,"error":"api response status is not success: failure","statusCode":200})"},
      {200, "", std::nullopt, R"({"body":null,"error":"failed to find response body (data) in the response","statusCode":200})"},
      {500, "boom", R"({"status":"success","data":1})", R"({"body":null,"error":"boom","statusCode":500})"},
      {0, "", R"({"status":"success","data":1})",
       R"({"body":null,"error":"failed to find status code (code) in the response","statusCode":0})"},
      {302, "", R"({"status":"success","data":1})", R"({"body":null,"error":"got 302 response - status code invalid","statusCode":302})"},
      {200, "", "[1]", ""},  // failed to unmarshal api response: ...
  };
  // Serves both as the next request's number and as the count of replies so far: the first case
  // uses "rid-0" and then waits for 1 reply.
  size_t n = 0;
  for (const Case& c : cases) {
    std::string rid = "rid-" + std::to_string(n);
    Module(kCommandService, {"cmd", "{}", "mod", rid});
    ASSERT_TRUE(CloudRequest());
    Cloud("agent-shell-command-handlers-responder", CloudAnswer(rid, c.status, c.error, c.data));
    auto sent = Replies(++n);
    ASSERT_EQ(sent.size(), n);
    EXPECT_EQ(sent.back().frames[1], rid);
    if (!c.reply.empty()) {
      EXPECT_EQ(sent.back().frames[0], c.reply);
    } else {
      EXPECT_NE(sent.back().frames[0].find("\"error\":\"failed to unmarshal api response: "), std::string::npos)
          << sent.back().frames[0];
    }
  }
  // "no-reply": nothing derived from the cloud's answer goes out.
  Module(kCommandService, {"cmd", "{}", "no-reply", "rid-x"});
  ASSERT_TRUE(CloudRequest());
  Cloud("agent-shell-command-handlers-responder", CloudAnswer("rid-x", 200, "", R"({"status":"success","data":1})"));
  ASSERT_TRUE(WaitLog("received response"));
  EXPECT_EQ(bus->WaitSent(n + 1, std::chrono::milliseconds(300)).size(), n);
}

// The fake has no clock here, so each handshake ends at once. The first 401 is hidden from the
// module and the identical request goes out again; the second 401 is passed on as an error without
// another handshake.
TEST_F(RelayTest, A401IsRetriedOnceAfterAuthentication) {
  Start();
  Module(kReadService, {"coll", "q", "mod-reply", "rid-1"});
  auto first = CloudRequest();
  ASSERT_TRUE(first);
  Cloud("agent-shell-read-collections-responder", CloudAnswer("rid-1", 401, "", std::nullopt));
  auto second = CloudRequest();
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(tarnway->calls, 1);
  EXPECT_EQ(tarnway->withRetryCalls, 0);
  ExpectNoReply();
  Cloud("agent-shell-read-collections-responder", CloudAnswer("rid-1", 401, "", std::nullopt));
  auto sent = Replies(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].frames, (Frames{R"({"body":null,"error":"got 401 response - status code invalid","statusCode":401})", "rid-1"}));
  EXPECT_EQ(tarnway->calls, 1);
  EXPECT_FALSE(CloudRequest(std::chrono::milliseconds(200)));
  // The entry is gone: a third answer matches nothing.
  Cloud("agent-shell-read-collections-responder", CloudAnswer("rid-1", 200, "", std::nullopt));
  EXPECT_TRUE(WaitLog("failed to process collection read response: failed to find request in cache"));

  // A failed authentication ends the request with a failure reply.
  tarnway->Fail(base::Error::New("no token"));
  Module(kReadService, {"coll", "q", "mod-reply", "rid-2"});
  ASSERT_TRUE(CloudRequest());
  Cloud("agent-shell-read-collections-responder", CloudAnswer("rid-2", 401, "", std::nullopt));
  sent = Replies(2);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].frames, (Frames{R"({"body":null,"error":"failed to re-authenticate: no token","statusCode":0})", "rid-2"}));
}

// A cloud that answers every request 401 while its token endpoint takes 3 s per challenge: one
// handshake serves all the 401s that meet it, each request is sent again once, and the relay
// serves other requests while the handshake runs.
TEST_F(RelayTest, StopReturnsOnceItsTasksHaveEndedAHandshakeInFlightToo) {
  base::FakeClock fake;
  clock = &fake;
  tarnway->clock = &fake;
  // The test never advances the fake clock, so this handshake can end only through cancellation by
  // the stop.
  tarnway->challenge = std::chrono::hours(1);
  tarnway->lingerAfterCancel = std::chrono::milliseconds(300);
  up = std::make_shared<std::atomic<bool>>(true);
  Start();
  Module(kReadService, {"coll", "q", "mod-reply", "rid-1"});
  ASSERT_TRUE(CloudRequest());
  Cloud("agent-shell-read-collections-responder", CloudAnswer("rid-1", 401, "", std::nullopt));
  // The handshake must be under way before the stop, or there would be nothing for the stop to
  // wait for.
  ASSERT_TRUE(Eventually([&] { return tarnway->waiting == 1; }));
  ASSERT_FALSE(
      app.Stop(base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(10), base::SystemClock())));
  EXPECT_EQ(tarnway->returned, 1) << "the stop returned while the handshake still ran";
}

// Twenty requests get a 401 during one handshake, and a further one gets its 401 only after it.
// The fake clock keeps the handshake open for as long as the test needs to look at what the relay
// does in the meantime.
TEST_F(RelayTest, OneHandshakeServesEvery401ThatMeetsItWhileTheRelayGoesOn) {
  base::FakeClock fake;
  clock = &fake;
  tarnway->clock = &fake;
  tarnway->challenge = std::chrono::seconds(3);
  up = std::make_shared<std::atomic<bool>>(true);
  Start();
  const std::string responder = "agent-shell-read-collections-responder";
  constexpr int kRequests = 20;
  std::set<std::string> ids;
  for (int i = 0; i < kRequests; ++i) {
    std::string rid = "rid-" + std::to_string(i);
    Module(kReadService, {"coll", "q", "mod-reply", rid});
    ASSERT_TRUE(CloudRequest()) << i;
    ids.insert(rid);
  }
  // One more, sent with the same token, whose answer comes only after the handshake.
  Module(kReadService, {"coll", "q", "mod-reply", "rid-late"});
  ASSERT_TRUE(CloudRequest());
  for (const std::string& rid : ids) Cloud(responder, CloudAnswer(rid, 401, "", std::nullopt));
  // This must neither start another handshake nor make "rid-0" go out twice. It is still logged as
  // a retry, hence the 21 lines (20 + 1) expected below.
  Cloud(responder, CloudAnswer("rid-0", 401, "", std::nullopt));  // a repeated answer
  ASSERT_TRUE(Eventually([&] { return tarnway->waiting == 1; }));  // the handshake waits for its challenge

  // Meanwhile a command goes out and its answer reaches its module.
  Module(kCommandService, {"cmd", "{}", "mod", "rid-meanwhile"});
  ASSERT_TRUE(CloudRequest());
  Cloud("agent-shell-command-handlers-responder",
        CloudAnswer("rid-meanwhile", 200, "", R"({"status":"success","data":1})"));
  auto sent = Replies(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].frames, (Frames{R"({"body":1,"error":"","statusCode":200})", "rid-meanwhile"}));
  const std::string retrying = "failed to process collection read response: received 401 response; retrying request";
  EXPECT_TRUE(Eventually([&] { return log.With(retrying).size() == kRequests + 1u; })) << log.With(retrying).size();
  EXPECT_EQ(tarnway->calls, 1);
  // Nothing is sent again before the new token is there. The command's request has already been
  // taken out of `tx`, so the queue must be empty.
  EXPECT_FALSE(tx.TryRecv());

  // The new token: every request goes out again once, under its own id.
  fake.Advance(tarnway->challenge);
  // A set, because the order of the repeated requests is not fixed. Twenty reads that give twenty
  // different ids mean that each went out once, and the check after them rules out a twenty-first.
  std::set<std::string> again;
  for (int i = 0; i < kRequests; ++i) {
    auto req = CloudRequest();
    ASSERT_TRUE(req) << i;
    again.insert(RequestID(*req));
  }
  EXPECT_EQ(again, ids);
  EXPECT_FALSE(CloudRequest(std::chrono::milliseconds(100)));
  // A second 401 reaches the module.
  Cloud(responder, CloudAnswer("rid-1", 401, "", std::nullopt));
  sent = Replies(2);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].frames, (Frames{R"({"body":null,"error":"got 401 response - status code invalid","statusCode":401})", "rid-1"}));
  // A first 401 that arrives late, to a request sent with the replaced token, is sent again at
  // once with the new one.
  Cloud(responder, CloudAnswer("rid-late", 401, "", std::nullopt));
  auto late = CloudRequest();
  ASSERT_TRUE(late);
  EXPECT_EQ(RequestID(*late), "rid-late");
  // Still one handshake: the token had already been replaced since "rid-late" was first sent, so
  // its 401 says nothing about the new token.
  EXPECT_EQ(tarnway->calls, 1);

  // A 401 to a request sent with the new token starts the next handshake; when it fails, the
  // requests that waited for it hear of it.
  Module(kReadService, {"coll", "q", "mod-reply", "rid-next"});
  ASSERT_TRUE(CloudRequest());
  // Set before the 401 goes in, so the handshake which that answer starts will find it at its end.
  tarnway->Fail(base::Error::New("no token"));
  Cloud(responder, CloudAnswer("rid-next", 401, "", std::nullopt));
  // `waiting` counts up over the whole test and never falls, so 2 means that the second handshake
  // has set its deadline.
  ASSERT_TRUE(Eventually([&] { return tarnway->waiting == 2; }));
  EXPECT_EQ(tarnway->calls, 2);
  fake.Advance(tarnway->challenge);
  sent = Replies(3);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2].frames, (Frames{R"({"body":null,"error":"failed to re-authenticate: no token","statusCode":0})", "rid-next"}));
}

// Eight fillers take up all of the link's queue, and with no `up` set the relay does not wait for
// room. The later answer must find no entry: a request that was never sent leaves nothing behind
// in the cache.
TEST_F(RelayTest, AFullCloudLinkFailsTheRequestWithoutCachingIt) {
  Start();
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(tx.TrySend("filler"));
  Module(kReadService, {"coll", "q", "mod-reply", "rid-1"});
  auto sent = Replies(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].frames, LinkFullReply("rid-1"));
  Cloud("agent-shell-read-collections-responder", CloudAnswer("rid-1", 200, "", std::nullopt));
  EXPECT_TRUE(WaitLog("failed to find request in cache"));
}

TEST_F(RelayTest, WhileTheLinkIsUpAWriteWaitsForRoomInItsQueueWithinALimit) {
  base::FakeClock fake;
  clock = &fake;
  up = std::make_shared<std::atomic<bool>>(true);
  Start();
  ASSERT_TRUE(fake.BlockUntilPending(1));  // the cache's sweeper
  // The number of timers at rest. One more than this means that the relay is waiting on its clock,
  // which is the signal that the clock may be advanced or the queue drained.
  size_t pending = fake.Pending();
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(tx.TrySend("filler"));
  Module(kWriteService, {"coll.wait", "doc"});
  // The relay waits for room, its time limit set on the relay's clock.
  ASSERT_TRUE(fake.BlockUntilPending(pending + 1));
  // Taking one filler makes the room the relay waits for. The queue keeps its order, so the other
  // seven come out before the write.
  ASSERT_EQ(*tx.TryRecv(), "filler");
  for (int i = 0; i < 7; ++i) ASSERT_EQ(*tx.TryRecv(), "filler") << i;
  auto write = CloudRequest();
  ASSERT_TRUE(write);
  EXPECT_NE(write->find("\"collectionID\":\"coll.wait\""), std::string::npos) << *write;
  EXPECT_FALSE(WaitLog("failed to process collection write request", std::chrono::milliseconds(100)));

  // No room within the limit: the write, already acknowledged, is held and goes out once there is.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(tx.TrySend("filler"));
  Module(kWriteService, {"coll.late", "doc"});
  ASSERT_TRUE(fake.BlockUntilPending(pending + 1));
  // Ends the wait for room. Unlike a read, which fails with a reply, the write is put aside for a
  // later retry.
  fake.Advance(ingressWriteLimit);
  EXPECT_TRUE(WaitLog("holding collection writes until the cloud link takes them again"));
  for (int i = 0; i < 8; ++i) ASSERT_EQ(*tx.TryRecv(), "filler");
  // The retry's timer must exist before the clock moves, or the advance would pass it by and the
  // held write would stay where it is.
  ASSERT_TRUE(fake.BlockUntilPending(pending + 1));
  fake.Advance(heldWriteRetry);
  auto late = CloudRequest();
  ASSERT_TRUE(late);
  EXPECT_NE(late->find("\"collectionID\":\"coll.late\""), std::string::npos) << *late;
  EXPECT_TRUE(WaitLog("sent the collection writes held for the cloud link"));
  EXPECT_FALSE(WaitLog("failed to process collection write request", std::chrono::milliseconds(100)));
  EXPECT_FALSE(tx.TryRecv());

  // With the link down it does not wait: a read fails at once and its module hears of it.
  up->store(false);
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(tx.TrySend("filler"));
  Module(kReadService, {"coll", "q", "mod-reply", "rid-down"});
  auto sent = Replies(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].frames, LinkFullReply("rid-down"));
}

// A module writing through an outage of the cloud link: every write it was acknowledged reaches
// the cloud after the reconnect, in the order written.
TEST_F(RelayTest, WritesAcknowledgedWhileTheLinkIsDownAllGoOutAfterTheReconnect) {
  base::FakeClock fake;
  clock = &fake;
  up = std::make_shared<std::atomic<bool>>(false);
  Start();
  ASSERT_TRUE(fake.BlockUntilPending(1));  // the cache's sweeper
  const size_t pending = fake.Pending();
  constexpr int kWrites = 60;  // far more than the link's queue holds
  for (int i = 0; i < kWrites; ++i) {
    auto q = workers.at(kWriteService);
    ASSERT_TRUE(
        q.Send(base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(5), base::SystemClock()),
               Frames{"coll." + std::to_string(i), "doc"}));
  }
  Settle(kWrites);
  ASSERT_TRUE(log.Has("holding collection writes until the cloud link takes them again"));
  // Some retries while the link stays down take nothing more.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(fake.BlockUntilPending(pending + 1));
    fake.Advance(heldWriteRetry);
  }
  up->store(true);
  std::vector<std::string> got;
  for (int i = 0; i < kWrites; ++i) {
    // By now the eight queued writes have been read. A single retry is enough for the remaining
    // 52: with the link up the relay waits for room, and each `CloudRequest` makes some.
    if (i == static_cast<int>(wshandler::txBufferSize)) {
      // The link's queue is drained; the relay's next retry sends the held writes.
      ASSERT_TRUE(fake.BlockUntilPending(pending + 1));
      fake.Advance(heldWriteRetry);
    }
    auto text = CloudRequest();
    ASSERT_TRUE(text) << i;
    auto v = agent::jsontext::Parse(*text);
    ASSERT_TRUE(v.ok());
    got.push_back(v->Find("payload")->Find("collectionID")->Text());
  }
  for (int i = 0; i < kWrites; ++i) EXPECT_EQ(got[i], "coll." + std::to_string(i));
  EXPECT_TRUE(WaitLog("sent the collection writes held for the cloud link"));
  EXPECT_FALSE(WaitLog("collection writes lost", std::chrono::milliseconds(100)));
}

// Held writes older than the bound are lost, and reported once, with their count.
TEST_F(RelayTest, HeldWritesPastTheirAgeAreReportedLostInOneLine) {
  base::FakeClock fake;
  clock = &fake;
  up = std::make_shared<std::atomic<bool>>(false);
  Start();
  ASSERT_TRUE(fake.BlockUntilPending(1));
  const size_t pending = fake.Pending();
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(tx.TrySend("filler"));
  for (int i = 0; i < 3; ++i) Module(kWriteService, {"coll.old", "doc"});
  Settle(3);
  fake.Advance(heldWriteAge);
  // The next retry finds them too old (the first wait may still be one from before the barrier).
  for (int i = 0; i < 3 && !log.Has("collection writes lost while the cloud link did not take them"); ++i) {
    ASSERT_TRUE(fake.BlockUntilPending(pending + 1));
    fake.Advance(heldWriteRetry);
    WaitLog("collection writes lost while the cloud link did not take them", std::chrono::milliseconds(300));
  }
  EXPECT_TRUE(log.Has("collection writes lost while the cloud link did not take them"));
  EXPECT_EQ(log.With("collection writes lost while the cloud link did not take them").size(), 1u);
  EXPECT_NE(log.With("collection writes lost while the cloud link did not take them")[0].find("\"count\":3"),
            std::string::npos);
  // Only the fillers come out: a write reported as lost must not be sent after all.
  for (int i = 0; i < 8; ++i) ASSERT_EQ(*tx.TryRecv(), "filler");
  EXPECT_FALSE(tx.TryRecv());
}

// Covers answers of the wrong shape, wrong field types, bad base64, empty or unknown ids and very
// deep nesting. Several of them name "rid-1", yet none may use up its cache entry or reach the
// module.
TEST_F(RelayTest, BadCloudAnswersAreLoggedAndSurvived) {
  Start();
  Module(kCommandService, {"cmd", "{}", "mod", "rid-1"});
  ASSERT_TRUE(CloudRequest());
  std::string bad[] = {
      "[1]",
      "not json",
      R"({"requestID":5})",
      R"({"requestID":"rid-1","payload":{"statusCode":"200"}})",
      R"({"requestID":"rid-1","payload":{"statusCode":200.5}})",
      R"({"requestID":"rid-1","payload":{"error":7}})",
      R"({"requestID":"rid-1","payload":{"statusCode":200,"data":"***"}})",
      R"({"requestID":"","payload":{"statusCode":200}})",
      R"({"requestID":"unknown","payload":{"statusCode":200}})",
      "{\"requestID\":\"rid-1\",\"payload\":" + std::string(100000, '[') + "}",
  };
  for (const std::string& b : bad) Cloud("agent-shell-command-handlers-responder", b);
  ASSERT_TRUE(WaitLog("failed to find request in cache"));
  EXPECT_TRUE(WaitLog("failed to find requestID in collection response"));
  EXPECT_TRUE(WaitLog("failed to unmarshal collection response: illegal base64 data at input byte 0"));
  ExpectNoReply();
  // The request is still waiting and its real answer still goes through.
  Cloud("agent-shell-command-handlers-responder", CloudAnswer("rid-1", 200, "", R"({"status":"success","data":true})"));
  auto sent = Replies(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].frames[0], R"({"body":true,"error":"","statusCode":200})");
}

// The worker acknowledges each write before the relay sees it: a burst that meets a busy link
// waits in the queues, none of it dropped, down to an unbuffered queue.
class RelayBurstTest : public RelayTest, public ::testing::WithParamInterface<int64_t> {};

TEST_P(RelayBurstTest, AcknowledgedWritesMeetingABusyLinkAreNeverDropped) {
  up = std::make_shared<std::atomic<bool>>(true);
  Config cfg = DefaultConfig();
  cfg.WriteWorker.ChannelSize = GetParam();
  Start(cfg);
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(tx.TrySend("filler"));
  const int writes = 12;
  // Runs on its own thread because `Send` blocks while the small queue is full, and room comes
  // only as this thread reads from `tx`.
  std::thread module([&] {
    for (int i = 0; i < writes; ++i) {
      auto wait =
          base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(20), base::SystemClock());
      EXPECT_TRUE(workers.at(kWriteService).Send(wait, Frames{"coll.burst", "doc-" + std::to_string(i)})) << i;
    }
  });
  // The cloud side reads slowly: the link stays busy while the burst arrives.
  std::set<std::string> got;
  // Reads 20 frames in all, the 8 fillers and the 12 writes. If a write were lost, the last read
  // would time out after 10 s and the count below would fall short.
  for (int n = 0; n < 8 + writes; ++n) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto frame =
        tx.Recv(base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(10), base::SystemClock()));
    if (!frame) break;
    if (*frame == "filler") continue;
    auto records = agent::websocket::wsproto::DecodeRoutedAgentFrame(*frame);
    ASSERT_TRUE(records.ok() && records->size() == 1);
    auto v = agent::jsontext::Parse((*records)[0].agent().json().request().body());
    ASSERT_TRUE(v.ok());
    // The documents are all different, "doc-0" to "doc-11", so the size of the set is the number
    // of writes that arrived. Their order is not checked here.
    got.insert(v->Find("payload")->Find("document")->Text());
  }
  module.join();
  EXPECT_EQ(got.size(), static_cast<size_t>(writes));
  EXPECT_FALSE(WaitLog("failed to forward", std::chrono::milliseconds(50)));
  EXPECT_FALSE(WaitLog("failed to process collection write request", std::chrono::milliseconds(50)));
}

INSTANTIATE_TEST_SUITE_P(QueueSizes, RelayBurstTest, ::testing::Values(int64_t{0}, int64_t{2}));

// Both starts must fail with an error that names the culprit, first the setting and then the
// service, and must leave no hook in the app they share.
TEST(RelayAssemblyTest, RefusesNegativeSizesAndTakenNames) {
  CapturedLog log;
  wirekit::fx::App app;
  auto bus = std::make_shared<ScriptedZeroMq>();
  auto ws = wshandler::NewWebSocket(wshandler::newRxChan(), wshandler::newTxChan());
  Config cfg = DefaultConfig();
  cfg.ReadWorker.ChannelSize = -1;
  FakeRouter router;
  auto h = startCollectionHandler(base::Context::Background(), app, log.logger, bus, nullptr, ws, cfg, router,
                                  base::SystemClock());
  ASSERT_FALSE(h.ok());
  EXPECT_EQ(h.error().Text(), "COLLECTIONHANDLER_READ_WORKER_CHANNELSIZE must be 0 or more, not -1");

  FakeRouter taken;
  // Only the read responder's name is taken beforehand, so the start fails on that one
  // registration.
  ASSERT_FALSE(taken.RegisterInternalServiceChannel("agent-shell-read-collections-responder", requesthandler::ServiceChannel(1)));
  h = startCollectionHandler(base::Context::Background(), app, log.logger, bus, nullptr, ws, DefaultConfig(), taken,
                             base::SystemClock());
  ASSERT_FALSE(h.ok());
  EXPECT_EQ(h.error().Text(),
            "failed to register internal service channel for agent-shell-read-collections-responder: a channel is "
            "already registered for the agent-shell-read-collections-responder service");
  EXPECT_EQ(app.HookCount(), 0u);
}

// When switched off, the sender succeeds without adding a hook. A period of zero is refused only
// once it is switched on.
TEST(TestDocSenderTest, OffByDefaultAndRefusesAPeriodOfZero) {
  CapturedLog log;
  wirekit::fx::App app;
  auto bus = std::make_shared<ScriptedZeroMq>();
  Config cfg = DefaultConfig();
  ASSERT_FALSE(startTestDocSender(base::Context::Background(), app, log.logger, bus, cfg, base::SystemClock()));
  EXPECT_EQ(app.HookCount(), 0u);
  cfg.UseTestDocSender = true;
  cfg.TestDocSenderFrequency = base::Duration::zero();
  EXPECT_TRUE(startTestDocSender(base::Context::Background(), app, log.logger, bus, cfg, base::SystemClock()));
}

// Each period on the sender's clock: a write of a throughput document stamped with that clock's
// time, and a read of the Sondrel configuration.
TEST(TestDocSenderTest, SendsAWriteAndASondrelReadEachPeriod) {
  const base::TimePoint start = *base::ParseRFC3339("2031-02-03T04:05:06Z");
  base::FakeClock clock(start);
  CapturedLog log;
  wirekit::fx::App app;
  auto bus = std::make_shared<ScriptedZeroMq>();
  Config cfg = DefaultConfig();
  cfg.UseTestDocSender = true;
  cfg.TestDocSenderFrequency = std::chrono::minutes(5);
  ASSERT_FALSE(startTestDocSender(base::Context::Background(), app, log.logger, bus, cfg, clock));
  ASSERT_FALSE(app.Start(base::Context::Background(), base::SystemClock()));
  EXPECT_TRUE(bus->Worker("sondrel-shell-messages"));
  // The writer's and the reader's tickers: nothing goes before a period has passed.
  ASSERT_TRUE(clock.BlockUntilPending(2));
  EXPECT_TRUE(bus->WaitSent(1, std::chrono::milliseconds(100)).empty());
  // Each period adds one write and one read, so the total is 2 after the first and 4 after the
  // second.
  for (int period = 1; period <= 2; ++period) {
    SCOPED_TRACE(period);
    clock.Advance(cfg.TestDocSenderFrequency);
    auto sent = bus->WaitSent(2 * period);
    ASSERT_EQ(sent.size(), static_cast<size_t>(2 * period));
    // The write and the read come from separate tickers and may arrive in either order. The two
    // flags make sure that the last pair holds one of each.
    bool wrote = false, read = false;
    for (size_t i = sent.size() - 2; i < sent.size(); ++i) {
      const auto& s = sent[i];
      if (s.service == kWriteService) {
        wrote = true;
        ASSERT_EQ(s.frames.size(), 2u);
        EXPECT_EQ(s.frames[0], "corvel.endpoint.parvex.ThroughputScans");
        // Holds iterators into the matched string, which stays valid because `s` refers into
        // `sent`.
        std::smatch m;
        ASSERT_TRUE(std::regex_match(
            s.frames[1], m, std::regex(R"re(\{"data":\{"timestamp":"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))","siteId":"CORVEL_TENANT_ID","endpointId":"CORVEL_TARNWAY_ID","download":\d+,"upload":\d+\}\})re")))
            << s.frames[1];
        auto stamped = base::ParseRFC3339(m[1].str());
        ASSERT_TRUE(stamped.ok()) << m[1];
        // Compared as points in time, since the offset may be written as Z or in hours and
        // minutes. With a start at 04:05:06 and periods of 5 minutes, the stamps are 04:10:06 and
        // 04:15:06.
        EXPECT_EQ(*stamped, start + cfg.TestDocSenderFrequency * period) << m[1];
      } else {
        read = true;
        EXPECT_EQ(s.service, kReadService);
        EXPECT_EQ(s.frames, (Frames{"corvel.endpoint.Sondrel.Config", R"({"primaryKey":"SENTINEL_ID","filters":null})"}));
      }
    }
    EXPECT_TRUE(wrote);
    EXPECT_TRUE(read);
  }
  ASSERT_FALSE(
      app.Stop(base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(10), base::SystemClock())));
}

// Sends and a worker that take a moment to return: the stop returns once they have.
TEST(TestDocSenderTest, StopReturnsOnceItsTasksHaveEnded) {
  CapturedLog log;
  wirekit::fx::App app;
  auto bus = std::make_shared<ScriptedZeroMq>();
  bus->workerLinger = std::chrono::milliseconds(300);
  bus->sendLinger = std::chrono::milliseconds(300);
  Config cfg = DefaultConfig();
  cfg.UseTestDocSender = true;
  cfg.TestDocSenderFrequency = std::chrono::milliseconds(50);
  ASSERT_FALSE(startTestDocSender(base::Context::Background(), app, log.logger, bus, cfg, base::SystemClock()));
  ASSERT_FALSE(app.Start(base::Context::Background(), base::SystemClock()));
  ASSERT_TRUE(bus->Worker("sondrel-shell-messages"));
  ASSERT_FALSE(bus->WaitSent(1).empty());  // and that send takes its moment
  ASSERT_FALSE(
      app.Stop(base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(10), base::SystemClock())));
  // Checked right after the stop returns, with no waiting, so a task that outlived it would still
  // be counted.
  EXPECT_EQ(bus->WorkersRunning(), 0) << "the stop returned while the worker still ran";
  EXPECT_EQ(bus->SendsRunning(), 0) << "the stop returned while a send still ran";
}

// The one source of each default: the member initialisers, which the loader and the table use.
TEST(CollectionHandlerConfig, DefaultsAreTheInitialisers) {
  wirekit::fxenv::testing::ExpectDefaultsAreTheInitialisers<Config>();
}

}  // namespace
}  // namespace shell::collectionhandler
