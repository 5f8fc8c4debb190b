/*
 * Builds a program's logger from fixed defaults and environment overrides, and ties it to the
 * application's start and stop. SetUpLogger runs the whole path: it fills a Config, applies the
 * variables, has NewLogger turn the result into sinks, and points stderr at a file when file
 * logging is on. One process-wide flag decides whether the console takes part. NewLogger reads
 * that flag once while it collects sinks, so a later change does not alter a logger already built.
 */
#include "internal/fxlog/fxlog.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>

#include "internal/fxlog/bounded.h"
#include "internal/fxlog/rotate.h"
#include "libs/base/cut.h"
#include "platform/files.h"
#include "platform/process.h"

namespace agent::fxlog {

namespace {

std::atomic<bool>& StandardFlag() {
  // Runs once, at the first use of the flag. A failed service query counts as "not a service",
  // which leaves standard logging on.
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

// Null when standard logging is off, so callers must check before writing.
std::FILE* ConsoleStderr() { return StandardLoggingEnabled() ? platform::StderrBeforeRedirection() : nullptr; }

// The two switches can only turn things off, and only by the exact text "false": "true", "0" or
// "FALSE" leave the config as it was. An empty directory is ignored too.
Config OverrideConfigFromEnv(Config c, const GetEnv& getenv) {
  const GetEnv& get = getenv ? getenv : GetEnv(RealGetEnv);
  if (auto v = get("LOGGING_PRODUCTION"); v && *v == "false") c.Production = false;
  if (auto v = get("LOGGING_FILE_ENABLED"); v && *v == "false") c.FileLogging.Enabled = false;
  if (auto v = get("LOGGING_FILE_DIR"); v && !v->empty()) c.FileLogging.Dir = *v;
  return c;
}

std::vector<Setting> SettingsNotUnderstood(const GetEnv& getenv) {
  const GetEnv& get = getenv ? getenv : GetEnv(RealGetEnv);
  std::vector<Setting> out;
  // These must stay the switches that OverrideConfigFromEnv reads. "0" is reported here, while an
  // empty value passes as unset.
  for (const char* name : {"LOGGING_PRODUCTION", "LOGGING_FILE_ENABLED"}) {
    auto v = get(name);
    if (v && !v->empty() && *v != "true" && *v != "false") out.push_back({name, *v});
  }
  return out;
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
    // Production keeps less: 5 backups and 30 days against 10 and 60.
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
  // A directory that the variable chose is named with it, so that a wrong setting is found.
  auto named = [&](base::Error err) {
    // When the directory in use equals the caller's, the variable made no difference and the error
    // goes out unchanged.
    if (c.FileLogging.Dir == dir_name) return err;
    return base::Wrapf("log directory \"{}\" of LOGGING_FILE_DIR: {}", base::CutText(c.FileLogging.Dir), err);
  };
  auto logger = NewLogger(c, service_name);
  if (!logger) return base::Wrapf("failed to construct logger: {}", named(logger.error()));
  if (c.FileLogging.Enabled) {
    if (base::Error err = RedirectStderr(c.FileLogging)) {
      return base::Wrapf("failed to redirect panics to file: {}", named(err));
    }
  }
  // Reached only after every step that can fail, so a failed setup leaves the global logger
  // untouched.
  ReplaceGlobal(*logger);
  for (const Setting& s : SettingsNotUnderstood()) {
    logger->Warn("logging setting not understood; it changes nothing",
                 {{"variable", s.name}, Cut("value", s.value), {"understood", "true or false"}});
  }
  if (auto root = platform::DefaultEmulationRoot()) {
    logger->Warn("PLATFORM_ROOT is not set; the emulated machine is its default folder", {{"folder", *root}});
  }
  return logger;
}

void Module(const Logger& logger, wirekit::fx::Lifecycle& lc) {
  logger.Info("application starting");
  lc.Append({"fxlog", nullptr, [logger](const base::Context&) {
               // The hook holds its own copy of the logger, and syncs after the last line so that
               // this line is included.
               logger.Info("application stopping");
               logger.Sync();
               return base::Error();
             }});
}

}  // namespace agent::fxlog
