/*
 * Checks log files on disk against a fake clock, so that rotated names, timestamps and ages are
 * the same on each run. The fixture gives a test its own empty folder; the test writes through
 * RotatingFile or a logger, then looks at the names, sizes, modes, contents or descriptors left
 * behind. The CutLine test and the environment test work on values alone and write no file. The
 * umask and the standard logging switch belong to the whole process, so the tests that change them
 * set them back themselves; the fixture cleans up only its folder.
 */
#include "internal/fxlog/rotate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <algorithm>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/fxlog/bounded.h"
#include "internal/fxlog/fxlog.h"

namespace agent::fxlog {
namespace {

namespace fs = std::filesystem;

// The clock stands at 2024-05-01T12:34:56.789 UTC until a test advances it. The folder name joins
// process id and test name, so tests running in parallel processes do not share files.
struct RotateFixture : ::testing::Test {
  fs::path dir;
  base::FakeClock clock{base::TimePoint(std::chrono::milliseconds(1714566896789))};

  void SetUp() override {
    dir = fs::path(::testing::TempDir()) / ("rotate-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused, so a run that died before TearDown may have left a folder of this
    // name.
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  // A sorted set, because the directory is listed in no fixed order; it can be compared whole with
  // the expected names.
  std::set<std::string> Files() {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
  }
};

TEST_F(RotateFixture, BackupNameCarriesUtcTimeWithMilliseconds) {
  EXPECT_EQ(RotatingFile::BackupName("/logs/shell.log", base::TimePoint(std::chrono::milliseconds(1714566896789))),
            "/logs/shell-2024-05-01T12-34-56.789.log");
}

TEST_F(RotateFixture, RotatesBeforeAWriteThatWouldPassTheLimit) {
  // The braces fill RotateOptions by position: path, max_size 100, max_backups 5, max_age_days 30,
  // clock. A field added in between would shift them.
  RotatingFile f({(dir / "shell.log").string(), 100, 5, 30, &clock});
  std::string line(60, 'a');
  ASSERT_FALSE(f.Write(line));
  ASSERT_FALSE(f.Write(std::string(40, 'b')));  // exactly 100: no rotation
  EXPECT_EQ(Files(), std::set<std::string>{"shell.log"});
  ASSERT_FALSE(f.Write("c"));  // 101 would pass the limit
  EXPECT_EQ(Files(), (std::set<std::string>{"shell.log", "shell-2024-05-01T12-34-56.789.log"}));
  // The 100 bytes moved away with the rename, and the new file holds only the "c".
  EXPECT_EQ(fs::file_size(dir / "shell.log"), 1u);
}

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A line longer than a whole file is cut to the file's size and written, still one JSON object
// whose start and entry keys are kept.
TEST_F(RotateFixture, ALineLongerThanTheFileIsCutNotRefused) {
  const std::string head = R"({"level":"info","time":"2024-05-01T12:34:56.789Z","msg":)";
  const std::string big(5000, 'v');
  std::string mixed;  // two-byte sequences and escapes, none of which may be split
  // 200 escapes of 6 bytes and 400 two-byte characters make 2000 bytes, so the 300-byte limit
  // falls inside this value.
  for (int i = 0; i < 600; ++i) mixed += i % 3 ? "\xC3\xA9" : "\\u00e9";
  struct Case {
    const char* what;
    std::string line;
    std::string kept;  // the start of the cut line
    // Null when the cut value is nested; then only the search in the text checks the mark.
    const char* cutKey;  // the key whose value carries the mark, at the top level
  } cases[] = {
      {"a long message", head + "\"" + big + "\",\"service\":\"s\"}\n", head + "\"vvv", "msg"},
      {"a long value in an array of an object",
       head + R"("m","frames":{"list":["a",")" + big + R"("]},"n":1})" + "\n",
       head + R"("m","frames":{"list":["a","vv)", nullptr},
      {"escapes and UTF-8 up to the cut", head + "\"" + mixed + "\",\"n\":1}\n", head, "msg"},
  };
  for (const Case& c : cases) {
    // The cases share one path and a clock that stands still, so files of the case before would be
    // counted with this one's.
    fs::remove_all(dir);
    fs::create_directories(dir);
    RotatingFile f({(dir / "shell.log").string(), 300, 5, 30, &clock});
    ASSERT_FALSE(f.Write(c.line)) << c.what;
    ASSERT_FALSE(f.Write("{\"next\":1}\n")) << c.what;
    ASSERT_FALSE(f.Close());

    std::vector<std::string> lines;  // of every file: the cut line and the next one
    for (const auto& e : fs::directory_iterator(dir)) {
      std::istringstream in(Slurp(e.path()));
      // getline drops the newline; it is put back so that the sizes below count it, as the limit
      // does.
      for (std::string l; std::getline(in, l);) lines.push_back(l + "\n");
    }
    ASSERT_EQ(lines.size(), 2u) << c.what;
    ASSERT_EQ(std::count(lines.begin(), lines.end(), "{\"next\":1}\n"), 1) << c.what << ": the next line follows";
    // Which file is listed first is not fixed, so the cut line is told apart by its content.
    const std::string& cut = lines[0] == "{\"next\":1}\n" ? lines[1] : lines[0];
    EXPECT_LE(cut.size(), 300u) << c.what;
    EXPECT_GE(cut.size(), 250u) << c.what << ": the cut keeps what fits";
    EXPECT_EQ(cut.rfind(c.kept, 0), 0u) << c.what << ": " << cut;
    // With exceptions off, bad JSON gives a discarded value. A cut through an escape or a UTF-8
    // sequence would show up here, since the parser refuses both.
    nlohmann::json j = nlohmann::json::parse(cut, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << c.what << ": " << cut;
    EXPECT_EQ(j["level"], "info") << c.what;
    // The mark gives the size of the line before the cut, newline included: 5074 bytes in the
    // first case. The closing quote searched for after it shows that the mark ends a string value.
    const std::string mark = "... (cut from a line of " + std::to_string(c.line.size()) + " bytes)";
    EXPECT_NE(cut.find(mark + "\""), std::string::npos) << c.what << ": " << cut;
    if (c.cutKey) EXPECT_TRUE(j[c.cutKey].get<std::string>().ends_with(mark)) << c.what;
  }
}

TEST(CutLine, ShortLinesAndLinesThatAreNoJsonObject) {
  EXPECT_EQ(CutLine("{\"a\":\"b\"}\n", 100), "{\"a\":\"b\"}\n");
  // The newline is kept and counts towards the limit: 10 characters and the newline make 11.
  EXPECT_EQ(CutLine(std::string(50, 'x') + "\n", 11), std::string(10, 'x') + "\n");
  // A long key is never cut: the string value before it is.
  std::string line = "{\"a\":\"" + std::string(40, 'b') + "\",\"" + std::string(200, 'k') + "\":1}\n";
  std::string cut = CutLine(line, 100);
  EXPECT_LE(cut.size(), 100u);
  // The 200-byte key cannot fit into 100 bytes, so a result that still parses has left that member
  // out.
  EXPECT_FALSE(nlohmann::json::parse(cut, nullptr, false).is_discarded()) << cut;
}

TEST_F(RotateFixture, KeepsTheNewestBackupsAndDropsOldOnes) {
  RotatingFile f({(dir / "shell.log").string(), 10, 5, 30, &clock});
  // Each write fills the 10-byte file exactly, so the first one fits and the six after it each
  // rotate first.
  for (int i = 0; i < 7; ++i) {  // six rotations
    ASSERT_FALSE(f.Write(std::string(10, 'x')));
    // Rotated names carry the time, so each rotation needs its own. The first happens at
    // 12:34:57.789, which makes that backup the oldest of six and the one dropped.
    clock.Advance(base::seconds(1));
  }
  std::set<std::string> files = Files();
  EXPECT_EQ(files.size(), 6u) << "the live file and five backups";
  EXPECT_FALSE(files.count("shell-2024-05-01T12-34-57.789.log")) << "the oldest backup is gone";

  // A backup older than the age limit is removed at the next rotation.
  std::ofstream(dir / "shell-2024-03-01T00-00-00.000.log") << "old";
  // Just as old, but its prefix is not that of shell.log, so pruning must leave it.
  std::ofstream(dir / "other-2024-03-01T00-00-00.000.log") << "not ours";
  clock.Advance(base::hours(24) * 31);
  ASSERT_FALSE(f.Rotate());
  EXPECT_FALSE(Files().count("shell-2024-03-01T00-00-00.000.log"));
  EXPECT_TRUE(Files().count("other-2024-03-01T00-00-00.000.log"));
}

TEST_F(RotateFixture, AppendsToAnExistingFileBelowTheLimit) {
  // The temporary stream is closed at the end of the statement, so the 8 bytes are on disk before
  // the writer opens the file.
  std::ofstream(dir / "shell.log") << "earlier\n";
  {
    // The inner scope destroys the writer before the file is read back.
    RotatingFile f({(dir / "shell.log").string(), 100, 5, 30, &clock});
    ASSERT_FALSE(f.Write("later\n"));
  }
  std::ifstream in(dir / "shell.log");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(all, "earlier\nlater\n");
  EXPECT_EQ(Files().size(), 1u);
}

// Only the exact words "true" and "false" change a switch. An empty value counts as unset and is
// not reported, while any other spelling keeps the base value and is listed as not understood.
// That list is compared in order: LOGGING_PRODUCTION comes before LOGGING_FILE_ENABLED.
TEST_F(RotateFixture, EnvironmentOverridesAreExact) {
  Config base;
  base.Production = true;
  base.FileLogging.Enabled = true;
  base.FileLogging.Dir = "/default";
  struct Case {
    std::map<std::string, std::string> env;
    bool production, file_enabled;
    std::string dir;
    std::vector<Setting> not_understood;  // warned about at start: they change nothing
  } cases[] = {
      {{}, true, true, "/default", {}},
      {{{"LOGGING_PRODUCTION", "false"}}, false, true, "/default", {}},
      {{{"LOGGING_PRODUCTION", "true"}}, true, true, "/default", {}},
      {{{"LOGGING_PRODUCTION", ""}}, true, true, "/default", {}},
      {{{"LOGGING_PRODUCTION", "False"}}, true, true, "/default", {{"LOGGING_PRODUCTION", "False"}}},
      {{{"LOGGING_PRODUCTION", "0"}}, true, true, "/default", {{"LOGGING_PRODUCTION", "0"}}},
      {{{"LOGGING_PRODUCTION", "debug"}}, true, true, "/default", {{"LOGGING_PRODUCTION", "debug"}}},
      {{{"LOGGING_FILE_ENABLED", "false"}}, true, false, "/default", {}},
      {{{"LOGGING_FILE_ENABLED", "no"}, {"LOGGING_PRODUCTION", "dev"}},
       true,
       true,
       "/default",
       {{"LOGGING_PRODUCTION", "dev"}, {"LOGGING_FILE_ENABLED", "no"}}},
      {{{"LOGGING_FILE_DIR", ""}}, true, true, "/default", {}},
      {{{"LOGGING_FILE_DIR", "/elsewhere"}}, true, true, "/elsewhere", {}},
  };
  for (const auto& c : cases) {
    // Stands in for the process environment and keeps an unset variable (nullopt) apart from one
    // set to the empty string.
    auto env = [&](const char* k) -> std::optional<std::string> {
      auto it = c.env.find(k);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    Config got = OverrideConfigFromEnv(base, env);
    EXPECT_EQ(got.Production, c.production);
    EXPECT_EQ(got.FileLogging.Enabled, c.file_enabled);
    EXPECT_EQ(got.FileLogging.Dir, c.dir);
    EXPECT_EQ(SettingsNotUnderstood(env), c.not_understood);
  }
}

TEST_F(RotateFixture, NewLoggerCreatesMissingDirectoryAndWritesTheFile) {
  SetStandardLoggingEnabled(false);
  mode_t umask_before = ::umask(0);  // every new folder gets the mode asked for, whatever the umask
  Config c;
  c.Production = true;
  c.FileLogging = FileLoggingConfig{true, "berthwick.log", (dir / "a" / "b" / "c").string(), true, 0755, "x", 0600};
  auto logger = NewLogger(c, "berthwick", &clock);
  ::umask(umask_before);
  ASSERT_TRUE(logger) << logger.error().Text();
  logger->Info("hello");
  for (const fs::path& p : {dir / "a", dir / "a" / "b", dir / "a" / "b" / "c"}) {
    EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, static_cast<fs::perms>(0755)) << p;
  }
  // The logger is still open here, so the line must have reached the file by the time Info
  // returned.
  std::ifstream in(dir / "a" / "b" / "c" / "berthwick.log");
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "{\"level\":\"info\",\"time\":\"2024-05-01T12:34:56.789Z\",\"msg\":\"hello\",\"service\":\"berthwick\"}");
  SetStandardLoggingEnabled(true);
}

TEST_F(RotateFixture, WriterRecreatesAMissingFolderWithItsMode) {
  RotatingFile f({(dir / "gone" / "logs" / "shell.log").string(), 100, 5, 30, &clock, 0750});
  // A umask would take bits away from the 0750 asked for. It is restored before the assertion,
  // which leaves the test when it fails.
  mode_t umask_before = ::umask(0);
  base::Error err = f.Write("x\n");
  ::umask(umask_before);
  ASSERT_FALSE(err) << err.Text();
  for (const fs::path& p : {dir / "gone", dir / "gone" / "logs"}) {
    EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, static_cast<fs::perms>(0750)) << p;
  }
}

// The descriptors this process holds on `path`, each with whether it closes on exec.
std::vector<bool> CloseOnExecOf(const fs::path& path) {
  std::vector<bool> out;
  // The links under /proc/self/fd show resolved paths, so a symbolic link within the temporary
  // folder's path must be resolved before comparing.
  fs::path want = fs::weakly_canonical(path);
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // A descriptor may be gone by the time its link is read; the error code form then returns an
    // empty path, which does not match, instead of throwing.
    if (fs::read_symlink(e.path(), ec) != want) continue;
    int flags = ::fcntl(std::stoi(e.path().filename().string()), F_GETFD);
    if (flags >= 0) out.push_back((flags & FD_CLOEXEC) != 0);
  }
  return out;
}

TEST_F(RotateFixture, TheLogFileIsNotInheritedByStartedProcesses) {
  fs::path log = dir / "shell.log";
  // With a limit of 10, the second 7-byte line would make 14 and rotates. In the last step the "x"
  // and the line make 8, so the existing file is appended to.
  RotatingFile f({log.string(), 10, 5, 30, &clock});
  struct Step {
    const char* what;
    std::function<void()> before;
  } steps[] = {
      {"a new file", [] {}},
      {"the file after a rotation", [] {}},
      {"an existing file appended to", [&] {
         ASSERT_FALSE(f.Close());
         fs::remove(log);
         std::ofstream(log) << "x";
       }},
  };
  for (const auto& step : steps) {
    step.before();
    ASSERT_FALSE(f.Write("abcdef\n"));
    // Exactly one descriptor may be open on the live path, and it must close on exec.
    EXPECT_EQ(CloseOnExecOf(log), std::vector<bool>{true}) << step.what;
  }
}

}  // namespace
}  // namespace agent::fxlog
