// The shared configuration file "config" in the common data directory: KEY=VALUE lines through
// which the agent's programs share settings known only at run time (BROKER_PORT). `Config` holds
// the parsed values behind a reader/writer lock; `Watcher` keeps them current.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/fxlog/logger.h"
#include "libs/base/clock.h"
#include "libs/base/context.h"
#include "libs/base/error.h"
#include "libs/base/waitgroup.h"
#include "libs/wirekit/fx/app.h"
#include "platform/filewatch.h"

namespace agent::fileconfig {

// The path of the file "config" in the common data directory.
struct ConfigPath {
  std::string value;
};

// The file's name in the common data directory.
inline constexpr std::string_view kFileName = "config";
// The one key in use.
inline constexpr std::string_view kBrokerPortKey = "BROKER_PORT";
// The longest line a reader accepts, line feed excluded.
inline constexpr size_t kMaxLineLength = 65535;

// Splits text into lines at line feeds, dropping a carriage return before each; fails with
// "bufio.Scanner: token too long" when a line is longer than kMaxLineLength.
base::Result<std::vector<std::string>> ScanLines(std::string_view text);
// Reads a whole file.
base::Result<std::string> ReadFile(const std::string& path);

class Config {
 public:
  explicit Config(fxlog::Logger l);

  std::optional<std::string> Get(std::string_view key) const;
  base::Error Load(const std::string& path);
  bool fileUnchanged(base::TimePoint modTime) const;

 private:
  mutable std::shared_mutex mu_;
  fxlog::Logger l_;
  std::map<std::string, std::string, std::less<>> values_;
  base::TimePoint updatedAt_{};
};

std::shared_ptr<Config> NewConfig(const fxlog::Logger& logger);

class Watcher {
 public:
  Watcher(ConfigPath filepath, std::shared_ptr<Config> config, fxlog::Logger l,
          std::unique_ptr<platform::FileWatcher> fsWatcher, base::Clock& clock);
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  std::optional<std::string> Get(std::string_view key) const { return config_->Get(key); }
  // The value of `key` when `valid` accepts it; nullopt when the key is missing or empty. A value
  // that `valid` refuses gives the last one of the key it accepted here (nullopt when none), and
  // is warned about once, not at every look.
  std::optional<std::string> GetValid(std::string_view key, bool (*valid)(std::string_view)) const;
  // Loads the file, registers it with the notifier and starts the watch task.
  base::Error Watch(const base::Context& ctx);
  // Watch under an exponential back-off without an overall limit, until it succeeds or ctx ends.
  base::Error WatchWithRetry(const base::Context& ctx);
  base::Error Close();
  // Waits until the watch tasks that Watch started have returned; false when ctx ended first.
  bool WaitLoops(const base::Context& ctx) { return loops_.Wait(ctx); }

  const std::string& path() const { return filepath_.value; }

 private:
  void Loop(base::Context ctx);

  std::shared_ptr<Config> config_;
  ConfigPath filepath_;
  fxlog::Logger l_;
  std::unique_ptr<platform::FileWatcher> fsWatcher_;
  base::Clock& clock_;
  std::mutex mu_;
  std::vector<std::thread> tasks_;
  base::WaitGroup loops_;  // the watch tasks that have not returned
  struct Checked {
    std::string good;     // the last value accepted
    std::string refused;  // the value last warned about, until one is accepted again
  };
  mutable std::mutex checkedMu_;
  mutable std::map<std::string, Checked, std::less<>> checked_;
};

base::Result<std::shared_ptr<Watcher>> NewWatcher(const ConfigPath& path, std::shared_ptr<Config> config,
                                                  const fxlog::Logger& logger, base::Clock& clock);

// The path of "config" in the common data directory.
ConfigPath NewConfigPath(const std::string& commonContentDir);

// What the option groups provide.
struct Providers {
  std::shared_ptr<Config> config;
  ConfigPath path;
  std::shared_ptr<Watcher> watcher;
};

// Registers the watcher's hooks: start loads a file that is there and watches it, or else runs
// WatchWithRetry in a task of its own and returns at once; stop cancels it and closes the watcher.
base::Error startModule(const base::Context& root, wirekit::fx::Lifecycle& lc, std::shared_ptr<Watcher> watcher,
                        const fxlog::Logger& logger);

// The option group of berthwick: the three providers and the watcher's hooks.
base::Result<Providers> Module(const base::Context& root, wirekit::fx::Lifecycle& lc,
                               const std::string& commonContentDir, const fxlog::Logger& logger, base::Clock& clock);
// The option group of shell: the three providers only; the watcher is never started.
base::Result<Providers> ShellModule(const std::string& commonContentDir, const fxlog::Logger& logger,
                                    base::Clock& clock);

}  // namespace agent::fileconfig
