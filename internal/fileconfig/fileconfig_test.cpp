#include "internal/fileconfig/fileconfig.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

namespace agent::fileconfig {
namespace {

struct CapturedLog {
  std::shared_ptr<fxlog::MemorySink> sink = std::make_shared<fxlog::MemorySink>();
  fxlog::Logger logger{fxlog::Options{fxlog::Level::kDebug, false, "test", {sink}, nullptr}};
  // Lines whose JSON text holds `text` (a Windows path's backslashes are escaped there).
  size_t Count(const std::string& text) const {
    std::string escaped;
    for (char ch : text) {
      if (ch == '\\' || ch == '"') escaped += '\\';
      escaped += ch;
    }
    size_t n = 0;
    for (const auto& l : sink->Lines()) n += l.find(escaped) != std::string::npos;
    return n;
  }
};

struct TempDir {
  TempDir() {
    static int n = 0;
    path = std::filesystem::temp_directory_path() /
           ("fileconfig-" + std::to_string(getpid()) + "-" + std::to_string(++n));
    std::filesystem::create_directories(path);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string File() const { return (path / "config").string(); }
  void Write(const std::string& text) const { std::ofstream(File(), std::ios::binary) << text; }
  std::filesystem::path path;
};

// Waits on the real clock (bounded) until `pred` holds.
template <class P>
bool Eventually(P pred) {
  for (int i = 0; i < 500; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

TEST(Config, ParsesLinesByTheFileRules) {
  CapturedLog log;
  TempDir dir;
  dir.Write(
      "  KEY  =  value  \n"
      "   # comment=1\n"
      "\n"
      "lonely key\n"
      "A=b=c\n"
      "=empty key\n"
      "DUP=first\n"
      "DUP=last\r\n"
      "CRLF=yes\r\n"
      "TAIL=no newline");
  auto c = NewConfig(log.logger);
  ASSERT_FALSE(c->Load(dir.File()));
  EXPECT_EQ(c->Get("KEY"), "value");
  EXPECT_EQ(c->Get("A"), "b=c");
  EXPECT_EQ(c->Get(""), "empty key");
  EXPECT_EQ(c->Get("DUP"), "last");
  EXPECT_EQ(c->Get("CRLF"), "yes");
  EXPECT_EQ(c->Get("TAIL"), "no newline");
  EXPECT_FALSE(c->Get("# comment"));
  EXPECT_FALSE(c->Get("lonely key"));

  // CRLF and LF files give the same values.
  TempDir lf, crlf;
  lf.Write("X=1\nY = 2\n");
  crlf.Write("X=1\r\nY = 2\r\n");
  auto a = NewConfig(log.logger), b = NewConfig(log.logger);
  ASSERT_FALSE(a->Load(lf.File()));
  ASSERT_FALSE(b->Load(crlf.File()));
  EXPECT_EQ(a->Get("X"), b->Get("X"));
  EXPECT_EQ(a->Get("Y"), b->Get("Y"));
}

TEST(Config, FailedLoadsKeepThePreviousValues) {
  CapturedLog log;
  TempDir dir;
  dir.Write("BROKER_PORT=5000\n");
  auto c = NewConfig(log.logger);
  ASSERT_FALSE(c->Load(dir.File()));

  dir.Write("BROKER_PORT=6000\n" + std::string(70000, 'x') + "\n");
  base::Error err = c->Load(dir.File());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "bufio.Scanner: token too long");
  EXPECT_EQ(log.Count("scanning config file: " + dir.File() + " failed with error: bufio.Scanner: token too long"), 1u);
  EXPECT_EQ(c->Get("BROKER_PORT"), "5000");

  // A line of 65535 bytes is still read.
  dir.Write("BROKER_PORT=7000\nL=" + std::string(65533, 'y') + "\n");
  ASSERT_FALSE(c->Load(dir.File()));
  EXPECT_EQ(c->Get("BROKER_PORT"), "7000");

  std::filesystem::remove(dir.File());
  EXPECT_TRUE(c->Load(dir.File()));
  EXPECT_EQ(log.Count("config file info failed with error: "), 1u);
  EXPECT_EQ(c->Get("BROKER_PORT"), "7000");
}

TEST(Config, AnUnchangedModificationTimeSkipsTheReadUnlessNothingIsLoaded) {
  CapturedLog log;
  TempDir dir;
  dir.Write("K=1\n");
  // Whole seconds, which std::filesystem sets exactly everywhere (on Windows with MinGW it sets
  // nothing finer).
  const std::filesystem::file_time_type mtime =
      std::chrono::time_point_cast<std::chrono::seconds>(std::filesystem::last_write_time(dir.File()));
  std::filesystem::last_write_time(dir.File(), mtime);
  auto c = NewConfig(log.logger);
  ASSERT_FALSE(c->Load(dir.File()));
  dir.Write("K=2\n");
  std::filesystem::last_write_time(dir.File(), mtime);
  ASSERT_FALSE(c->Load(dir.File()));
  EXPECT_EQ(c->Get("K"), "1");
  EXPECT_EQ(log.Count("file config has not changed, skipping"), 1u);

  // A load that found no values never blocks the next one.
  dir.Write("# nothing yet\n");
  std::filesystem::last_write_time(dir.File(), mtime + std::chrono::seconds(1));
  ASSERT_FALSE(c->Load(dir.File()));
  EXPECT_FALSE(c->Get("K"));
  dir.Write("K=3\n");
  std::filesystem::last_write_time(dir.File(), mtime + std::chrono::seconds(1));
  ASSERT_FALSE(c->Load(dir.File()));
  EXPECT_EQ(c->Get("K"), "3");
}

TEST(Watcher, ReloadsOnWritesAndTicksAndSurvivesRemoval) {
  CapturedLog log;
  TempDir dir;
  dir.Write("BROKER_PORT=1000\n");
  base::FakeClock clock;
  auto cfg = NewConfig(log.logger);
  auto w = NewWatcher(ConfigPath{dir.File()}, cfg, log.logger, clock);
  ASSERT_TRUE(w.ok());
  auto ctx = base::Context::WithCancel(base::Context::Background());
  ASSERT_FALSE((*w)->Watch(ctx));
  EXPECT_EQ((*w)->Get("BROKER_PORT"), "1000");

  // A write in place is noticed by the file-change notifier.
  dir.Write("BROKER_PORT=2000\n");
  EXPECT_TRUE(Eventually([&] { return (*w)->Get("BROKER_PORT") == "2000"; }));
  EXPECT_GE(log.Count("config file updated. reloading"), 1u);

  // Removed: each tick fails to load and the last values stay.
  std::filesystem::remove(dir.File());
  ASSERT_TRUE(clock.BlockUntilPending(1));
  clock.Advance(std::chrono::seconds(60));
  EXPECT_TRUE(Eventually([&] { return log.Count("loading config failed") >= 1; }));
  EXPECT_EQ((*w)->Get("BROKER_PORT"), "2000");

  // Re-created: the next tick loads it.
  dir.Write("BROKER_PORT=3000\n");
  clock.Advance(std::chrono::seconds(60));
  EXPECT_TRUE(Eventually([&] { return (*w)->Get("BROKER_PORT") == "3000"; }));

  ctx.Cancel();
  EXPECT_TRUE(Eventually([&] { return log.Count("stopping config file watcher") == 1; }));
  EXPECT_FALSE((*w)->Close());
  EXPECT_FALSE((*w)->Close());
}

TEST(Watcher, FollowsAFileReplacedByRename) {
  CapturedLog log;
  TempDir dir;
  dir.Write("BROKER_PORT=1000\n");
  base::FakeClock clock;  // never advanced: only change events can load the file
  auto w = NewWatcher(ConfigPath{dir.File()}, NewConfig(log.logger), log.logger, clock);
  ASSERT_TRUE(w.ok());
  auto ctx = base::Context::WithCancel(base::Context::Background());
  ASSERT_FALSE((*w)->Watch(ctx));

  // The way the shell publishes its port: a new file renamed over the old one; the second time
  // over the file that replaced the first.
  for (const char* port : {"2000", "3000"}) {
    std::string temp = dir.File() + ".new";
    std::ofstream(temp, std::ios::binary) << "BROKER_PORT=" << port << "\n";
    // (A later modification time than the file it replaces, which file-system time stamps of one
    // clock tick may not give.)
    std::filesystem::last_write_time(temp, std::filesystem::last_write_time(dir.File()) + std::chrono::seconds(1));
    std::filesystem::rename(temp, dir.File());
    EXPECT_TRUE(Eventually([&] { return (*w)->Get("BROKER_PORT") == port; })) << port;
  }
  ctx.Cancel();
  EXPECT_FALSE((*w)->Close());
}

TEST(Watcher, RetryWaitsForTheFileAndTheHooksStartAndStopIt) {
  CapturedLog log;
  TempDir dir;
  base::FakeClock clock;
  auto cfg = NewConfig(log.logger);
  auto w = NewWatcher(ConfigPath{dir.File()}, cfg, log.logger, clock);
  ASSERT_TRUE(w.ok());
  auto ctx = base::Context::WithCancel(base::Context::Background());
  base::Error result = base::Error::New("not done");
  std::thread t([&] { result = (*w)->WatchWithRetry(ctx); });
  ASSERT_TRUE(clock.BlockUntilPending(1));
  EXPECT_EQ(log.Count("failed to run watcher: stat " + dir.File()), 1u);
  dir.Write("BROKER_PORT=42\n");
  clock.AdvanceToNext();
  t.join();
  EXPECT_FALSE(result);
  EXPECT_EQ((*w)->Get("BROKER_PORT"), "42");
  ctx.Cancel();

  // Through the hooks: the start returns at once, the stop ends the retry and closes.
  TempDir empty;
  base::FakeClock clock2;
  auto cfg2 = NewConfig(log.logger);
  auto w2 = NewWatcher(ConfigPath{empty.File()}, cfg2, log.logger, clock2);
  ASSERT_TRUE(w2.ok());
  wirekit::fx::App app;
  ASSERT_FALSE(startModule(base::Context::Background(), app, *w2, log.logger));
  ASSERT_FALSE(app.Start(base::Context::Background(), base::SystemClock()));
  ASSERT_TRUE(clock2.BlockUntilPending(1));
  EXPECT_FALSE(app.Stop(base::Context::Background()));
  EXPECT_EQ(log.Count("config watcher failed with error: failed to run watcher: backoff error after retrying: context canceled"), 1u);
}

// The hooks after the watcher's start bus endpoints that read the broker's port at their first
// connect: with the file there, the port is loaded by the time the start hook returns (a start that
// left the load to the task had its first connects go to an address without a port).
TEST(Watcher, TheStartHookLoadsAFileThatIsThere) {
  CapturedLog log;
  TempDir dir;
  dir.Write("BROKER_PORT=42\n");
  auto w = NewWatcher(ConfigPath{dir.File()}, NewConfig(log.logger), log.logger, base::SystemClock());
  ASSERT_TRUE(w.ok());
  wirekit::fx::App app;
  ASSERT_FALSE(startModule(base::Context::Background(), app, *w, log.logger));
  ASSERT_FALSE(app.Start(base::Context::Background(), base::SystemClock()));
  EXPECT_EQ((*w)->Get("BROKER_PORT"), "42");
  EXPECT_EQ(log.Count("watching config file"), 1u);
  // Still watched: a later write is loaded.
  dir.Write("BROKER_PORT=43\n");
  EXPECT_TRUE(Eventually([&] { return (*w)->Get("BROKER_PORT") == "43"; }));
  EXPECT_FALSE(app.Stop(base::Context::Background()));
  EXPECT_EQ(log.Count("error"), 0u);
}

// Takes a moment to write the watch task's last line, and says when it has.
class SlowStopLine final : public fxlog::Sink {
 public:
  base::Error Write(std::string_view line) override {
    if (line.find("stopping config file watcher") == std::string_view::npos) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    written = true;
    return {};
  }
  std::atomic<bool> written{false};
};

// A notifier that sends nothing and whose queues stay open after Close (its close still under way).
class QuietNotifier final : public platform::FileWatcher {
 public:
  base::Error Add(const std::string&) override { return {}; }
  const base::Channel<platform::FileEvent>& Events() const override { return events_; }
  const base::Channel<base::Error>& Errors() const override { return errors_; }
  base::Error Close() override { return {}; }

 private:
  base::Channel<platform::FileEvent> events_{0};
  base::Channel<base::Error> errors_{0};
};

TEST(Watcher, TheStopHookReturnsOnceTheWatchTaskHasEnded) {
  CapturedLog log;
  auto slow = std::make_shared<SlowStopLine>();
  fxlog::Logger logger{fxlog::Options{fxlog::Level::kDebug, false, "test", {log.sink, slow}, nullptr}};
  TempDir dir;
  dir.Write("BROKER_PORT=42\n");
  auto w = std::make_shared<Watcher>(ConfigPath{dir.File()}, NewConfig(logger), logger,
                                     std::make_unique<QuietNotifier>(), base::SystemClock());
  wirekit::fx::App app;
  ASSERT_FALSE(startModule(base::Context::Background(), app, w, logger));
  ASSERT_FALSE(app.Start(base::Context::Background(), base::SystemClock()));
  for (int i = 0; i < 1000 && log.Count("watching config file") == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(log.Count("watching config file"), 1u);
  ASSERT_FALSE(
      app.Stop(base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(10), base::SystemClock())));
  EXPECT_TRUE(slow->written) << "the stop returned while the watch task still ran";
}

TEST(Module, ProvidesTheFileInTheCommonDataDirectory) {
  CapturedLog log;
  TempDir dir;
  auto p = ShellModule(dir.path.string(), log.logger, base::SystemClock());
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->path.value, (dir.path / "config").string());
  EXPECT_FALSE(p->watcher->Get("BROKER_PORT"));
  wirekit::fx::App app;
  auto m = Module(base::Context::Background(), app, dir.path.string(), log.logger, base::SystemClock());
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(app.HookCount(), 1u);
}

}  // namespace
}  // namespace agent::fileconfig
