// Download and signature check of one large installer from the simulator's package host, beside
// a plain curl download of the same file followed by sha512sum, in the same run; and the growth of
// this process's peak memory while it downloads and verifies.
//
//   build/bench/download/download_bench [MiB] [rounds]      (default 50 MiB, 3 rounds)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cmd/berthwick/types/types.h"
#include "cmd/berthwick/updater/downloader.h"
#include "cmd/berthwick/updater/verifier.h"
#include "platform/exec.h"
#include "platform/files.h"
#include "tests/e2e/cloud/cloudsim.h"
#include "tests/e2e/cloud/subprocess.h"
#include "tests/msipack/msipack.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// This process's peak resident set (VmHWM), in KiB.
long PeakKiB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    // The value starts after the six characters of the label; strtol skips the blanks before it
    // and stops at the unit, so "VmHWM:   20480 kB" gives 20480.
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// Waits for the program and succeeds only when it ran and exited with 0. On failure it prints the
// program's own error output, or the reason it could not be run, so callers just return 1.
bool Run(const std::string& program, const std::vector<std::string>& args) {
  auto r = agent::platform::Exec(base::Context::Background(), program, args);
  if (!r.ok() || r->exit_code != 0) {
    std::fprintf(stderr, "%s failed: %s\n", program.c_str(), r.ok() ? r->stderr_text.c_str() : r.error().Text().c_str());
    return false;
  }
  return true;
}

// Puts a carriage return before each newline, so "a\nb" (3 bytes) becomes "a\r\nb" (4 bytes); text
// without newlines comes back unchanged.
std::string Crlf(const std::string& text) {
  std::string out;
  for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 50;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  // curl takes its proxy from these variables, so they go before any child process inherits them;
  // otherwise the baseline could be measured through a proxy.
  for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) {
    ::unsetenv(name);
  }
  auto sim = agent::e2e::CloudSim::Start();
  if (!sim.ok()) return std::fprintf(stderr, "%s\n", sim.error().Text().c_str()), 1;
  ::setenv("SSL_CERT_FILE", (*sim)->ca_file().c_str(), 1);
  auto dir = agent::e2e::MakeTempDir("download-bench");
  if (!dir.ok()) return 1;
  ::setenv("TMPDIR", dir->c_str(), 1);

  // The package: random bytes written in pieces, signed by msipack in a process of its own.
  const std::string package = *dir + "/package.msi";
  {
    std::ofstream out(package, std::ios::binary);
    // The fixed seed gives the same package bytes on every run of the same size.
    std::mt19937_64 rng(42);
    // One buffer of 1 MiB (131072 words of 8 bytes) is refilled for each piece. Holding the whole
    // package here would raise the peak before the measurement and hide growth during the
    // download.
    std::vector<uint64_t> piece((size_t{1} << 20) / 8);
    for (size_t i = 0; i < mib; ++i) {
      for (auto& w : piece) w = rng();
      out.write(reinterpret_cast<const char*>(piece.data()), static_cast<std::streamsize>(piece.size() * 8));
    }
  }
  if (!Run(MSIPACK_PROGRAM, {"sign", package, "--key", "3"})) return 1;
  // The version and file name here must agree with the fields of `shell` below, from which the
  // downloader is asked for the same package.
  const std::string path = "shell/1.4.0/windows-amd64/CorvelHollin.msi";
  if ((*sim)->PublishPackage(path, package) || (*sim)->PublishPackage(path + ".sig", package + ".sig")) return 1;
  const std::string host = "downloads.corvel.localhost";
  const std::string url = (*sim)->PackageBase(host) + "/" + path;

  agent::fxlog::Logger quiet;
  auto keys = agent::platform::ReadFile(agent::testing::msipack::PublicKeysFile());
  auto publicKeyPems = std::make_shared<berthwick::updater::PublicKeys>();
  if (!keys.ok() || berthwick::updater::loadPublicKeys(quiet, *publicKeyPems, Crlf(*keys))) return 1;
  berthwick::types::ModuleVersionDocumentModule shell;
  shell.Name = "Shell";
  shell.Version = "1.4.0";
  shell.OciRepository = "tarnway-shell";
  shell.WindowsModuleInfo.Installer = "CorvelHollin.msi";
  const std::string installPath = *dir + "/installers";
  berthwick::updater::downloader d(base::Context::Background(), quiet, installPath, *dir, "",
                                   berthwick::updater::NewHTTPClient(),
                                   {(*sim)->PackageBase(host), (*sim)->PackageBase(host), (*sim)->PackageBase(host)});
  berthwick::updater::rsaVerifier verifier(quiet, publicKeyPems);

  // The peak never falls, so it is read after the set-up: only growth beyond what the set-up
  // already reached counts.
  const long peakBefore = PeakKiB();
  double agentBest = 1e30, baselineBest = 1e30;
  for (int r = 0; r < rounds; ++r) {
    // Removed before the clock starts, so that no round finds the installer of the one before; on
    // the first round there may be nothing to remove.
    fs::remove_all(installPath);
    auto t0 = Clock::now();
    auto info = d.DownloadInstaller(shell);
    if (!info.ok()) return std::fprintf(stderr, "download: %s\n", info.error().Text().c_str()), 1;
    const std::string file = info->InstallDir + "/CorvelHollin.msi";
    auto v = verifier.VerifyInstaller(file, file + ".sig");
    if (v.err) return std::fprintf(stderr, "verify: %s\n", v.err.Text().c_str()), 1;
    agentBest = std::min(agentBest, std::chrono::duration<double>(Clock::now() - t0).count());

    // The baseline runs in the same round as the downloader, so a busy machine weighs on both. Its
    // time includes starting the two programs.
    t0 = Clock::now();
    const std::string copy = *dir + "/curl.out";
    // With -f an HTTP error makes curl exit with a failure, so an error page is not timed as a
    // download.
    if (!Run("curl", {"-sSf", "--cacert", (*sim)->ca_file(), "-o", copy, url})) return 1;
    if (!Run("sha512sum", {copy})) return 1;
    baselineBest = std::min(baselineBest, std::chrono::duration<double>(Clock::now() - t0).count());
    fs::remove(copy);
  }
  const long peakAfter = PeakKiB();

  std::printf("package: %zu MiB, best of %d rounds\n", mib, rounds);
  std::printf("download+verify (downloader, rsaVerifier): %.1f MiB/s\n", mib / agentBest);
  std::printf("baseline (curl -o, then sha512sum):        %.1f MiB/s\n", mib / baselineBest);
  // Times are inverted to compare speeds: 0.5 s against a baseline of 0.4 s gives 0.4 / 0.5 =
  // 0.80, and above 1 the downloader is quicker.
  std::printf("ratio download+verify / baseline:          %.2f\n", baselineBest / agentBest);
  std::printf("peak memory growth of this process while downloading and verifying: %.1f MiB (package %zu MiB)\n",
              (peakAfter - peakBefore) / 1024.0, mib);
  fs::remove_all(*dir);
  return 0;
}
