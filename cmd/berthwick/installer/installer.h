// Runs the programs that change a module on the machine: Windows Installer for installs, upgrades
// and the removal of the network monitoring module, the module's own uninstaller for two others.
// Every program is started directly with its argument list through the OS command runner, so each
// argument (paths holding "&", "|" or blanks included) reaches it as one literal argument. Windows
// Installer's successes that leave a restart of the machine pending (3010, 1641) are successes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/fxlog/logger.h"
#include "internal/servicemonitoring/servicemonitoring.h"
#include "libs/base/clock.h"
#include "libs/base/context.h"
#include "libs/base/error.h"

namespace berthwick::installer {

// One run: the module name (read by Uninstall only), the program or package, the installer log.
struct Config {
  std::string Name;
  std::string Path;
  std::string LogPath;
};

class Installer {
 public:
  virtual ~Installer() = default;
  // msiexec /i P /quiet /l*+ L
  virtual base::Error Install(const base::Context& ctx, const Config& c) = 0;
  // "Sondrel": msiexec /x P /quiet /l*+ L; "Pellmore" and "Caddock": P uninstall; others: nothing.
  virtual base::Error Uninstall(const base::Context& ctx, const Config& c) = 0;
  // P ending in ".msi": msiexec /i, then the reinstall msiexec /i P REINSTALL=ALL
  // REINSTALLMODE=vomus, both appending to L; otherwise msiexec /update P /l*+ L.
  virtual base::Error Upgrade(const base::Context& ctx, const Config& c) = 0;
};

class installer final : public Installer {
 public:
  installer(std::string installerCmd, agent::fxlog::Logger logger)
      : installerCmd(std::move(installerCmd)), logger(std::move(logger)) {}
  base::Error Install(const base::Context& ctx, const Config& c) override;
  base::Error Uninstall(const base::Context& ctx, const Config& c) override;
  base::Error Upgrade(const base::Context& ctx, const Config& c) override;

 private:
  // One Windows Installer run, once no other is under way, appending its log to `logPath`.
  base::Error runInstaller(const base::Context& ctx, const std::vector<std::string>& args, const std::string& logPath);

  std::string installerCmd;  // the Windows Installer program, "msiexec"
  agent::fxlog::Logger logger;
};

// The Windows Installer program the lifecycle handler runs.
inline constexpr const char* kInstallerCmd = "msiexec";

// How long a Windows Installer run waits for one already under way (left by a previous process of
// this program, or anyone's) before it fails: as long as a run of its own may last.
inline constexpr base::Duration kInstallerBusyWait = std::chrono::seconds(300);
// Returns once no Windows Installer run is under way, logging one line when it has to wait; fails
// when `limit` passes or `ctx` ends first.
base::Error WaitForInstallerIdle(const base::Context& ctx, const agent::fxlog::Logger& logger, base::Duration limit);

std::shared_ptr<Installer> NewInstaller(std::string installerCmd, agent::fxlog::Logger logger);

// Whether the service of the configuration exists: false without error when it does not.
using IsInstalledFunc =
    std::function<base::Result<bool>(const agent::servicemonitoring::Config&, const agent::fxlog::Logger&)>;
// The check the program hands the guarded operations: asks the service control manager.
// The most of an installer log kept after a run: Windows Installer appends every run's verbose log
// to the one file, and a run may write hundreds of MiB.
inline constexpr uint64_t kMaxInstallerLogBytes = 16ull << 20;
// Cuts the file at `path` to its last `maxBytes` bytes (an even number of them cut) when it is
// longer; a missing file is no error.
base::Error KeepLogTail(const std::string& path, uint64_t maxBytes);

base::Result<bool> IsInstalledFn(const agent::servicemonitoring::Config& svc, const agent::fxlog::Logger& logger);

// The guarded operations; each asks `IsInstalled` about the service first.
// Install unless the (enabled) service already exists.
base::Error InstallService(const base::Context& ctx, Installer& inst, const Config& c,
                           const agent::servicemonitoring::Config& svc, const agent::fxlog::Logger& logger,
                           const IsInstalledFunc& IsInstalled);
// Upgrade; refused when the (enabled) service does not exist.
base::Error UpgradeService(const base::Context& ctx, Installer& inst, const Config& c,
                           const agent::servicemonitoring::Config& svc, const agent::fxlog::Logger& logger,
                           const IsInstalledFunc& IsInstalled);
// Uninstall unless the (enabled) service is already gone.
base::Error UninstallService(const base::Context& ctx, Installer& inst, const Config& c,
                             const agent::servicemonitoring::Config& svc, const agent::fxlog::Logger& logger,
                             const IsInstalledFunc& IsInstalled);

}  // namespace berthwick::installer
