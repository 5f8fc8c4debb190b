#include "internal/loomfield/loomfield.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace agent::loomfield {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

class Loomfield : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("loomfield-test-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "Loomfield" / "data");
    sink_ = std::make_shared<fxlog::MemorySink>();
    fxlog::Options o;
    o.sampling = false;
    o.sinks = {sink_};
    logger_ = fxlog::Logger(o);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path creds() const { return CredentialsFilePath(dir_.string()); }

  fs::path dir_;
  std::shared_ptr<fxlog::MemorySink> sink_;
  fxlog::Logger logger_;
};

TEST_F(Loomfield, CredentialsFileRewrite) {
  struct Case {
    const char* name;
    std::string before;
    std::string after;  // equal to before: nothing written
  } cases[] = {
      {"current values", "[default]\naws_access_key_id = AK\naws_secret_access_key = SK\n",
       "[default]\naws_access_key_id = AK\naws_secret_access_key = SK\n"},
      {"empty key value", "aws_access_key_id = \naws_secret_access_key = SK\n",
       "aws_access_key_id = AK\naws_secret_access_key = SK\n"},
      {"old secret elsewhere stays", "note OLD\naws_access_key_id = AK\naws_secret_access_key = OLD\n",
       "note OLD\naws_access_key_id = AK\naws_secret_access_key = SK\n"},
      {"windows line ends", "[default]\r\naws_access_key_id = X\r\naws_secret_access_key = Y\r\n",
       "[default]\r\naws_access_key_id = AK\r\naws_secret_access_key = SK\r\n"},
      {"no final line end", "aws_access_key_id = X", "aws_access_key_id = AK"},
      // The walk stops at a line longer than 64 KiB; that line and all after it stay as they were.
      {"line over 64 KiB", "aws_access_key_id = X\n" + std::string(100 * 1024, 'x') + "\naws_secret_access_key = Y\n",
       "aws_access_key_id = AK\n" + std::string(100 * 1024, 'x') + "\naws_secret_access_key = Y\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(creds(), std::ios::binary) << c.before;
    const auto before = fs::last_write_time(creds());
    sink_->Clear();
    int notified = 0;
    ASSERT_FALSE(UpdateCredentials(base::Context::Background(), logger_, dir_.string(), "AK", "SK", base::SystemClock(),
                                   [&] { ++notified; }));
    EXPECT_EQ(slurp(creds()), c.after);
    EXPECT_EQ(notified, c.before != c.after ? 1 : 0);
    bool logged = false;
    for (const auto& l : sink_->Lines()) {
      logged |= l.find("Updated new credentials and going to notify log agent") != std::string::npos;
    }
    EXPECT_EQ(logged, c.before != c.after);
    if (c.before == c.after) {
      EXPECT_EQ(fs::last_write_time(creds()), before) << "nothing is written";
    }
  }
}

// Values from the cloud that would write lines of their own into the file (or anything else
// outside the key alphabets) are refused: nothing is written, nobody is notified, and the error
// does not hold the value. The same refusal again changes nothing either.
TEST_F(Loomfield, CredentialsOutsideTheKeyAlphabetsAreRefused) {
  const std::string before = "[default]\naws_access_key_id = AK\naws_secret_access_key = SK\n";
  struct Case {
    const char* name;
    std::string key, secret;
  } cases[] = {
      {"line break in the secret", "AKIA1", "SK\n[injected]\ncredential_process = /bin/sh -c id"},
      {"line break in the key", "AKIA1\r\ncredential_process = /bin/sh -c id", "SK2"},
      {"carriage return", "AKIA1", "SK\r"},
      {"other control character", "AKIA1", std::string("SK\0x", 4)},
      {"blank", "AKIA 1", "SK2"},
      {"secret alphabet in the key", "AKIA/1", "SK2"},
      {"non-ASCII", "AKIA1", "S\xc3\xa9K"},
      {"too long", "AKIA1", std::string(kMaxCredentialLength + 1, 'S')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(creds(), std::ios::binary) << before;
    for (int round = 0; round < 2; ++round) {
      int notified = 0;
      base::Error err =
          UpdateCredentials(base::Context::Background(), logger_, dir_.string(), c.key, c.secret, base::SystemClock(),
                            [&] { ++notified; });
      ASSERT_TRUE(err);
      EXPECT_THAT(err.Text(), ::testing::StartsWith("refused the "));
      EXPECT_THAT(err.Text(), ::testing::Not(::testing::HasSubstr("injected")));
      EXPECT_THAT(err.Text(), ::testing::Not(::testing::HasSubstr("AKIA")));
      EXPECT_EQ(slurp(creds()), before);
      EXPECT_EQ(notified, 0);
    }
  }
  // The alphabets of real keys pass: Base64 and its URL form in secrets.
  int notified = 0;
  ASSERT_FALSE(UpdateCredentials(base::Context::Background(), logger_, dir_.string(), "AKIAIOSFODNN7EXAMPLE",
                                 "wJalrXUtnFEMI/K7MDENG+bPxRfiCY-EXAMPLE_KEY=", base::SystemClock(),
                                 [&] { ++notified; }));
  EXPECT_EQ(slurp(creds()),
            "[default]\naws_access_key_id = AKIAIOSFODNN7EXAMPLE\naws_secret_access_key = wJalrXUtnFEMI/K7MDENG+bPxRfiCY-EXAMPLE_KEY=\n");
  EXPECT_EQ(notified, 1);
}

#ifndef _WIN32
// A rewrite puts a whole new file in the old one's place, never writing over the old bytes: a
// crash in the middle leaves the old file, and no temporary file stays behind. (A hard link shows
// the old file; Windows replaces through ReplaceFileW, which Wine is not trusted to mirror here.)
TEST_F(Loomfield, RewriteReplacesTheFileWhole) {
  std::ofstream(creds(), std::ios::binary) << "aws_access_key_id = X\naws_secret_access_key = Y\n";
  const fs::path link = dir_ / "old-content";
  fs::create_hard_link(creds(), link);
  ASSERT_FALSE(
      UpdateCredentials(base::Context::Background(), logger_, dir_.string(), "AK", "SK", base::SystemClock(), [] {}));
  EXPECT_EQ(slurp(creds()), "aws_access_key_id = AK\naws_secret_access_key = SK\n");
  EXPECT_EQ(slurp(link), "aws_access_key_id = X\naws_secret_access_key = Y\n") << "the old file was written over";
  EXPECT_EQ((fs::status(creds()).permissions() & fs::perms::all), fs::perms(0660));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(creds().parent_path())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"aws_creds"});

  const fs::path cfg = dir_ / "config.yaml";
  std::ofstream(cfg, std::ios::binary) << "old";
  fs::create_hard_link(cfg, dir_ / "old-config");
  ASSERT_FALSE(ReplaceFileContent(logger_, cfg.string(), "new", 0600));
  EXPECT_EQ(slurp(cfg), "new");
  EXPECT_EQ(slurp(dir_ / "old-config"), "old");
  EXPECT_EQ((fs::status(cfg).permissions() & fs::perms::all), fs::perms(0600));
}
#endif

