#include "internal/loomfield/loomfield.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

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
    ASSERT_FALSE(UpdateCredentials(base::Context::Background(), logger_, dir_.string(), "AK", "SK", [&] { ++notified; }));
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

TEST_F(Loomfield, MissingCredentialsFile) {
  base::Error err = UpdateCredentials(base::Context::Background(), logger_, dir_.string(), "AK", "SK");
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
