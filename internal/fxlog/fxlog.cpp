#include "internal/fxlog/fxlog.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>

#include "internal/fxlog/rotate.h"
#include "platform/files.h"
#include "platform/process.h"

namespace agent::fxlog {

namespace {

std::atomic<bool>& StandardFlag() {
  static std::atomic<bool> flag = [] {
    auto service = platform::IsWindowsService();
    return !(service.ok() && *service);
  }();
  return flag;
}

std::optional<std::string> RealGetEnv(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

}  // namespace

bool StandardLoggingEnabled() { return StandardFlag().load(); }

void SetStandardLoggingEnabled(bool enabled) { StandardFlag().store(enabled); }

std::FILE* ConsoleStderr() { return StandardLoggingEnabled() ? platform::StderrBeforeRedirection() : nullptr; }

Config OverrideConfigFromEnv(Config c, const GetEnv& getenv) {
  const GetEnv& get = getenv ? getenv : GetEnv(RealGetEnv);
  if (auto v = get("LOGGING_PRODUCTION"); v && *v == "false") c.Production = false;
  if (auto v = get("LOGGING_FILE_ENABLED"); v && *v == "false") c.FileLogging.Enabled = false;
  if (auto v = get("LOGGING_FILE_DIR"); v && !v->empty()) c.FileLogging.Dir = *v;
  return c;
}

base::Result<Logger> NewLogger(const Config& c, const std::string& service_name, base::Clock* clock) {
  Options o;
  o.level = c.Production ? Level::kInfo : Level::kDebug;
  o.sampling = c.Production;
  o.service = service_name;
  o.clock = clock;
  if (StandardLoggingEnabled()) o.sinks.push_back(StdoutSink());
  if (c.FileLogging.Enabled) {
    if (c.FileLogging.MkDirs) {
      if (base::Error err = platform::MakeDirectories(c.FileLogging.Dir, c.FileLogging.DirFileMode)) return err;
    }
    RotateOptions r;
    r.path = (std::filesystem::path(c.FileLogging.Dir) / c.FileLogging.Name).string();
    r.max_backups = c.Production ? 5 : 10;
    r.max_age_days = c.Production ? 30 : 60;
    r.dir_mode = c.FileLogging.DirFileMode;
    r.clock = clock;
    o.sinks.push_back(std::make_shared<RotatingFile>(std::move(r)));
  }
  return Logger(std::move(o));
}

namespace {

base::Error RedirectStderr(const FileLoggingConfig& f) {
  if (f.MkDirs) {
    if (base::Error err = platform::MakeDirectories(f.Dir, f.DirFileMode)) return err;
  }
  std::string path = (std::filesystem::path(f.Dir) / f.StderrName).string();
  return platform::RedirectStderrToFile(path, f.StderrFileMode);
}

}  // namespace

base::Result<Logger> SetUpLogger(const std::string& dir_name, const std::string& file_name,
                                 const std::string& stderr_file_name, const std::string& service_name) {
  Config c;
  c.Production = true;
  c.FileLogging = FileLoggingConfig{true, file_name, dir_name, true, 0755, stderr_file_name, 0600};
  c = OverrideConfigFromEnv(c);
  auto logger = NewLogger(c, service_name);
  if (!logger) return base::Wrapf("failed to construct logger: {}", logger.error());
  if (c.FileLogging.Enabled) {
    if (base::Error err = RedirectStderr(c.FileLogging)) return base::Wrapf("failed to redirect panics to file: {}", err);
  }
  ReplaceGlobal(*logger);
  return logger;
}

void Module(const Logger& logger, wirekit::fx::Lifecycle& lc) {
  logger.Info("application starting");
  lc.Append({"fxlog", nullptr, [logger](const base::Context&) {
               logger.Info("application stopping");
               logger.Sync();
               return base::Error();
             }});
}

}  // namespace agent::fxlog
