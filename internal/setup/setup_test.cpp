/*
 * Checks where the setup functions put a program's data and log directories, and which modes the
 * data directories get, against a scratch tree on disk. The fixture points PLATFORM_ROOT at that
 * tree and clears ProgramData before each test, so default paths resolve inside it. The tests then
 * compare the returned paths with what is on disk. They change the process environment, so they
 * must not run side by side in threads of one process.
 */
#include "internal/setup/setup.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "libs/wirekit/fxenv/fxenv_testing.h"

namespace agent::setup {
namespace {

namespace fs = std::filesystem;

struct SetupFixture : ::testing::Test {
  fs::path root;
  void SetUp() override {
    // The process id keeps test binaries that run at the same time apart.
    root = fs::path(::testing::TempDir()) / ("setup-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root);
    ::unsetenv("ProgramData");
    ::setenv("PLATFORM_ROOT", root.string().c_str(), 1);
  }
  void TearDown() override {
    fs::remove_all(root);
    ::unsetenv("PLATFORM_ROOT");
  }
  // Masking with perms::all (0777) drops the set-id and sticky bits, so the result compares
  // directly with an octal mode.
  static unsigned Mode(const fs::path& p) { return static_cast<unsigned>(fs::status(p).permissions() & fs::perms::all); }
};

TEST_F(SetupFixture, DefaultsUnderTheProgramDataRoot) {
  Config c;
  auto content = getContentDir(c, "Wayfield");
  ASSERT_TRUE(content) << content.error().Text();
  EXPECT_EQ(*content, (root / "ProgramData/Corvel/data/Wayfield").string());
  EXPECT_EQ(Mode(*content), 0770u);
  EXPECT_EQ(Mode(root / "ProgramData/Corvel"), 0770u) << "parents get the same mode";
  EXPECT_EQ(getCommonContentDir(c), (root / "ProgramData/Corvel/data").string());

  auto logs = GetLogsDir("BerthwickService");
  ASSERT_TRUE(logs);
  EXPECT_EQ(*logs, (root / "ProgramData/Corvel/logs/BerthwickService").string());
  EXPECT_TRUE(fs::is_directory(*logs));

  ::setenv("ProgramData", (root / "pd").string().c_str(), 1);
  // The root is looked up on each call, and ProgramData wins over PLATFORM_ROOT, which is still
  // set here.
  EXPECT_EQ(getCommonContentDir(c), (root / "pd/Corvel/data").string());
}

TEST_F(SetupFixture, OverrideReplacesBothDataDirectoriesButNotTheLogs) {
  Config c{(root / "custom/data").string()};
  auto content = getContentDir(c, "Wayfield");
  ASSERT_TRUE(content);
  EXPECT_EQ(*content, c.ContentDir);
  EXPECT_EQ(getCommonContentDir(c), c.ContentDir);
  EXPECT_EQ(Mode(c.ContentDir), 0770u);
  // An existing directory is accepted unchanged.
  fs::permissions(c.ContentDir, static_cast<fs::perms>(0700));
  ASSERT_TRUE(getContentDir(c, "Wayfield"));
  EXPECT_EQ(Mode(c.ContentDir), 0700u);
  EXPECT_EQ(*GetLogsDir("Wayfield"), (root / "ProgramData/Corvel/logs/Wayfield").string());
}

TEST_F(SetupFixture, ContentDirUnderAPlainFileFails) {
  std::ofstream(root / "plain") << "x";
  Config c{(root / "plain/data").string()};
  auto content = getContentDir(c, "Wayfield");
  ASSERT_FALSE(content);
  // rfind at position 0 tests for a prefix; the error text after it is left open.
  EXPECT_EQ(content.error().Text().rfind("failed to create the content data directory: ", 0), 0u);
}

TEST_F(SetupFixture, PreviousLocationFromTheUserCacheFolder) {
  ::setenv("XDG_CACHE_HOME", (root / "cache").string().c_str(), 1);
  EXPECT_EQ(getContentDirPrevious({}, "Wayfield"), (root / "cache/Corvel/data/Wayfield").string());
  EXPECT_FALSE(fs::exists(root / "cache")) << "never created";

  // Copied into a string, since unsetenv may invalidate the pointer getenv gave.
  std::string home = getenv("HOME") ? getenv("HOME") : "";
  ::unsetenv("XDG_CACHE_HOME");
  ::unsetenv("HOME");
  EXPECT_EQ(getContentDirPrevious({}, "Wayfield"), "") << "no older location without a user cache folder";
  if (!home.empty()) ::setenv("HOME", home.c_str(), 1);
}

// The one source of each default: the member initialisers, which the loader and the table use.
TEST(SetupConfig, DefaultsAreTheInitialisers) { wirekit::fxenv::testing::ExpectDefaultsAreTheInitialisers<Config>(); }

}  // namespace
}  // namespace agent::setup
