/*
 * Fetches a module version's installer and its detached signature and places them in the install
 * path under module name and version. The bytes pass through two steps: a response body is
 * streamed into a fresh staging folder, then copied beside its destination under a temporary name
 * and renamed. DownloadInstaller drives this and stages everything it needs before it copies
 * anything, so a failed fetch leaves the install directory as it was. Each request runs under a
 * stallWatch, which cancels it when too little arrives. The staging folder is shared by all
 * downloaders on one install path and the constructor deletes it, so construct one only while no
 * other is downloading there.
 */
#include "cmd/berthwick/updater/downloader.h"

#include <agent/build_settings.h>

#include <cerrno>
#include <cstdio>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "cmd/berthwick/build/build.h"
#include "internal/util/util.h"
#include "libs/base/random.h"
#include "libs/base/text.h"
#include "platform/files.h"
#include "platform/process.h"

namespace berthwick::updater {

namespace {

namespace fs = std::filesystem;
using Module = berthwick::types::ModuleVersionDocumentModule;
using agent::platform::JoinPath;

const base::Error errInvalidArchive = base::Error::New("invalid archive");
const base::Error errInvalidRepository = base::Error::New("invalid repository");

class defaultHTTPClient final : public HTTPClient {
 public:
  defaultHTTPClient() : client_(Options()) {}
  base::Result<agent::webclient::Response> Do(const base::Context& ctx, agent::webclient::Request req) const override {
    return client_.Do(ctx, std::move(req));
  }

 private:
  static agent::webclient::Options Options() {
    agent::webclient::Options o;
    // The client itself sets no bound on a body; downloadImageFromS3 counts the bytes, since its
    // limit differs for installers and signatures.
    o.max_body_size = SIZE_MAX;
    o.check_redirect = agent::webclient::RedirectWithinHostsOf(berthwick::build::PackageURLs());
    return o;
  }
  agent::webclient::Client client_;
};

base::Error FsError(const std::string& op, const std::string& path, const std::error_code& ec) {
  return base::Errorf("{} {}: {}", op, path, ec.message());
}

// Drops the result of fclose. Where a failed close should be noticed, CloseLogged runs first and
// leaves the pointer empty, so this deleter then has nothing to do.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Closes the file and logs a failure at error level.
void CloseLogged(File& f, const agent::fxlog::Logger& logger, std::string_view msg, const std::string& path) {
  // release() gives up ownership before the close, so the deleter cannot close the same stream a
  // second time, even when fclose fails.
  if (f && std::fclose(f.release()) != 0) {
    logger.Error(msg, {{"error", base::Errorf("close {}: {}", path, std::strerror(errno))}});
  }
}

// A new, uniquely named folder in the staging folder.
base::Result<std::string> MakeStagingDir(const std::string& root) {
  // Needed for each download, because the constructor removes the staging root itself and not just
  // what is in it.
  if (base::Error err = agent::platform::MakeDirectories(root, installDirFileMode)) return err;
  std::error_code ec;
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path dir = fs::path(root) / fmt::format("download-{:016x}", base::RandomUint(UINT64_MAX));
    // create_directory returns false without an error when a directory of that name exists, which
    // leads to another random name; a real error ends the loop at once.
    if (fs::create_directory(dir, ec)) return dir.string();
    if (ec) return FsError("mkdir", dir.string(), ec);
  }
  return base::Errorf("mkdir {}: no unused name", root);
}

// Ends a transfer that receives nothing for `limit`, or fewer bytes than `minRate` a second over
// `limit` (a drip that would keep a stall watch alone content for ever): the watch looks every
// `limit` on `clock` at what arrived since it last looked, so such a transfer ends between one and
// two limits after it slowed down. A zero `minRate` asks only for some byte in every `limit`. The
// transfer runs under ctx().
class stallWatch {
 public:
  stallWatch(const base::Context& parent, base::Duration limit, uint64_t minRate, base::Clock& clock)
      : s_(std::make_shared<state>(base::Context::WithCancel(parent), limit, minRate, clock)) {
    // Held while arming, so that a callback firing at once waits until the timer handle has been
    // stored in the state.
    std::lock_guard lock(s_->mu);
    arm(s_);
  }
  ~stallWatch() {
    std::lock_guard lock(s_->mu);
    // Stopping the timer does not help against a callback that has already begun and waits for the
    // mutex; it finds `done` set and returns without arming again.
    s_->done = true;
    if (s_->timer) s_->timer->Stop();
    s_->ctx.Cancel();
  }
  stallWatch(const stallWatch&) = delete;
  stallWatch& operator=(const stallWatch&) = delete;