TEST_F(Loomfield, MissingCredentialsFile) {
  base::Error err =
      UpdateCredentials(base::Context::Background(), logger_, dir_.string(), "AK", "SK", base::SystemClock());
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), ::testing::StartsWith("error opening credential file "));
  EXPECT_FALSE(fs::exists(creds())) << "the shell never creates it";
}

TEST_F(Loomfield, Labels) {
  struct Case {
    std::string tenant, agent, tl, el, in, out;
  } cases[] = {
      {"t1", "a1", "TENANT_ID_LABEL", "ENDPOINT_ID_LABEL", "x: TENANT_ID_LABEL/ENDPOINT_ID_LABEL/TENANT_ID_LABEL",
       "x: t1/a1/t1"},
      {"", "", "TENANT_ID_LABEL", "ENDPOINT_ID_LABEL", "TENANT_ID_LABEL ENDPOINT_ID_LABEL",
       "unknown-tenant unknown-endpoint"},
      {"LAB", "a", "LAB", "LABEL", "LABEL", "LABEL"},  // tenant label wins; replaced text is not scanned again
      {"t", "a", "", "E", "abcE", "abca"},              // an empty label matches nothing
      {"t", "a", "T", "E", "no labels here", "no labels here"},
  };
  for (const Case& c : cases) EXPECT_EQ(ReplaceLabelWithValue(c.tenant, c.agent, c.tl, c.el, c.in), c.out) << c.in;
}

}  // namespace
}  // namespace agent::loomfield
