// The process logger beside the floor of writing the same bytes with fwrite.
//
//   written entry:     a development-mode entry with three fields, formatted and written to a log
//                      file (one write per entry, as the logger does)
//   baseline:          the same pre-formatted line written with fwrite and fflush
//   sampled-out entry: a production-mode entry past the first two of its second
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "internal/fxlog/logger.h"
#include "internal/fxlog/rotate.h"

namespace {

using Clock = std::chrono::steady_clock;

template <class F>
double BestNsPerOp(int reps, int n, F&& f) {
  double best = 1e300;
  for (int r = 0; r < reps; ++r) {
    auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) f(i);
    double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / n;
    best = std::min(best, ns);
  }
  return best;
}

}  // namespace

int main() {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("log-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  constexpr int kN = 200000;

  auto file = std::make_shared<agent::fxlog::RotatingFile>(
      agent::fxlog::RotateOptions{(dir / "bench.log").string(), 1024 * 1024, 5, 30, nullptr});
  agent::fxlog::Logger dev({agent::fxlog::Level::kDebug, false, "tarnway-shell", {file}, nullptr});
  double written = BestNsPerOp(5, kN, [&](int i) {
    dev.Info("sent module state patch", {{"module", "Sondrel"}, {"attempt", i}, {"elapsed", base::milliseconds(1500)}});
  });

  std::string line =
      "{\"level\":\"info\",\"time\":\"2026-12-16T02:34:19.125Z\",\"msg\":\"sent module state patch\","
      "\"service\":\"tarnway-shell\",\"module\":\"Sondrel\",\"attempt\":123456,\"elapsed\":1.5}\n";
  std::FILE* raw = std::fopen((dir / "raw.log").c_str(), "wb");
  size_t raw_size = 0;
  double baseline = BestNsPerOp(5, kN, [&](int) {
    if (raw_size + line.size() > 1024 * 1024) {  // the same file size, without rotation
      std::rewind(raw);
      raw_size = 0;
    }
    std::fwrite(line.data(), 1, line.size(), raw);
    std::fflush(raw);
    raw_size += line.size();
  });
  std::fclose(raw);

  agent::fxlog::Logger prod({agent::fxlog::Level::kInfo, true, "tarnway-shell", {file}, nullptr});
  prod.Info("repeated");
  prod.Info("repeated");
  double sampled = BestNsPerOp(5, kN * 5, [&](int) { prod.Info("repeated"); });

  fs::remove_all(dir);
  std::printf("written entry:     %8.0f ns  (%.0f entries/s)\n", written, 1e9 / written);
  std::printf("fwrite baseline:   %8.0f ns  (%.0f entries/s)\n", baseline, 1e9 / baseline);
  std::printf("ratio written/baseline: %.2fx (aim: at most 3x)\n", written / baseline);
  std::printf("sampled-out entry: %8.1f ns  (aim: under 100 ns)\n", sampled);
  return 0;
}
