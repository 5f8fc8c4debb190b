// Frames per second and latency of the cloud link's receive path: a local WebSocket peer sends N
// frames (real frames of the codec, one record each) as fast as it can; they travel through the
// link's client and reader, which decodes each once, to rxChan, where one receiver takes them (the
// request router's place). The baselines are a bare Beast client reading the same stream from the
// same peer in the same run, without and with decoding each frame once. Every frame carries its
// number; the peer notes each send time. Last, the burst figure: N/10 frames of JSON requests sent
// back to back through the link and the real request router to an internal queue, and the
// fraction of them that reached it. The three readers take turns for a round that warms up and
// then `rounds` rounds; the median round of each counts.
//
// The peer is a process of its own (this program again, with --peer), pinned to cores other than
// the measured side's, so that every reader faces the same sender and the machine's load on the
// measured cores does not slow the sender with it. When this program may run on every core, the
// measured side keeps the first half of them and the peer takes the other half.
//
//   build/bench/link/link_bench [frames of the small size, default 200000] [rounds, default 5]
#include <fmt/format.h>

#ifdef __linux__
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/sysinfo.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "cmd/shell/requesthandler/requesthandler.h"
#include "cmd/shell/wshandler/wshandler.h"
#include "internal/websocket/wsproto/wsproto.h"
#include "libs/wirekit/fx/app.h"

namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

int64_t Now() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

// An identity with a token that never needs refreshing.
class BenchTarnway final : public shell::kestle::Tarnway {
 public:
  BenchTarnway() { jwt->Set("bench-token"); }
  base::Error Authenticate(const base::Context&, bool) override { return {}; }
  shell::kestle::EndUser EndUser() const override { return {"agent", "secret"}; }
  std::pair<std::string, base::Error> EndUserSecret() const override { return {"secret", {}}; }
  std::string GetCorvelHostWithCluster(const std::string& host) const override { return host; }
  std::string GetCorvelURLWithCluster(const std::string& url) const override { return url; }
  std::shared_ptr<shell::kestle::JWT> JWT() const override { return jwt; }
  shell::kestle::Tenant Tenant() const override { return {"tenant", ""}; }
  std::shared_ptr<shell::kestle::JWT> jwt = std::make_shared<shell::kestle::JWT>();
};

namespace wsproto = agent::websocket::wsproto;

// The frame numbered i: a control pong (the size of a ping) or a JSON request whose body of
// printable noise makes the frame about `size` bytes on the wire.
std::string FrameOf(int i, size_t size, const std::string& noise) {
  agent::v2::RoutedAgentMsg m;
  if (size <= 64) {
    m.mutable_agent()->mutable_control()->mutable_pong()->set_sequence(i);
  } else {
    m.mutable_routing()->set_request_id(std::to_string(i));
    m.mutable_agent()->mutable_json()->mutable_request()->set_body(noise);
  }
  static auto encoder = wsproto::NewEncoder();
  return *encoder->EncodeRoutedAgentFrame(std::span<const agent::v2::RoutedAgentMsg>(&m, 1));
}

std::string Noise(size_t size) {
  std::string s(size, ' ');
  uint64_t x = 88172645463325252ull;
  for (char& c : s) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = static_cast<char>(' ' + 1 + x % 94);
  }
  return s;
}

int NumberOf(const agent::v2::RoutedAgentMsg& m) {
  if (m.agent().has_control()) return static_cast<int>(m.agent().control().pong().sequence());
  return std::atoi(m.routing().request_id().c_str());
}

// The send time of each frame, written by the peer process into memory both processes map (the
// monotonic clock is the machine's, so both read the same one).
std::span<int64_t> sendTimes;

std::string CpuList(const cpu_set_t& set) {
  std::string out;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &set)) continue;
    if (!out.empty()) out += ',';
    out += std::to_string(cpu);
  }
  return out;
}

// The cores of the peer process, as a list for its command line.
std::string peerCpus;

