// Frame codec throughput beside zlib alone, in one run.
//
// For frames of 1, 10 and 100 records of typical sizes (JSON requests and responses of a few hundred
// bytes to a couple of kilobytes, with routing), it measures EncodeRoutedAgentFrame and
// DecodeRoutedAgentFrame, and zlib compressing (gzip, level 6) and inflating the very content that
// the codec compresses, with a reused zlib stream. It prints MB/s of decompressed content, records
// per second and the ratio of the codec's time to zlib's time (the aim: 1.5 or less).
//
//   wire_bench [seconds per round, default 0.2]
#include <algorithm>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <zlib.h>

#include "internal/websocket/wsproto/wsproto.h"

namespace {

namespace wsproto = agent::websocket::wsproto;

// CPU time of this thread, so that other work on a busy machine weighs less on the figures.
double CpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

std::string Uuid(std::mt19937_64& rng) {
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 36; ++i) s += (i == 8 || i == 13 || i == 18 || i == 23) ? '-' : hex[rng() % 16];
  return s;
}

// A JSON document of about `size` bytes, shaped like the collections modules send.
std::string JsonBody(std::mt19937_64& rng, size_t size) {
  static const char* keys[] = {"serviceName", "requestId", "timestamp", "hostname", "status", "value",
                               "interface",   "counter",   "module",    "severity", "message"};
  std::string s = "{\"serviceName\":\"sondrel-shell-messages\",\"payload\":{\"records\":[";
  while (s.size() < size) {
    s += "{\"";
    s += keys[rng() % 11];
    s += "\":\"" + Uuid(rng) + "\",\"";
    s += keys[rng() % 11];
    s += "\":" + std::to_string(rng() % 100000) + ",\"ok\":" + (rng() % 2 ? "true" : "false") + "},";
  }
  s.back() = ']';
  s += "}}";
  return s;
}

std::vector<agent::v2::RoutedAgentMsg> Records(size_t n, std::mt19937_64& rng) {
  std::vector<agent::v2::RoutedAgentMsg> out(n);
  for (auto& m : out) {
    const size_t size = 300 + rng() % 1700;
    if (rng() % 2) {
      m.mutable_routing()->set_conn_id(Uuid(rng));
      m.mutable_routing()->set_request_id(Uuid(rng));
      m.mutable_agent()->mutable_json()->mutable_response()->set_body(JsonBody(rng, size));
    } else {
      m.mutable_agent()->mutable_json()->mutable_request()->set_body(JsonBody(rng, size));
    }
  }
  return out;
}

std::string Content(const std::vector<agent::v2::RoutedAgentMsg>& records) {
  std::string s;
  for (const auto& m : records) {
    std::string rec = m.SerializeAsString();
    for (uint64_t v = rec.size();; v >>= 7) {
      if (v < 0x80) {
        s += static_cast<char>(v);
        break;
      }
      s += static_cast<char>((v & 0x7f) | 0x80);
    }
    s += rec;
  }
  return s;
}

// Seconds per call of f over at least `budget` seconds of CPU time.
template <class F>
double Round(double budget, F& f) {
  size_t calls = 0;
  const double start = CpuSeconds();
  double elapsed = 0;
  do {
    for (int i = 0; i < 16; ++i) f();
    calls += 16;
    elapsed = CpuSeconds() - start;
  } while (elapsed < budget);
  return elapsed / static_cast<double>(calls);
}

// Seconds per call of ours and of the baseline: the best of five rounds each, the rounds of the
// two interleaved so that a change of load on the machine weighs on both alike.
template <class F, class G>
std::pair<double, double> TimePair(double budget, F&& ours, G&& baseline) {
  double best_ours = 1e30, best_base = 1e30;
  for (int round = 0; round < 5; ++round) {
    best_ours = std::min(best_ours, Round(budget, ours));
    best_base = std::min(best_base, Round(budget, baseline));
  }
  return {best_ours, best_base};
}

volatile size_t sink;

}  // namespace

int main(int argc, char** argv) {
  const double budget = argc > 1 ? std::atof(argv[1]) : 0.2;
  std::mt19937_64 rng(42);
  auto encoder = wsproto::NewEncoder();

  z_stream def{};
  z_stream inf{};
  if (deflateInit2(&def, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK ||
      inflateInit2(&inf, 16 + MAX_WBITS) != Z_OK) {
    std::fprintf(stderr, "zlib init failed\n");
    return 1;
  }

  std::printf("%-8s %-7s %10s %12s %14s %12s %8s\n", "records", "op", "content B", "ours MB/s", "ours records/s",
              "zlib MB/s", "ratio");
  bool within = true;
  for (size_t n : {1, 10, 100}) {
    const auto records = Records(n, rng);
    const std::string content = Content(records);
    auto frame = encoder->EncodeRoutedAgentFrame(records);
    if (!frame.ok()) {
      std::fprintf(stderr, "encode failed: %s\n", frame.error().Text().c_str());
      return 1;
    }
    std::string zout(deflateBound(&def, content.size()) + 32, '\0');
    std::string iout(content.size() + 1, '\0');

    const auto [enc, zenc] = TimePair(
        budget,
        [&] {
          auto f = encoder->EncodeRoutedAgentFrame(records);
          sink = f->size();
        },
        [&] {
          deflateReset(&def);
          def.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
          def.avail_in = static_cast<uInt>(content.size());
          def.next_out = reinterpret_cast<Bytef*>(zout.data());
          def.avail_out = static_cast<uInt>(zout.size());
          deflate(&def, Z_FINISH);
          sink = def.total_out;
        });
    const auto [dec, zdec] = TimePair(
        budget,
        [&] {
          auto r = wsproto::DecodeRoutedAgentFrame(*frame);
          sink = r->size();
        },
        [&] {
          inflateReset(&inf);
          inf.next_in = reinterpret_cast<Bytef*>(frame->data());
          inf.avail_in = static_cast<uInt>(frame->size());
          inf.next_out = reinterpret_cast<Bytef*>(iout.data());
          inf.avail_out = static_cast<uInt>(iout.size());
          inflate(&inf, Z_FINISH);
          sink = inf.total_out;
        });

    const double mb = static_cast<double>(content.size()) / 1e6;
    auto row = [&](const char* op, double ours, double zlib) {
      const double ratio = ours / zlib;
      within = within && ratio <= 1.5;
      std::printf("%-8zu %-7s %10zu %12.1f %14.0f %12.1f %7.2fx\n", n, op, content.size(), mb / ours,
                  static_cast<double>(n) / ours, mb / zlib, ratio);
    };
    row("encode", enc, zenc);
    row("decode", dec, zdec);
  }
  deflateEnd(&def);
  inflateEnd(&inf);
  std::printf("ratio = codec time / zlib time on the same content; aim 1.5x or less: %s\n",
              within ? "met" : "NOT met");
  return 0;
}
