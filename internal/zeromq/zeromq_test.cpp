#include "internal/zeromq/zeromq.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/zeromq/bus_testing.h"
#include "libs/wirekit/fxenv/fxenv_testing.h"

namespace agent::zeromq {
namespace {

using testing::CapturedLog;
using testing::RawSocket;

struct TempDir {
  TempDir() {
    static int n = 0;
    path = std::filesystem::temp_directory_path() /
           ("bus-facade-" + std::to_string(getpid()) + "-" + std::to_string(++n));
    std::filesystem::create_directories(path);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string File() const { return (path / "config").string(); }
  std::string Read() const {
    std::ifstream in(File(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  void Write(const std::string& text) const { std::ofstream(File(), std::ios::binary) << text; }
  std::filesystem::path path;
};

unsigned Mode(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

// Binds a plain TCP socket to 127.0.0.1:port (0: any) and returns the port bound, or -1.
int TryBind(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  int got = -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd, 1) == 0) {
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    got = ntohs(a.sin_port);
  }
  close(fd);
  return got;
}

// libzmq releases a closed listener from its own I/O thread: waits until the port is free.
void WaitPortFree(const std::string& port) {
  for (int i = 0; i < 500 && TryBind(std::stoi(port)) < 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

TEST(BrokerPortFile, StoreRewritesOnlyTheBrokerPortLines) {
  CapturedLog log;
  struct Case {
    const char* name;
    const char* before;  // nullptr: no file
    const char* after;
  };
  std::vector<Case> cases = {
      {"no file", nullptr, "BROKER_PORT=4242\n"},
      {"no directory yet", "<no dir>", "BROKER_PORT=4242\n"},
      {"empty file", "", "BROKER_PORT=4242\n"},
      {"comments, blanks, other keys and two port lines",
       "# shared settings\n\n  OTHER = 1\nBROKER_PORT=1\nno equals sign\n  BROKER_PORT  = 2 \n#BROKER_PORT=3\nLAST=x",
       "# shared settings\n\n  OTHER = 1\nBROKER_PORT=4242\nno equals sign\nBROKER_PORT=4242\n#BROKER_PORT=3\nLAST=x\n"
       },
      {"no port line yet", "A=1\n", "A=1\nBROKER_PORT=4242\n"},
      {"CRLF line ends become LF", "A=1\r\nBROKER_PORT=9\r\n", "A=1\nBROKER_PORT=4242\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    bool no_dir = c.before && std::string(c.before) == "<no dir>";
    if (no_dir) std::filesystem::remove_all(dir.path);
    if (c.before && !no_dir) dir.Write(c.before);
    ASSERT_FALSE(storeBrokerPort(dir.path.string(), "4242", log.logger));
    EXPECT_EQ(dir.Read(), c.after);
    if (!c.before || no_dir) {
      EXPECT_EQ(Mode(dir.File()), 0640u);
    }
  }
}

TEST(BrokerPortFile, LoadTakesTheFirstPortLine) {
  CapturedLog log;
  struct Case {
    const char* name;
    const char* file;  // nullptr: no file
    const char* want;
    const char* logged;
  };
  std::vector<Case> cases = {
      {"no file", nullptr, "", "couldn't load broker port: config file at "},
      {"no key", "A=1\n", "", "couldn't load broker port: key not found"},
      {"first of two", " BROKER_PORT = 7001 \nBROKER_PORT=7002\n", "7001", nullptr},
      {"empty value counts", "BROKER_PORT=\nBROKER_PORT=7002\n", "", nullptr},
      {"comment skipped", "#BROKER_PORT=1\nBROKER_PORT=7003\r\n", "7003", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    log.sink->Clear();
    if (c.file) dir.Write(c.file);
    auto port = loadBrokerPort(dir.path.string(), log.logger);
    ASSERT_TRUE(port.ok());
    EXPECT_EQ(*port, c.want);
    if (c.logged) {
      bool found = false;
      for (const auto& l : log.sink->Lines()) found |= l.find(c.logged) != std::string::npos;
      EXPECT_TRUE(found) << c.logged;
    }
  }
  TempDir dir;
  dir.Write(std::string(70000, 'x') + "\n");
  EXPECT_FALSE(loadBrokerPort(dir.path.string(), log.logger).ok());
  EXPECT_TRUE(storeBrokerPort(dir.path.string(), "1", log.logger));
  EXPECT_EQ(dir.Read().size(), 70001u);  // left untouched
}

TEST(BrokerPortFile, StoreReplacesTheFileWholeAndNeverWritesThroughALink) {
  CapturedLog log;
  {
    TempDir dir;
    dir.Write("A=1\nBROKER_PORT=1\n");
    std::filesystem::permissions(dir.File(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // A reader that opened the file before the rewrite reads the old content whole.
    std::ifstream reader(dir.File(), std::ios::binary);
    ASSERT_FALSE(storeBrokerPort(dir.path.string(), "4242", log.logger));
    std::stringstream before;
    before << reader.rdbuf();
    EXPECT_EQ(before.str(), "A=1\nBROKER_PORT=1\n");
    EXPECT_EQ(dir.Read(), "A=1\nBROKER_PORT=4242\n");
    EXPECT_EQ(Mode(dir.File()), 0600u) << "the permission bits are kept";
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), {}), 1) << "no temporary file is left";
  }
  // A link planted at the file's name is replaced; what it points at is neither read nor written.
  for (bool dangling : {false, true}) {
    SCOPED_TRACE(dangling ? "dangling link" : "link to a file");
    TempDir dir, elsewhere;
    auto victim = elsewhere.path / "victim";
    if (!dangling) std::ofstream(victim, std::ios::binary) << "SECRET=1\nBROKER_PORT=7\n";
    std::filesystem::create_symlink(victim, dir.File());
    log.sink->Clear();
    ASSERT_FALSE(storeBrokerPort(dir.path.string(), "4242", log.logger));
    EXPECT_FALSE(std::filesystem::is_symlink(dir.File()));
    EXPECT_EQ(dir.Read(), "BROKER_PORT=4242\n");
    EXPECT_EQ(Mode(dir.File()), 0640u);
    EXPECT_TRUE(log.Has("config file at " + dir.File() + " is not a regular file; replacing it"));
    if (dangling) {
      EXPECT_FALSE(std::filesystem::exists(victim));
    } else {
      std::ifstream in(victim, std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      EXPECT_EQ(text.str(), "SECRET=1\nBROKER_PORT=7\n");
    }
  }
}

TEST(BrokerPortFile, AddressInUseIsLibzmqsErrorNumber) {
  // A real bind to a port that is taken, through the broker's wrapping.
  auto taken = ZmqSockets().NewSocket(SocketType::kRouter);
  ASSERT_TRUE(taken.ok());
  ASSERT_FALSE((*taken)->SetLinger(0));
  ASSERT_FALSE((*taken)->Bind("tcp://127.0.0.1:0"));
  auto endpoint = (*taken)->LastEndpoint();
  ASSERT_TRUE(endpoint.ok());
  auto second = ZmqSockets().NewSocket(SocketType::kRouter);
  ASSERT_TRUE(second.ok());
  ASSERT_FALSE((*second)->SetLinger(0));
  base::Error bind = (*second)->Bind(*endpoint);
  ASSERT_TRUE(bind);
  EXPECT_TRUE(isAddressInUseError(base::Wrapf("broker failed to bind to '{}': {}", *endpoint, bind)));

  // The number decides, not the text.
  EXPECT_FALSE(isAddressInUseError(base::Error::New("Address already in use")));
  EXPECT_FALSE(isAddressInUseError(base::Error::WithDetail("Permission denied", ZmqErrno{EACCES})));
  EXPECT_FALSE(isAddressInUseError(base::Error()));
  EXPECT_FALSE((*taken)->Close());
  EXPECT_FALSE((*second)->Close());
}

std::shared_ptr<base::BackOff> BusBackOff() {
  return std::make_shared<base::ExponentialBackOff>(BusBackOffSettings(), base::SystemClock());
}

// A facade whose broker runs until the test ends.
struct Hosted {
  explicit Hosted(const std::string& dir, Config cfg = {}) : zmq(NewZeroMQ(cfg, log.logger, dir, nullptr, base::SystemClock())) {}
  ~Hosted() { Stop(); }
  base::Error Start() { return zmq->RunBrokerWithRetry(ctx, BusBackOff()); }
  void Stop() {
    ctx.Cancel();
    EXPECT_TRUE(zmq->WaitTasks(std::chrono::seconds(20)));
  }
  std::string Port() const { return zmq->CfgCopy().Broker.Port; }
  CapturedLog log;
  std::shared_ptr<ZeroMqImpl> zmq;
  // Bounded, so that a start that keeps failing fails the test instead of holding it.
  base::Context ctx =
      base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(20), base::SystemClock());
};

TEST(Facade, PortIsChosenPublishedReusedAndMovedWhenTaken) {
  TempDir dir;
  std::string first;
  {
    Hosted h(dir.path.string());
    ASSERT_FALSE(h.Start());
    first = h.Port();
    EXPECT_NE(first, "0");
    EXPECT_EQ(dir.Read(), "BROKER_PORT=" + first + "\n");
    EXPECT_EQ(Mode(dir.File()), 0640u);
    EXPECT_TRUE(h.log.Has("no broker port found; using port 0 to fetch an ephemeral port"));
    h.Stop();
    auto stopped = h.log.With("failed to run broker with retry: permanently failed to run broker: context canceled");
    EXPECT_EQ(stopped.size(), 1u);
  }
  WaitPortFree(first);
  {
    Hosted h(dir.path.string());
    ASSERT_FALSE(h.Start());
    EXPECT_EQ(h.Port(), first);
    EXPECT_TRUE(h.log.Has("loaded broker port " + first + " from config file"));
    EXPECT_EQ(dir.Read(), "BROKER_PORT=" + first + "\n");
  }
  WaitPortFree(first);
  // Another program holds the port: the first attempt fails, the next binds an ephemeral port.
  auto squatter = RawSocket(SocketType::kRouter);
  ASSERT_FALSE(squatter->Bind("tcp://127.0.0.1:" + first));
  {
    Hosted h(dir.path.string());
    auto began = std::chrono::steady_clock::now();
    ASSERT_FALSE(h.Start());
    auto waited = std::chrono::steady_clock::now() - began;
    EXPECT_NE(h.Port(), first);
    EXPECT_EQ(dir.Read(), "BROKER_PORT=" + h.Port() + "\n");
    EXPECT_TRUE(h.log.Has("port " + first + " in use; setting to wildcard port 0"));
    EXPECT_EQ(h.log.With("failed to bind to endpoint").size(), 1u);
    EXPECT_GE(waited, std::chrono::milliseconds(250));
  }
}

TEST(Facade, ConfiguredPortWinsOverTheFileAndNonLoopbackHostsFail) {
  TempDir dir;
  dir.Write("BROKER_PORT=1\n");
  std::string port = std::to_string(TryBind(0));
  Config cfg;
  cfg.Broker.Port = port;
  {
    Hosted h(dir.path.string(), cfg);
    ASSERT_FALSE(h.Start());
    EXPECT_EQ(h.Port(), port);
    EXPECT_TRUE(h.log.Has("loaded broker port " + port + " from zeromq config"));
    EXPECT_EQ(dir.Read(), "BROKER_PORT=" + port + "\n");
  }
  for (const char* host : {"0.0.0.0", "192.168.1.10", "*", "localhost"}) {
    Config open = cfg;
    open.Broker.Host = host;
    Hosted h(dir.path.string(), open);
    base::Error err = h.Start();
    ASSERT_TRUE(err) << host;
    EXPECT_NE(err.Text().find("is not a loopback address"), std::string::npos) << err.Text();
  }
}

TEST(Facade, AFilePortThatIsNotAPortIsIgnoredAtOnce) {
  for (const char* value : {"abc", "70000", "0", "-1", "+80", "80x", "123456", "0x50", "8 0", "01234"}) {
    SCOPED_TRACE(value);
    TempDir dir;
    dir.Write(std::string("BROKER_PORT=") + value + "\n");
    Hosted h(dir.path.string());
    ASSERT_FALSE(h.Start());
    EXPECT_TRUE(IsBrokerPort(h.Port())) << h.Port();
    EXPECT_EQ(dir.Read(), "BROKER_PORT=" + h.Port() + "\n");
    // (The quoted value as the JSON line shows it.)
    EXPECT_TRUE(h.log.Has(std::string("ignoring broker port \\\"") + value +
                          "\\\" from config file: not a port number from 1 to 65535; setting to wildcard port 0"));
    // The first attempt binds: no failure, no back-off wait.
    EXPECT_FALSE(h.log.Has("failed to bind to endpoint"));
  }
  for (const char* port : {"1", "80", "65535"}) EXPECT_TRUE(IsBrokerPort(port)) << port;
}

TEST(Facade, HeartbeatSettingsThatWouldSpinTheLoopsAreRefused) {
  struct Case {
    const char* name;
    base::Duration interval;
    int liveness;
    const char* error;  // empty: accepted
  };
  std::vector<Case> cases = {
      {"defaults", std::chrono::milliseconds(2500), 3, ""},
      {"smallest", std::chrono::nanoseconds(1), 1, ""},
      {"no interval", base::Duration::zero(), 3,
       "invalid bus configuration: ZEROMQ_HEARTBEAT_INTERVAL is 0s; it must be longer than 0s"},
      {"negative interval", -std::chrono::seconds(1), 3,
       "invalid bus configuration: ZEROMQ_HEARTBEAT_INTERVAL is -1s; it must be longer than 0s"},
      {"no liveness", std::chrono::seconds(1), 0,
       "invalid bus configuration: ZEROMQ_HEARTBEAT_LIVENESS is 0; it must be at least 1"},
      {"negative liveness", std::chrono::seconds(1), -2,
       "invalid bus configuration: ZEROMQ_HEARTBEAT_LIVENESS is -2; it must be at least 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    cfg.Heartbeat.Interval = c.interval;
    cfg.Heartbeat.Liveness = c.liveness;
    EXPECT_EQ(CheckConfig(cfg).Text(), c.error);
  }
}

// The broker's bound on the bytes of waiting requests: 64 MiB unless set, the same in the loader's
// declaration and in Config{}; each service keeps no more than all of them; 0 is refused.
TEST(Facade, TheBrokersBoundOnWaitingBytesIsASetting) {
  struct Program {
    Config ZeroMQ;
  };
  struct Case {
    const char* value;  // of ZEROMQ_BROKER_MAX_QUEUED_BYTES; null: unset
    uint64_t broker, service;
    const char* error;  // of CheckConfig; empty: accepted
  } cases[] = {
      {nullptr, uint64_t{64} << 20, uint64_t{64} << 20, ""},
      {"16777216", uint64_t{16} << 20, uint64_t{16} << 20, ""},
      {"1073741824", uint64_t{1} << 30, uint64_t{64} << 20, ""},
      {"0", 0, 0, "invalid bus configuration: ZEROMQ_BROKER_MAX_QUEUED_BYTES is 0; it must be at least 1"},
  };
  EXPECT_EQ(Config{}.Broker.MaxQueuedBytes, cases[0].broker);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    Program p;
    wirekit::fxenv::Fields fields;
    fields.Record("ZeroMQ", p.ZeroMQ);
    ASSERT_FALSE(wirekit::fxenv::Load(fields.Leaves(), [&](const std::string& key) {
      return key == "ZEROMQ_BROKER_MAX_QUEUED_BYTES" && c.value ? std::optional<std::string>(c.value) : std::nullopt;
    }));
    EXPECT_EQ(p.ZeroMQ.Broker.MaxQueuedBytes, c.broker);
    EXPECT_EQ(p.ZeroMQ.MaxServiceBytes(), c.service);
    EXPECT_EQ(CheckConfig(p.ZeroMQ).Text(), c.error);
  }
}

// A bare ROUTER standing in for a broker.
struct BareRouter {
  BareRouter() {
    EXPECT_FALSE(router->Bind("tcp://127.0.0.1:0"));
    std::string ep = *router->LastEndpoint();
    port = ep.substr(ep.rfind(':') + 1);
  }
  std::unique_ptr<Socket> router = RawSocket(SocketType::kRouter);
  std::string port;
};

TEST(Facade, TheBrokerAndTheWorkersKeepTheFacadesTime) {
  TempDir dir;
  CapturedLog log;
  Config cfg;
  cfg.Heartbeat.Interval = std::chrono::hours(1);  // far beyond the test on the real clock

  // The broker's heartbeat pass.
  base::FakeClock clock;
  auto zmq = NewZeroMQ(cfg, log.logger, dir.path.string(), nullptr, clock);
  auto ctx = base::Context::WithCancel(base::Context::Background());
  ASSERT_FALSE(zmq->RunBrokerWithRetry(ctx, std::make_shared<base::ExponentialBackOff>(BusBackOffSettings(), clock)));
  const std::string address = "tcp://127.0.0.1:" + zmq->CfgCopy().Broker.Port;
  auto worker = RawSocket(SocketType::kDealer, "raw_worker");
  auto client = RawSocket(SocketType::kDealer);
  ASSERT_FALSE(worker->Connect(address));
  ASSERT_FALSE(client->Connect(address));
  ASSERT_FALSE(worker->SendMessage({"", "MDPW01", "1", "svc"}));
  ASSERT_FALSE(client->SendMessage({"", "MDPC01", "svc", "ping"}));
  auto req = testing::RecvWithin(*worker);
  ASSERT_TRUE(req);
  ASSERT_FALSE(worker->SendMessage({"", "MDPW01", "3", (*req)[3], "", "pong"}));
  ASSERT_TRUE(testing::RecvWithin(*client));  // the worker is waiting again
  ASSERT_TRUE(clock.BlockUntilPending(1));
  clock.Advance(cfg.Heartbeat.Interval);
  auto beat = testing::RecvWithin(*worker);
  ASSERT_TRUE(beat);
  EXPECT_EQ(*beat, (Frames{"", "MDPW01", "4"}));
  ctx.Cancel();
  EXPECT_TRUE(zmq->WaitTasks(std::chrono::seconds(20)));

  // A worker's heartbeats.
  BareRouter bare;
  Config wcfg = cfg;
  wcfg.Broker.Port = bare.port;
  base::FakeClock wclock;
  auto wzmq = NewZeroMQ(wcfg, log.logger, dir.path.string(), nullptr, wclock);
  auto wctx = base::Context::WithCancel(base::Context::Background());
  // What the run returns is not this test's matter: it ends with the cancellation below.
  std::thread run([&] { (void)wzmq->CreateAndRunWorker(wctx, RequestQueue(1), "svc"); });
  auto ready = testing::RecvWithin(*bare.router);
  const std::string id = ready ? (*ready)[0] : std::string();
  bool ticking = wclock.BlockUntilPending(1);
  wclock.Advance(wcfg.Heartbeat.Interval);
  // The worker sees its ticker between two polls; a message from the "broker" ends the poll.
  EXPECT_FALSE(bare.router->SendMessage({id, "", "MDPW01", "4"}));
  auto wbeat = testing::RecvWithin(*bare.router);
  wctx.Cancel();
  EXPECT_FALSE(bare.router->SendMessage({id, "", "MDPW01", "4"}));
  run.join();
  ASSERT_TRUE(ready);
  EXPECT_TRUE(ticking) << "the worker's ticker runs on the facade's clock";
  ASSERT_TRUE(wbeat);
  EXPECT_EQ(*wbeat, (Frames{id, "", "MDPW01", "4"}));
}

// A request is acknowledged only once its body is on the component's queue. A closed queue (nobody
// reads it) acknowledges and drops at once; a full one is waited on for the hand-over limit, and a
// body still not placed then is dropped unacknowledged, reported, and the worker frees itself at
// the broker (DISCONNECT, then a registration under a new identity).
TEST(Facade, AWorkerAcknowledgesOnlyWhatItPlacedOnItsQueue) {
  struct Case {
    const char* name;
    bool closed;
  };
  for (const Case& c : {Case{"nobody reads the queue", true}, Case{"the queue stays full", false}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    CapturedLog log;
    BareRouter bare;
    Config cfg;
    cfg.Broker.Port = bare.port;
    base::FakeClock clock;
    auto zmq = NewZeroMQ(cfg, log.logger, dir.path.string(), nullptr, clock);
    auto ctx = base::Context::WithCancel(base::Context::Background());
    RequestQueue queue(1);
    ASSERT_TRUE(queue.TrySend({"filler"}));
    if (c.closed) queue.Close();
    // What the run returns is not this test's matter: it ends with the cancellation below.
    std::thread run([&] { (void)zmq->CreateAndRunWorker(ctx, queue, "svc"); });
    auto ready = testing::RecvWithin(*bare.router);
    ASSERT_TRUE(ready);
    const std::string id = (*ready)[0];
    EXPECT_FALSE(bare.router->SendMessage({id, "", "MDPW01", "2", "client-1", "", "held"}));
    std::vector<Frames> seen;
    if (c.closed) {
      auto ack = testing::RecvWithin(*bare.router);
      ASSERT_TRUE(ack);
      EXPECT_EQ(*ack, (Frames{id, "", "MDPW01", "3", "client-1", "", std::string(kWorkerAck)}));
    } else {
      // Nothing is acknowledged while it waits; past the limit it lets go.
      EXPECT_FALSE(testing::RecvWithin(*bare.router, std::chrono::milliseconds(200)));
      base::Duration advanced{};
      while (advanced <= cfg.HandOverLimit() + cfg.Heartbeat.Interval && !log.Has("failed to write to the message channel")) {
        ASSERT_TRUE(clock.BlockUntilPending(1));
        clock.Advance(cfg.HandOverLimit() / 4);
        advanced += cfg.HandOverLimit() / 4;
      }
      while (auto m = testing::RecvWithin(*bare.router, std::chrono::seconds(2))) {
        seen.push_back(*m);
        if ((*m)[3] == "1") break;
      }
      EXPECT_GE(advanced, cfg.HandOverLimit());
      EXPECT_TRUE(log.Has("failed to write to the message channel"));
      ASSERT_GE(seen.size(), 2u);
      for (const Frames& m : seen) EXPECT_NE(m[3], "3") << "acknowledged a request it never placed";
      EXPECT_EQ(seen[seen.size() - 2], (Frames{id, "", "MDPW01", "5"}));
      EXPECT_NE(seen.back()[0], id);
      EXPECT_EQ(seen.back(), (Frames{seen.back()[0], "", "MDPW01", "1", "svc"}));
    }
    EXPECT_EQ(*queue.TryRecv(), Frames{"filler"});
    EXPECT_FALSE(queue.TryRecv());
    ctx.Cancel();
    const std::string last = seen.empty() ? id : seen.back()[0];
    EXPECT_FALSE(bare.router->SendMessage({last, "", "MDPW01", "4"}));
    run.join();
  }
}

struct Bus {
  explicit Bus(const std::string& brokerHost = "127.0.0.1") {
    Config cfg;
    cfg.Broker.Host = brokerHost;
    cfg.Heartbeat.Interval = std::chrono::milliseconds(100);
    cfg.Client.RecvTimeout = std::chrono::milliseconds(300);
    host = std::make_unique<Hosted>(dir.path.string(), cfg);
    EXPECT_FALSE(host->Start());
  }
  ~Bus() {
    ctx.Cancel();
    for (auto& t : workers) t.join();
  }
  // Returns once the broker has the worker: a request sent earlier would wait for it only a
  // moment (half the client's short wait here), less than a loaded machine may take to register.
  void RunWorker(const std::string& service, RequestQueue queue) {
    const size_t ready = host->log.With("Broker: Received READY message from worker").size();
    // The run ends with the fixture's cancellation, which is all its error can say.
    workers.emplace_back([this, service, queue] { (void)host->zmq->RunWorkerWithRetry(ctx, queue, service); });
    for (int i = 0; i < 1000 && host->log.With("Broker: Received READY message from worker").size() == ready; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ZeroMqImpl& zmq() { return *host->zmq; }
  TempDir dir;
  std::unique_ptr<Hosted> host;
  base::Context ctx = base::Context::WithCancel(base::Context::Background());
  std::vector<std::thread> workers;
};

TEST(Facade, RequestsAreAcknowledgedDeliveredOrReportedMissing) {
  Bus bus;
  RequestQueue queue(1);
  bus.RunWorker("svc", queue);

  AckChannel ack(1);
  ASSERT_FALSE(bus.zmq().CreateClientAndSendMessage("svc", ack, {"one", std::string("\0b", 2)}));
  auto value =
      ack.Recv(base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(10), base::SystemClock()));
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, R"(["worker received the message"])");
  auto body = queue.Recv(
      base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(10), base::SystemClock()));
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, (Frames{"one", std::string("\0b", 2)}));

  // A queue that stays full past the hand-over limit (a quarter of the client's wait): the request
  // is neither acknowledged nor delivered, later or ever; the worker frees itself at the broker and
  // serves the next request.
  ASSERT_TRUE(queue.TrySend({"filler"}));
  AckChannel ack2(1);
  ASSERT_FALSE(bus.zmq().CreateClientAndSendMessage("svc", ack2, {"two"}));
  EXPECT_FALSE(ack2.Recv(
      base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(10), base::SystemClock())));
  EXPECT_TRUE(bus.host->log.Has("failed to write to the message channel"));
  EXPECT_EQ(*queue.TryRecv(), Frames{"filler"});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(queue.TryRecv()) << "delivered after its sender gave up";
  EXPECT_FALSE(bus.host->log.Has("Broker: Deleting expired worker"));
  AckChannel ack4(1);
  ASSERT_FALSE(bus.zmq().CreateClientAndSendMessage("svc", ack4, {"four"}));
  ASSERT_TRUE(ack4.Recv(
      base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(10), base::SystemClock())));
  auto four = queue.Recv(
      base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(10), base::SystemClock()));
  ASSERT_TRUE(four);
  EXPECT_EQ(*four, Frames{"four"});

  // Nobody serves the service: the hand-off closes without a value after the client's wait.
  AckChannel ack3(1);
  ASSERT_FALSE(bus.zmq().CreateClientAndSendMessage("nobody", ack3, {"three"}));
  auto none =
      ack3.Recv(base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(10), base::SystemClock()));
  EXPECT_FALSE(none);
  EXPECT_TRUE(ack3.Closed());
  EXPECT_TRUE(bus.host->log.Has("client didn't receive a reply within the expiry time"));
  EXPECT_EQ(bus.zmq().GetClient()->GetRecvTimeout(), std::chrono::milliseconds(300));
}

TEST(Facade, AWorkerThatStopsIsForgottenAtOnceSoItsSuccessorGetsTheNextRequest) {
  Bus bus;
  RequestQueue first(4), second(4);
  auto firstRun = base::Context::WithCancel(bus.ctx);
  std::thread run([&] { (void)bus.zmq().RunWorkerWithRetry(firstRun, first, "svc"); });
  for (int i = 0; i < 1000 && !bus.host->log.Has("Broker: Received READY message from worker"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  AckChannel ack(1);
  ASSERT_FALSE(bus.zmq().CreateClientAndSendMessage("svc", ack, {"one"}));
  ASSERT_TRUE(
      ack.Recv(base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(10), base::SystemClock())));
  firstRun.Cancel();
  run.join();

  // The successor registers well within the silence the broker would wait for (3 heartbeats):
  // a request must not go to the worker that left.
  bus.RunWorker("svc", second);
  AckChannel ack2(1);
  ASSERT_FALSE(bus.zmq().CreateClientAndSendMessage("svc", ack2, {"two"}));
  EXPECT_TRUE(ack2.Recv(
      base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(10), base::SystemClock())));
  auto two = second.Recv(
      base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(10), base::SystemClock()));
  ASSERT_TRUE(two);
  EXPECT_EQ(*two, Frames{"two"});
  EXPECT_TRUE(bus.host->log.Has("Broker: Received DISCONNECT message from WORKER"));
}

TEST(Facade, TheIPv6LoopbackServesAsTheBrokerHost) {
  for (const char* host : {"::1", "[::1]"}) {
    SCOPED_TRACE(host);
    Bus bus(host);
    EXPECT_TRUE(bus.host->log.Has("Broker: is active at"));
    RequestQueue queue(1);
    bus.RunWorker("svc", queue);
    AckChannel ack(1);
    ASSERT_FALSE(bus.zmq().CreateClientAndSendMessage("svc", ack, {"over IPv6"}));
    auto value = ack.Recv(
        base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(10), base::SystemClock()));
    ASSERT_TRUE(value);
    EXPECT_EQ(*value, R"(["worker received the message"])");
    auto body = queue.Recv(
        base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(10), base::SystemClock()));
    ASSERT_TRUE(body);
    EXPECT_EQ(*body, Frames{"over IPv6"});
  }
}

