// The version-3 envelope beside its floor, PBKDF2 with the same parameters alone (key derivation
// dominates both operations), and one file-vault Set beside a bare write, fsync and rename of a
// file of the same size. Prints the measured ratios after Google Benchmark's own table.
//
//   build/bench/secrets/secrets_bench [--benchmark_min_time=0.5]
// BENCH_DIR chooses the folder for the file benchmarks (default: a new folder under /tmp).
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <stdlib.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "internal/vault/filevault/filevault.h"
#include "libs/core/base64.h"
#include "libs/core/encryption.h"

namespace {

// Serves as the password in the PBKDF2, encrypt and decrypt runs alike and, base64-encoded, as the
// vault's key, so the ratios compare derivations from the same input.
const std::string kSecret(30, 'k');
std::string bench_dir;

std::string Bytes(size_t n) {
  std::string s(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(s.data()), static_cast<int>(n));
  return s;
}

// The floor for the envelope ratios. The salt is drawn inside the timed loop, so its cost counts
// towards the floor too.
void BM_Pbkdf2(benchmark::State& state) {
  unsigned char salt[8], key[32];
  for (auto _ : state) {
    RAND_bytes(salt, sizeof salt);
    PKCS5_PBKDF2_HMAC(kSecret.data(), static_cast<int>(kSecret.size()), salt, sizeof salt, 4096, EVP_sha256(), 32,
                      key);
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_Pbkdf2)->Unit(benchmark::kMicrosecond);

void BM_EncryptV3(benchmark::State& state) {
  std::string plain = Bytes(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(core::EncryptV3(plain, kSecret));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
// The sizes become part of the run names: 64 << 10 registers as BM_EncryptV3/65536, the exact
// string main looks up for its ratio.
BENCHMARK(BM_EncryptV3)->Arg(100)->Arg(64 << 10)->Unit(benchmark::kMicrosecond);

void BM_DecryptV3(benchmark::State& state) {
  // Encrypted once outside the timed loop, so only decryption is measured.
  std::string text = *core::EncryptV3(Bytes(static_cast<size_t>(state.range(0))), kSecret);
  for (auto _ : state) benchmark::DoNotOptimize(core::DecryptV3(text, kSecret));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DecryptV3)->Arg(100)->Arg(64 << 10)->Unit(benchmark::kMicrosecond);

// A vault like the shell's: a few identity keys, one of them rewritten per Set.
size_t vault_file_size = 0;

void BM_FileVaultSet(benchmark::State& state) {
  std::string path = bench_dir + "/vault";
  // The library may call this function several times while it settles on an iteration count; each
  // call starts from a new vault.
  std::filesystem::remove(path);
  agent::vault::FileConfig config{.EncryptionKeyBase64 = core::EncodeStdBase64(kSecret), .CreateIfNotPresent = true};
  auto vault = *agent::vault::filevault::NewFileVault(config, agent::fxlog::Logger(), path, "");
  if (base::Error err = vault->SetMultiple({{"TENANT_ID", std::string(36, 't')}, {"TARNWAY_ID", std::string(36, 'a')}})) {
    state.SkipWithError(err.Text().c_str());
    return;
  }
  std::string secret = core::EncodeStdBase64(Bytes(64));
  for (auto _ : state) {
    if (base::Error err = vault->Set("TARNWAY_SECRET", secret)) state.SkipWithError(err.Text().c_str());
  }
  // Read after the loop, because the first Set adds a third key to the two seeded above and the
  // file grows with it.
  vault_file_size = std::filesystem::file_size(path);
}
BENCHMARK(BM_FileVaultSet)->Unit(benchmark::kMicrosecond);

// The same durable replacement with nothing but system calls.
void BM_WriteFsyncRename(benchmark::State& state) {
  std::string path = bench_dir + "/bare", temp = path + "-temp";
  // Benchmarks run in the order they are registered, so BM_FileVaultSet has normally stored its
  // file size by now. If a filter leaves it out, the size is still 0 and 236 bytes are written
  // instead.
  std::string data = Bytes(vault_file_size ? vault_file_size : 236);
  for (auto _ : state) {
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
    if (::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) state.SkipWithError("write");
    ::fsync(fd);
    ::close(fd);
    ::rename(temp.c_str(), path.c_str());
    // Syncing the file covers its contents, not its name; the rename is durable only once the
    // directory itself is synced.
    int dfd = ::open(bench_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::fsync(dfd);
    ::close(dfd);
  }
  state.counters["file_bytes"] = static_cast<double>(data.size());
}
BENCHMARK(BM_WriteFsyncRename)->Unit(benchmark::kMicrosecond);

// Prints the usual table and keeps each run's time by name for the ratios in main.
class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      // Aggregates such as means and failed runs are left out. Times are in each benchmark's own
      // unit, so a ratio holds only while both sides register the same one, here microseconds. A
      // repeated name keeps its last time.
      if (r.run_type == Run::RT_Iteration && !r.error_occurred) times[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  const char* dir = std::getenv("BENCH_DIR");
  std::string made;
  if (dir && *dir) {
    bench_dir = dir;
  } else {
    char tmpl[] = "/tmp/secrets_bench.XXXXXX";
    // made is set only for a folder created here, so the clean-up below never deletes one given
    // through BENCH_DIR.
    made = bench_dir = ::mkdtemp(tmpl);
  }
  benchmark::Initialize(&argc, argv);
  RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  if (!made.empty()) std::filesystem::remove_all(made);

  auto& t = reporter.times;
  auto ratio = [&](const char* label, const std::string& a, const std::string& b) {
    // A pair with a missing side, filtered out or failed, prints no line. The count checks come
    // first because t[b] would insert a zero entry. For example, 1500 over 1000 microseconds
    // prints 1.50.
    if (t.count(a) && t.count(b) && t[b] > 0) std::printf("ratio %-44s %6.2f\n", label, t[a] / t[b]);
  };
  std::printf("\n");
  ratio("EncryptV3 100 B / PBKDF2 alone", "BM_EncryptV3/100", "BM_Pbkdf2");
  ratio("EncryptV3 64 KiB / PBKDF2 alone", "BM_EncryptV3/65536", "BM_Pbkdf2");
  ratio("DecryptV3 100 B / PBKDF2 alone", "BM_DecryptV3/100", "BM_Pbkdf2");
  ratio("DecryptV3 64 KiB / PBKDF2 alone", "BM_DecryptV3/65536", "BM_Pbkdf2");
  ratio("file-vault Set / bare write-fsync-rename", "BM_FileVaultSet", "BM_WriteFsyncRename");
  return 0;
}
