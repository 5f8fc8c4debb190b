/*
 * Runs the file vault against real files in a temporary folder made for each test. The fixture
 * supplies the path, a key and a log kept in memory, so a test can compare what Get returns, what
 * was logged and what the file decrypts to. Reopening builds a second vault from disk alone, which
 * is how the tests tell saved state from remembered state. Later tests block the write, change the
 * vault from several threads and kill a writing process, to check that file and memory stay whole.
 */
#include "internal/vault/filevault/filevault.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "libs/core/base64.h"
#include "libs/core/encryption.h"
#include "platform/files.h"

namespace agent::vault::filevault {
namespace {

namespace fs = std::filesystem;

constexpr char kKeyText[] = "Zml4dHVyZSBrZXk=";  // "fixture key"
constexpr char kSecret[] = "fixture key";

// Gives a marker text when the read fails, so that a missing file and an empty one compare as
// different.
std::string Slurp(const std::string& path) {
  auto r = platform::ReadFile(path);
  return r ? *r : std::string("<absent>");
}

class FileVaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place with the name it
    // picked.
    char tmpl[] = "/tmp/filevault_test.XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = dir_ + "/kestle";
    sink_ = std::make_shared<fxlog::MemorySink>();
    logger_ = fxlog::Logger(fxlog::Options{.level = fxlog::Level::kDebug, .sampling = false, .service = "test",
                                           .sinks = {sink_}});
    config_.EncryptionKeyBase64 = kKeyText;
  }
  void TearDown() override { fs::remove_all(dir_); }

  base::Result<std::shared_ptr<FileVaultImpl>> Open(const std::string& previous = "") {
    return NewFileVault(config_, logger_, path_, previous);
  }
  std::shared_ptr<FileVaultImpl> MustOpen(const std::string& previous = "") {
    auto v = Open(previous);
    // EXPECT rather than ASSERT, since a fatal assertion can only be used in a function returning
    // void; callers get a null pointer on failure.
    EXPECT_TRUE(v) << v.error().Text();
    return v ? *v : nullptr;
  }
  // Writes a vault file whose plain text is `plain`, sealed with `secret`.
  void WriteSealed(const std::string& path, std::string_view plain, std::string_view secret = kSecret) {
    // The secret is the decoded key, not its Base64 text, because that is what the vault passes to
    // the encryption.
    ASSERT_FALSE(platform::WriteFileSynced(path, *core::EncryptV3(plain, secret), 0640));
  }
  bool Logged(std::string_view msg) {
    for (const std::string& line : sink_->Lines()) {
      // The closing quote makes this match whole messages only; a message that ends in an error
      // text has to be searched for by its beginning instead.
      if (line.find(fmt::format("\"msg\":\"{}\"", msg)) != std::string::npos) return true;
    }
    return false;
  }

  std::string dir_, path_;
  std::shared_ptr<fxlog::MemorySink> sink_;
  fxlog::Logger logger_;
  FileConfig config_;
};

TEST_F(FileVaultTest, CreatesEmptyFileThenKeepsChangesAcrossReopen) {
  auto v = MustOpen();
  ASSERT_TRUE(v);
  EXPECT_EQ(Slurp(path_), "");
  EXPECT_TRUE(Logged("no file vault found; creating one at " + path_));
  auto missing = v->Get("TENANT_ID");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "missing key from vault");
  EXPECT_TRUE(base::Is(missing.error(), ErrMissingVaultData));

  // TENANT_ID comes twice in one call; the entries apply in order, so t-3 must win over t-1.
  ASSERT_FALSE(v->SetMultiple({{"TENANT_ID", "t-1"}, {"TARNWAY_ID", "a-2"}, {"TENANT_ID", "t-3"}}));
  ASSERT_FALSE(v->Set("EMPTY", ""));
  // The hex escape ends at y, which is no hex digit, so the value is three bytes with a lone 0xFF
  // in the middle.
  ASSERT_FALSE(v->Set("BAD_UTF8", "x\xffy"));
  EXPECT_EQ(*v->Get("BAD_UTF8"), "x\xffy");  // memory keeps the bytes given
  ASSERT_FALSE(v->Remove("TARNWAY_ID"));

  // The file: one Base64 line, mode 0640, around the sorted JSON object; no temporary file left.
  std::string text = Slurp(path_);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  // Keys are sorted whatever order they were set in, and the 0xFF has become EF BF BD, the UTF-8
  // form of U+FFFD. From here on the file and the open vault differ for that value.
  EXPECT_EQ(*core::DecryptV3(text, kSecret), "{\"BAD_UTF8\":\"x\xEF\xBF\xBDy\",\"EMPTY\":\"\",\"TENANT_ID\":\"t-3\"}");
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_FALSE(fs::exists(path_ + "-temp"));

  // The second vault knows only what the file holds, so BAD_UTF8 now reads back in its replaced
  // form.
  auto again = MustOpen();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again->Get("TENANT_ID"), "t-3");
  EXPECT_EQ(*again->Get("EMPTY"), "");
  EXPECT_EQ(*again->Get("BAD_UTF8"), "x\xEF\xBF\xBDy");
  EXPECT_TRUE(base::Is(again->Get("TARNWAY_ID").error(), ErrMissingVaultData));
}

