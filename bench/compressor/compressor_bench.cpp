// The frame encoder made and freed per frame beside one encoder reused, in one run.
//
// The router answers each acknowledgement and the relay sends each module write in a frame of one
// record. Made per frame, an encoder sets up a new deflate stream (about 270 KB of state, in
// pieces below the allocator's mmap threshold) and frees it afterwards; the allocator then gives
// the freed top of the heap back to the system, and the next frame faults those pages in again.
// Reused, the encoder keeps its compressor and scratch buffer.
//
// For an acknowledgement answer (routing and a short body) and relayed writes of 1 KB and 16 KB
// it prints, per frame: thread CPU time (user and system, so page faults count) and minor page
// faults of each way, and the ratio per-call / reused. A last row shows the per-call way again
// with the heap kept from trimming (glibc's M_TRIM_THRESHOLD and M_MMAP_THRESHOLD raised), the
// other remedy: it is measured last because those settings hold for the rest of the process.
//
//   compressor_bench [seconds per round, default 0.2]
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "internal/websocket/wsproto/wsproto.h"

namespace {

namespace wsproto = agent::websocket::wsproto;

struct Cost {
  double seconds = 0;  // thread CPU time per frame
  double faults = 0;   // minor page faults per frame
};

Cost Now() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  rusage ru{};
  getrusage(RUSAGE_THREAD, &ru);
  return {static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9, static_cast<double>(ru.ru_minflt)};
}

template <class F>
Cost Round(double budget, F& f) {
  size_t calls = 0;
  const Cost start = Now();
  Cost now = start;
  do {
    for (int i = 0; i < 16; ++i) f();
    calls += 16;
    now = Now();
  } while (now.seconds - start.seconds < budget);
  const auto n = static_cast<double>(calls);
  return {(now.seconds - start.seconds) / n, (now.faults - start.faults) / n};
}

// The best of five rounds each, the rounds of the two ways interleaved.
template <class F, class G>
std::pair<Cost, Cost> TimePair(double budget, F&& a, G&& b) {
  Cost best_a{1e30, 0}, best_b{1e30, 0};
  for (int round = 0; round < 5; ++round) {
    Cost ra = Round(budget, a), rb = Round(budget, b);
    if (ra.seconds < best_a.seconds) best_a = ra;
    if (rb.seconds < best_b.seconds) best_b = rb;
  }
  return {best_a, best_b};
}

std::string Text(std::mt19937_64& rng, size_t size) {
  static const char* words[] = {"\"status\":", "\"requestID\":", "\"ok\"", "\"value\":", "1234", ",", "{", "}"};
  std::string s;
  while (s.size() < size) s += words[rng() % 8];
  s.resize(size);
  return s;
}

struct Shape {
  const char* name;
  bool routing;
  size_t body;
};

volatile size_t sink;

}  // namespace

int main(int argc, char** argv) {
  const double budget = argc > 1 ? std::atof(argv[1]) : 0.2;
  std::mt19937_64 rng(7);
  const Shape shapes[] = {{"ack answer", true, 60}, {"relay 1 KB", false, 1000}, {"relay 16 KB", false, 16000}};
  std::vector<agent::v2::RoutedAgentMsg> records;
  for (const Shape& s : shapes) {
    agent::v2::RoutedAgentMsg m;
    if (s.routing) {
      m.mutable_routing()->set_conn_id("0f8e2f5c-1b2a-4c3d-9e8f-7a6b5c4d3e2f");
      m.mutable_routing()->set_request_id("7d1c0b9a-8e7f-4a6b-9c5d-3e2f1a0b9c8d");
      m.mutable_agent()->mutable_json()->mutable_response()->set_body(Text(rng, s.body));
    } else {
      m.mutable_agent()->mutable_json()->mutable_request()->set_body(Text(rng, s.body));
    }
    records.push_back(std::move(m));
  }

  auto perCall = [&](const agent::v2::RoutedAgentMsg& r) {
    auto f = wsproto::NewEncoder()->EncodeRoutedAgentFrame({&r, 1});
    sink = f->size();
  };
  auto reused = wsproto::NewEncoder();

  std::printf("%-12s %-22s %12s %14s %12s %14s %8s\n", "frame", "way", "per-call us", "per-call flt", "other us",
              "other flt", "ratio");
  double worst = 1e30;
  for (size_t i = 0; i < records.size(); ++i) {
    const auto& r = records[i];
    auto [a, b] = TimePair(budget, [&] { perCall(r); },
                           [&] {
                             auto f = reused->EncodeRoutedAgentFrame({&r, 1});
                             sink = f->size();
                           });
    const double ratio = a.seconds / b.seconds;
    worst = std::min(worst, ratio);
    std::printf("%-12s %-22s %12.2f %14.1f %12.2f %14.1f %7.2fx\n", shapes[i].name, "reused encoder",
                a.seconds * 1e6, a.faults, b.seconds * 1e6, b.faults, ratio);
  }

  // The other remedy, last: the per-call way with the heap kept.
  std::vector<Cost> before;
  for (const auto& r : records) before.push_back(TimePair(budget, [&] { perCall(r); }, [] {}).first);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  for (size_t i = 0; i < records.size(); ++i) {
    const auto& r = records[i];
    Cost kept = TimePair(budget, [&] { perCall(r); }, [] {}).first;
    std::printf("%-12s %-22s %12.2f %14.1f %12.2f %14.1f %7.2fx\n", shapes[i].name, "per-call, heap kept",
                before[i].seconds * 1e6, before[i].faults, kept.seconds * 1e6, kept.faults,
                before[i].seconds / kept.seconds);
  }
  std::printf("ratio = per-call encoder time / the other way's time (above 1: the other way is cheaper);\n"
              "smallest ratio of the reused encoder: %.2fx\n", worst);
  return 0;
}
