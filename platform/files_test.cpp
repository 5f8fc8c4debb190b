/*
 * Walks one temporary folder through the life of its files: absent, written, renamed over another,
 * emptied and removed. The steps build on each other, so their order matters. A base::Error tests
 * true when it holds a failure, which is why success is asserted with ASSERT_FALSE.
 */
#include "platform/files.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "platform/syserror.h"

namespace agent::platform {
namespace {

TEST(Files, WriteReplaceReadRemove) {
  // mkdtemp writes the generated name into this array, so it cannot be a string literal.
  char tmpl[] = "/tmp/files_test.XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::string a = dir + "/a", b = dir + "/b";

  auto absent = ReadFile(a);
  ASSERT_FALSE(absent);
  EXPECT_TRUE(IsFileNotFound(absent.error()));
  EXPECT_EQ(absent.error().Text(), "open " + a + ": No such file or directory");
  EXPECT_TRUE(IsFileNotFound(RemoveFile(a)));

  ASSERT_FALSE(WriteFileSynced(b, "old", 0644));
  ASSERT_FALSE(WriteFileSynced(a, "new", 0640));
  ASSERT_FALSE(WriteFileSynced(a, "newer", 0640));
  ASSERT_FALSE(RenameReplacing(a, b));
  EXPECT_FALSE(std::filesystem::exists(a));
  EXPECT_EQ(*ReadFile(b), "newer");
  struct stat st {};
  ASSERT_EQ(::stat(b.c_str(), &st), 0);
  // The mode travels with the renamed file: 0640 from a, not the 0644 b had before.
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // An existing file gets the mode asked for.
  ASSERT_FALSE(WriteFileSynced(b, "", 0600));
  ASSERT_EQ(::stat(b.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(*ReadFile(b), "");

  // A folder is no file: Windows refuses to open it for reading.
  EXPECT_EQ(SystemErrorCode(ReadFile(dir).error()), kErrorAccessDenied);
  // The earlier rename took a away, so here the rename itself fails, which must not look like a
  // failed folder flush.
  base::Error missing = RenameReplacing(a, b);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(base::Is(missing, kErrFolderNotSynced));
  ASSERT_FALSE(RemoveFile(b));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace agent::platform