TEST_F(FileVaultTest, RemoveOfAbsentKeyWritesNothing) {
  auto v = MustOpen();
  ASSERT_FALSE(v->Set("A", "1"));
  std::string before = Slurp(path_);
  EXPECT_TRUE(base::Is(v->Remove("B"), ErrMissingVaultData));
  EXPECT_EQ(Slurp(path_), before);  // a rewrite would have a fresh salt
}

TEST_F(FileVaultTest, RestoresFromThePreviousLocationOnce) {
  std::string previous = dir_ + "/old-kestle";
  WriteSealed(previous, R"({"TENANT_ID":"old"})");
  std::string bytes = Slurp(previous);

  auto v = MustOpen(previous);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v->Get("TENANT_ID"), "old");
  // Equal bytes show that the sealed text was copied as it stood; sealing it again would have
  // changed the salt.
  EXPECT_EQ(Slurp(path_), bytes);      // copied unchanged
  EXPECT_EQ(Slurp(previous), bytes);   // and left in place
  EXPECT_TRUE(Logged("file not found; attempting to restore from previous location"));
  EXPECT_TRUE(Logged("restored file from previous location"));

  // With the file present, the previous location is not read again.
  ASSERT_FALSE(v->Set("TENANT_ID", "new"));
  sink_->Clear();
  auto again = MustOpen(previous);
  EXPECT_EQ(*again->Get("TENANT_ID"), "new");
  EXPECT_FALSE(Logged("file not found; attempting to restore from previous location"));
}