// One unmasked binary WebSocket message as a server sends it: the header, then `payload`.
void AppendServerFrame(std::string& wire, const std::string& payload) {
  const size_t n = payload.size();
  wire += '\x82';
  if (n < 126) {
    wire += static_cast<char>(n);
  } else if (n <= 0xffff) {
    wire += static_cast<char>(126);
    for (int shift = 8; shift >= 0; shift -= 8) wire += static_cast<char>((n >> shift) & 0xff);
  } else {
    wire += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8) wire += static_cast<char>((n >> shift) & 0xff);
  }
  wire += payload;
}

// The most bytes of small frames the peer writes at once.
constexpr size_t kPeerWriteBytes = 16 << 10;

// The peer process's work: tells its port on `portFd`, accepts one WebSocket connection and sends
// `count` frames, noting each send time; then drains what the client sends until it goes. The
// frames leave in writes of about kPeerWriteBytes (their bytes encoded here once the handshake is
// done), so that the peer sends faster than any reader takes them and each reader's rate is its
// own: with a write per frame the peer's system calls set the pace of the quicker readers.
int ServeFrames(int count, size_t size, bool burst, int portFd) {
  std::vector<std::string> frames;
  const std::string noise = Noise(size * 5 / 4);
  agent::v2::RoutedAgentMsg request;
  request.mutable_agent()->mutable_json()->mutable_request()->set_body(R"({"serviceName":"counter"})");
  const std::string burstFrame =
      *wsproto::NewEncoder()->EncodeRoutedAgentFrame(std::span<const agent::v2::RoutedAgentMsg>(&request, 1));
  for (int i = 0; i < count; ++i) frames.push_back(burst ? burstFrame : FrameOf(i, size, noise));
  net::io_context ioc;
  tcp::acceptor acceptor(ioc, {net::ip::make_address("127.0.0.1"), 0});
  const std::string port = fmt::format("{}\n", acceptor.local_endpoint().port());
  if (write(portFd, port.data(), port.size()) != static_cast<ssize_t>(port.size())) return 1;
  close(portFd);
  tcp::socket s(ioc);
  beast::error_code ec;
  acceptor.accept(s, ec);
  if (ec) return 1;
  websocket::stream<tcp::socket> ws(std::move(s));
  ws.accept(ec);
  if (ec) return 1;
  std::string wire;
  for (int i = 0; i < count && !ec;) {
    wire.clear();
    const int from = i;
    do AppendServerFrame(wire, frames[i++]);
    while (i < count && wire.size() < kPeerWriteBytes);
    const int64_t now = Now();
    for (int k = from; k < i; ++k) sendTimes[k] = now;
    net::write(ws.next_layer(), net::buffer(wire), ec);
  }
  beast::flat_buffer b;
  while (!ec) {
    ws.read(b, ec);
    b.clear();
  }
  return 0;
}

// "--peer count size burst timesFd cpus": the peer process, on its cores, its send times in the
// memory of timesFd, its port on the standard output.
int PeerMain(char** argv) {
  const int count = std::atoi(argv[2]);
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  for (const char* p = argv[6]; *p;) {
    CPU_SET(std::atoi(p), &cpus);
    p = std::strchr(p, ',');
    if (!p) break;
    ++p;
  }
  if (sched_setaffinity(0, sizeof cpus, &cpus) != 0) std::perror("link_bench peer: sched_setaffinity");
  const size_t bytes = sizeof(int64_t) * std::max(count, 1);
  void* times = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, std::atoi(argv[5]), 0);
  if (times == MAP_FAILED) return 1;
  sendTimes = {static_cast<int64_t*>(times), static_cast<size_t>(count)};
  return ServeFrames(count, std::strtoul(argv[3], nullptr, 10), argv[4][0] == '1', STDOUT_FILENO);
}

