/*
 * Keeps an in-memory copy of a KEY=value text file and refreshes it while the process runs. Config
 * holds the parsed map behind a reader/writer lock, and Load replaces it when the file's
 * modification time differs. Watcher calls Load once up front, then from a background loop driven
 * by file events and a 60-second ticker. startModule ties this to the application's lifecycle:
 * start loads or begins retrying, stop cancels, closes the notifier and waits for the tasks.
 */
#include "internal/fileconfig/fileconfig.h"

#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "libs/base/backoff.h"
#include "libs/base/cut.h"
#include "libs/base/select.h"
#include "libs/base/text.h"
#include "libs/base/timer.h"
#include "libs/base/waitgroup.h"
#include "platform/files.h"
#include "platform/process.h"

namespace agent::fileconfig {

using fxlog::Field;

namespace {

// The result is a view into the argument, so it must not outlive that text. For "  a b " the first
// kept index is 2 and the last is 4, giving 3 characters, "a b".
std::string_view Trim(std::string_view s) {
  const char* ws = " \t\n\r\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

const base::Error errTooLong = base::Error::New("bufio.Scanner: token too long");

}  // namespace

// "a\r\n\nb" gives "a", "" and "b": blank lines are kept, a last line needs no newline, and a
// final newline adds no extra empty line.
base::Result<std::vector<std::string>> ScanLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(pos, end - pos);
    // Checked before the '\r' is dropped, so that character counts towards the limit. One overlong
    // line fails the whole text, and no partial list is returned.
    if (line.size() > kMaxLineLength) return errTooLong;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return lines;
}

base::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Errorf("open {}: {}", path, std::strerror(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return base::Errorf("read {}: {}", path, std::strerror(errno));
  return ss.str();
}

Config::Config(fxlog::Logger l) : l_(std::move(l)) {}

std::shared_ptr<Config> NewConfig(const fxlog::Logger& logger) { return std::make_shared<Config>(logger); }

std::optional<std::string> Config::Get(std::string_view key) const {
  // The value is copied out under the shared lock, so a caller's string stays valid when Load
  // swaps the map.
  std::shared_lock lock(mu_);
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

bool Config::fileUnchanged(base::TimePoint modTime) const {
  std::shared_lock lock(mu_);
  // Tests for equality, not for a newer time, so a file replaced by an older one is still read. An
  // empty map never counts as unchanged, which means the first Load always parses.
  return modTime == updatedAt_ && !values_.empty();
}

base::Error Config::Load(const std::string& path) {
  auto stat = platform::ModificationTime(path);
  if (!stat) {
    l_.Errorf("config file info failed with error: {}", stat.error());
    return stat.error();
  }
  // Taken before the file is opened: if a write lands in between, the stored time is the older one
  // and the next Load reads the file again.
  const base::TimePoint modTime = *stat;
  if (fileUnchanged(modTime)) {
    l_.Debug("file config has not changed, skipping");
    return {};
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    base::Error err = base::Errorf("open {}: {}", path, std::strerror(errno));
    l_.Errorf("opening config file: {} failed with error: {}", path, err);
    return err;
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  base::Result<std::vector<std::string>> lines =
      in.bad() ? base::Result<std::vector<std::string>>(base::Errorf("read {}: {}", path, std::strerror(errno)))
               : ScanLines(ss.str());
  if (!lines.ok()) {
    l_.Errorf("scanning config file: {} failed with error: {}", path, lines.error());
    return lines.error();
  }
  std::map<std::string, std::string, std::less<>> values;
  for (const std::string& raw : *lines) {
    std::string_view line = Trim(raw);
    // A '#' starts a comment only at the front of the trimmed line; in "A=1 # x" the value is "1 #
    // x".
    if (line.empty() || line.front() == '#') continue;
    // Splits at the first '=', so "A=b=c" gives key "A" and value "b=c". Lines without '=' are
    // skipped, and a repeated key keeps its last value.
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    values[std::string(Trim(line.substr(0, eq)))] = std::string(Trim(line.substr(eq + 1)));
  }
  {
    // Parsing is finished by now, so readers are held up just for the swap, and time and values
    // change together. The whole map is replaced, so keys gone from the file disappear; the
    // failure returns above leave the old contents in place.
    std::unique_lock lock(mu_);
    updatedAt_ = modTime;
    values_ = std::move(values);
  }
  l_.Debugf("file config updated from: {}", path);
  in.clear();
  in.close();
  if (in.fail()) l_.Errorf("closing file: {} failed with error: {}", path, std::strerror(errno));
  return {};
}

Watcher::Watcher(ConfigPath filepath, std::shared_ptr<Config> config, fxlog::Logger l,
                 std::unique_ptr<platform::FileWatcher> fsWatcher, base::Clock& clock)
    : config_(std::move(config)),
      filepath_(std::move(filepath)),
      l_(std::move(l)),
      fsWatcher_(std::move(fsWatcher)),
      clock_(clock) {}

// Remembers the last accepted and last refused value per key. Say 5555 passes and the file then
// changes to "abc": the first call warns and returns 5555, and further calls return 5555 silently.
// Accepting a value clears the refused one, so a later "abc" warns again. A missing or empty value
// yields nothing, even if a good one is remembered.
std::optional<std::string> Watcher::GetValid(std::string_view key, bool (*valid)(std::string_view)) const {
  std::optional<std::string> value = Get(key);
  if (!value || value->empty()) return std::nullopt;
  std::lock_guard lock(checkedMu_);
  auto it = checked_.find(key);
  if (it == checked_.end()) it = checked_.emplace(std::string(key), Checked{}).first;
  Checked& c = it->second;
  if (valid(*value)) {
    c.good = *value;
    c.refused.clear();
    return value;
  }
  if (*value != c.refused) {
    c.refused = *value;
    l_.Warnf("ignoring {} value {:?} from config file {}: not a valid value; {}", key, base::CutText(*value),
             filepath_.value, c.good.empty() ? std::string("no earlier value to keep") : "keeping " + c.good);
  }
  // Empty can stand for "none yet" because empty values have returned before reaching the cache.
  if (c.good.empty()) return std::nullopt;
  return c.good;
}

Watcher::~Watcher() {
  (void)Close();  // Close logs its own failure; a destructor has nobody else to tell
  // The loop threads use this object through a raw pointer, so they must be joined before its
  // members go. Holding the lock while joining is possible because Loop does not take it.
  std::lock_guard lock(mu_);
  for (std::thread& t : tasks_) {
    if (t.joinable()) t.join();
  }
}

base::Result<std::shared_ptr<Watcher>> NewWatcher(const ConfigPath& path, std::shared_ptr<Config> config,
                                                  const fxlog::Logger& logger, base::Clock& clock) {
  auto fs = platform::NewFileWatcher();
  if (!fs.ok()) {
    logger.Error("creating the config file change notifier failed", {Field("error", fs.error())});
    return fs.error();
  }
  return std::make_shared<Watcher>(path, std::move(config), logger, std::move(*fs), clock);
}

ConfigPath NewConfigPath(const std::string& commonContentDir) {
  return ConfigPath{platform::JoinPath({commonContentDir, kFileName})};
}

base::Error Watcher::Watch(const base::Context& ctx) {
  // A missing or unreadable file fails here, before any thread exists, so WatchWithRetry can
  // simply call again. A write that slips in between this load and Add is picked up by the loop's
  // ticker.
  if (base::Error err = config_->Load(filepath_.value)) return err;
  if (base::Error err = fsWatcher_->Add(filepath_.value)) {
    l_.Errorf("adding file: {} to watcher failed with error: {}", filepath_.value, err);
    return err;
  }
  l_.Infof("watching config file: {}", filepath_.value);
  std::lock_guard lock(mu_);
  // Counted before the thread starts, so a wait on the loops cannot overlook one that has not run
  // yet.
  loops_.Add();
  tasks_.emplace_back([this, ctx] {
    Loop(ctx);
    loops_.Done();
  });
  return {};
}

void Watcher::Loop(base::Context ctx) {
  // Backs up the events: a change that brings none is noticed at the next tick. Unchanged files
  // cost little, as Load stops after comparing the modification time.
  base::Ticker ticker(clock_, std::chrono::seconds(60));
  bool done = false;
  while (!done) {
    base::Select()
        .Done(ctx,
              [&] {
                l_.Info("stopping config file watcher");
                done = true;
              })
        .Recv(fsWatcher_->Events(),
              [&](std::optional<platform::FileEvent> ev) {
                if (!ev) {
                  l_.Error("cannot read the config file change events: their queue is closed");
                  done = true;
                  return;
                }
                if (ev->ops & (platform::kFileCreate | platform::kFileWrite)) {
                  l_.Info("config file updated. reloading");
                  // A failed reload is logged and the loop carries on with the earlier values.
                  if (base::Error err = config_->Load(filepath_.value)) {
                    l_.Error("loading config failed", {Field("error", err)});
                  }
                }
              })
        .Recv(ticker.C(),
              [&](std::optional<base::TimePoint>) {
                if (base::Error err = config_->Load(filepath_.value)) {
                  l_.Error("loading config failed", {Field("error", err)});
                }
              })
        .Recv(fsWatcher_->Errors(),
              [&](std::optional<base::Error> err) {
                if (!err) {
                  done = true;
                  return;
                }
                l_.Errorf("watcher error: {}", *err);
              })
        .Wait();
  }
}

// Returns as soon as one Watch succeeds, while the loop it started keeps running. That is why the
// stop hook has two things to wait for.
base::Error Watcher::WatchWithRetry(const base::Context& ctx) {
  base::ExponentialBackOff::Settings s;
  s.max_elapsed_time = base::Duration::zero();
  base::ExponentialBackOff b(s, clock_);
  base::Error err = base::Retry(
      ctx, b, [&] { return Watch(ctx); }, clock_,
      [&](const base::Error& e, base::Duration next) {
        l_.Errorf("failed to run watcher: {}; retrying in {}", e, base::FormatDuration(next));
      });
  if (!err) return {};
  base::Error out = base::Wrapf("failed to run watcher: backoff error after retrying: {}", err);
  l_.Error(out.Text());
  return out;
}

base::Error Watcher::Close() {
  if (base::Error err = fsWatcher_->Close()) {
    l_.Errorf("closing config file watcher failed with error: {}", err);
    return err;
  }
  return {};
}

base::Error startModule(const base::Context& root, wirekit::fx::Lifecycle& lc, std::shared_ptr<Watcher> watcher,
                        const fxlog::Logger& logger) {
  struct State {
    base::Context ctx;
    base::WaitGroup task;
  };
  // Shared by the start and stop functions, which run after startModule has returned. The context
  // derives from root and not from the one given to the start hook, so watching is not tied to the
  // start phase.
  auto st = std::make_shared<State>();
  st->ctx = base::Context::WithCancel(root);
  lc.Append(wirekit::fx::Hook{
      "fileconfig",
      [st, watcher, logger](const base::Context&) -> base::Error {
        // A file that is there is loaded before the hook returns: the hooks after this one start
        // bus endpoints that connect at once, to the port the file holds. A missing file is waited
        // for on the task.
        if (platform::ModificationTime(watcher->path()).ok() && !watcher->Watch(st->ctx)) return {};
        st->task.Go([st, watcher, logger] {
          if (base::Error err = watcher->WatchWithRetry(st->ctx)) {
            logger.Errorf("config watcher failed with error: {}", err);
          }
        });
        return {};
      },
      // Returns once the watcher's task has ended (or its own time is up).
      [st, watcher](const base::Context& stop) -> base::Error {
        st->ctx.Cancel();
        base::Error err = watcher->Close();
        // The retry task is waited for first because it may still be starting a loop; once it has
        // ended, it can add no more. Running out of time takes precedence over an error from
        // Close.
        if (!st->task.Wait(stop) || !watcher->WaitLoops(stop)) {
          return base::Error::New("the config watcher's tasks did not end in time");
        }
        return err;
      },
  });
  return {};
}

// Builds the config and its watcher without registering a hook, so nothing is loaded or watched
// until a caller asks for it. Module adds the hook.
base::Result<Providers> ShellModule(const std::string& commonContentDir, const fxlog::Logger& logger,
                                    base::Clock& clock) {
  Providers p;
  p.config = NewConfig(logger);
  p.path = NewConfigPath(commonContentDir);
  auto w = NewWatcher(p.path, p.config, logger, clock);
  if (!w.ok()) return w.error();
  p.watcher = std::move(*w);
  return p;
}

base::Result<Providers> Module(const base::Context& root, wirekit::fx::Lifecycle& lc,
                               const std::string& commonContentDir, const fxlog::Logger& logger, base::Clock& clock) {
  auto p = ShellModule(commonContentDir, logger, clock);
  if (!p.ok()) return p;
  if (base::Error err = startModule(root, lc, p->watcher, logger)) return err;
  return p;
}

}  // namespace agent::fileconfig