  const base::Context& ctx() const { return s_->ctx; }
  // Called by the transfer without the mutex. Relaxed order is enough, because the timer callback
  // reads only this count and no other data that depends on it.
  void progress(size_t bytes) { s_->received.fetch_add(bytes, std::memory_order_relaxed); }
  // The error of a transfer that the watch ended, else `err` as it is.
  base::Error explain(base::Error err) const {
    // After a cancel the transfer reports just that it was cancelled, so the cause recorded by the
    // callback takes precedence over `err`. Call this only for a transfer that failed: once the
    // watch has ended it, an error comes back whatever `err` holds.
    std::lock_guard lock(s_->mu);
    if (s_->ended == ending::stalled) return base::Errorf("no data received for {}", base::FormatDuration(s_->limit));
    if (s_->ended == ending::tooSlow) {
      return base::Errorf("the transfer was too slow: {} bytes in {}, less than {} bytes a second", s_->slowBytes,
                          base::FormatDuration(s_->limit), s_->minRate);
    }
    return err;
  }

 private:
  enum class ending { none, stalled, tooSlow };
  // Kept apart from the watch so that the timer callback can refer to it weakly. `mu` guards
  // timer, done, seen, ended and slowBytes; `received` is atomic because the transfer adds to it
  // without the lock.
  struct state {
    state(base::Context c, base::Duration l, uint64_t r, base::Clock& k)
        : ctx(std::move(c)), limit(l), minRate(r), clock(&k) {}
    std::mutex mu;
    base::Context ctx;
    const base::Duration limit;
    const uint64_t minRate;
    base::Clock* const clock;
    std::shared_ptr<base::TimerHandle> timer;
    bool done = false;
    // The value of `received` at the previous look; the difference between the two is what the
    // current window brought.
    uint64_t seen = 0;
    std::atomic<uint64_t> received{0};
    ending ended = ending::none;
    uint64_t slowBytes = 0;  // what the window that ended a too slow transfer received
  };
  // With s->mu held.
  static void arm(const std::shared_ptr<state>& s) {
    // A zero or negative limit sets no timer, which switches off the minimum rate along with the
    // stall check.
    if (s->limit <= base::Duration::zero()) return;
    // The weak pointer keeps a pending timer from prolonging the life of the state; a callback
    // that comes after the watch is gone finds nothing and returns.
    s->timer = s->clock->AfterFunc(s->limit, [w = std::weak_ptr<state>(s)] {
      std::shared_ptr<state> self = w.lock();
      if (!self) return;
      std::lock_guard lock(self->mu);
      if (self->done) return;
      const uint64_t received = self->received.load(std::memory_order_relaxed);
      const uint64_t window = received - self->seen;
      // With the defaults, 1024 bytes a second over 120 seconds give a floor of 122880 bytes: a
      // window of 100000 bytes ends as tooSlow, an empty one as stalled. With a zero minRate the
      // floor is 0, so only an empty window ends the transfer.
      const double floor = static_cast<double>(self->minRate) * std::chrono::duration<double>(self->limit).count();
      if (window == 0 || static_cast<double>(window) < floor) {
        // Recorded before the cancel and under the mutex that explain() takes, so a transfer woken
        // by the cancel finds the reason.
        self->ended = window == 0 ? ending::stalled : ending::tooSlow;
        self->slowBytes = window;
        self->ctx.Cancel();
        return;
      }
      // The next window starts from the count just judged, so a fast start earns no credit for a
      // later slowdown.
      self->seen = received;
      arm(self);
    });
  }
  std::shared_ptr<state> s_;
};

// One segment of an address's path, percent-encoded as an HTTP client encodes a path: letters,
// digits, "-._~" and the sub-delimiters that a segment may hold stay, every other byte becomes %XX.
std::string escapePathSegment(std::string_view text) {
  // Neither "/" nor "%" is listed, so "a/b" becomes "a%2Fb" and stays one segment, and text that
  // already holds an escape is escaped again.
  static constexpr std::string_view kept = "-._~$&+,:=@";
  std::string out;
  for (char c : text) {
    // Bytes above 0x7F may be negative as char; the cast makes them format as two hex digits, such
    // as %C3.
    auto u = static_cast<unsigned char>(c);
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || kept.find(c) != kept.npos) {
      out += c;
    } else {
      out += fmt::format("%{:02X}", u);
    }
  }
  return out;
}