TEST_F(FileVaultTest, PreviousLocationThatGivesNothing) {
  struct Case {
    const char* name;
    std::string previous;
    std::string content;  // written at `previous` unless "<absent>"
    bool logsLoadFailure;
  };
  // Only the absent file logs a load failure. The empty one is read without error but has nothing
  // worth copying, and a previous path equal to the vault's own is not tried at all.
  const Case cases[] = {
      {"absent", dir_ + "/old", "<absent>", true},
      {"empty", dir_ + "/old", "", false},
      {"same path", path_, "<absent>", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(path_);
    // Removing a file that is not there is no error, so this also works when both paths are the
    // same.
    fs::remove(c.previous);
    if (c.content != "<absent>") {
      ASSERT_FALSE(platform::WriteFileSynced(c.previous, c.content, 0640));
    }
    sink_->Clear();
    auto v = MustOpen(c.previous);
    ASSERT_TRUE(v);
    EXPECT_EQ(Slurp(path_), "");  // created empty
    EXPECT_EQ(Logged("file not found; attempting to restore from previous location"), c.previous != path_);
    bool loadFailed = false;
    for (const std::string& line : sink_->Lines()) {
      // Searches by prefix because the message goes on with the text of the read error.
      loadFailed |= line.find("failed to load file from previous location: ") != std::string::npos;
    }
    EXPECT_EQ(loadFailed, c.logsLoadFailure);
  }
}

TEST_F(FileVaultTest, ConstructionErrors) {
  std::string good = *core::EncryptV3(R"({"A":"1"})", kSecret);
  std::string v2 = *core::DecodeStdBase64(good);
  // The first byte of the decoded envelope is its version; changing it alone gives a well-formed
  // envelope that the version check must refuse.
  v2[0] = 2;
  struct Case {
    const char* name;
    std::string content;  // "<absent>" leaves no file
    std::string keyText;
    bool create;
    std::vector<std::string> want;  // accepted prefixes
  };
  // Byte 3 in the first case is the space after "not", counting from 0. Padded Base64 has a length
  // divisible by four, so cutting 10 characters leaves a remainder of two and the decoding fails.
  // The first 32 characters are eight whole groups and decode to 24 bytes, so that failure comes
  // later, in the decryption. A wrong key may fail in the decryption or yield text that is not
  // JSON, hence two accepted prefixes.
  const Case cases[] = {
      {"bad key text", "<absent>", "not base64!", true, {"failed to decode vault key: illegal base64 data at input byte 3"}},
      {"url-safe key", "<absent>", "Zml4dHVy-ZSBrZXk=", true, {"failed to decode vault key: "}},
      {"truncated", good.substr(0, good.size() - 10), kKeyText, true, {"failed to decrypt vault data: decoding error: "}},
      {"truncated to whole quanta", good.substr(0, 32), kKeyText, true, {"failed to decrypt vault data: panic while decrypting: "}},
      {"not base64", "this is not a vault", kKeyText, true, {"failed to decrypt vault data: decoding error: "}},
      {"other version", core::EncodeStdBase64(v2), kKeyText, true, {"failed to decrypt vault data: expected version 3 but found version 2"}},
      {"other key", good, "b3RoZXIga2V5", true, {"failed to decrypt vault data: ", "failed to read json data: "}},
      {"plain text not json", *core::EncryptV3("TARNWAY_ID=foo", kSecret), kKeyText, true, {"failed to read json data: "}},
      {"json not an object", *core::EncryptV3("[1,2]", kSecret), kKeyText, true, {"failed to read json data: "}},
      {"value not a text", *core::EncryptV3(R"({"A":1})", kSecret), kKeyText, true, {"failed to read json data: "}},
      {"empty plain text", *core::EncryptV3("", kSecret), kKeyText, true, {"failed to read json data: "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(path_);
    if (c.content != "<absent>") {
      ASSERT_FALSE(platform::WriteFileSynced(path_, c.content, 0640));
    }
    // These changes stay in the fixture's config_, so the checks after the loop set both fields
    // again.
    config_.EncryptionKeyBase64 = c.keyText;
    config_.CreateIfNotPresent = c.create;
    auto v = Open();
    ASSERT_FALSE(v);
    bool matched = false;
    for (const std::string& w : c.want) matched |= v.error().Text().starts_with(w);
    EXPECT_TRUE(matched) << v.error().Text();
  }

  config_.EncryptionKeyBase64 = kKeyText;
  EXPECT_TRUE(base::Is(NewFileVault(config_, logger_, "", "").error(), ErrEmptyFilePath));

  // Absent with creation off: ErrVaultFileNotFound, and nothing is created.
  fs::remove(path_);
  config_.CreateIfNotPresent = false;
  auto absent = Open();
  ASSERT_FALSE(absent);
  EXPECT_TRUE(base::Is(absent.error(), ErrVaultFileNotFound));
  EXPECT_FALSE(fs::exists(path_));

  config_.CreateIfNotPresent = true;
  // The read reports a missing file, so load goes on to create one and fails there: the vault does
  // not make missing folders.
  auto noFolder = NewFileVault(config_, logger_, dir_ + "/no/such/folder/kestle", "");
  ASSERT_FALSE(noFolder);
  EXPECT_TRUE(noFolder.error().Text().starts_with("failed to create file: ")) << noFolder.error().Text();

  // A folder at the vault's path is not the same as no file: the read fails in another way and
  // load must stop without creating anything.
  fs::create_directory(path_);
  auto folder = Open();
  ASSERT_FALSE(folder);
  EXPECT_TRUE(folder.error().Text().starts_with("failed to read from file: ")) << folder.error().Text();
}

TEST_F(FileVaultTest, FailedWriteRollsBackMemoryAndLeavesTheFile) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> obstruct;
    std::function<void(const std::string&)> clear;
    std::string want;
  };
  // Each case breaks a different step of the write, and the error prefix shows which one was
  // reached. A folder at the temporary path stops the first write; in the other case the temporary
  // file is written and only the rename fails.
  const Case cases[] = {
      {"temporary file cannot be written",
       [](const std::string& p) { fs::create_directory(p + "-temp"); },
       [](const std::string& p) { fs::remove(p + "-temp"); }, "failed to write to temp file: "},
      {"rename fails",
       // The vault file becomes a folder that is not empty: the rename over it fails.
       [](const std::string& p) {
         // Keeps the real file aside, so that clear can put it back and its bytes can be compared.
         fs::rename(p, p + ".saved");
         fs::create_directories(p + "/x");
       },
       [](const std::string& p) {
         fs::remove_all(p);
         fs::rename(p + ".saved", p);
       },
       "failed to swap files: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(path_);
    auto v = MustOpen();
    ASSERT_FALSE(v->SetMultiple({{"KEEP", "old"}, {"GONE", "here"}}));
    std::string before = Slurp(path_);

    c.obstruct(path_);
    // KEEP appears twice so that the rollback is tested against the value from before the call: it
    // must return to old, not to the intermediate new. ADDED did not exist and must vanish again.
    base::Error err = v->SetMultiple({{"KEEP", "new"}, {"ADDED", "x"}, {"KEEP", "newer"}});
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Text().starts_with(c.want)) << err.Text();
    EXPECT_EQ(*v->Get("KEEP"), "old");
    EXPECT_TRUE(base::Is(v->Get("ADDED").error(), ErrMissingVaultData));

    // The obstacle is still there, so Remove fails as well and must put the erased value back.
    err = v->Remove("GONE");
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Text().starts_with(c.want)) << err.Text();
    EXPECT_EQ(*v->Get("GONE"), "here");
    c.clear(path_);
    // Each sealing uses a fresh salt, so equal bytes prove that the file was not rewritten even
    // with the same contents.
    EXPECT_EQ(Slurp(path_), before);

    // Once the obstacle is gone the next change writes the state memory holds.
    ASSERT_FALSE(v->Set("LATER", "1"));
    // Reads the disk again, to catch a rolled-back value that stayed in memory and was saved by
    // the later Set.
    auto reopened = MustOpen();
    EXPECT_EQ(*reopened->Get("KEEP"), "old");
    EXPECT_EQ(*reopened->Get("GONE"), "here");
    EXPECT_EQ(*reopened->Get("LATER"), "1");
    EXPECT_TRUE(base::Is(reopened->Get("ADDED").error(), ErrMissingVaultData));
  }
}