// The sending peer of one reader's run: this program again as a process of its own on the peer's
// cores, started before the reader connects and ended after it is done.
class Peer {
 public:
  Peer(int count, size_t size, bool burst = false) {
    const size_t bytes = sizeof(int64_t) * std::max(count, 1);
    timesFd_ = memfd_create("link_bench send times", 0);
    if (timesFd_ < 0 || ftruncate(timesFd_, static_cast<off_t>(bytes)) != 0) Fail("memfd_create");
    void* times = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, timesFd_, 0);
    if (times == MAP_FAILED) Fail("mmap");
    sendTimes = {static_cast<int64_t*>(times), static_cast<size_t>(count)};
    int out[2];
    if (pipe(out) != 0) Fail("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<std::string> args = {"link_bench",        "--peer",  std::to_string(count), std::to_string(size),
                                     burst ? "1" : "0",   std::to_string(timesFd_), peerCpus};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&child_, "/proc/self/exe", &actions, nullptr, argv.data(), environ) != 0) Fail("posix_spawn");
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    port_ = std::atoi(line.c_str());
    if (port_ <= 0) Fail("the peer process's port");
  }
  // The reader is done with it (it read what it wanted and closed its connection, or gave up).
  ~Peer() {
    kill(child_, SIGKILL);
    waitpid(child_, nullptr, 0);
    munmap(sendTimes.data(), sizeof(int64_t) * std::max<size_t>(sendTimes.size(), 1));
    sendTimes = {};
    close(timesFd_);
  }
  int port() const { return port_; }

 private:
  [[noreturn]] static void Fail(const char* what) {
    std::perror(what);
    std::exit(1);
  }
  int port_ = 0;
  int timesFd_ = -1;
  pid_t child_ = -1;
};

// The measured side's cores and the peer's: the cores this program may run on are the measured
// side's and the others of the machine the peer's; when there are no others, the measured side
// keeps the first half and the peer takes the rest. LINK_BENCH_PEER_CPUS ("6,7,8") names the peer's
// cores instead.
void ChooseCores() {
  cpu_set_t mine, others;
  CPU_ZERO(&mine);
  CPU_ZERO(&others);
  if (sched_getaffinity(0, sizeof mine, &mine) != 0) std::perror("sched_getaffinity");
  for (int cpu = 0; cpu < get_nprocs_conf() && cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &mine)) CPU_SET(cpu, &others);
  }
  if (CPU_COUNT(&others) == 0) {
    for (int cpu = 0, seen = 0, half = CPU_COUNT(&mine) / 2; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &mine) && seen++ >= CPU_COUNT(&mine) - half) {
        CPU_CLR(cpu, &mine);
        CPU_SET(cpu, &others);
      }
    }
    if (sched_setaffinity(0, sizeof mine, &mine) != 0) std::perror("sched_setaffinity");
  }
  peerCpus = CpuList(others);
  // A machine shared with other work may keep some cores off limits for the peer as well.
  if (const char* chosen = std::getenv("LINK_BENCH_PEER_CPUS"); chosen != nullptr && *chosen != '\0') peerCpus = chosen;
  fmt::print("measured side on cores {}, sending peer (a process of its own) on cores {}\n", CpuList(mine), peerCpus);
}

// The CPU time of this process (every thread of the reader's side), in seconds.
double ProcessCpu() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

struct Result {
  int received = 0;
  double seconds = 0;
  // The process's CPU time from the first frame to the last of the peer's (none when frames were
  // lost): with the machine loaded, a steadier figure of a reader's work than its rate.
  double cpuStart = 0;
  double cpuSeconds = 0;
  std::vector<int64_t> latencies;
  double fps() const { return seconds > 0 ? received / seconds : 0; }
  double cpuUs() const { return cpuSeconds > 0 ? cpuSeconds * 1e6 / received : 0; }
  double p50us() {
    if (latencies.empty()) return 0;
    std::sort(latencies.begin(), latencies.end());
    return latencies[latencies.size() / 2] / 1e3;
  }
  double p99us() {
    if (latencies.empty()) return 0;
    std::sort(latencies.begin(), latencies.end());
    return latencies[latencies.size() * 99 / 100] / 1e3;
  }
};

void Take(Result& r, int number, int64_t& first) {
  int64_t now = Now();
  if (r.received == 0) {
    first = now;
    r.cpuStart = ProcessCpu();
  }
  if (number >= 0 && number < static_cast<int>(sendTimes.size()) && sendTimes[number] != 0) {
    r.latencies.push_back(now - sendTimes[number]);
  }
  ++r.received;
  r.seconds = (now - first) / 1e9;
  if (r.received == static_cast<int>(sendTimes.size())) r.cpuSeconds = ProcessCpu() - r.cpuStart;
}

