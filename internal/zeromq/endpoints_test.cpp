#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <zmq.h>

#include "internal/zeromq/bus_testing.h"
#include "internal/zeromq/client.h"
#include "internal/zeromq/worker.h"

namespace agent::zeromq {
namespace {

using testing::CapturedLog;
using testing::RawSocket;
using testing::RecvWithin;

// A bare ROUTER standing in for the broker.
struct FakeBroker {
  FakeBroker() {
    EXPECT_FALSE(router->Bind("tcp://127.0.0.1:0"));
    std::string ep = *router->LastEndpoint();
    port = ep.substr(ep.rfind(':') + 1);
    cfg.Broker.Port = port;
  }
  // The next message that is not a heartbeat.
  std::optional<Frames> Next(base::Duration timeout = std::chrono::seconds(5)) {
    for (;;) {
      auto m = RecvWithin(*router, timeout);
      if (!m || m->size() != 4 || (*m)[3] != "4") return m;
    }
  }
  std::unique_ptr<Socket> router = RawSocket(SocketType::kRouter);
  std::string port;
  Config cfg;
};

std::string IdentityNumber(const std::string& id) { return id.substr(id.rfind('_') + 1); }

TEST(Worker, IdentitiesGrowAcrossServicesAndReconnectsAndReadyNamesTheService) {
  FakeBroker fb;
  CapturedLog log;
  auto ctx = base::Context::WithCancel(base::Context::Background());
  auto a = NewWorker(ctx, fb.cfg, log.logger, "a", nullptr);
  ASSERT_TRUE(a.ok());
  auto ready_a = fb.Next();
  ASSERT_TRUE(ready_a);
  EXPECT_EQ(Frames(ready_a->begin() + 1, ready_a->end()), (Frames{"", "MDPW01", "1", "a"}));
  const std::string id_a = (*ready_a)[0];
  EXPECT_EQ(id_a, (*a)->identity());
  uint64_t n = std::stoull(IdentityNumber(id_a));
  EXPECT_EQ(id_a, "a_" + std::to_string(n));

  auto b = NewWorker(ctx, fb.cfg, log.logger, "b", nullptr);
  ASSERT_TRUE(b.ok());
  auto ready_b = fb.Next();
  ASSERT_TRUE(ready_b);
  EXPECT_EQ((*ready_b)[0], "b_" + std::to_string(n + 1));

  // DISCONNECT makes the worker reconnect at once under the next identity.
  Worker& wa = **a;
  base::Result<Frames> got = Frames{};
  std::thread recv([&] { got = wa.Recv(); });
  ASSERT_FALSE(fb.router->SendMessage({id_a, "", "MDPW01", "5"}));
  auto ready_again = fb.Next();
  ASSERT_TRUE(ready_again);
  EXPECT_EQ((*ready_again)[0], "a_" + std::to_string(n + 2));
  EXPECT_EQ((*ready_again)[4], "a");

  // A request to the new identity is acknowledged with exactly three frames, then delivered.
  const std::string client = std::string("\0\x01\x02\x03\x04", 5);
  ASSERT_FALSE(fb.router->SendMessage({(*ready_again)[0], "", "MDPW01", "2", client, "", "body1", "body2"}));
  recv.join();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, (Frames{"body1", "body2"}));
  // Acknowledged once the body is on its queue.
  EXPECT_FALSE(fb.Next(std::chrono::milliseconds(100))) << "acknowledged before it was placed";
  BodyQueue queue(1);
  auto placed = wa.HandOver(queue, *got);
  ASSERT_TRUE(placed.ok());
  EXPECT_EQ(*placed, HandOverResult::kPlaced);
  EXPECT_EQ(*queue.TryRecv(), (Frames{"body1", "body2"}));
  auto ack = fb.Next();
  ASSERT_TRUE(ack);
  EXPECT_EQ(Frames(ack->begin() + 1, ack->end()),
            (Frames{"", "MDPW01", "3", client, "", "worker received the message"}));
  EXPECT_TRUE(log.Has("Worker: Received DISCONNECT message"));
}

TEST(Worker, RequestBodiesAndOddBrokerMessages) {
  FakeBroker fb;
  CapturedLog log;
  auto ctx = base::Context::WithCancel(base::Context::Background());
  auto w = NewWorker(ctx, fb.cfg, log.logger, "svc", nullptr);
  ASSERT_TRUE(w.ok());
  const std::string id = (*fb.Next())[0];
  struct Case {
    const char* name;
    Frames after_command;  // what follows "2"
    Frames body;
  };
  std::vector<Case> cases = {
      {"empty frame after the address dropped", {"c", "", "x"}, {"x"}},
      {"non-empty frame after the address kept", {"c", "x", "y"}, {"x", "y"}},
      {"address only", {"c"}, {}},
      {"only one empty frame dropped", {"c", "", "", "z"}, {"", "z"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Noise first: short, wrong header, unknown command; all logged and survived.
    ASSERT_FALSE(fb.router->SendMessage({id, "", "MDPW01"}));
    ASSERT_FALSE(fb.router->SendMessage({id, "x", "MDPW02", "4"}));
    ASSERT_FALSE(fb.router->SendMessage({id, "", "MDPW01", "9", "?"}));
    Frames req = {id, "", "MDPW01", "2"};
    req.insert(req.end(), c.after_command.begin(), c.after_command.end());
    ASSERT_FALSE(fb.router->SendMessage(req));
    auto got = (*w)->Recv();
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, c.body);
    EXPECT_EQ((*w)->replyTo(), "c");
    BodyQueue queue(1);
    ASSERT_TRUE((*w)->HandOver(queue, *got).ok());
    auto ack = fb.Next();
    ASSERT_TRUE(ack);
    EXPECT_EQ((*ack)[4], "c");
  }
  EXPECT_TRUE(log.Has("Worker: len(msg) < 3"));
  EXPECT_TRUE(log.Has("Worker: msg[0] is not empty frame"));
  EXPECT_TRUE(log.Has("Worker: msg[1] is not MDPW01"));
  EXPECT_TRUE(log.Has("Worker: Received invalid command type"));

  // The context's end returns no frames and no error.
  ctx.Cancel();
  auto end = (*w)->Recv();
  ASSERT_TRUE(end.ok());
  EXPECT_TRUE(end->empty());
  EXPECT_FALSE((*w)->Close());
  EXPECT_FALSE((*w)->Close());
  EXPECT_TRUE(base::Is((*w)->SendToBroker(kMdpHeartbeat, {}), errWorkerNilSocket));
}

TEST(Worker, SilentBrokerMakesItReconnectUnderANewIdentity) {
  FakeBroker fb;
  fb.cfg.Heartbeat.Interval = std::chrono::milliseconds(20);
  fb.cfg.Heartbeat.Liveness = 2;
  CapturedLog log;
  auto ctx = base::Context::WithCancel(base::Context::Background());
  EndpointOptions opts;
  opts.reconnect = std::chrono::milliseconds(0);
  auto w = NewWorker(ctx, fb.cfg, log.logger, "quiet", nullptr, {}, opts);
  ASSERT_TRUE(w.ok());
  const std::string first = (*fb.Next())[0];
  std::thread recv([&] { (void)(*w)->Recv(); });
  auto again = fb.Next();
  ctx.Cancel();
  recv.join();
  ASSERT_TRUE(again);
  EXPECT_NE((*again)[0], first);
  EXPECT_EQ(Frames(again->begin() + 1, again->end()), (Frames{"", "MDPW01", "1", "quiet"}));
  EXPECT_TRUE(log.Has("Worker: disconnecting from broker and reconnecting"));
}

// The wait before a reconnect ends with the worker's context, and so does the worker.
TEST(Worker, TheEndOfItsContextEndsTheWaitBeforeAReconnect) {
  FakeBroker fb;
  fb.cfg.Heartbeat.Interval = std::chrono::milliseconds(20);
  fb.cfg.Heartbeat.Liveness = 1;
  CapturedLog log;
  auto ctx = base::Context::WithCancel(base::Context::Background());
  base::FakeClock clock;
  EndpointOptions opts;
  opts.clock = &clock;
  opts.reconnect = std::chrono::hours(1);
  auto w = NewWorker(ctx, fb.cfg, log.logger, "quiet", nullptr, {}, opts);
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE(fb.Next());
  auto ended = std::make_shared<base::Context>(base::Context::WithCancel(base::Context::Background()));
  std::thread recv([&, ended] {
    (void)(*w)->Recv();
    ended->Cancel();
  });
  // The heartbeats fall due on the fake clock; once the broker's silence is noticed, the worker waits.
  for (int i = 0; i < 2000 && !log.Has("Worker: disconnecting from broker and reconnecting"); ++i) {
    clock.Advance(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(log.Has("Worker: disconnecting from broker and reconnecting"));
  ctx.Cancel();
  const bool returned = ended->WaitFor(std::chrono::seconds(10));
  if (!returned) clock.Advance(std::chrono::hours(1));  // let the worker go before the test ends
  recv.join();
  EXPECT_TRUE(returned) << "the worker still waited to reconnect after its context ended";
}

struct FakeHost final : servicemonitoring::ServiceImp {
  explicit FakeHost(base::Clock& c) : clock(c) {}
  servicemonitoring::Config GetServiceConfig() override {
    servicemonitoring::Config c;
    c.Name = "Corvel Wayfield";
    c.LastStartTimeAttempt = last;
    return c;
  }
  base::Result<bool> IsInstalled() override { return true; }
  base::Result<bool> IsRunning() override {
    if (status_error) return base::Error::New("Could not retrieve service status. denied");
    return running;
  }
  base::Error RestartService() override {
    ++restarts;
    last = clock.Now();
    return restart_error;
  }
  base::Error StartService() override { return base::Error::New("not expected"); }
  void UpdateServiceConfig(const servicemonitoring::Config&) override {}
  base::Clock& clock;
  bool running = true;
  bool status_error = false;
  base::TimePoint last{};
  int restarts = 0;
  base::Error restart_error;
};

struct FakeSupervisor final : watchdog::Watchdog {
  base::Channel<std::vector<std::string>> Deregister() override { return base::Channel<std::vector<std::string>>(0); }
  std::shared_ptr<servicemonitoring::ServiceImp> GetService(const std::string& name) override {
    ++lookups;
    auto it = services.find(name);
    return it == services.end() ? nullptr : it->second;
  }
  base::Channel<std::vector<servicemonitoring::Config>> Register() override {
    return base::Channel<std::vector<servicemonitoring::Config>>(0);
  }
  void Run(base::Duration) override {}
  base::Channel<std::vector<watchdog::ServiceStatus>> Status() override {
    return base::Channel<std::vector<watchdog::ServiceStatus>>(0);
  }
  void Start(base::Duration) override {}
  bool WaitStopped(base::Duration) override { return true; }
  std::map<std::string, std::shared_ptr<FakeHost>> services;
  int lookups = 0;
};

TEST(Worker, VerifyBrokerHealthRestartsARunningHostAtMostOncePerInterval) {
  FakeBroker fb;
  CapturedLog log;
  base::FakeClock clock;
  auto sup = std::make_shared<FakeSupervisor>();
  auto host = std::make_shared<FakeHost>(clock);
  sup->services["Corvel Wayfield"] = host;
  EndpointOptions opts;
  opts.clock = &clock;
  auto ctx = base::Context::WithCancel(base::Context::Background());
  auto w = NewWorker(ctx, fb.cfg, log.logger, "mon", nullptr,
                     {BrokerWatchdogConfig{sup, "Corvel Wayfield", std::chrono::seconds(300)}}, opts);
  ASSERT_TRUE(w.ok());

  host->last = clock.Now() - std::chrono::seconds(299);
  (*w)->VerifyBrokerHealth();
  EXPECT_EQ(host->restarts, 0);
  clock.Advance(std::chrono::seconds(1));
  (*w)->VerifyBrokerHealth();
  EXPECT_EQ(host->restarts, 1);
  EXPECT_TRUE(log.Has("Worker: restarting Corvel Wayfield due to failed ZMQ connection"));
  clock.Advance(std::chrono::seconds(299));
  (*w)->VerifyBrokerHealth();
  EXPECT_EQ(host->restarts, 1);
  clock.Advance(std::chrono::seconds(1));
  host->restart_error = base::Error::New("The service did not respond");
  (*w)->VerifyBrokerHealth();
  EXPECT_EQ(host->restarts, 2);
  EXPECT_TRUE(log.Has("Worker: error restarting Corvel Wayfield: The service did not respond"));

  // A stopped host, or one whose state cannot be read, is left to the supervisor.
  clock.Advance(std::chrono::hours(1));
  host->running = false;
  (*w)->VerifyBrokerHealth();
  host->running = true;
  host->status_error = true;
  (*w)->VerifyBrokerHealth();
  EXPECT_EQ(host->restarts, 2);

  // An unregistered host is reported, and nothing is restarted.
  sup->services.clear();
  (*w)->VerifyBrokerHealth();
  EXPECT_TRUE(log.Has("Worker: the service Corvel Wayfield where the broker is running was not found"));

  // Without a setting nothing is looked up.
  int lookups = sup->lookups;
  auto plain = NewWorker(ctx, fb.cfg, log.logger, "plain", nullptr, {}, opts);
  ASSERT_TRUE(plain.ok());
  (*plain)->VerifyBrokerHealth();
  EXPECT_EQ(sup->lookups, lookups);
}

TEST(Endpoints, TheFilePortWinsOverTheConfiguredOne) {
  CapturedLog log;
  auto dir = std::filesystem::temp_directory_path() / ("bus-addr-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string path = (dir / "config").string();
  Config cfg;
  cfg.Broker.Port = "5000";
  EXPECT_EQ(BrokerAddress(cfg, nullptr), "tcp://127.0.0.1:5000");
  struct Case {
    const char* file;
    const char* want;
  };
  for (const Case& c : std::vector<Case>{{"BROKER_PORT=6000\n", "tcp://127.0.0.1:6000"},
                                         {"BROKER_PORT=\nOTHER=1\n", "tcp://127.0.0.1:5000"},
                                         {"BROKER_PORT=-1\n", "tcp://127.0.0.1:5000"},
                                         {"BROKER_PORT=70000\n", "tcp://127.0.0.1:5000"},
                                         {"OTHER=1\n", "tcp://127.0.0.1:5000"}}) {
    std::ofstream(path) << c.file;
    auto fc = fileconfig::NewConfig(log.logger);
    ASSERT_FALSE(fc->Load(path));
    auto w = fileconfig::NewWatcher(fileconfig::ConfigPath{path}, fc, log.logger, base::SystemClock());
    ASSERT_TRUE(w.ok());
    EXPECT_EQ(BrokerAddress(cfg, w->get()), c.want) << c.file;
  }
  cfg.Broker.Port.clear();
  EXPECT_EQ(BrokerAddress(cfg, nullptr), "tcp://127.0.0.1:");
  auto no_port = NewClient(cfg, log.logger, nullptr);
  EXPECT_FALSE(no_port.ok());
  std::filesystem::remove_all(dir);
}

// A file port that is set but is not a broker port leaves the endpoints on the last broker port
// the file had, however often they connect, with one warning per such value; a line too long for
// the file fails its load and changes nothing.
TEST(Worker, ABadFilePortKeepsTheLastGoodOneWithOneWarning) {
  FakeBroker fb;
  CapturedLog log;
  auto dir = std::filesystem::temp_directory_path() / ("bus-lastport-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "config").string();
  auto fc = fileconfig::NewConfig(log.logger);
  auto w = fileconfig::NewWatcher(fileconfig::ConfigPath{path}, fc, log.logger, base::SystemClock());
  ASSERT_TRUE(w.ok());
  auto mtime = std::filesystem::file_time_type::clock::now();
  auto write = [&](const std::string& value) {
    std::ofstream(path) << "BROKER_PORT=" << value << "\n";
    // A time of its own, so that the load sees a change whatever the file system's resolution.
    mtime += std::chrono::seconds(2);
    std::filesystem::last_write_time(path, mtime);
    return fc->Load(path);
  };
  auto warnings = [&] {
    std::vector<std::string> out;
    for (const std::string& l : log.sink->Lines()) {
      if (l.find("ignoring BROKER_PORT value") != std::string::npos) out.push_back(l);
    }
    return out;
  };
  ASSERT_FALSE(write(fb.port));
  Config cfg = fb.cfg;
  cfg.Broker.Port.clear();  // as berthwick has it: the file's port only
  auto ctx = base::Context::WithCancel(base::Context::Background());
  auto worker = NewWorker(ctx, cfg, log.logger, "kept", *w);
  ASSERT_TRUE(worker.ok());
  ASSERT_TRUE(fb.Next());

  const std::string good = "tcp://127.0.0.1:" + fb.port;
  const std::vector<std::string> bad = {"0", "99999", "0" + fb.port, std::string(60000, '7')};
  for (size_t i = 0; i < bad.size(); ++i) {
    SCOPED_TRACE(bad[i].substr(0, 8));
    ASSERT_FALSE(write(bad[i]));
    for (int connect = 0; connect < 3; ++connect) {
      ASSERT_FALSE((*worker)->ConnectToBroker());
      auto ready = fb.Next();
      ASSERT_TRUE(ready);
      EXPECT_EQ((*ready)[3], "1");  // READY, over the kept port
      EXPECT_EQ(BrokerAddress(cfg, w->get()), good);
    }
    auto lines = warnings();
    ASSERT_EQ(lines.size(), i + 1);
    EXPECT_NE(lines.back().find("keeping " + fb.port), std::string::npos) << lines.back();
    EXPECT_LT(lines.back().size(), 1000u);  // the value shown cut
  }
  // 1 MiB of digits: the load fails, the last values stay, nothing more is warned.
  EXPECT_TRUE(write(std::string(1 << 20, '9')));
  ASSERT_FALSE((*worker)->ConnectToBroker());
  EXPECT_TRUE(fb.Next());
  EXPECT_EQ(warnings().size(), bad.size());
  // Without a good port ever seen there is nothing to keep: the configured one counts.
  auto fresh = fileconfig::NewWatcher(fileconfig::ConfigPath{path}, fc, log.logger, base::SystemClock());
  ASSERT_TRUE(fresh.ok());
  cfg.Broker.Port = "5000";
  EXPECT_EQ(BrokerAddress(cfg, fresh->get()), "tcp://127.0.0.1:5000");
  EXPECT_NE(warnings().back().find("no earlier value to keep"), std::string::npos);
  std::filesystem::remove_all(dir);
}

// The configured port counts only as the decimal form of a TCP port an endpoint can reach.
TEST(Endpoints, OnlyADecimalPortFrom1To65535IsUsed) {
  struct Case {
    const char* port;
    bool ok;
  };
  const Case cases[] = {{"5555", true}, {"1", true},    {"65535", true}, {"0", false},    {"65536", false},
                        {"-1", false},  {"+80", false}, {" 80", false},  {"80 ", false},  {"0080", false},
                        {"8o", false},  {"", false},    {"99999999999999999999", false}, {"0x50", false}};
  Config cfg;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port);
    EXPECT_EQ(IsBrokerPort(c.port), c.ok);
    cfg.Broker.Port = c.port;
    EXPECT_EQ(BrokerAddress(cfg, nullptr), std::string("tcp://127.0.0.1:") + (c.ok ? c.port : ""));
  }
}

size_t OpenDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// While no broker listens, a send fails within the client's wait and leaves nothing behind: the
// closed clients hold no descriptor, and a broker that comes up later hears none of the requests.
TEST(Client, ASendWithoutABrokerFailsAndLeavesNothingQueued) {
  CapturedLog log;
  // A port that was free a moment ago. The probe's own context is ended before the port is used:
  // zmq_close leaves the listener open until libzmq's thread gets to it, and a connect in that
  // moment would reach it.
  std::string port;
  {
    void* ctx = zmq_ctx_new();
    void* probe = zmq_socket(ctx, ZMQ_ROUTER);
    int linger = 0;
    zmq_setsockopt(probe, ZMQ_LINGER, &linger, sizeof linger);
    ASSERT_EQ(zmq_bind(probe, "tcp://127.0.0.1:*"), 0);
    char ep[256] = {};
    size_t len = sizeof ep;
    ASSERT_EQ(zmq_getsockopt(probe, ZMQ_LAST_ENDPOINT, ep, &len), 0);
    port = std::string(ep).substr(std::string(ep).rfind(':') + 1);
    zmq_close(probe);
    ASSERT_EQ(zmq_ctx_term(ctx), 0);
  }
  Config cfg;
  cfg.Broker.Port = port;
  cfg.Client.RecvTimeout = std::chrono::milliseconds(100);
  auto sendOnce = [&](int i) {
    auto c = NewClient(cfg, log.logger, nullptr);
    ASSERT_TRUE(c.ok());  // the connect itself is asynchronous
    base::Error err = (*c)->Send("svc", {"stale " + std::to_string(i)});
    EXPECT_TRUE(base::Is(err, errClientBrokerUnreachable)) << err.Text();
    EXPECT_FALSE((*c)->Close());
  };
  sendOnce(0);  // libzmq's own threads and descriptors exist from here on
  auto settled = [&](size_t limit) {
    // libzmq closes a socket on its own thread, a moment after zmq_close (under Wine on a loaded
    // machine, many seconds after: each socket there holds a loopback connection of its own).
    for (int k = 0; k < 3000 && OpenDescriptors() > limit; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return OpenDescriptors();
  };
  const size_t before = OpenDescriptors();
  for (int i = 1; i <= 20; ++i) sendOnce(i);
  EXPECT_LE(settled(before + 2), before + 2);
  EXPECT_TRUE(log.Has("Client: Failed to send request to broker"));

  auto router = RawSocket(SocketType::kRouter);
  ASSERT_FALSE(router->Bind("tcp://127.0.0.1:" + port));
  EXPECT_FALSE(RecvWithin(*router, std::chrono::seconds(1)));
}

// A request sent over a live connection just before Close still reaches the broker (with linger 0
// libzmq would drop what it had not yet written).
TEST(Client, ARequestSentJustBeforeCloseStillArrives) {
  FakeBroker fb;
  CapturedLog log;
  for (int i = 0; i < 20; ++i) {
    auto c = NewClient(fb.cfg, log.logger, nullptr);
    ASSERT_TRUE(c.ok());
    ASSERT_FALSE((*c)->Send("svc", {"note " + std::to_string(i), std::string(64 << 10, 'n')}));
    EXPECT_FALSE((*c)->Close());
  }
  std::set<std::string> got;
  for (int i = 0; i < 20; ++i) {
    auto m = fb.Next();
    ASSERT_TRUE(m) << i;
    ASSERT_EQ(m->size(), 6u);
    got.insert((*m)[4]);
  }
  EXPECT_EQ(got.size(), 20u);  // each connection delivers its own; their order is libzmq's
}

TEST(Client, ChecksTheReplyAndWaitsABoundedTime) {
  FakeBroker fb;
  fb.cfg.Client.RecvTimeout = std::chrono::milliseconds(100);
  CapturedLog log;
  struct Case {
    const char* name;
    Frames reply;  // after the client's identity; empty: no reply at all
    bool ok;
    Frames want;
    const char* logged;
  };
  std::vector<Case> cases = {
      {"good reply", {"", "MDPC01", "svc", "r1", "r2"}, true, {"r1", "r2"}, nullptr},
      {"three frames", {"", "MDPC01", "svc"}, false, {}, "Client: Length of the message, len(msg) < 4"},
      {"wrong header still returned", {"", "MDPC09", "svc", "r"}, true, {"r"}, "Client: First frame value is not MDPC01"},
      {"first frame not empty", {"x", "MDPC01", "svc", "r"}, true, {"r"}, "Client: 0th frame is not empty"},
      {"no reply", {}, false, {}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.sink->Clear();
    auto client = NewClient(fb.cfg, log.logger, nullptr);
    ASSERT_TRUE(client.ok());
    ASSERT_FALSE((*client)->Send("svc", {"hello"}));
    auto req = fb.Next();
    ASSERT_TRUE(req);
    EXPECT_EQ(Frames(req->begin() + 1, req->end()), (Frames{"", "MDPC01", "svc", "hello"}));
    if (!c.reply.empty()) {
      Frames m = {(*req)[0]};
      m.insert(m.end(), c.reply.begin(), c.reply.end());
      ASSERT_FALSE(fb.router->SendMessage(m));
    }
    auto got = (*client)->Recv();
    EXPECT_EQ(got.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*got, c.want);
    } else if (c.reply.empty()) {
      EXPECT_TRUE(base::Is(got.error(), errClientRecvTimedOut));
      EXPECT_EQ(got.error().Text(), "client timed out waiting for the response/ack");
    } else {
      EXPECT_TRUE(base::Is(got.error(), errClientMsgTooShort));
    }
    if (c.logged) {
      EXPECT_TRUE(log.Has(c.logged));
    }
    EXPECT_FALSE((*client)->Close());
  }
}

}  // namespace
}  // namespace agent::zeromq