TEST_F(FileVaultTest, MigrationWrapper) {
  // The fixture's settings allow creation by default, so this shows that the wrapper switches it
  // off by itself.
  auto absent = NewMigrationWrapper(config_, logger_, path_);
  ASSERT_FALSE(absent);
  EXPECT_TRUE(base::Is(absent.error(), ErrVaultFileNotFound));
  EXPECT_FALSE(fs::exists(path_));

  // Never the older location.
  WriteSealed(dir_ + "/old", R"({"A":"1"})");
  EXPECT_FALSE(fs::exists(path_));

  WriteSealed(path_, R"({"A":"1","B":"2"})");
  auto w = NewMigrationWrapper(config_, logger_, path_);
  ASSERT_TRUE(w) << w.error().Text();
  auto entries = (*w)->GetVaultEntries();
  std::map<std::string, std::string> got;
  for (const auto& e : entries) got[e.Key] = e.Val;
  EXPECT_EQ(got, (std::map<std::string, std::string>{{"A", "1"}, {"B", "2"}}));
  ASSERT_FALSE((*w)->RemoveVaultFile());
  EXPECT_FALSE(fs::exists(path_));
  // A second removal is an error, not a silent success: the file is already gone.
  base::Error again = (*w)->RemoveVaultFile();
  ASSERT_TRUE(again);
  EXPECT_TRUE(again.Text().starts_with("failed to remove the vault file at " + path_ + ": ")) << again.Text();
}

TEST_F(FileVaultTest, ContentDirFactoryJoinsBothDirectories) {
  fs::create_directories(dir_ + "/new");
  fs::create_directories(dir_ + "/old");
  WriteSealed(dir_ + "/old/berthwick", R"({"V":"1"})");
  auto v = NewFileVaultInContentDir(config_, logger_, dir_ + "/new", dir_ + "/old", "berthwick");
  ASSERT_TRUE(v) << v.error().Text();
  // Path gives the new location although the data came from the old one, so later changes are
  // written to the new file.
  EXPECT_EQ((*v)->Path(), dir_ + "/new/berthwick");
  EXPECT_EQ(*(*v)->Get("V"), "1");
  // No older location (the user cache folder is unknown): nothing is looked for.
  sink_->Clear();
  auto noPrevious = NewFileVaultInContentDir(config_, logger_, dir_ + "/new", "", "other");
  ASSERT_TRUE(noPrevious);
  EXPECT_EQ(Slurp(dir_ + "/new/other"), "");
  EXPECT_FALSE(Logged("file not found; attempting to restore from previous location"));
}