// A bare Beast client; with `decode` it decodes each frame once, as any receiver must.
Result Bare(int count, size_t size, bool decode) {
  Peer peer(count, size);
  net::io_context ioc;
  websocket::stream<tcp::socket> ws(ioc);
  ws.next_layer().connect({net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(peer.port())});
  ws.read_message_max(shell::wshandler::kMaxMessageSize);
  ws.handshake("127.0.0.1", "/");
  Result r;
  int64_t first = 0;
  beast::flat_buffer b;
  // The link's own decode call: undeclared fields kept only in the routing, and the bound of the
  // bytes the records hold.
  wsproto::Decoder decoder(wsproto::UndeclaredFields::kKeepInRouting);
  std::size_t held = 0;
  for (int i = 0; i < count; ++i) {
    ws.read(b);
    int number = -1;
    if (decode) {
      auto bytes = b.cdata();
      auto records =
          decoder.Decode(std::string_view(static_cast<const char*>(bytes.data()), bytes.size()), nullptr, &held);
      if (records && !records->empty()) number = NumberOf((*records)[0]);
    }
    Take(r, number, first);
    b.clear();
  }
  beast::get_lowest_layer(ws).close();
  return r;
}

shell::wshandler::Config LinkConfig(const Peer& peer) {
  shell::wshandler::Config cfg;
  cfg.Enabled = true;
  cfg.Scheme = "ws";
  cfg.IngressURL = fmt::format("127.0.0.1:{}", peer.port());
  cfg.ControlPath = "/c";
  cfg.ReadTimeout = std::chrono::seconds(100);
  cfg.Connection = {std::chrono::seconds(2), 10, "X-Corvel-Authentication-Context"};
  cfg.Heartbeat = {std::chrono::seconds(20), 3};
  cfg.EarlyStopThreshold = std::chrono::seconds(60);
  cfg.EarlyStopMaxDelay = std::chrono::seconds(60);
  return cfg;
}

Result Link(int count, size_t size) {
  Peer peer(count, size);
  shell::wshandler::Config cfg = LinkConfig(peer);
  agent::fxlog::Logger quiet;
  wirekit::fx::App app;
  auto ws = shell::wshandler::Module(base::Context::Background(), app, {}, quiet, cfg, std::make_shared<BenchTarnway>(),
                                     base::SystemClock());
  Result r;
  if (!ws || app.Start(base::Context::Background(), base::SystemClock())) return r;
  base::Channel<shell::wshandler::Received> rx = (*ws)->Read();
  // The receiver ends once frames stop coming: the rest was dropped while it was busy.
  base::Context ctx = base::Context::WithCancel(base::Context::Background());
  std::atomic<int> taken{0};
  std::thread idle([&] {
    int last = -1;
    while (!ctx.WaitFor(std::chrono::seconds(1))) {
      int now = taken.load();
      if (now == last) ctx.Cancel();
      last = now;
    }
  });
  int64_t first = 0;
  while (r.received < count) {
    auto frame = rx.Recv(ctx);
    if (!frame) break;
    const auto& records = (*frame)->Records();
    Take(r, records.empty() ? -1 : NumberOf(records[0]), first);
    taken = r.received;
  }
  ctx.Cancel();
  idle.join();
  (void)app.Stop(base::Context::Background());
  return r;
}

// The round of median rate among `rounds` (sorted here).
Result& Median(std::vector<Result>& rounds) {
  std::sort(rounds.begin(), rounds.end(), [](const Result& a, const Result& b) { return a.fps() < b.fps(); });
  return rounds[rounds.size() / 2];
}

// The round of median CPU time per frame among those that took every frame.
Result& MedianCpu(std::vector<Result>& rounds) {
  std::sort(rounds.begin(), rounds.end(), [](const Result& a, const Result& b) { return a.cpuUs() < b.cpuUs(); });
  auto whole = std::find_if(rounds.begin(), rounds.end(), [](const Result& r) { return r.cpuUs() > 0; });
  if (whole == rounds.end()) return rounds[rounds.size() / 2];
  return *(whole + (rounds.end() - whole) / 2);
}

int Fewest(const std::vector<Result>& rounds) {
  int fewest = rounds.empty() ? 0 : rounds[0].received;
  for (const Result& r : rounds) fewest = std::min(fewest, r.received);
  return fewest;
}

