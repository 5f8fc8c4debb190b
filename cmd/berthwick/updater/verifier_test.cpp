/*
 * Tests the installer check against files written and signed in a temporary directory, and the key
 * loader against good and damaged key texts. The fixture loads the test keys before each test and
 * clears the log sink, so tests can count log lines to see which keys were tried and whether
 * anything was read. Signing keys are numbered from 1, while the verifier reports indices from 0.
 */
#include "cmd/berthwick/updater/verifier.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "cmd/berthwick/updater/updater_testing.h"
#include "platform/files.h"
#include "platform/syserror.h"
#include "tests/msipack/msipack.h"

namespace berthwick::updater {
namespace {

namespace fs = std::filesystem;
namespace mp = agent::testing::msipack;

// The PEM file's text with CRLF line ends, as the build compiles it in.
std::string WithCrlf(const std::string& text) {
  std::string out;
  for (char c : text) {
    // Dropping each CR and then adding one before each LF makes the result independent of the
    // input's line ends: "a\nb" and "a\r\nb" both become "a\r\nb".
    if (c == '\r') continue;
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// A failed read is recorded by EXPECT_TRUE and yields empty text, which loadPublicKeys refuses, so
// SetUp then stops at its assertion.
std::string TestKeysText() {
  auto text = agent::platform::ReadFile(mp::PublicKeysFile());
  EXPECT_TRUE(text.ok()) << text.error().Text();
  return WithCrlf(text.value_or(""));
}

// Gives each test its own directory, named after the test, and a key list that is already loaded.
class VerifierTest : public testing::LoggedTest {
 protected:
  void SetUp() override {
    LoggedTest::SetUp();
    dir_ = fs::temp_directory_path() / ("verifier-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                                        "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Files left by an earlier run under the same name would otherwise mix with this test's, for
    // example a stale ".sig".
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // A base::Error converts to true when it holds an error, so ASSERT_FALSE here asserts success.
    ASSERT_FALSE(loadPublicKeys(logger_, *keys_, TestKeysText()));
    // Loading logs lines of its own, which must not enter the tests' counts.
    sink_->Clear();
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Path(const std::string& name) { return (dir_ / name).string(); }

  fs::path dir_;
  std::shared_ptr<PublicKeys> keys_ = std::make_shared<PublicKeys>();
};

// Each key verifies what it signed; the keys before it fail once each with a warning and the
// ones after it are not tried.
TEST_F(VerifierTest, KeysAreTriedInOrderUntilOneVerifies) {
  // Longer than the 65536-byte read buffer, so the hash is built from more than one read.
  const std::string data = "an installer\0with a NUL and more bytes" + std::string(100000, 'x');
  for (int key : {1, 2, 3}) {
    SCOPED_TRACE(key);
    sink_->Clear();
    const std::string path = Path("CorvelHollin.msi");
    ASSERT_FALSE(mp::WriteSigned(path, data, key));
    Verification v = rsaVerifier(logger_, keys_).VerifyInstaller(path, path + ".sig");
    EXPECT_FALSE(v.err) << v.err.Text();
    // Key 3, for example, must give index 2 after two warnings and three attempts.
    EXPECT_EQ(v.index, key - 1);
    EXPECT_EQ(Count("\"level\":\"warn\""), static_cast<size_t>(key - 1));
    EXPECT_EQ(Count("attempting to verify installer signature with public key"), static_cast<size_t>(key));
    EXPECT_EQ(Count(fmt::format("verification succeeded with public key {}", key - 1)), 1u);
  }
}

// A signature that matches no key names every key's failure, one line each, in order.
TEST_F(VerifierTest, ASignatureOfOtherBytesFailsWithOneLinePerKey) {
  const std::string path = Path("pkg.msi");
  std::string data(4096, 'a');
  // Signed with the middle key, so index 1 would verify if nothing were spoiled.
  ASSERT_FALSE(mp::WriteSigned(path, data, 2));
  struct Case {
    const char* name;
    std::function<void()> spoil;
  } cases[] = {
      {"one byte changed", [&] { std::ofstream(path, std::ios::binary) << std::string(4095, 'a') + "b"; }},
      {"empty signature", [&] { std::ofstream(path + ".sig", std::ios::binary | std::ios::trunc); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.spoil();
    Verification v = rsaVerifier(logger_, keys_).VerifyInstaller(path, path + ".sig");
    EXPECT_EQ(v.index, -1);
    // Both cases expect the same text, because VerifyDigest turns each result other than 1 into
    // one message, whether the signature is empty or just does not match.
    EXPECT_EQ(v.err.Text(),
              "installer signature verification failed: "
              "verification failed with public key 0: rsa: signature does not match\n"
              "verification failed with public key 1: rsa: signature does not match\n"
              "verification failed with public key 2: rsa: signature does not match");
  }
}

// Missing files, or keys that were never loaded, fail before any key is tried.
TEST_F(VerifierTest, MissingFilesFailBeforeAnyKeyIsTried) {
  const std::string path = Path("pkg.msi");
  // With nullopt no signature file is written, so the installer opens and the signature read is
  // the step that fails.
  ASSERT_FALSE(mp::WriteSigned(path, "bytes", std::nullopt));
  Verification v = rsaVerifier(logger_, keys_).VerifyInstaller(path, path + ".sig");
  EXPECT_EQ(v.index, -1);
  EXPECT_TRUE(v.err.Text().starts_with("failed to read signature file: ")) << v.err.Text();
  // The cause must survive the wrapping, so that callers can still recognise a missing file.
  EXPECT_TRUE(agent::platform::IsFileNotFound(v.err));

  v = rsaVerifier(logger_, keys_).VerifyInstaller(Path("absent.msi"), path + ".sig");
  EXPECT_TRUE(v.err.Text().starts_with("failed to read installer file: ")) << v.err.Text();
  // The sink was not cleared between the two calls, so this covers both of them.
  EXPECT_EQ(Count("attempting to verify"), 0u);

  // The package is now complete and validly signed, which leaves the empty key list as the only
  // reason to fail.
  ASSERT_FALSE(mp::WriteSigned(path, "bytes", 1));
  sink_->Clear();
  v = rsaVerifier(logger_, std::make_shared<PublicKeys>()).VerifyInstaller(path, path + ".sig");
  EXPECT_EQ(v.index, -1);
  EXPECT_EQ(v.err.Text(), "no public keys loaded");
  EXPECT_EQ(Count("reading"), 0u) << "nothing is read without keys";
}

// Only the exact channel words choose the accept-all verifier, which reads nothing.
TEST_F(VerifierTest, ChannelBuildsSkipTheCheck) {
  for (const char* suffix : {"daily", "stage"}) {
    SCOPED_TRACE(suffix);
    auto v = NewVerifier(logger_, suffix, keys_);
    EXPECT_NE(dynamic_cast<nopVerifier*>(v.get()), nullptr);
    // Neither file exists, so success shows that nothing was opened.
    Verification r = v->VerifyInstaller(Path("absent.msi"), Path("absent.msi.sig"));
    EXPECT_FALSE(r.err);
    EXPECT_EQ(r.index, -1);
  }
  EXPECT_EQ(Count("Using nop verifier for daily env"), 1u);
  EXPECT_EQ(Count("skipping installer verification"), 2u);
  // An empty suffix, another case, a trailing space and an unlisted word must all fall through to
  // the RSA verifier.
  for (const char* suffix : {"", "Daily", "stage ", "prod"}) {
    EXPECT_NE(dynamic_cast<rsaVerifier*>(NewVerifier(logger_, suffix, keys_).get()), nullptr) << suffix;
  }
}

// The key text that the build compiled in: three 3072-bit RSA keys in the fixed form.
TEST_F(VerifierTest, TheBuiltInKeysLoad) {
  // Pins the exact length, so that a change to the built-in text, even just to its line ends, is
  // noticed.
  EXPECT_EQ(publicKeysStr.size(), 1922u);
  EXPECT_FALSE(loadPublicKeys(logger_, *keys_));
  EXPECT_EQ(Count("found 3 public key(s)"), 1u);
}

// Each text fails at a different step of loading, and the expected error names the position of the
// bad piece and that step.
TEST_F(VerifierTest, KeyTextsThatAreNotThreeRsaKeysAreRefused) {
  const std::string keys = TestKeysText();
  const std::string first = keys.substr(0, keys.find(publicKeysSeparator));
  // Carries the accepted label and must parse, so that it gets as far as the key type check.
  const std::string ec =
      "-----BEGIN PUBLIC KEY-----\r\n"
      "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEMpyWNwXZoXoKj8z58TOJpM04Kmg7\r\n"
      "ldbgWrj9Y7XxtG95McMBSjTQwI5NoHl3etNcrrb4hmbi6l2o4cIMCeIUcA==\r\n"
      "-----END PUBLIC KEY-----\r\n";
  std::string labelled = first;
  // 16 and 14 are the lengths of the replaced phrases. Both boundary lines change together, so the
  // block stays well formed and only the label check can refuse it.
  labelled.replace(labelled.find("BEGIN PUBLIC KEY"), 16, "BEGIN RSA PUBLIC KEY");
  labelled.replace(labelled.find("END PUBLIC KEY"), 14, "END RSA PUBLIC KEY");
  std::string broken = first;
  broken[first.find("MII") + 1] = 'A';  // the outer tag is no longer a SEQUENCE
  struct Case {
    std::string text;
    const char* error;
  } cases[] = {
      {"", "no public keys found"},
      {first + std::string(publicKeysSeparator) + "no block here",
       "failed loading public key 1: failed to decode PEM block containing public key"},
      {labelled, "failed loading public key 0: failed to decode PEM block containing public key"},
      {first + std::string(publicKeysSeparator) + first + std::string(publicKeysSeparator) + ec,
       "failed loading public key 2: not an RSA public key"},
      {broken, "failed loading public key 0: failed to parse public key: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    base::Error err = loadPublicKeys(logger_, *keys_, c.text);
    // Only the beginning is compared, because the parse failure ends with OpenSSL's own wording.
    EXPECT_TRUE(err.Text().starts_with(c.error)) << err.Text();
  }
  // A failed load leaves the keys that were loaded before.
  const std::string path = Path("pkg.msi");
  // Index 2 shows that the full list is still in place. In the case with the EC key two keys parse
  // before the third is refused, so a partly published list would fail here.
  ASSERT_FALSE(mp::WriteSigned(path, "bytes", 3));
  EXPECT_EQ(rsaVerifier(logger_, keys_).VerifyInstaller(path, path + ".sig").index, 2);
}

}  // namespace
}  // namespace berthwick::updater