// "the installer" or "the signature" is larger than its bound.
base::Error TooLarge(bool sig, uint64_t bound) {
  return base::Errorf("{} is larger than {} bytes", sig ? "the signature" : "the installer", bound);
}

// Removes a staging folder once its file has been copied (or the download failed).
struct StagingDir {
  std::string path;
  ~StagingDir() {
    // An empty path means that there is nothing to remove, or that the folder has been handed on.
    // A removal that fails is ignored here; the next downloader's constructor tries again.
    if (path.empty()) return;
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// The folder of a staged file.
std::string FolderOf(const std::string& file) { return fs::path(file).parent_path().string(); }

}  // namespace

std::shared_ptr<HTTPClient> NewHTTPClient() {
  static const auto client = std::make_shared<defaultHTTPClient>();
  return client;
}

DownloadBases DefaultDownloadBases() {
  namespace bs = agent::build_settings;
  return {std::string(bs::kBerthwickReleaseBase), std::string(bs::kBerthwickDailyBase),
          std::string(bs::kBerthwickStageBase)};
}

// Keyed by a module's OciRepository. The folder cannot be derived from the key, as
// "sondrel-worker" lies in "sondrel", so a new repository needs its own entry or getURL fails with
// errInvalidRepository.
const std::map<std::string, std::string>& moduleNamesToS3Bucket() {
  static const std::map<std::string, std::string> table = {
      {"tarnway-berthwick", "berthwick"}, {"tarnway-loomfield", "loomfield"},
      {"tarnway-shell", "shell"},         {"pellmore-worker", "pellmore-worker"},
      {"sondrel-worker", "sondrel"},      {"caddock-worker", "caddock-worker"},
  };
  return table;
}

// The members are initialized in the order of their declaration: stagingPath_ is built from the
// member installPath_, which must stay declared before it, since the parameter has been moved from
// by then.
downloader::downloader(base::Context ctx, agent::fxlog::Logger logger, std::string installPath, std::string contentDir,
                       std::string envSuffix, std::shared_ptr<HTTPClient> client, DownloadBases bases,
                       DownloadLimits limits)
    : ctx_(std::move(ctx)),
      logger_(std::move(logger)),
      installPath_(std::move(installPath)),
      contentDir_(fs::path(contentDir).lexically_normal().string()),
      envSuffix_(std::move(envSuffix)),
      client_(std::move(client)),
      bases_(std::move(bases)),
      limits_(limits),
      stagingPath_(JoinPath({installPath_, std::string(kStagingFolder)})) {
  std::error_code ec;
  // A missing folder is no error to remove_all. Any other failure is only logged, as new downloads
  // pick unused folder names and do not collide with leftovers.
  fs::remove_all(stagingPath_, ec);
  if (ec) logger_.Warnf("failed to empty the download staging folder {}: {}", stagingPath_, ec.message());
}

// Decides whether a signature is fetched, copied and looked for. Any suffix other than these two,
// the empty one included, counts as a release build.
bool downloader::channelBuild() const { return envSuffix_ == "daily" || envSuffix_ == "stage"; }

// With the suffix "daily", version "1.4.0" becomes "1.4.0-daily". Apply it exactly once, to the
// module as the caller passed it: a second pass would give "1.4.0-daily-daily". The helpers info,
// getURL and downloadImageFromS3 expect the result.
Module downloader::withSuffix(Module m) const {
  if (m.HasVersionSuffix && !envSuffix_.empty()) m.Version = fmt::format("{}-{}", m.Version, envSuffix_);
  return m;
}

types::DownloadedModuleInfo downloader::info(const Module& m) const {
  types::DownloadedModuleInfo d;
  d.InstallDir = JoinPath({installPath_, m.Name, m.Version});
  d.Installer = m.WindowsModuleInfo.Installer;
  d.Upgrader = m.WindowsModuleInfo.Upgrader;
  // This module is uninstalled by its own installer, from the versioned directory. The two below
  // use a fixed folder under the base path, whatever the version, and for other names the
  // uninstall fields stay unset.
  if (m.Name == berthwick::types::kSondrel) {
    d.UninstallDir = d.InstallDir;
    d.Uninstaller = m.WindowsModuleInfo.Installer;
  } else if (m.Name == berthwick::types::kCaddock) {
    d.UninstallDir = agent::util::GetBasePath(logger_) + "Caddock";
    d.Uninstaller = "CorvelCaddock";
  } else if (m.Name == berthwick::types::kPellmore) {
    d.UninstallDir = agent::util::GetBasePath(logger_) + "Pellgate";
    d.Uninstaller = "CorvelPellgate";
  }
  return d;
}

base::Result<types::DownloadedModuleInfo> downloader::GetInstallerInfo(const Module& m) { return info(withSuffix(m)); }

base::Result<types::DownloadedModuleInfo> downloader::DownloadInstaller(const Module& original) {
  const Module m = withSuffix(original);
  const types::DownloadedModuleInfo d = info(m);

  // Comes before any request, so a module that is already in place costs no network traffic.
  auto present = alreadyExists(d.InstallDir, d.Installer);
  if (!present) return base::Wrapf("failed to check if the installer already exists: {}", present.error());
  if (*present) {
    logger_.Infof("Module {}:{} is already downloaded to {}", m.Name, m.Version, d.InstallDir);
    return d;
  }

  logger_.Infof("Downloading {}:{} to {}", m.Name, m.Version, d.InstallDir);
  auto installer = downloadImageFromS3(m, false);
  if (!installer) return base::Wrapf("failed to download the installer: {}", installer.error());
  // On success downloadImageFromS3 leaves its staging folder in place, and this guard takes over
  // its removal for every return below.
  StagingDir installerStage{FolderOf(*installer)};

  StagingDir signatureStage;
  std::string signature;
  if (channelBuild()) {
    logger_.Infof("not downloading signature file in {} env", envSuffix_);
  } else {
    auto staged = downloadImageFromS3(m, true);
    if (!staged) return base::Wrapf("failed to download the signature: {}", staged.error());
    signature = *staged;
    signatureStage.path = FolderOf(signature);
  }

  // The installer goes first and the signature last. In a release build alreadyExists wants both,
  // so an interruption between the two copies reads as absent and the next call downloads again.
  if (auto copied = copyImageToInstallDir(*installer, d.InstallDir, d.Installer, false); !copied) {
    return base::Wrapf("failed to copy image to install directory: {}", copied.error());
  }
  if (channelBuild()) {
    logger_.Infof("not copying signature file in {} env", envSuffix_);
  } else if (auto copied = copyImageToInstallDir(signature, d.InstallDir, d.Installer, true); !copied) {
    return base::Wrapf("failed to copy image signature to install directory: {}", copied.error());
  }

  // Only warnings: the caller's signature check and installer run report what is missing.
  const std::pair<const char*, std::string> expected[] = {
      {"invalid installer", JoinPath({d.InstallDir, d.Installer})},
      {"invalid upgrader", JoinPath({d.InstallDir, d.Upgrader})},
      {"invalid uninstaller", JoinPath({d.UninstallDir, d.Uninstaller})},
  };
  for (const auto& [what, path] : expected) {
    std::error_code ec;
    (void)fs::status(path, ec);  // only the error matters
    if (ec) logger_.Warnf("{}: {}", what, FsError("stat", path, ec));
  }
  logger_.Infof("Successfully downloaded {}:{} to {}", m.Name, m.Version, d.InstallDir);
  return d;
}

// Looks only at names, never at sizes or contents. It can rely on that because
// copyImageToInstallDir gives a file its final name only once it is complete.
base::Result<bool> downloader::alreadyExists(const std::string& installDir, const std::string& installerName) const {
  // Present, absent, or the failure to look.
  auto look = [](const std::string& path, bool& exists, bool& isDir) -> base::Error {
    std::error_code ec;
    fs::file_status st = fs::status(path, ec);
    // Not found is an answer rather than a failure, even if the library also sets `ec` for it;
    // something like a denied access is returned as an error.
    if (ec && st.type() != fs::file_type::not_found) return base::Wrapf("failed to stat {}: {}", path, FsError("stat", path, ec));
    exists = st.type() != fs::file_type::not_found && st.type() != fs::file_type::none;
    isDir = st.type() == fs::file_type::directory;
    return {};
  };
  bool exists = false, isDir = false;
  if (base::Error err = look(installDir, exists, isDir)) return err;
  if (!exists) return false;
  // An error rather than "absent", since a download could not create its directory where a file
  // stands.
  if (!isDir) return base::Errorf("a non-directory file already exists at {}", installDir);

  const std::string installer = JoinPath({installDir, installerName});
  if (base::Error err = look(installer, exists, isDir)) return err;
  if (!exists) return false;

  if (channelBuild()) {
    logger_.Infof("not checking for signature file in {} env", envSuffix_);
    return true;
  }
  if (base::Error err = look(installer + std::string(sigFileSuffix), exists, isDir)) return err;
  return exists;
}

base::Result<std::string> downloader::getURL(const Module& m) const {
  std::string base = bases_.Release;
  std::string cut;
  // A module without a version suffix comes from the Release base even in a daily or stage build.
  if (m.HasVersionSuffix) {
    if (envSuffix_ == "daily") {
      base = bases_.Daily;
      cut = "-daily";
    } else if (envSuffix_ == "stage") {
      base = bases_.Stage;
      cut = "-stage";
    }
  }
  std::string version = m.Version;
  // The stored version carries the channel word but the address does not: "1.4.0-daily" is
  // requested as "1.4.0" from the Daily base. When the word is absent, find returns npos and
  // substr keeps the whole version.
  if (!cut.empty()) version = version.substr(0, version.find(cut));
  auto folder = moduleNamesToS3Bucket().find(m.OciRepository);
  if (folder == moduleNamesToS3Bucket().end() || folder->second.empty()) {
    return base::Wrapf("{} {}", errInvalidRepository, m.OciRepository);
  }
  return fmt::format("{}/{}/{}/{}-{}/{}", base, folder->second, escapePathSegment(version), os_, arch_,
                     escapePathSegment(m.WindowsModuleInfo.Installer));
}

// Returns the path of the staged file, alone in its own folder; the caller must remove that
// folder. On failure the folder is removed here.
base::Result<std::string> downloader::downloadImageFromS3(const Module& m, bool sig) {
  auto url = getURL(m);
  if (!url) return base::Wrapf("failed to prepare the download url: {}", url.error());
  if (sig) *url += sigFileSuffix;
  logger_.Infof("sending request to {}", *url);
  auto req = agent::webclient::NewRequest("GET", *url);
  if (!req) return base::Wrapf("failed to get new http request: {}", req.error());
  const uint64_t bound = sig ? kMaxSignatureSize : limits_.maxInstallerSize;
  // Starts before the request, so waiting for the response headers counts as a stall too. Declared
  // before `resp`, it is destroyed after it, which keeps the context alive for as long as the body
  // can be read.
  stallWatch watch(ctx_, limits_.stallTimeout, limits_.lowSpeedLimit,
                   limits_.clock ? *limits_.clock : base::SystemClock());
  auto resp = client_->Do(watch.ctx(), std::move(*req));
  if (!resp) return base::Wrapf("failed to send http request: {}", watch.explain(resp.error()));
  // The body's transfer ends with `resp` on every way out.
  if (resp->status_code != 200) return base::Errorf("got {} response", resp->status_code);
  // Refuses an oversized body before anything is staged. A missing or unreadable length passes, as
  // the count kept while reading enforces the same bound.
  if (auto announced = base::ParseUint(resp->header.Get("Content-Length")); announced && *announced > bound) {
    return base::Wrapf("failed to copy response body: {}", TooLarge(sig, bound));
  }

  auto dir = MakeStagingDir(stagingPath_);
  if (!dir) return dir.error();
  // Declared before `out`, so on an early return the file is closed first and the folder removed
  // after; Windows does not normally delete a file that is still open.
  StagingDir stage{*dir};
  const std::string staged = JoinPath({*dir, m.Name + (sig ? std::string(sigFileSuffix) : "")});
  auto opened = agent::platform::OpenFileNotInherited(staged, "wb");
  if (!opened) return base::Wrapf("failed to create the download file: {}", opened.error());
  File out(*opened);
  uint64_t received = 0;
  base::Error err = resp->ReadBodyTo([&](std::string_view piece) -> base::Error {
    watch.progress(piece.size());
    // `received` never exceeds `bound`, so the subtraction cannot wrap, whereas a sum could. For a
    // signature with 65000 of its 65536 bytes received, 536 are left and a piece of 600 is refused
    // unwritten.
    if (piece.size() > bound - received) return TooLarge(sig, bound);
    received += piece.size();
    if (std::fwrite(piece.data(), 1, piece.size(), out.get()) != piece.size()) {
      return base::Errorf("write {}: {}", staged, std::strerror(errno));
    }
    return {};
  });
  // fwrite may only have filled the buffer, so a full disk can show up first here. The flush has
  // to be checked because CloseLogged merely logs.
  if (!err && std::fflush(out.get()) != 0) err = base::Errorf("write {}: {}", staged, std::strerror(errno));
  CloseLogged(out, logger_, "failed to close the download file", staged);
  if (err) return base::Wrapf("failed to copy response body: {}", watch.explain(err));
  stage.path.clear();  // kept: the caller copies from it and then removes it
  return staged;
}

base::Result<std::string> downloader::copyImageToInstallDir(const std::string& staged, const std::string& installDir,
                                                            const std::string& installerName, bool sig) {
  if (base::Error err = agent::platform::MakeDirectories(installDir, installDirFileMode)) {
    return base::Wrapf("failed to create the install directory: {}", err);
  }
  auto in_opened = agent::platform::OpenFileNotInherited(staged, "rb");
  if (!in_opened) return base::Wrapf("{}: failed to open file at {}: {}", errInvalidArchive, staged, in_opened.error());
  File in(*in_opened);

  const std::string dest = JoinPath({installDir, installerName + (sig ? std::string(sigFileSuffix) : "")});
  logger_.Debugf("copying archive file from {} to {}", staged, dest);
  // Written under a temporary name and renamed into place, so that a crash or a full disk never
  // leaves a torn file that would count as downloaded.
  const std::string partial = dest + ".partial";
  auto out_opened = agent::platform::OpenFileNotInherited(partial, "wb");
  if (!out_opened) return base::Wrapf("unable to open file at {}: {}", dest, out_opened.error());
  File out(*out_opened);
  std::error_code ec;
  fs::permissions(partial, fs::perms(0644), ec);

  base::Error err;
  std::vector<char> buf(size_t{1} << 16);
  for (;;) {
    size_t n = std::fread(buf.data(), 1, buf.size(), in.get());
    if (n > 0 && std::fwrite(buf.data(), 1, n, out.get()) != n) {
      err = base::Wrapf("failed to write to file at {}: {}", dest, base::Errorf("write {}: {}", partial, std::strerror(errno)));
      break;
    }
    // A short read means the end of the file or an error, and ferror tells which. A file of 100000
    // bytes arrives as 65536 and 34464; one of exactly 65536 needs a second read, which returns 0.
    if (n < buf.size()) {
      if (std::ferror(in.get())) {
        err = base::Wrapf("failed to read file at {}: {}", staged, base::Errorf("read {}: {}", staged, std::strerror(errno)));
      }
      break;
    }
  }
  if (!err) {
    // The data must reach the disk before the rename; otherwise a crash could leave the final name
    // on an incomplete file.
    if (base::Error synced = agent::platform::SyncFile(out.get(), partial)) {
      err = base::Wrapf("failed to write to file at {}: {}", dest, synced);
    }
  }
  // Both files are closed before the rename, the removal of the partial file and the caller's
  // removal of the staging folder, which Windows may refuse while a handle is open.
  CloseLogged(out, logger_, "failed to close the archive destination file", partial);
  CloseLogged(in, logger_, "failed to close the temp image file", staged);
  if (!err) {
    base::Error renamed = agent::platform::RenameReplacing(partial, dest);
    // kErrFolderNotSynced is tolerated: the copy counts as done and `dest` is returned.
    if (renamed && !base::Is(renamed, agent::platform::kErrFolderNotSynced)) {
      err = base::Wrapf("failed to write to file at {}: {}", dest, renamed);
    }
  }
  if (err) {
    // Only the partial file goes. An earlier file at `dest` is untouched, since nothing before the
    // rename writes to it.
    fs::remove(partial, ec);
    return err;
  }
  return dest;
}

// Builds the directory with the same suffix rule as DownloadInstaller, so pass the module with its
// plain version. A directory that is already gone counts as success, and the parent folder named
// after the module stays.
base::Error downloader::RemoveInstaller(const Module& original) {
  const std::string dir = JoinPath({installPath_, original.Name, withSuffix(original).Version});
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec) return base::Wrapf("failed to remove the module at {}: {}", dir, FsError("remove", dir, ec));
  return {};
}

}  // namespace berthwick::updater