// The three readers take turns, round by round, so that the machine's load moves them alike; a
// first round of each warms up and is not counted. The median round of each is printed, and the
// ratios of the medians with the lowest and highest ratio of one round's readers.
void Report(const char* what, int count, size_t size, int rounds) {
  std::vector<Result> bare, decoding, link;
  std::vector<double> perRound;
  for (int round = 0; round <= rounds; ++round) {
    Result b = Bare(count, size, false);
    Result d = Bare(count, size, true);
    Result l = Link(count, size);
    if (round == 0) continue;
    if (b.fps() > 0) perRound.push_back(l.fps() / b.fps());
    bare.push_back(std::move(b));
    decoding.push_back(std::move(d));
    link.push_back(std::move(l));
  }
  const int fewestLink = Fewest(link);
  Result l = Median(link);
  Result b = Median(bare);
  Result d = Median(decoding);
  std::sort(perRound.begin(), perRound.end());
  const Result& bc = MedianCpu(bare);
  const Result& dc = MedianCpu(decoding);
  const Result& lc = MedianCpu(link);
  fmt::print("{:<10} link:        {:>9.0f} frames/s, p50 {:>8.1f} us, p99 {:>8.1f} us, {} of {} taken\n", what,
             l.fps(), l.p50us(), l.p99us(), fewestLink, count);
  fmt::print("{:<10} bare:        {:>9.0f} frames/s\n", what, b.fps());
  fmt::print("{:<10} bare+decode: {:>9.0f} frames/s, p50 {:>8.1f} us, p99 {:>8.1f} us\n", what, d.fps(), d.p50us(),
             d.p99us());
  fmt::print("{:<10} ratio link/bare frames/s {:.2f} (rounds {:.2f} to {:.2f}), link/bare+decode {:.2f}\n", what,
             b.fps() > 0 ? l.fps() / b.fps() : 0, perRound.empty() ? 0 : perRound.front(),
             perRound.empty() ? 0 : perRound.back(), d.fps() > 0 ? l.fps() / d.fps() : 0);
  fmt::print("{:<10} CPU per frame: link {:.3f} us, bare {:.3f} us, bare+decode {:.3f} us\n", what, lc.cpuUs(),
             bc.cpuUs(), dc.cpuUs());
}

// N JSON requests back to back through the link and the request router to an internal queue.
void Burst(int count) {
  Peer peer(count, 0, true);
  agent::fxlog::Logger quiet;
  wirekit::fx::App app;
  auto ws = shell::wshandler::Module(base::Context::Background(), app, {}, quiet, LinkConfig(peer),
                                     std::make_shared<BenchTarnway>(), base::SystemClock());
  if (!ws) return;
  auto router =
      shell::requesthandler::Module(base::Context::Background(), app, quiet, *ws, nullptr, base::SystemClock());
  if (!router) return;
  shell::requesthandler::ServiceChannel delivered(count);
  if ((*router)->RegisterInternalServiceChannel("counter", delivered)) return;
  auto begun = Clock::now();
  if (app.Start(base::Context::Background(), base::SystemClock())) return;
  // Until all came, or none came for a second.
  for (size_t last = 0, stale = 0; delivered.Len() < static_cast<size_t>(count) && stale < 100; ++stale) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (delivered.Len() != last) stale = 0;
    last = delivered.Len();
  }
  double seconds = std::chrono::duration<double>(Clock::now() - begun).count();
  (void)app.Stop(base::Context::Background());
  fmt::print("burst      {} of {} frames sent back to back reached the router: fraction {:.3f} ({:.2f} s)\n",
             delivered.Len(), count, static_cast<double>(delivered.Len()) / count, seconds);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 7 && std::strcmp(argv[1], "--peer") == 0) return PeerMain(argv);
  int small = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200000;
  int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  ChooseCores();
  Report("32 B", small, 32, rounds);
  Report("64 KiB", std::max(1, small / 100), 64 * 1024, rounds);
  Burst(std::max(1, small / 10));
  return 0;
}

#else  // !__linux__

int main() {
  fmt::print(stderr, "link_bench runs its sending peer as a process pinned to cores of its own: Linux only\n");
  return 1;
}

#endif