TEST_F(FileVaultTest, ConcurrentChangesAllLand) {
  auto v = MustOpen();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the threads run; v can be a
    // reference since it outlives the joins.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        EXPECT_FALSE(v->Set(fmt::format("K{}_{}", t, i), std::to_string(i)));
        EXPECT_TRUE(v->Get(fmt::format("K{}_{}", t, i)));
      }
    });
  }
  for (auto& th : threads) th.join();
  auto reopened = MustOpen();
  for (int t = 0; t < 4; ++t) {
    // Every Set rewrites the whole map, so one change lost from memory or an older map written
    // last would leave some of the 4 x 10 = 40 keys missing.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(*reopened->Get(fmt::format("K{}_{}", t, i)), std::to_string(i));
  }
}

// A writer killed at any moment leaves a file that opens and holds the state before or after the
// call it was in: every call sets all three keys to the call's number.
TEST_F(FileVaultTest, KilledWriterLeavesOldOrNewState) {
  {
    auto v = MustOpen();
    ASSERT_FALSE(v->SetMultiple({{"A", "0"}, {"B", "0"}, {"C", "0"}}));
  }
  std::random_device rd;
  unsigned seed = rd();
  // The seed goes into any failure message, so the same sequence of delays can be used again.
  SCOPED_TRACE(fmt::format("seed {}", seed));
  std::mt19937 rng(seed);
  long state = 0;
  int midCall = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(4);
  // The delays are below 25 ms each, so 80 rounds sleep for at most 2 seconds; the deadline bounds
  // the rest of the work on a slow machine.
  for (int round = 0; round < 80 && std::chrono::steady_clock::now() < deadline; ++round) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      auto v = NewFileVault(config_, fxlog::Logger(), path_, "");
      // The child leaves through _exit, never by returning, or it would go on running the parent's
      // tests. The codes tell the failures apart: 3 for opening, 4 for the pipe, 5 for a vault
      // change.
      if (!v) ::_exit(3);
      for (long i = state + 1;; ++i) {
        // Announced before the call and confirmed after it, so a begin without its end marks the
        // call the kill interrupted. The pipe keeps these lines after the child has died.
        std::string begin = fmt::format("b{}\n", i);
        if (::write(fds[1], begin.data(), begin.size()) < 0) ::_exit(4);
        std::string n = std::to_string(i);
        if ((*v)->SetMultiple({{"A", n}, {"B", n}, {"C", n}})) ::_exit(5);
        std::string end = fmt::format("e{}\n", i);
        if (::write(fds[1], end.data(), end.size()) < 0) ::_exit(4);
      }
    }
    ::close(fds[1]);
    // Between 0 and 24999 microseconds, so the kill can fall before the child has opened the vault
    // or in the middle of a later write. SIGKILL cannot be caught, so no cleanup runs in the
    // child.
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 25000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself with " << WEXITSTATUS(status);
    std::string progress;
    char buf[4096];
    // Reads until the end of the pipe, which comes only when no write end is open: the child's
    // closed with its death, the parent's was closed before the sleep.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) progress.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    // Start from the last known state, because a child killed early may have written no line.
    long begun = state, ended = state;
    for (size_t pos = 0; pos < progress.size();) {
      size_t nl = progress.find('\n', pos);
      if (nl == std::string::npos) break;
      // For "b12\n" at position 0 the line break is at 3, so the number is the 3 - 0 - 1 = 2
      // characters after the letter.
      long num = std::stol(progress.substr(pos + 1, nl - pos - 1));
      (progress[pos] == 'b' ? begun : ended) = num;
      pos = nl + 1;
    }

    // A temporary file left by the killed writer does not matter: load never reads it, and the
    // next change writes over it.
    auto v = NewFileVault(config_, logger_, path_, "");
    ASSERT_TRUE(v) << "round " << round << ": " << v.error().Text();
    long a = std::stol(*(*v)->Get("A"));
    EXPECT_EQ(*(*v)->Get("B"), std::to_string(a));
    EXPECT_EQ(*(*v)->Get("C"), std::to_string(a));
    // If the lines end with e8 and b9, the file may hold 8 or 9. If they end with b8, it may
    // already hold 8, because the kill can fall between the rename and the write of e8.
    EXPECT_TRUE(a == ended || a == begun) << "round " << round << ": file holds " << a << ", calls ended " << ended
                                           << ", begun " << begun;
    midCall += begun != ended;
    // Taken from the file, not from the pipe, so the next child's numbers go on from what was
    // really saved.
    state = a;
  }
  // Recorded but not checked, because how many kills land inside a call depends on timing.
  RecordProperty("killed_mid_call", midCall);
}

}  // namespace
}  // namespace agent::vault::filevault
