/*
 * Exercises the stored credentials through their public read, write and delete calls, then looks
 * at the files behind them. Each test points PLATFORM_ROOT at a fresh temporary folder, so names,
 * modes and JSON can be checked directly under root_. The variable belongs to the whole process,
 * so two of these tests must not run at once in one process.
 */
#include "platform/credentials.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/files.h"

namespace agent::platform {
namespace {

class CredentialsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so the template has to be a writable array.
    char tmpl[] = "/tmp/credentials_test.XXXXXX";
    root_ = ::mkdtemp(tmpl);
    ::setenv("PLATFORM_ROOT", root_.c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  std::string root_;
};

TEST_F(CredentialsTest, OneFilePerCredentialInTheAgreedForm) {
  // The explicit length keeps the NUL: 3 letters, NUL, 3 letters and 0xff make 8 bytes. Neither
  // NUL nor 0xff would survive careless string or JSON handling.
  std::string blob("bin\0ary\xff", 8);
  ASSERT_FALSE(WriteGenericCredential("corvel:CorvelHollin:TENANT_ID", blob));
  std::string file = root_ + "/credentials/corvel%3ACorvelHollin%3ATENANT_ID";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto doc = nlohmann::json::parse(*ReadFile(file));
  EXPECT_EQ(doc, nlohmann::json({{"target", "corvel:CorvelHollin:TENANT_ID"},
                                 {"type", "generic"},
                                 {"persist", "local_machine"},
                                 {"blob", "YmluAGFyef8="}}));
  EXPECT_EQ(*ReadGenericCredential("corvel:CorvelHollin:TENANT_ID"), blob);

  ASSERT_FALSE(WriteGenericCredential("corvel:CorvelHollin:TENANT_ID", ""));
  EXPECT_EQ(*ReadGenericCredential("corvel:CorvelHollin:TENANT_ID"), "");
  // A single entry after two writes shows that the second replaced the first and that no temporary
  // file stayed behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root_ + "/credentials"), {}), 1);

  // Names with separators stay inside the folder.
  ASSERT_FALSE(WriteGenericCredential("a/../b c%", "x"));
  // Each slash becomes %2F, so the dots between them are plain characters of one file name.
  EXPECT_TRUE(std::filesystem::exists(root_ + "/credentials/a%2F..%2Fb%20c%25"));
  EXPECT_EQ(*ReadGenericCredential("a/../b c%"), "x");

  ASSERT_FALSE(DeleteGenericCredential("corvel:CorvelHollin:TENANT_ID"));
  EXPECT_FALSE(std::filesystem::exists(file));
}

// Every target names one file inside the folder; names that were files all along keep theirs.
TEST_F(CredentialsTest, EveryTargetIsAFileOfTheFolder) {
  struct Case {
    const char* target;
    const char* file;
  } cases[] = {
      {".", "%2E"}, {"..", "%2E%2E"}, {"...", "..."}, {".hidden", ".hidden"}, {"a.b", "a.b"}, {"./x", ".%2Fx"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    base::Error err = WriteGenericCredential(c.target, c.target);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_TRUE(std::filesystem::is_regular_file(root_ + "/credentials/" + c.file));
    EXPECT_EQ(ReadGenericCredential(c.target).value_or("?"), c.target);
  }
  // Deleting starts only after every write, so all six files exist together; two targets sharing a
  // file would make the second delete fail as not found.
  for (const Case& c : cases) ASSERT_FALSE(DeleteGenericCredential(c.target)) << c.target;
  EXPECT_TRUE(std::filesystem::is_empty(root_ + "/credentials"));
  EXPECT_TRUE(std::filesystem::is_directory(root_));

  // The empty name has no file: Windows refuses to write it.
  base::Error empty = WriteGenericCredential("", "x");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*SystemErrorCode(empty), 87u);
  EXPECT_EQ(*SystemErrorCode(ReadGenericCredential("").error()), kErrorNotFound);
  EXPECT_EQ(*SystemErrorCode(DeleteGenericCredential("")), kErrorNotFound);
}

TEST_F(CredentialsTest, FirstWriteCreatesTheWholeRoot) {
  // Two levels are missing here, "not" and "yet", besides the credentials folder itself.
  std::string root = root_ + "/not/yet";
  ::setenv("PLATFORM_ROOT", root.c_str(), 1);
  base::Error err = WriteGenericCredential("t", "v");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(*ReadGenericCredential("t"), "v");
  struct stat st {};
  ASSERT_EQ(::stat((root + "/credentials").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(CredentialsTest, AbsentCredentialIsElementNotFound) {
  auto read = ReadGenericCredential("corvel:CorvelHollin:NOPE");
  base::Error del = DeleteGenericCredential("corvel:CorvelHollin:NOPE");
  for (const base::Error& err : {read.error(), del}) {
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), "Element not found.");
    ASSERT_TRUE(SystemErrorCode(err));
    EXPECT_EQ(*SystemErrorCode(err), kErrorNotFound);
  }
}

TEST_F(CredentialsTest, DamagedFileIsAnErrorOtherThanNotFound) {
  ASSERT_FALSE(WriteGenericCredential("t", "v"));
  // The name "t" encodes to itself, so this overwrites the credential just written. The JSON
  // parses but its blob does not decode, and a caller must be able to tell that from an absent
  // credential.
  ASSERT_FALSE(WriteFileSynced(root_ + "/credentials/t", R"({"blob":"not base64!"})", 0600));
  auto read = ReadGenericCredential("t");
  ASSERT_FALSE(read);
  ASSERT_TRUE(SystemErrorCode(read.error()));
  EXPECT_NE(*SystemErrorCode(read.error()), kErrorNotFound);
}

}  // namespace
}  // namespace agent::platform