TEST(Facade, WorkerRunEndsWithItsContextAndRetriesFailures) {
  TempDir dir;
  CapturedLog log;
  Config cfg;  // no broker, no port: every connect fails
  auto zmq = NewZeroMQ(cfg, log.logger, dir.path.string(), nullptr, base::SystemClock());
  auto ctx = base::Context::WithCancel(base::Context::Background());
  base::Error run_err;
  std::thread t([&] { run_err = zmq->RunWorkerWithRetry(ctx, RequestQueue(1), "svc"); });
  for (int i = 0; i < 500 && !log.Has("Failed to create new worker"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ctx.Cancel();
  t.join();
  EXPECT_TRUE(base::Is(run_err, base::kErrCanceled)) << run_err.Text();
  EXPECT_TRUE(log.Has("Failed to create new worker"));
  bool retried = false;
  for (const auto& l : log.sink->Lines()) retried |= l.find("backoff error after retrying: context canceled") != std::string::npos;
  EXPECT_TRUE(retried);
}

// The one source of each default: the member initialisers, which the loader and the table use.
TEST(ZeroMQConfig, DefaultsAreTheInitialisers) { wirekit::fxenv::testing::ExpectDefaultsAreTheInitialisers<Config>(); }

}  // namespace
}  // namespace agent::zeromq
