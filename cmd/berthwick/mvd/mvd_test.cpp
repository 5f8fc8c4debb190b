/*
 * Tests the poller from request to delivery, mostly without real time or a real bus. A fixture
 * joins a scripted bus, a fake recovery poller, the reply and update channels and a fake clock,
 * and a driver moves that clock on while a poll runs on its own thread. The time the clock has
 * moved is therefore an exact measure of the waits and back-offs a poll went through, and tests
 * compare it with worked sums. Outcomes are read from the update channel, the recorded requests
 * and the captured log lines, whose wording is part of what is checked. Later tests run the main
 * loop, stop pollers in the middle of a wait, and send one request over a real bus on the system
 * clock. The last ones check document validation, request identifiers and configuration defaults
 * alone.
 */
#include "cmd/berthwick/mvd/mvd.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <regex>
#include <set>
#include <thread>

#include "internal/zeromq/zeromq_fake.h"
#include "libs/base/clock.h"
#include "libs/wirekit/fxenv/fxenv_testing.h"

namespace berthwick::mvd {
namespace {

using agent::zeromq::Frames;
using agent::zeromq::testing::ScriptedZeroMq;

// Captures log lines in memory. The logger writes to the same sink that the counting helpers read,
// so a test sees what the poller logged from another thread.
struct Log {
  std::shared_ptr<agent::fxlog::MemorySink> sink = std::make_shared<agent::fxlog::MemorySink>();
  agent::fxlog::Logger logger{agent::fxlog::Options{agent::fxlog::Level::kDebug, false, "test", {sink}, nullptr}};
  // Lines whose message is `msg`.
  std::vector<std::string> With(const std::string& msg) const {
    std::vector<std::string> out;
    // The needle holds the closing quote and the comma after it, so the whole message has to
    // match: a search for "No mvd found" does not count a line that goes on after those words.
    // Dumping through JSON escapes the text the way it stands in a JSON line.
    const std::string needle = "\"msg\":" + nlohmann::json(msg).dump() + ",";
    for (const std::string& l : sink->Lines()) {
      if (l.find(needle) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  size_t Count(const std::string& msg) const { return With(msg).size(); }
};

// The recovery poller's side: answers each trigger at once with the flag a test chose, refuses
// triggers, or stays silent.
class FakeBrevant final : public brevant::API {
 public:
  // The silent mode accepts the trigger but sends no flag, so the poller has to sit out its
  // request timeout; the refusing mode fails at once and costs only the back-off.
  enum class Mode { kTrue, kFalse, kRefuse, kSilent };
  explicit FakeBrevant(Mode m = Mode::kFalse) : mode(m) {}
  base::Error AckPatch(const std::string&) override { return {}; }
  base::Channel<bool> GetIsProcessing() override { return processing; }
  base::Channel<types::RecoveryPatch> ReceivePatch() override { return base::Channel<types::RecoveryPatch>(1); }
  base::Error Trigger() override {
    // Counted before the mode is looked at, so a refused trigger counts too; the retry test relies
    // on this to see five.
    ++triggers;
    if (mode == Mode::kRefuse) return base::Error::New("failed to trigger brevant");
    // The flag is in the channel before the trigger returns, so the poller finds it without any
    // fake time passing.
    if (mode != Mode::kSilent) (void)processing.TrySend(mode == Mode::kTrue);
    return {};
  }
  std::atomic<Mode> mode;
  // Atomic because tests read it while the poller's thread is still adding to it.
  std::atomic<int> triggers{0};
  base::Channel<bool> processing{16};
};

// Fills the three fields validation requires, plus a type and one module, so a test can blank one
// field and know that this alone causes the rejection.
types::ModuleVersionDocument ValidDocument() {
  types::ModuleVersionDocument doc;
  doc.TenantID = "tenant-1";
  doc.ArchType = "amd64";
  doc.OsType = "windows";
  doc.MvdType = "full";
  types::ModuleVersionDocumentModule m;
  m.Name = "Sondrel";
  m.Version = "1.2.3";
  doc.Modules = {m};
  return doc;
}

// The relay's reply frame.
std::string Reply(int status, const std::string& body, const std::string& error = "") {
  // The body is parsed first so that it nests as a JSON value, not as a quoted string; passing
  // "null" yields a reply whose body is JSON null. Text that is not JSON would throw here, so
  // malformed replies are written by hand in the tests.
  return nlohmann::json{{"body", nlohmann::json::parse(body)}, {"error", error}, {"statusCode", status}}.dump();
}

// A poller over fakes, on a fake clock that a driver moves whenever the poller waits for it.
struct Fixture {
  // The durations the tests expect are built from these values: a failed attempt that waits for
  // its answer costs 60 s + 30 s, one that fails at once costs 30 s, and there are five attempts
  // in a phase.
  explicit Fixture(FakeBrevant::Mode mode = FakeBrevant::Mode::kFalse) : brevant(std::make_shared<FakeBrevant>(mode)) {
    cfg.RequestTimeout = std::chrono::seconds(60);
    cfg.RetryBackoff = std::chrono::seconds(30);
    cfg.RequestRetries = 5;
  }
  // The shell's side: each command request is answered by `reply(id, attempt)` (the frames put on
  // the consumer's queue; none when empty).
  void AnswerWith(std::function<std::vector<Frames>(const std::string& id, int attempt)> reply) {
    // The hook keeps a pointer to the fixture and looks up the reply channel when a request is
    // sent. Frame 3 is the request identifier, which a reply must repeat to be accepted. A full
    // reply channel fails the test instead of silently losing a frame.
    zmq->OnSend([this, reply](const ScriptedZeroMq::Sent& sent) {
      int attempt = ++attempts;
      for (const Frames& f : reply(sent.frames.at(3), attempt)) ASSERT_TRUE(replies.TrySend(f));
    });
  }
  // The poller shares the fixture's channels and context and holds a plain pointer to its clock,
  // so it must not outlive the fixture. A test that replaces a channel has to do so before this
  // call.
  Mvd MakePoller() {
    return Mvd(ctx, Deps{cfg, log.logger, zmq, "Windows 11 Pro", consumer::NewConsumer(replies), brevant, updates,
                         &clock});
  }
  // Runs one poll on a task of its own and moves the fake time on to each wait's end (a wait
  // only ever has its timer pending when nothing it waits for is there), until the poll ends.
  // Returns how far the time moved.
  base::Duration DrivenPoll() {
    // The poll needs its own thread because it blocks on the fake clock, which moves only when
    // this thread advances it.
    Mvd poller = MakePoller();
    std::atomic<bool> finished{false};
    const base::TimePoint start = clock.Now();
    std::thread t([&] {
      poller.pollWithRetry();
      finished = true;
    });
    while (!finished) {
      // With no timer pending there is nothing to advance, so a short real sleep lets the poller's
      // thread get on until it either finishes or starts its next wait.
      if (!clock.AdvanceToNext()) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    t.join();
    // Fake time only: the real sleeps above do not count, so a poll that never had to wait returns
    // exactly zero.
    return clock.Now() - start;
  }
  std::vector<std::string> RequestIDs() const {
    std::vector<std::string> ids;
    for (const auto& s : zmq->SentNow()) ids.push_back(s.frames.at(3));
    return ids;
  }

  Config cfg;
  Log log;
  base::FakeClock clock;
  // Cancelling this context is how tests stop a poller directly, without the lifecycle hooks.
  base::Context ctx = base::Context::WithCancel(base::Context::Background());
  std::shared_ptr<ScriptedZeroMq> zmq = std::make_shared<ScriptedZeroMq>();
  std::shared_ptr<FakeBrevant> brevant;
  // Stands for the consumer's queue: the send hook fills it and the poller drains it through the
  // consumer. Its 64 places suit the ordinary tests; the flood test swaps in a larger one.
  types::ModuleVersionDocumentChan replies{64};
  mvdChan updates{16};
  std::atomic<int> attempts{0};
};

TEST(Poller, RecoveryHandingOverADocumentMeansTheCloudIsNotAsked) {
  Fixture f(FakeBrevant::Mode::kTrue);
  // The recovery flag is already waiting and a true flag ends the poll, so neither a timeout nor a
  // back-off may add to the clock.
  EXPECT_EQ(f.DrivenPoll(), base::Duration::zero());
  EXPECT_EQ(f.brevant->triggers, 1);
  EXPECT_TRUE(f.zmq->SentNow().empty());
  EXPECT_EQ(f.log.Count("Brevant received and in progress"), 1u);
}

TEST(Poller, CommandRequestThroughTheShellDeliversTheDocument) {
  Fixture f;
  const std::string doc = types::Encode(ValidDocument());
  // Only the third entry has the identifier of this request as its second frame. The second entry
  // carries a valid document, so accepting it by content instead of by identifier would go wrong.
  f.AnswerWith([&](const std::string& id, int) {
    // Leftovers of other requests and test documents come first and are passed over.
    return std::vector<Frames>{{"{\"modules\":[]}"}, {Reply(200, doc), "another-request"}, {Reply(200, doc), id}};
  });
  EXPECT_EQ(f.DrivenPoll(), base::Duration::zero());

  auto sent = f.zmq->SentNow();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].service, "agent-shell-command-requests");
  // The four frames are the topic, the JSON body, the service to reply to and the request
  // identifier.
  ASSERT_EQ(sent[0].frames.size(), 4u);
  EXPECT_EQ(sent[0].frames[0], "corvel.endpointCommandHandlers.moduleVersions.get");
  // Compared as text, so the order of the keys matters as well as the values. The OS version is
  // the string the fixture hands to the poller.
  EXPECT_EQ(sent[0].frames[1],
            R"({"tenantID":"CORVEL_TENANT_ID","osType":"windows","archType":"amd64","osVersion":"Windows 11 Pro"})");
  EXPECT_EQ(sent[0].frames[2], "agent-berthwick-document-consumer");
  // The 4 that opens the third group is the UUID version, and 8, 9, a or b at the start of the
  // fourth marks the standard variant.
  EXPECT_TRUE(std::regex_match(sent[0].frames[3],
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << sent[0].frames[3];

  auto delivered = f.updates.TryRecv();
  ASSERT_TRUE(delivered);
  EXPECT_EQ(*delivered, ValidDocument());
  // A second receive must find nothing: one poll delivers its document once.
  EXPECT_FALSE(f.updates.TryRecv());
  EXPECT_EQ(f.log.Count("Received full mvd, starting update"), 1u);
  EXPECT_EQ(f.log.Count("No Brevant available"), 1u);
}

// Separates replies that end the poll from those that are retried. A 403 or 500 uses up all five
// attempts, while a 404, an invalid document or an unreadable reply ends it after one.
TEST(Poller, ReplyStatusesAndBadRepliesDecideTheAttempts) {
  const std::string valid = types::Encode(ValidDocument());
  types::ModuleVersionDocument noTenant = ValidDocument();
  noTenant.TenantID.clear();
  struct Case {
    const char* what;
    std::function<std::string()> reply;
    size_t attempts;
    std::string finalLine;  // empty: the poll delivered a document
    std::string logged;     // a line the case logs
  };
  // The number in this text is the configured limit, not the attempts made: a 404 gives up after
  // one request and still logs "after 5 attempts". The ending is the last attempt's error, or
  // "<nil>" when that attempt reported none.
  const std::string after = "Could not fetch MVD from brevant nor command handler after 5 attempts: ";
  const std::vector<Case> cases{
      {"200", [&] { return Reply(200, valid); }, 1, "", "mvd document processed"},
      {"404", [&] { return Reply(404, "null"); }, 1, after + "<nil>", "No mvd found"},
      {"403", [&] { return Reply(403, "null"); }, 5, after + "MVDCmdHandler received unexpected auth error", ""},
      {"500", [&] { return Reply(500, "null", "boom"); }, 5,
       after + "MVDCmdHandler received an error response for a collection mvd request: boom", ""},
      {"200 without a tenant", [&] { return Reply(200, types::Encode(noTenant)); }, 1, after + "<nil>",
       "Missing required field in mvd document received."},
      {"200 without a body", [&] { return Reply(200, "null"); }, 1, after + "<nil>",
       "Missing required field in mvd document received."},
      {"not JSON", [] { return std::string("<html>"); }, 1, after + "<nil>", ""},
      {"a wrongly typed body", [] { return Reply(200, R"({"modules": "Sondrel"})"); }, 1, after + "<nil>", ""},
      {"a wrongly typed status", [] { return std::string(R"({"statusCode": "200"})"); }, 1, after + "<nil>", ""},
      {"keys in other letter case", [&] { return R"({"BODY":)" + valid + R"(,"StatusCode":200})"; }, 1, "", ""},
  };
  // A new fixture for each case keeps the clock, log, requests and channels of one case from
  // affecting the next.
  for (const Case& c : cases) {
    Fixture f;
    f.AnswerWith([&](const std::string& id, int) { return std::vector<Frames>{{c.reply(), id}}; });
    const base::Duration took = f.DrivenPoll();
    auto ids = f.RequestIDs();
    EXPECT_EQ(ids.size(), c.attempts) << c.what;
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size()) << c.what << ": a new id per attempt";
    // Every failed attempt of the retried statuses is followed by the back-off, the last one too.
    EXPECT_EQ(took, c.attempts == 5 ? 5 * f.cfg.RetryBackoff : base::Duration::zero()) << c.what;
    const bool delivered = c.finalLine.empty();
    EXPECT_EQ(f.updates.TryRecv().has_value(), delivered) << c.what;
    if (!delivered) {
      // Exactly one closing line is expected, however many attempts came before it, and it must be
      // at error level.
      auto lines = f.log.With(c.finalLine);
      EXPECT_EQ(lines.size(), 1u) << c.what;
      if (!lines.empty()) {
        EXPECT_NE(lines[0].find(R"("level":"error")"), std::string::npos) << c.what;
      }
    }
    if (!c.logged.empty()) {
      EXPECT_EQ(f.log.Count(c.logged), 1u) << c.what << ": " << c.logged;
      // Every line of the reply's handling names the request it answers.
      for (const std::string& line : f.log.With(c.logged)) {
        // Cases that name a logged line make a single request, so the last identifier is the one
        // the line must carry.
        EXPECT_NE(line.find(R"("requestId":")" + ids.back() + '"'), std::string::npos) << c.what << ": " << line;
      }
    }
  }
}

TEST(Poller, ACloudThatNeverAnswersCostsFiveWaitsAndBackOffs) {
  Fixture f;  // the shell acknowledges, nobody replies
  // The recovery phase adds nothing to this sum, since the default fake answers false at once.
  EXPECT_EQ(f.DrivenPoll(), std::chrono::seconds(450));  // 5 x (60 s + 30 s), about 7.5 minutes
  EXPECT_EQ(f.zmq->SentNow().size(), 5u);
  EXPECT_EQ(f.log.Count("Error during MVD command handler polling: timeout: no response from mvd cmd handler in "
                        "time. Retrying..."),
            5u);
  EXPECT_EQ(f.log.Count("Could not fetch MVD from brevant nor command handler after 5 attempts: timeout: no response "
                        "from mvd cmd handler in time"),
            1u);
}

// Covers requests that fail before any reply could count: the acknowledgement channel is closed,
// no acknowledgement comes, or the send itself fails.
TEST(Poller, AcknowledgementFailuresAreRetried) {
  struct Case {
    ScriptedZeroMq::Ack answer;
    const char* sendError;  // the error every send fails with; none when null
    base::Duration took;
    std::string cause;
  };
  // Only the missing acknowledgement costs the 60 s timeout on top of the back-off, 5 x 90 s = 450
  // s; the other two fail at once and come to 5 x 30 s = 150 s.
  for (const Case& c : {
           Case{ScriptedZeroMq::Ack::kClose, nullptr, 5 * std::chrono::seconds(30),
                "MVDCmdHandler could not get ACK from shell since it was closed by zeromq"},
           Case{ScriptedZeroMq::Ack::kNone, nullptr, 5 * std::chrono::seconds(90),
                "MVDCmdHandler timed out waiting for request ack"},
           Case{ScriptedZeroMq::Ack::kReply, "failed to send the request", 5 * std::chrono::seconds(30),
                "failed to send the request"},
       }) {
    Fixture f;
    f.zmq->SetAck(c.answer);
    if (c.sendError) f.zmq->FailSends(base::Error::New(c.sendError));
    EXPECT_EQ(f.DrivenPoll(), c.took) << c.cause;
    // The cause follows the request id of the last attempt.
    const std::string head = R"("msg":"Could not fetch MVD from brevant nor command handler after 5 attempts: )"
                             R"(failed to handle mvd polling: )";
    // The identifier is random, so a pattern replaces the exact message search used elsewhere. The
    // cause goes into the pattern unescaped, so a new case must not contain characters that are
    // special in a regular expression.
    const std::regex line(head + "[0-9a-f-]{36}: " + c.cause + "\",");
    size_t n = 0;
    for (const auto& l : f.log.sink->Lines()) n += std::regex_search(l, line);
    EXPECT_EQ(n, 1u) << c.cause;
  }
}

TEST(Poller, RecoveryPhaseFailuresAreRetriedThenTheCloudIsAsked) {
  struct Case {
    FakeBrevant::Mode mode;
    std::string warning;
    base::Duration took;
  };
  // A refused trigger costs 5 x 30 s = 150 s; a silent one waits out the flag each time, 5 x (60 s
  // + 30 s) = 450 s.
  for (const Case& c : {
           Case{FakeBrevant::Mode::kRefuse, "Error during pollBrevant: failed to trigger brevant. Retrying...",
                5 * std::chrono::seconds(30)},
           Case{FakeBrevant::Mode::kSilent,
                "Error during pollBrevant: timeout: no response from brevant in time. Retrying...",
                5 * std::chrono::seconds(90)},
       }) {
    Fixture f(c.mode);
    const std::string doc = types::Encode(ValidDocument());
    f.AnswerWith([&](const std::string& id, int) { return std::vector<Frames>{{Reply(200, doc), id}}; });
    // The total is the recovery phase alone, because the cloud's valid reply arrives without a
    // wait. Failing all five recovery attempts must not keep the poller from asking the cloud.
    EXPECT_EQ(f.DrivenPoll(), c.took) << c.warning;
    EXPECT_EQ(f.brevant->triggers, 5);
    EXPECT_EQ(f.log.Count(c.warning), 5u);
    EXPECT_EQ(f.log.Count("Unable to trigger brevant"), c.mode == FakeBrevant::Mode::kRefuse ? 5u : 0u);
    EXPECT_EQ(f.zmq->SentNow().size(), 1u);
    EXPECT_TRUE(f.updates.TryRecv());
  }
}

TEST(Poller, AFloodOfStrayRepliesIsPassedOver) {
  Fixture f;
  const std::string doc = types::Encode(ValidDocument());
  // The flood is 4001 entries, far beyond the default 64 places, and an entry that does not fit
  // would fail the test. The swap comes before the poll so that the consumer is built on this
  // channel.
  f.replies = types::ModuleVersionDocumentChan(5000);
  f.AnswerWith([&](const std::string& id, int) {
    std::vector<Frames> flood;
    for (int i = 0; i < 4000; ++i) {
      // Mixes two kinds of stray: 1334 entries too short to hold an identifier, and 2666 with a
      // valid document under a wrong identifier and one extra frame.
      if (i % 3 == 0) flood.push_back({"single frame"});
      else flood.push_back({Reply(200, doc), "stale-" + std::to_string(i), "extra"});
    }
    flood.push_back({Reply(200, doc), id});
    return flood;
  });
  // Zero elapsed time shows that strays are skipped within the same attempt; counting one as a
  // failure would bring in a 30 s back-off.
  EXPECT_EQ(f.DrivenPoll(), base::Duration::zero());
  EXPECT_TRUE(f.updates.TryRecv());
  // The matching reply was last in the queue, so an empty queue means all the strays before it
  // were taken out.
  EXPECT_EQ(f.replies.Len(), 0u);
}

TEST(Poller, PollsAtStartThenEveryIntervalUntilStopped) {
  Fixture f(FakeBrevant::Mode::kTrue);
  Mvd poller = f.MakePoller();
  std::thread t([&] { poller.run(); });
  // Waits in real time, at most about 5 s, for the loop's line, by which point the first poll must
  // have triggered recovery once.
  for (int i = 0; i < 1000 && f.log.Count("Starting main loop for MVD") == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(f.brevant->triggers, 1);
  // The ticker has to exist before the clock moves; otherwise its four hours would start from the
  // later time and the second poll would not come when expected.
  ASSERT_TRUE(f.clock.BlockUntilPending(1));  // the ticker
  f.clock.Advance(std::chrono::hours(4) - std::chrono::seconds(1));
  // Gives a poll that came too early some real time to show itself before the count is checked one
  // second short of the interval.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(f.brevant->triggers, 1);
  f.clock.Advance(std::chrono::seconds(1));
  for (int i = 0; i < 1000 && f.brevant->triggers < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(f.brevant->triggers, 2);
  // The second poll ends before the stop: a stop during a poll ends that poll's waits as well.
  for (int i = 0; i < 1000 && f.log.Count("Brevant received and in progress") < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(f.log.Count("Brevant received and in progress"), 2u);
  f.ctx.Cancel();
  t.join();
  EXPECT_EQ(f.log.Count("context closed"), 1u);
}

// The clock is never advanced here, so the poll can end only through the cancelled context.
TEST(Poller, StopEndsTheWaitsAtOnce) {
  Fixture f(FakeBrevant::Mode::kSilent);
  Mvd poller = f.MakePoller();
  std::thread t([&] { poller.pollWithRetry(); });
  ASSERT_TRUE(f.clock.BlockUntilPending(1));  // waiting for the recovery flag
  f.ctx.Cancel();
  t.join();  // the command phase's wait for a reply ends too
  // One line from each phase: the cancelled context stops the recovery phase without further
  // attempts, and the command phase then ends on its first wait.
  EXPECT_EQ(f.log.Count("context closed"), 2u);
  EXPECT_FALSE(f.updates.TryRecv());
}

// The stop hook ends a poller that waits between two attempts and returns once it has ended.
TEST(Poller, StopHookReturnsOnceThePollerHasEnded) {
  Fixture f(FakeBrevant::Mode::kRefuse);
  wirekit::fx::App app;
  start(f.ctx, app,
        Deps{f.cfg, f.log.logger, f.zmq, "Windows 11 Pro", consumer::NewConsumer(f.replies), f.brevant, f.updates,
             &f.clock});
  // Start and Stop return an error that tests as true when set, so asserting false means the hook
  // succeeded.
  ASSERT_FALSE(app.Start(base::Context::Background(), base::SystemClock()));
  ASSERT_TRUE(f.clock.BlockUntilPending(1));  // the back-off after the refused trigger
  // The stop's deadline runs on the system clock because the fake one stands still; on the fake
  // clock a hanging stop would never time out.
  ASSERT_FALSE(
      app.Stop(base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(10), base::SystemClock())));
  EXPECT_EQ(f.log.Count("context closed"), 1u) << "the stop returned while the poller still ran";
  // Five hours is longer than both the 30 s back-off and the four-hour interval, so a surviving
  // timer of either kind would lead to another trigger.
  f.clock.Advance(std::chrono::hours(5));
  EXPECT_EQ(f.brevant->triggers, 1);
}

// Stopped while it waits for its reply, the poller leaves nothing behind: no timer, no task that
// takes the reply when it comes at last, no further request, trigger or line.
TEST(Poller, AfterTheStopNoTaskOfThePollerRuns) {
  Fixture f;  // the shell acknowledges, nobody replies
  wirekit::fx::App app;
  start(f.ctx, app,
        Deps{f.cfg, f.log.logger, f.zmq, "Windows 11 Pro", consumer::NewConsumer(f.replies), f.brevant, f.updates,
             &f.clock});
  ASSERT_FALSE(app.Start(base::Context::Background(), base::SystemClock()));
  // Waiting for the request first makes sure the pending timer checked next belongs to the wait
  // for a reply, not to the recovery phase.
  ASSERT_EQ(f.zmq->WaitSent(1).size(), 1u);
  ASSERT_TRUE(f.clock.BlockUntilPending(1));  // the wait for the reply
  ASSERT_FALSE(
      app.Stop(base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(10), base::SystemClock())));
  EXPECT_EQ(f.clock.Pending(), 0u) << "a wait of the poller outlived its stop";
  const size_t lines = f.log.sink->Lines().size();

  // Uses the identifier of the request that was sent, so a wait still alive would accept this
  // reply and not pass it over as a stray.
  ASSERT_TRUE(f.replies.TrySend({Reply(200, types::Encode(ValidDocument())), f.RequestIDs().at(0)}));
  // Nine hours spans two polling intervals as well as any timeout or back-off; the real sleep
  // after it gives a leftover thread time to act.
  f.clock.Advance(std::chrono::hours(9));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(f.replies.Len(), 1u) << "the reply was taken after the stop";
  EXPECT_FALSE(f.updates.TryRecv());
  EXPECT_EQ(f.zmq->SentNow().size(), 1u);
  EXPECT_EQ(f.brevant->triggers, 1);
  EXPECT_EQ(f.log.sink->Lines().size(), lines);
}

// The whole road over a real bus: the request reaches a worker standing in for the shell's relay,
// which answers the reply service the request names; the consumer's worker takes the answer and
// hands it to the poller, which delivers the document.
TEST(Poller, GetsItsReplyOverTheBusThroughTheConsumer) {
  Log log;
  // The process id in the name keeps test processes running at the same time out of each other's
  // bus directory.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("berthwick-mvd-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  agent::zeromq::Config busCfg;
  busCfg.Heartbeat.Interval = std::chrono::milliseconds(100);
  busCfg.Client.RecvTimeout = std::chrono::seconds(5);
  auto zmq = agent::zeromq::NewZeroMQ(busCfg, log.logger, dir.string(), nullptr, base::SystemClock());
  // An overall limit of two minutes of real time, shared by the broker, both helper threads and
  // the poller, so a lost message cannot block the test for good.
  base::Context ctx =
      base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(120), base::SystemClock());
  ASSERT_FALSE(zmq->RunBrokerWithRetry(
      ctx, std::make_shared<base::ExponentialBackOff>(agent::zeromq::BusBackOffSettings(), base::SystemClock())));

  agent::zeromq::RequestQueue shell(8);
  std::thread shellWorker([&] { (void)zmq->RunWorkerWithRetry(ctx, shell, std::string(kCommandRequestsService)); });
  const std::string doc = types::Encode(ValidDocument());
  // Plays the relay for a single request: it replies to the service named in frame 2 and sends
  // back the identifier from frame 3, so the test fails if the poller puts either in the wrong
  // place.
  std::thread relay([&] {
    auto request = shell.Recv(ctx);
    if (!request || request->size() != 4) return;
    agent::zeromq::AckChannel ack(1);
    // An acknowledgement is awaited only when the send reported no error; after a failed send
    // there is nothing to wait for.
    if (!zmq->CreateClientAndSendMessage((*request)[2], ack, {Reply(200, doc), (*request)[3]})) (void)ack.Recv(ctx);
  });

  consumer::Config consumerCfg;
  auto provided = consumer::Provide(consumerCfg);
  ASSERT_TRUE(provided.ok());
  wirekit::fx::App app;
  consumer::Module(ctx, app, log.logger, consumerCfg, *provided, zmq, base::SystemClock());
  // The consumer's worker is started before the poll so that the reply service has someone to take
  // the answer.
  ASSERT_FALSE(app.Start(base::Context::Background(), base::SystemClock()));

  Config cfg;
  cfg.RequestTimeout = std::chrono::seconds(30);
  cfg.RetryBackoff = std::chrono::seconds(1);
  mvdChan updates(1);
  Mvd poller(ctx, Deps{cfg, log.logger, zmq, "Windows 11 Pro", provided->consumer,
                       std::make_shared<FakeBrevant>(FakeBrevant::Mode::kFalse), updates, &base::SystemClock()});
  // Runs on the test's own thread, since the system clock needs no driver. When it returns the
  // document is already in the queue, so a receive that does not block is enough.
  poller.pollWithRetry();
  auto delivered = updates.TryRecv();
  ASSERT_TRUE(delivered);
  EXPECT_EQ(*delivered, ValidDocument());

  EXPECT_FALSE(
      app.Stop(base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(30), base::SystemClock())));
  // Cancelling comes before the joins because both helper threads may be blocked on this context.
  // The bus directory is removed last, after the bus tasks have ended.
  ctx.Cancel();
  relay.join();
  shellWorker.join();
  EXPECT_TRUE(zmq->WaitTasks(std::chrono::seconds(20)));
  std::filesystem::remove_all(dir);
}

TEST(IsValidMvd, NeedsTenantArchitectureAndOperatingSystem) {
  Log log;
  EXPECT_TRUE(isValidMvd(ValidDocument(), log.logger, "id"));
  EXPECT_FALSE(isValidMvd(std::nullopt, log.logger, "id"));
  // Blanks one required field at a time through a member pointer, so each rejection has exactly
  // one cause.
  for (auto field : {&types::ModuleVersionDocument::TenantID, &types::ModuleVersionDocument::ArchType,
                     &types::ModuleVersionDocument::OsType}) {
    types::ModuleVersionDocument doc = ValidDocument();
    doc.*field = "";
    EXPECT_FALSE(isValidMvd(doc, log.logger, "id"));
  }
  types::ModuleVersionDocument noModules = ValidDocument();
  noModules.Modules.clear();
  noModules.MvdType.clear();
  EXPECT_TRUE(isValidMvd(noModules, log.logger, "id"));  // modules are the lifecycle handler's to check
  // One line for the absent document and one for each of the three blanked fields; the two
  // accepted documents log nothing.
  EXPECT_EQ(log.Count("Missing required field in mvd document received."), 4u);
}

TEST(RequestID, VersionFourAndNewEachTime) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string id = NewRequestID();
    ASSERT_EQ(id.size(), 36u);
    // Positions in the text form: the third group starts at 8 + 1 + 4 + 1 = 14 and holds the
    // version, the fourth at 14 + 4 + 1 = 19 and holds the variant.
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    seen.insert(id);
  }
  // The set drops repeats, so a size of 1000 means no identifier came up twice.
  EXPECT_EQ(seen.size(), 1000u);
}

// The one source of each default: the member initialisers, which the loader and the table use.
TEST(MvdConfig, DefaultsAreTheInitialisers) { wirekit::fxenv::testing::ExpectDefaultsAreTheInitialisers<Config>(); }

}  // namespace
}  // namespace berthwick::mvd
