// The downloader: puts a module version's installer and its detached signature into the module's
// install directory, fetched over HTTPS from the download service (or, in daily and staging
// builds, from the channel's bucket), and removes that directory when the module goes. It also
// tells where a module's uninstaller lies. Nothing is verified or run here.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "cmd/berthwick/types/types.h"
#include "cmd/berthwick/updater/types/types.h"
#include "internal/fxlog/logger.h"
#include "internal/webclient/webclient.h"
#include "libs/base/clock.h"
#include "libs/base/context.h"
#include "libs/base/error.h"

namespace berthwick::updater {

// Sends one request; the body of the response is read by the caller.
class HTTPClient {
 public:
  virtual ~HTTPClient() = default;
  virtual base::Result<agent::webclient::Response> Do(const base::Context& ctx, agent::webclient::Request req) const = 0;
};

// The process-wide default client of the downloads: proxy from the environment, redirects
// followed to the package service's hosts only (build::PackageURLs), no overall time limit; the
// downloader bounds each body, each stall and the slowest rate itself.
std::shared_ptr<HTTPClient> NewHTTPClient();

// The download service's base addresses ("https://<host>/endpoint"), build settings.
struct DownloadBases {
  std::string Release;
  std::string Daily;
  std::string Stage;
};
DownloadBases DefaultDownloadBases();

// Appended to an installer's address and file name to name its detached signature.
inline constexpr std::string_view sigFileSuffix = ".sig";
// The mode of the install directories and their missing parents.
inline constexpr unsigned installDirFileMode = 0770;

// The bounds of one download: an installer larger than `maxInstallerSize` bytes, a signature
// larger than kMaxSignatureSize, a transfer that receives nothing for `stallTimeout`, and one
// that receives fewer than `lowSpeedLimit` bytes a second over `stallTimeout` (zero: no such
// floor) fail; there is no overall time limit. The stall is watched on `clock` (the system clock
// when null).
inline constexpr uint64_t kDefaultMaxInstallerSize = uint64_t{2} << 30;  // Windows Installer's own bound
inline constexpr base::Duration kDefaultStallTimeout = std::chrono::minutes(2);
inline constexpr uint64_t kDefaultLowSpeedLimit = 1024;
inline constexpr uint64_t kMaxSignatureSize = uint64_t{64} << 10;
struct DownloadLimits {
  uint64_t maxInstallerSize = kDefaultMaxInstallerSize;
  base::Duration stallTimeout = kDefaultStallTimeout;
  uint64_t lowSpeedLimit = kDefaultLowSpeedLimit;
  base::Clock* clock = nullptr;
};

// The folder, inside the install path, where downloads are staged before they are copied into
// their install directory; no module version's directory can have its name.
inline constexpr std::string_view kStagingFolder = ".staging";

// The download folder of each OCI repository.
const std::map<std::string, std::string>& moduleNamesToS3Bucket();

class Downloader {
 public:
  virtual ~Downloader() = default;
  // Makes sure the installer (and, outside daily and staging builds, its signature) lies in the
  // module version's install directory.
  virtual base::Result<types::DownloadedModuleInfo> DownloadInstaller(const berthwick::types::ModuleVersionDocumentModule& m) = 0;
  // The same paths, without touching the disk.
  virtual base::Result<types::DownloadedModuleInfo> GetInstallerInfo(const berthwick::types::ModuleVersionDocumentModule& m) = 0;
  // Removes the module version's install directory with everything in it.
  virtual base::Error RemoveInstaller(const berthwick::types::ModuleVersionDocumentModule& m) = 0;
};

class downloader final : public Downloader {
 public:
  // `installPath`: ContentDir joined with UPDATER_DOWNLOAD_PATH; `envSuffix`: the build's
  // release-channel word. Every request is bound to `ctx`. The staging folder is emptied here:
  // what a killed process left there is never finished.
  downloader(base::Context ctx, agent::fxlog::Logger logger, std::string installPath, std::string contentDir,
             std::string envSuffix, std::shared_ptr<HTTPClient> client, DownloadBases bases = DefaultDownloadBases(),
             DownloadLimits limits = {});

  base::Result<types::DownloadedModuleInfo> DownloadInstaller(const berthwick::types::ModuleVersionDocumentModule& m) override;
  base::Result<types::DownloadedModuleInfo> GetInstallerInfo(const berthwick::types::ModuleVersionDocumentModule& m) override;
  base::Error RemoveInstaller(const berthwick::types::ModuleVersionDocumentModule& m) override;

  // The download address of a module whose version is already suffixed.
  base::Result<std::string> getURL(const berthwick::types::ModuleVersionDocumentModule& m) const;
  // Whether the installer (and outside daily and staging builds its signature) is in `installDir`.
  base::Result<bool> alreadyExists(const std::string& installDir, const std::string& installerName) const;

 private:
  berthwick::types::ModuleVersionDocumentModule withSuffix(berthwick::types::ModuleVersionDocumentModule m) const;
  types::DownloadedModuleInfo info(const berthwick::types::ModuleVersionDocumentModule& suffixed) const;
  bool channelBuild() const;
  base::Result<std::string> downloadImageFromS3(const berthwick::types::ModuleVersionDocumentModule& m, bool sig);
  base::Result<std::string> copyImageToInstallDir(const std::string& staged, const std::string& installDir,
                                                  const std::string& installerName, bool sig);

  base::Context ctx_;
  agent::fxlog::Logger logger_;
  std::string installPath_;
  std::string contentDir_;
  std::string os_ = "windows";
  std::string arch_ = "amd64";
  std::string envSuffix_;
  std::shared_ptr<HTTPClient> client_;
  DownloadBases bases_;
  DownloadLimits limits_;
  std::string stagingPath_;
};

}  // namespace berthwick::updater
