#include "cmd/berthwick/installer/installer.h"

#include <filesystem>
#include <fstream>
#include <vector>

#include "internal/oscmd/oscmd.h"
#include "libs/base/text.h"
#include "platform/msiexecute.h"

namespace berthwick::installer {

namespace {

// Windows Installer's exit codes for a run that succeeded and leaves a restart of the machine to
// finish it: the product is installed (or removed) as asked.
constexpr uint32_t kErrorSuccessRebootInitiated = 1641;
constexpr uint32_t kErrorSuccessRebootRequired = 3010;

// Runs Windows Installer, which appends its log to `logPath`: the log then keeps a bounded size,
// and the run's two successes with a pending restart are successes, logged once.
base::Error RunInstaller(const base::Context& ctx, const agent::fxlog::Logger& logger, const std::string& cmd,
                         const std::vector<std::string>& args, const std::string& logPath) {
  base::Error err = agent::oscmd::RunOsCommand(ctx, logger, cmd, args);
  if (base::Error cut = KeepLogTail(logPath, kMaxInstallerLogBytes)) {
    logger.Warnf("failed to bound the installer log {}: {}", logPath, cut);
  }
  if (!err) return {};
  std::string list;
  for (size_t i = 0; i < args.size(); ++i) list += (i ? " " : "") + args[i];
  if (agent::oscmd::EndedWithCode(err, kErrorSuccessRebootRequired)) {
    logger.Warnf("{} [{}] succeeded; a restart of the machine is required to complete it (exit code {})", cmd, list,
                 kErrorSuccessRebootRequired);
    return {};
  }
  if (agent::oscmd::EndedWithCode(err, kErrorSuccessRebootInitiated)) {
    logger.Warnf("{} [{}] succeeded; it has started a restart of the machine to complete it (exit code {})", cmd,
                 list, kErrorSuccessRebootInitiated);
    return {};
  }
  return err;
}

// How often a run that waits asks again.
constexpr base::Duration kInstallerBusyPoll = std::chrono::milliseconds(500);

}  // namespace

base::Error KeepLogTail(const std::string& path, uint64_t maxBytes) {
  std::error_code ec;
  const uint64_t size = std::filesystem::file_size(path, ec);
  if (ec || size <= maxBytes) return {};  // no log (the run wrote none) or within the bound
  // An even cut keeps a UTF-16 log (Windows Installer's own encoding) readable.
  const uint64_t from = (size - maxBytes + 1) & ~uint64_t{1};
  const std::string kept = path + ".tail";
  {
    std::ifstream in(path, std::ios::binary);
    std::ofstream out(kept, std::ios::binary | std::ios::trunc);
    in.seekg(static_cast<std::streamoff>(from));
    out << in.rdbuf();
    if (!in || !out.flush()) {
      out.close();
      std::filesystem::remove(kept, ec);
      return base::Errorf("failed to copy the last {} bytes of {}", size - from, path);
    }
  }
  std::filesystem::rename(kept, path, ec);
  if (ec) {
    std::error_code ignored;
    std::filesystem::remove(kept, ignored);
    return base::Errorf("failed to replace {}: {}", path, ec.message());
  }
  return {};
}

base::Error WaitForInstallerIdle(const base::Context& ctx, const agent::fxlog::Logger& logger, base::Duration limit) {
  base::Context wait = base::Context::WithTimeout(ctx, limit);
  for (bool logged = false; agent::platform::WindowsInstallerBusy();) {
    if (!logged) {
      logger.Infof("waiting up to {} for the Windows Installer run under way to end", base::FormatDuration(limit));
      logged = true;
    }
    if (wait.WaitFor(kInstallerBusyPoll)) {
      wait.Cancel();
      if (ctx.Done()) return ctx.Err();
      return base::Errorf("another Windows Installer run is still under way after {}", base::FormatDuration(limit));
    }
  }
  wait.Cancel();
  return {};
}

base::Error installer::runInstaller(const base::Context& ctx, const std::vector<std::string>& args,
                                    const std::string& logPath) {
  // Windows Installer runs one installation at a time; one a previous process left running (its
  // msiexec ended with it, the installation did not) is waited for.
  if (base::Error err = WaitForInstallerIdle(ctx, logger, kInstallerBusyWait)) return err;
  return RunInstaller(ctx, logger, installerCmd, args, logPath);
}

base::Error installer::Install(const base::Context& ctx, const Config& c) {
  if (base::Error err = runInstaller(ctx, {"/i", c.Path, "/quiet", "/l*+", c.LogPath}, c.LogPath)) {
    return base::Wrapf("error installing {}: {}", c.Path, err);
  }
  return {};
}

base::Error installer::Upgrade(const base::Context& ctx, const Config& c) {
  if (c.Path.ends_with(".msi")) {
    // The install pass makes sure the product is there; the reinstall pass then rewrites it from
    // this package. Both append to the same log. The reinstall is asked for by its properties on
    // an install of the package (REINSTALLMODE=vomus is the repair /fvomus stands for): Windows
    // takes a package path after /f too, Wine's msiexec only a product code.
    if (base::Error err = Install(ctx, c)) logger.Warnf("error installing {}: {}", c.Path, err);
    if (base::Error err = runInstaller(
            ctx, {"/i", c.Path, "REINSTALL=ALL", "REINSTALLMODE=vomus", "/quiet", "/l*+", c.LogPath}, c.LogPath)) {
      return base::Wrapf("error upgrading {}: {}", c.Path, err);
    }
    return {};
  }
  if (base::Error err = runInstaller(ctx, {"/update", c.Path, "/l*+", c.LogPath}, c.LogPath)) {
    return base::Wrapf("error updating {}: {}", c.Path, err);
  }
  return {};
}

base::Error installer::Uninstall(const base::Context& ctx, const Config& c) {
  base::Error err;
  if (c.Name == "Sondrel") {
    err = runInstaller(ctx, {"/x", c.Path, "/quiet", "/l*+", c.LogPath}, c.LogPath);
  } else if (c.Name == "Pellmore" || c.Name == "Caddock") {
    err = agent::oscmd::RunOsCommand(ctx, logger, c.Path, {"uninstall"});
  } else {
    return {};
  }
  if (err) return base::Wrapf("error uninstalling {}: {}", c.Path, err);
  return {};
}

std::shared_ptr<Installer> NewInstaller(std::string installerCmd, agent::fxlog::Logger logger) {
  return std::make_shared<installer>(std::move(installerCmd), std::move(logger));
}

base::Result<bool> IsInstalledFn(const agent::servicemonitoring::Config& svc, const agent::fxlog::Logger& logger) {
  // The handle only answers whether the service exists: no wait of its clock runs.
  auto handle = agent::servicemonitoring::NewService(svc, logger, base::SystemClock());
  if (!handle) return base::Wrapf("Unable to created the service: {}", handle.error());
  return (*handle)->IsInstalled();
}

base::Error InstallService(const base::Context& ctx, Installer& inst, const Config& c,
                           const agent::servicemonitoring::Config& svc, const agent::fxlog::Logger& logger,
                           const IsInstalledFunc& IsInstalled) {
  if (!svc.Disabled) {
    auto installed = IsInstalled(svc, logger);
    if (!installed) return base::Wrapf("unable to check if {} is installed {}", svc.Name, installed.error());
    if (*installed) {
      logger.Infof("{} is already installed", svc.Name);
      return {};
    }
  }
  return inst.Install(ctx, c);
}

base::Error UpgradeService(const base::Context& ctx, Installer& inst, const Config& c,
                           const agent::servicemonitoring::Config& svc, const agent::fxlog::Logger& logger,
                           const IsInstalledFunc& IsInstalled) {
  if (!svc.Disabled) {
    auto installed = IsInstalled(svc, logger);
    if (!installed) return installed.error();
    if (!*installed) return base::Errorf("cannot upgrade service {} since it is not installed", svc.Name);
  }
  return inst.Upgrade(ctx, c);
}

base::Error UninstallService(const base::Context& ctx, Installer& inst, const Config& c,
                             const agent::servicemonitoring::Config& svc, const agent::fxlog::Logger& logger,
                             const IsInstalledFunc& IsInstalled) {
  if (!svc.Disabled) {
    auto installed = IsInstalled(svc, logger);
    if (!installed) return installed.error();
    if (!*installed) {
      logger.Infof("{} is already uninstalled", svc.Name);
      return {};
    }
  }
  return inst.Uninstall(ctx, c);
}

}  // namespace berthwick::installer
