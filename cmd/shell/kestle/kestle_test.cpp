/*
 * Exercises the agent's identity on an emulated machine: the install file, the choice of vault,
 * first install and restart, the registry backup, the cloud's replies, token addresses and
 * credential polling. The fixture gives a test its own directory, store and captured log, and
 * build() constructs the identity from whatever these hold, so calling it twice plays a restart.
 * Where the network matters a loopback socket plays the cloud. Where time matters a fake clock is
 * moved by hand, once the code under test has set its timer. Failures are judged by cause, by text
 * and by what is left in the store or on disk.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/shell/kestle/tarnway.h"
#include "internal/loomfield/loomfield_testing.h"
#include "internal/ocra/ocra.h"
#include "libs/base/clock.h"
#include "internal/vault/filevault/filevault.h"
#include "internal/vault/osvault/osvault.h"
#include "internal/vault/volatilevault/volatilevault.h"
#include "libs/core/base64.h"
#include "libs/core/encryption.h"
#include "libs/wirekit/fx/hooks_testing.h"
#include "platform/registry.h"
#include "libs/wirekit/fxenv/fxenv_testing.h"

namespace shell::kestle {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Base64 text of the vault key. The file vault is opened with it, and the registry backup seals
// the agent secret under its decoded bytes, so BackupRoundTripAndRestore decodes it to open the
// backup by hand.
constexpr const char* kVaultKey = "MDEyMzQ1Njc4OTAxMjM0NTY3ODkwMTIzNDU2Nzg5";  // 30 bytes

// Starts from standard Base64 and swaps the two characters in which the url alphabet differs.
// Without pad the trailing equals signs are cut; for empty input find_last_not_of gives npos, npos
// + 1 wraps to 0, and the erase leaves the text empty.
std::string b64url(std::string s, bool pad) {
  s = core::EncodeStdBase64(s);
  for (char& c : s) c = c == '+' ? '-' : c == '/' ? '_' : c;
  if (!pad) s.erase(s.find_last_not_of('=') + 1);
  return s;
}

// A listening socket on 127.0.0.1 and its port; -1 on failure.
int listenOnLoopback(uint16_t& port) {
  // The address is zero-initialised, so its port is 0 and the system picks a free one at bind.
  // Parallel test runs therefore do not compete for a fixed port.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The chain stops at the first failing call. getsockname comes last because the chosen port is
  // known once bind has succeeded; it overwrites addr with the real address.
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd, 8) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // The socket may have been created before a later step failed, so it is closed here; on
    // success the caller owns the descriptor and closes it.
    if (fd >= 0) close(fd);
    return -1;
  }
  // The port in the address is in network byte order, while callers format it into a URL as a
  // plain number.
  port = ntohs(addr.sin_port);
  return fd;
}

// A configuration as the loader leaves it when no variable is set: the lookup finds nothing for
// any key, so the built-in defaults stay.
Config defaults() {
  Config c;
  // An Error is true when it holds a failure, whereas a Result is true when it holds a value.
  // Hence EXPECT_FALSE on an Error means success throughout these tests, and ASSERT_TRUE on a
  // Result means the same.
  EXPECT_FALSE(wirekit::fxenv::Load(c, [](const std::string&) { return std::optional<std::string>(); }));
  return c;
}

// A fresh emulated machine and data directory per test, and a logger whose lines the test reads.
class Kestle : public ::testing::Test {
 protected:
  // Order matters here: leftovers of an earlier run are removed before the directories are
  // created, and PLATFORM_ROOT is set before a test touches the emulated registry, which lives
  // below root_.
  void SetUp() override {
    // Process ID and test name together keep test processes that run side by side out of one
    // another's directories.
    root_ = fs::temp_directory_path() / ("kestle-test-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "data");
    ::setenv("PLATFORM_ROOT", (root_ / "platform").string().c_str(), 1);
    sink_ = std::make_shared<agent::fxlog::MemorySink>();
    agent::fxlog::Options o;
    // Tests look for particular log lines and also for their absence, so sampling is switched off
    // to keep lines from being dropped.
    o.sampling = false;
    o.sinks = {sink_};
    logger_ = agent::fxlog::Logger(o);
    cfg_ = defaults();
    vaultCfg_.File.EncryptionKeyBase64 = kVaultKey;
    vaultCfg_.File.CreateIfNotPresent = true;
    // The store lives in memory and outlasts a single build(), which is how a test restarts the
    // agent on the same data. Replacing it with a new one plays a lost vault while the registry
    // and the files stay.
    store_ = std::make_shared<agent::vault::volatilevault::VolatileVault>();
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string dataDir() const { return (root_ / "data").string(); }
  std::string installFile() const { return (root_ / "data" / "creds").string(); }
  void writeInstallFile(const std::string& text) { std::ofstream(installFile(), std::ios::binary) << text; }
  std::string logs() const {
    std::string all;
    for (const auto& l : sink_->Lines()) all += l;
    return all;
  }
  // A failed read is turned into a marker text, so that an expectation can tell a key that was not
  // stored from one stored with an empty value.
  std::string stored(const char* key) {
    auto v = store_->Get(key);
    return v ? *v : "<missing>";
  }
  // Takes cfg_, vaultCfg_ and store_ as they are at the moment of the call, with a new install
  // file handler on the data directory. Tests change these members between calls and then look at
  // what the next construction makes of them.
  base::Result<std::shared_ptr<TarnwayImpl>> build() {
    return NewKestle(cfg_, shell::build::Variables{"https://kestle.prod.corvel.localhost:1", "", ""}, logger_, store_,
                     NewSetupHandler(logger_, cfg_, dataDir()), nullptr, vaultCfg_);
  }

  fs::path root_;
  std::shared_ptr<agent::fxlog::MemorySink> sink_;
  agent::fxlog::Logger logger_;
  Config cfg_;
  agent::vault::Config vaultCfg_;
  std::shared_ptr<agent::vault::Vault> store_;
};

// Runs the install file's text through LoadVariables, one table row at a time. The rows fix the
// rules of the format: a line is split at its first equals sign, names must match exactly with no
// blanks around them, empty values are passed over, and of two lines that set the same value the
// later counts, whether it is a SITE_KEY or a plain line.
TEST_F(Kestle, InstallFileLines) {
  // Its Base64 has a "-" in the url alphabet and needs padding.
  const std::string siteKey = R"({"tenantId":"t~key?>","siteSecret":"c2l0ZQ=="})";
  // A row expects success when its error is empty; otherwise the tenant and secret columns are not
  // looked at. Warnings are checked in both cases, since a line can be passed over with a warning
  // while the file as a whole still loads.
  struct Case {
    const char* name;
    std::string text;
    std::string tenant, secret;  // expected on success
    // Matched as a part of the whole text, so a row may give just the stable beginning. The byte
    // position in one row can be counted by hand: in TENANT:c2VjcmV0 the letters T to T take
    // positions 0 to 5, so the colon, which is not in the Base64 alphabet, is input byte 6.
    std::string error;           // expected failure text
    std::vector<std::string> warnings;
  } cases[] = {
      {"plain lines", "TETGTV_AS=g9\r\nNPEC_SSGOQZ=b9UliiJ3\n", "t1", "c2VjcmV0", "", {}},
      {"site key, unpadded url alphabet",
       "SITE_KEY=" + b64url(siteKey, false) + "\n",
       "t~key?>",
       "c2l0ZQ==",
       "",
       {"failed to decode site key with standard encoding", "failed to decode site key with raw encoding",
        "failed to decode site key with url encoding"}},
      {"blanks around the equals sign", "TENANT_ID = t1\nSITE_SECRET=abc\n", "", "",
       "failed to find the tenant ID in the install file: no TENANT_ID or SITE_KEY line with a value in " +
           installFile(),
       {}},
      {"value keeps its own equals signs", "TENANT_ID=t1\nSITE_SECRET=YWJjZA==\n", "t1", "YWJjZA==", "", {}},
      {"empty value is skipped", "TENANT_ID=t1\nSITE_SECRET=\nOTHER\n", "", "",
       "failed to find the site secret in the install file: no SITE_SECRET or SITE_KEY line with a value in " +
           installFile(),
       {"no value set for SITE_SECRET", "no value set for line 3"}},
      // A value that lost its key is named by its line, never by its text.
      {"line without its key", "TEIZBR_UP=b8\nz5WypkR9AYPcwPE\np4LinnU5LOFxBP==\nQUIZ_ESFMIY=zjH=\n", "t1", "czE=", "",
       {"no value set for line 2", "no value set for line 3"}},
      {"later line wins", "SITE_KEY=" + core::EncodeStdBase64(siteKey) + "\nTENANT_ID=t2\n", "t2", "c2l0ZQ==", "", {}},
      {"keys are case-sensitive", "tenant_id=t1\nTENANT_ID=t3\nSITE_SECRET=czM=\n", "t3", "czM=", "", {}},
      {"undecodable site key", "SITE_KEY=%%%\nTENANT_ID=t1\nSITE_SECRET=czE=\n", "t1", "czE=", "",
       {"failed to decode site key from config file: failed to decode site key: "}},
      {"site key member of another type", "SITE_KEY=" + core::EncodeStdBase64(R"({"tenantId":5,"siteSecret":"s"})") +
       "\nSITE_SECRET=s2\n", "", "", "failed to find the tenant ID in the install file",
       {"failed to decode site key with standard encoding: failed to unmarshal site key into json: cannot read a "
        "JSON number as the text of the member "}},
      {"site key members null", "SITE_KEY=" + core::EncodeStdBase64(R"({"tenantId":"t4","siteSecret":null})") +
       "\nSITE_SECRET=czQ=\n", "t4", "czQ=", "", {}},
      // The parser's own error, without the text it last read: that may be the site secret.
      {"site key not JSON", "SITE_KEY=" + core::EncodeStdBase64(R"({"tenantId":"t5","siteSecret":"c2l0ZQ==)") +
       "\nTENANT_ID=t5\nSITE_SECRET=czU=\n", "t5", "czU=", "",
       {"failed to unmarshal site key into json: [json.exception.parse_error.101] parse error at line 1"}},
      {"line too long", "TENANT_ID=" + std::string(70000, 'a') + "\n", "", "",
       "the file scanner returned an error: ", {}},
      // The site secret is checked as registration decodes it: standard Base64 with its padding.
      {"site secret not Base64", "TENANT_ID=t1\nSITE_SECRET=TENANT:c2VjcmV0\n", "", "",
       "invalid SITE_SECRET in the install file at " + installFile() +
           " (the site secret must be standard Base64): illegal base64 data at input byte 6",
       {}},
      {"site secret in the url alphabet", "TENANT_ID=t1\nSITE_SECRET=c2l0-_==\n", "", "",
       "invalid SITE_SECRET in the install file at " + installFile(), {}},
      {"site key's secret not Base64",
       "SITE_SECRET=czE=\nSITE_KEY=" + core::EncodeStdBase64(R"({"tenantId":"t6","siteSecret":"c2l0ZQ"})") + "\n", "",
       "", "invalid SITE_KEY in the install file at " + installFile(), {}},
      {"a later site secret line is the one named",
       "SITE_KEY=" + core::EncodeStdBase64(R"({"tenantId":"t6","siteSecret":"czE="})") + "\nSITE_SECRET=c2l0ZQ\n", "",
       "", "invalid SITE_SECRET in the install file at " + installFile(), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this a warning logged for an earlier row could satisfy the expectation of the
    // present one.
    sink_->Clear();
    writeInstallFile(c.text);
    auto vars = NewSetupHandler(logger_, cfg_, dataDir())->LoadVariables();
    if (c.error.empty()) {
      ASSERT_TRUE(vars) << vars.error().Text();
      EXPECT_EQ(vars->TenantID, c.tenant);
      EXPECT_EQ(vars->SiteSecret, c.secret);
    } else {
      ASSERT_FALSE(vars);
      EXPECT_THAT(vars.error().Text(), HasSubstr(c.error));
      // The error text may end up in a log or in front of a person, so it may name the setting,
      // the file and a byte position but must not quote the value. The short second entry is how
      // several of the table's site secrets begin, so a partly quoted value is caught as well.
      for (const char* secret : {"c2VjcmV0", "c2l0"}) {
        EXPECT_THAT(vars.error().Text(), ::testing::Not(HasSubstr(secret))) << "a secret in the error";
      }
    }
    for (const auto& w : c.warnings) EXPECT_THAT(logs(), HasSubstr(w));
  }
  for (const char* secret : {"c2VjcmV0LXRleHQ", "c2VjcmV0LXBhZA", "c2l0ZQ"}) {
    EXPECT_THAT(logs(), ::testing::Not(HasSubstr(secret))) << "a secret in the logs";
  }
}

// Loading and deleting treat a missing file differently: loading needs its values and fails, while
// deletion runs at every start and finds its goal already met.
TEST_F(Kestle, InstallFileAbsent) {
  auto h = NewSetupHandler(logger_, cfg_, dataDir());
  auto vars = h->LoadVariables();
  ASSERT_FALSE(vars);
  EXPECT_THAT(vars.error().Text(), HasSubstr("failed to open the install file at " + installFile() + ": "));
  EXPECT_FALSE(h->ClearVariables()) << "a missing install file is no error at deletion";
}

// Moving from the file vault to the OS vault must carry the stored identity over, must remove the
// old file and must do no harm when repeated at the next start.
TEST_F(Kestle, VaultChoice) {
  auto osVault = std::make_shared<agent::vault::osvault::VaultImpl>(agent::vault::osvault::Settings{}, logger_);
  // The default FileVault.Path below the data directory, which is where NewVault looks for a file
  // to migrate.
  const std::string path = dataDir() + "/kestle";
  {
    // The vault object lives in its own block, so it is gone before NewVault opens and removes the
    // same file.
    auto fileVault = agent::vault::filevault::NewFileVault(vaultCfg_.File, logger_, path, "");
    ASSERT_TRUE(fileVault);
    ASSERT_FALSE((*fileVault)->SetMultiple({{"A", "1"}, {"B", "2"}}));
  }
  cfg_.VaultType = "os";
  auto v = NewVault(cfg_, vaultCfg_, logger_, osVault, dataDir(), "", openFileVault, openFileVaultMigrationWrapper);
  ASSERT_TRUE(v) << v.error().Text();
  // The OS vault passed in is itself the result, not a copy or a wrapper, so entries migrated into
  // it are visible through both pointers.
  EXPECT_EQ(v->get(), osVault.get());
  EXPECT_EQ(*osVault->Get("A"), "1");
  EXPECT_EQ(*osVault->Get("B"), "2");
  EXPECT_FALSE(fs::exists(path)) << "the migrated vault file is removed";

  // The second start with the same setting: the file went with the first migration, so its absence
  // is logged and is no failure.
  v = NewVault(cfg_, vaultCfg_, logger_, osVault, dataDir(), "", openFileVault, openFileVaultMigrationWrapper);
  ASSERT_TRUE(v);
  EXPECT_THAT(logs(), HasSubstr("no vault file found; nothing to migrate"));

  // An unknown type is refused rather than replaced by a default, which could otherwise start the
  // agent on an empty store. The error carries the configured text and can still be matched by its
  // cause.
  cfg_.VaultType = "disk";
  v = NewVault(cfg_, vaultCfg_, logger_, osVault, dataDir(), "", openFileVault, openFileVaultMigrationWrapper);
  ASSERT_FALSE(v);
  EXPECT_TRUE(base::Is(v.error(), agent::vault::ErrVaultTypeNotRecognized));
  EXPECT_EQ(v.error().Text(), "vault type not recognized: disk");
}

// A vault file that is there but cannot be opened or removed fails the choice; the file vault's
// own error comes back unchanged. Each cause stays identifiable.
TEST_F(Kestle, VaultChoiceFailures) {
  using WrapperResult = base::Result<std::shared_ptr<agent::vault::FileVaultMigrationWrapper>>;
  // Two separate error values, so that base::Is can show which of the injected failures came
  // through the added context.
  const base::Error broken = base::Error::New("bad vault file");
  const base::Error inUse = base::Error::New("file in use");
  // Plays a vault file that can be read but whose removal ends in the error given; it yields one
  // entry, so the test can see whether the migration wrote it.
  struct Wrapper final : agent::vault::FileVaultMigrationWrapper {
    explicit Wrapper(base::Error err) : err(std::move(err)) {}
    std::vector<agent::vault::VaultEntry> GetVaultEntries() override { return {{"A", "1"}}; }
    base::Error RemoveVaultFile() override { return err; }
    base::Error err;
  };
  // Fails before there is a wrapper at all, as with a vault file that cannot be opened.
  const NewMigrationWrapperFunc unreadable = [&](const agent::vault::FileConfig&, const agent::fxlog::Logger&,
                                                 const std::string&) { return WrapperResult(broken); };
  // Hands out a working wrapper whose failure comes later, at the removal of the file.
  const NewMigrationWrapperFunc stuck = [&](const agent::vault::FileConfig&, const agent::fxlog::Logger&,
                                            const std::string&) {
    return WrapperResult(std::make_shared<Wrapper>(inUse));
  };
  std::string opened;
  // Notes the two locations it was asked to open before it fails, joined by a bar so that one
  // comparison covers both.
  const NewFileVaultFunc failing = [&](const agent::vault::FileConfig&, const agent::fxlog::Logger&,
                                       const std::string& path, const std::string& previous) {
    opened = path + "|" + previous;
    return base::Result<std::shared_ptr<agent::vault::Vault>>(broken);
  };
  auto osVault = std::make_shared<agent::vault::osvault::VaultImpl>(agent::vault::osvault::Settings{}, logger_);
  // The wrapper and cause members are references, so the functions and errors above must outlive
  // the table; they are locals of the same test and do.
  struct Case {
    const char* type;
    const NewMigrationWrapperFunc& wrapper;
    const base::Error& cause;
    std::string error;
  } cases[] = {
      {"os", unreadable, broken, "failed to create file vault migration wrapper: bad vault file"},
      {"os", stuck, inUse,
       "failed to migrate from file vault to OS vault: failed to remove the vault file: file in use"},
      {"file", stuck, broken, "bad vault file"},
  };
  // The two os rows fail in the migration and gain a prefix that tells the step. The file row
  // takes the error of the file vault function, which arrives with no text added.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    cfg_.VaultType = c.type;
    auto v = NewVault(cfg_, vaultCfg_, logger_, osVault, dataDir(), dataDir() + "-old", failing, c.wrapper);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().Text(), c.error);
    EXPECT_TRUE(base::Is(v.error(), c.cause));
  }
  // The configured vault path is appended to both directories: the data directory gives the
  // current location and the directory ending in -old gives the older one.
  EXPECT_EQ(opened, dataDir() + "/kestle|" + dataDir() + "-old/kestle") << "the file vault and its older location";
  // The order protects the identity: if the file were removed first and the write then failed, the
  // entries would be lost. Here the removal fails and the entry is in both places.
  EXPECT_EQ(*osVault->Get("A"), "1") << "the entries are written before the file is removed";
}

// With an empty store and no backup, construction reads the file, writes its values to the store
// and then deletes it. Deleting before storing would lose the site secret if the write failed.
TEST_F(Kestle, FirstInstallStoresTheTenantAndDeletesTheFile) {
  writeInstallFile("TETGTV_AS=g9\nNPEC_SSGOQZ=b9UliiJ3\n");
  auto t = build();
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_EQ((*t)->tenant.ID, "t1");
  // The site secret is kept and stored as the Base64 text of the file, unlike the agent secret,
  // which is raw in memory.
  EXPECT_EQ((*t)->tenant.secret, "c2VjcmV0");
  EXPECT_EQ(stored(kTenantID), "t1");
  EXPECT_EQ(stored(kTenantSecret), "c2VjcmV0");
  // Construction sets up the tenant alone; the agent's ID and secret come from the cloud's reply
  // to a later registration.
  EXPECT_FALSE((*t)->isRegistered());
  EXPECT_FALSE(fs::exists(installFile()));
  EXPECT_THAT(logs(), HasSubstr("first install detected"));
}

// Store, backup and install file are all empty-handed, so there is no tenant to enrol for. The
// expected text shows the nesting, from the construction step inwards to the file that could not
// be opened.
TEST_F(Kestle, FirstInstallWithoutInstallFileFails) {
  auto t = build();
  ASSERT_FALSE(t);
  EXPECT_THAT(t.error().Text(), HasSubstr("failed to set installation values: failed to load setup variables: "
                                          "failed to open the install file at "));
}

TEST_F(Kestle, EnrolledAgentDeletesALeftoverInstallFileUnread) {
  // What an enrolled machine holds: tenant, agent ID and agent secret but no tenant secret. The
  // agent secret is stored as Base64 text and decoded on loading.
  ASSERT_FALSE(store_->SetMultiple({{kTenantID, "t1"}, {kTarnwayID, "a1"}, {kTarnwaySecret, "c2VjcmV0"}}));
  // A good file and one that would fail its checks: neither is read.
  for (const char* text : {"TENANT_ID=other\nSITE_SECRET=b3RoZXI=\n", "TENANT_ID=other\nSITE_SECRET=not Base64\n"}) {
    SCOPED_TRACE(text);
    writeInstallFile(text);
    auto t = build();
    ASSERT_TRUE(t) << t.error().Text();
    EXPECT_EQ((*t)->tenant.ID, "t1");
    // The site secret serves enrolment alone, and none was stored here, so it stays empty even
    // though the leftover file offers one.
    EXPECT_EQ((*t)->tenant.secret, "");
    EXPECT_EQ((*t)->endUser.ID, "a1");
    EXPECT_EQ((*t)->EndUserSecret().first, "secret") << "the raw secret, not its Base64 text";
    EXPECT_FALSE(fs::exists(installFile()));
    // The log is not cleared between the two rounds, so this also rules out that the first one
    // read its file.
    EXPECT_THAT(logs(), ::testing::Not(HasSubstr("loading setup variables")));
  }
  // The tenant named in the leftover files must not replace the enrolled one in the store either.
  EXPECT_EQ(stored(kTenantID), "t1");
}

TEST_F(Kestle, BadInstallFileIsKeptUntilACorrectedOneEnrols) {
  // A fresh machine: nothing is stored, the file stays for a person to correct, and the error
  // names the setting and the file.
  writeInstallFile("TENANT_ID=t1\nSITE_SECRET=TENANT:SITE_SECRET_BASE64\n");
  // Validation has to come before storing and deleting. Were the bad value stored, registration
  // would fail on it later; were the file deleted, there would be nothing left to correct.
  auto t = build();
  ASSERT_FALSE(t);
  EXPECT_THAT(t.error().Text(), HasSubstr("failed to set installation values: failed to load setup variables: "
                                          "invalid SITE_SECRET in the install file at " +
                                          installFile() + " "));
  EXPECT_EQ(stored(kTenantID), "<missing>");
  EXPECT_EQ(stored(kTenantSecret), "<missing>");
  EXPECT_TRUE(fs::exists(installFile()));
  EXPECT_THAT(logs(), ::testing::Not(HasSubstr("clearing setup variables")));

  writeInstallFile("TETGTV_AS=g9\nNPEC_SSGOQZ=b9UliiJ3\n");
  // The failed construction left no trace in the store, so this one goes through the normal first
  // install.
  t = build();
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_EQ(stored(kTenantID), "t1");
  EXPECT_EQ(stored(kTenantSecret), "c2VjcmV0");
  EXPECT_FALSE(fs::exists(installFile()));
}

// A stored tenant without an agent ID and secret is provisional: a new install file may replace
// it, provided the file passes its checks. Once the agent is registered the file is no longer
// read, as the test of the leftover file shows.
TEST_F(Kestle, NewInstallFileReplacesATenantThatNeverRegistered) {
  // What an earlier start stored without checking it: a site secret registration cannot use.
  ASSERT_FALSE(store_->SetMultiple({{kTenantID, "t1"}, {kTenantSecret, "TENANT:SITE_SECRET_BASE64"}}));
  writeInstallFile("TENANT_ID=t1\nSITE_SECRET=not Base64\n");
  auto t = build();
  ASSERT_FALSE(t) << "a bad file replaces nothing";
  EXPECT_THAT(t.error().Text(), HasSubstr("invalid SITE_SECRET in the install file at " + installFile()));
  // The old values are kept as they were, although they are unusable too: the file is checked as a
  // whole before anything is written.
  EXPECT_EQ(stored(kTenantSecret), "TENANT:SITE_SECRET_BASE64");
  EXPECT_TRUE(fs::exists(installFile()));

  writeInstallFile("TERAMY_SM=q7\nROWZ_VMWZJP=y7VfheJ5\n");
  // The replacement covers the tenant ID as well as the secret, t1 giving way to t2, so both
  // stored values come from one file.
  t = build();
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_EQ((*t)->tenant.ID, "t2");
  EXPECT_EQ((*t)->tenant.secret, "c2VjcmV0");
  EXPECT_EQ(stored(kTenantID), "t2");
  EXPECT_EQ(stored(kTenantSecret), "c2VjcmV0");
  EXPECT_FALSE(fs::exists(installFile()));
  EXPECT_THAT(logs(), HasSubstr("install file found for an agent that never registered"));

  // Without a file the stored tenant goes on to registration, as before.
  t = build();
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_EQ((*t)->tenant.ID, "t2");
  EXPECT_EQ((*t)->tenant.secret, "c2VjcmV0");

  // A tenant the configuration sets is never replaced by a file.
  cfg_.MockTenantID = "mt";
  // Three candidates now compete: mt from the configuration, t2 in the store and t3 in the file.
  // The configuration wins and is written to the store, and the file is still deleted.
  writeInstallFile("TELXSW_MX=h0\nEFSA_ERKHRN=h8XusbJ9\n");
  t = build();
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_EQ((*t)->tenant.ID, "mt");
  EXPECT_EQ(stored(kTenantID), "mt");
  EXPECT_FALSE(fs::exists(installFile()));
}

// With tenant, agent and token all given by the configuration, construction succeeds although
// there is no install file, stored identity or backup.
TEST_F(Kestle, MockValuesSkipTheInstallFile) {
  cfg_.MockTenantID = "mt";
  cfg_.MockTarnwayID = "ma";
  cfg_.MockTarnwaySecret = "bW9jaw==";
  cfg_.MockAuthenticationJwt = "mock.jwt";
  auto t = build();
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_TRUE((*t)->isRegistered());
  // The configured token is put straight into the shared holder, where the other components read
  // it.
  EXPECT_EQ((*t)->jwt->Get(), "mock.jwt");
  EXPECT_FALSE(authenticate(base::Context::Background(), **t)) << "a mock token skips authentication";
  EXPECT_THAT(logs(), HasSubstr("Agent ma is already authenticated"));
  // The agent's ID may stand in the log, but its secret may not, not even in its Base64 form.
  EXPECT_THAT(logs(), ::testing::Not(HasSubstr("bW9jaw==")));

  // The configured agent secret is decoded during construction, so a malformed one fails the start
  // at once rather than at the first handshake.
  cfg_.MockTarnwaySecret = "not base64!";
  t = build();
  ASSERT_FALSE(t);
  EXPECT_THAT(t.error().Text(), HasSubstr("failed to set registration values: failed to decode tarnway secret: "));
}

// Follows one identity through its backup: written to the registry, left alone while the IDs are
// the same, restored into an empty store, and refused once the vault key no longer fits.
TEST_F(Kestle, BackupRoundTripAndRestore) {
  writeInstallFile("TETGTV_AS=g9\nNPEC_SSGOQZ=b9UliiJ3\n");
  auto t = build();
  ASSERT_TRUE(t);
  (*t)->endUser = kestle::EndUser{"a1", std::string("\x01\x02raw", 5)};
  // The agent is set by hand in place of a registration. Its secret holds two control bytes and
  // the three letters raw, given with the explicit length 5, to show that binary secrets survive
  // the text forms of registry and store.
  ASSERT_FALSE((*t)->backUpAgentData());

  auto key = agent::platform::RegistryKey::Open(kBackupKeyPath);
  ASSERT_TRUE(key) << "the writing step creates the key";
  // The IDs are kept in the clear, which lets a later backup compare them without decrypting
  // anything; the secret alone is sealed.
  EXPECT_EQ(*key->GetString("TENANT_ID"), "t1");
  EXPECT_EQ(*key->GetString("TARNWAY_ID"), "a1");
  const std::string sealed = *key->GetString("TARNWAY_SECRET");
  auto vaultKey = core::DecodeStdBase64(kVaultKey);
  // The secret has two layers: its raw bytes are first put into Base64, and that text is encrypted
  // under the decoded vault key. Opening the backup therefore gives Base64, not the raw secret.
  EXPECT_EQ(*core::DecryptV3(sealed, *vaultKey), core::EncodeStdBase64(std::string("\x01\x02raw", 5)));
  key->Close();
  const fs::path keyDir = root_ / "platform" / "registry" / "HKLM" / "SOFTWARE" / "Corvel" / "Corvel Agent";
  // On the emulated machine the key is a directory, so its access rule shows in the mode bits.
  // Masking with perms::all leaves the nine permission bits, of which just the owner's three may
  // be set.
  EXPECT_EQ(fs::status(keyDir).permissions() & fs::perms::all, fs::perms::owner_all) << "admin-only key";

  // Same IDs: nothing is rewritten, not even a changed secret.
  (*t)->endUser.secret = "other";
  // The IDs alone decide whether anything is written, so changing the secret in memory while both
  // IDs stay the same does not reach the registry.
  ASSERT_FALSE((*t)->backUpAgentData());
  EXPECT_THAT(logs(), HasSubstr("no change to tenant or agent ID; not backing anything up"));
  EXPECT_EQ(*agent::platform::RegistryKey::Open(kBackupKeyPath)->GetString("TARNWAY_SECRET"), sealed);

  // The vault lost: the next construction restores from the registry, without an install file.
  store_ = std::make_shared<agent::vault::volatilevault::VolatileVault>();
  // The first construction deleted the install file, so the registry is the one remaining source
  // of the identity.
  auto restored = build();
  ASSERT_TRUE(restored) << restored.error().Text();
  EXPECT_EQ((*restored)->tenant.ID, "t1");
  EXPECT_EQ((*restored)->endUser.ID, "a1");
  EXPECT_EQ((*restored)->endUser.secret, std::string("\x01\x02raw", 5));
  // A restore also fills the store again, in the same Base64 form a registration would leave, so
  // the next start finds the identity there without needing the backup.
  EXPECT_EQ(stored(kTarnwaySecret), core::EncodeStdBase64(std::string("\x01\x02raw", 5)));
  EXPECT_THAT(logs(), HasSubstr("loaded agent data from backup, syncing with store"));

  // A secret that no longer opens (the vault key changed) leaves an incomplete backup.
  store_ = std::make_shared<agent::vault::volatilevault::VolatileVault>();
  // The IDs still read back, being in the clear, but the secret sealed under the old key does not
  // open. That leaves part of an identity, which must not reach the store.
  vaultCfg_.File.EncryptionKeyBase64 = core::EncodeStdBase64("another key of thirty bytes!!!");
  auto failed = build();
  ASSERT_FALSE(failed);
  // The decryption failure itself is just logged; the construction's error is the incomplete
  // backup, so a caller matches one cause however the backup came to be partial.
  EXPECT_TRUE(base::Is(failed.error(), errIncompleteBackup));
  EXPECT_THAT(logs(), HasSubstr("failed to load agent data from backup: failed to decrypt agent secret from the "
                                "registry: failed to decrypt value: "));
}

// A tenant ID without an agent ID and secret is neither a usable identity nor an empty backup.
// Taking it for a first install would hide the damage, so construction stops.
TEST_F(Kestle, IncompleteBackupFailsTheConstruction) {
  {
    auto key = agent::platform::RegistryKey::Create(kBackupKeyPath);
    ASSERT_TRUE(key);
    ASSERT_FALSE(key->SetString("TENANT_ID", "t1"));
  }
  auto t = build();
  ASSERT_FALSE(t);
  EXPECT_TRUE(base::Is(t.error(), errIncompleteBackup));
  EXPECT_EQ(t.error().Text(),
            "failed to set installation values: failed to sync store with backup: incomplete backup data detected; "
            "not syncing with store");
}

// Here the registry key is absent altogether, which is the normal state of a new machine: the
// failed opening is logged and the install file is read. Compare the partial key, which is an
// error.
TEST_F(Kestle, NoBackupKeyIsAFirstInstall) {
  writeInstallFile("TETGTV_AS=g9\nNPEC_SSGOQZ=b9UliiJ3\n");
  auto t = build();
  ASSERT_TRUE(t);
  EXPECT_THAT(logs(), HasSubstr("failed to load agent data from backup: failed to open registry key: "));
  EXPECT_THAT(logs(), HasSubstr("no agent data found in backup"));
}

// Gives extractEnduserIDAndSecret the replies a registration may receive. ID and secret are taken
// from the top level, or from the data member when the top level holds neither; a top level with
// just one of them is refused even if data is complete, as the a3 row shows.
TEST_F(Kestle, CreateReplies) {
  const std::string site = "c2l6PN6cBLVtGZS=";  // "site-secret"
  // Sealed the way the cloud does it, under the raw site secret, while the function receives that
  // secret's Base64 text. A row can thus succeed only if the function decodes the text before it
  // decrypts.
  const std::string sealed = *core::EncryptV3("agent-secret", "site-secret");
  struct Case {
    const char* name;
    std::string body;
    std::string id;     // expected agent ID; empty: refused
    std::string error;  // part of the refusal
  } cases[] = {
      {"top level", R"({"id":"a1","secret":")" + sealed + R"(","status":"ok"})", "a1", ""},
      {"data only", R"({"data":{"id":"a2","secret":")" + sealed + R"("}})", "a2", ""},
      {"top level not empty, data ignored", R"({"id":"a3","secret":"","data":{"id":"a3","secret":")" + sealed + R"("}})",
       "", "no endpoint secret or ID: a3 received in from the payload: error extracting end user"},
      {"null", "null", "", "no endpoint secret or ID:  received in from the payload: error extracting end user"},
      {"empty", "", "", "empty input or site secret: error extracting end user"},
      {"not JSON", "{", "", "error extracting end user: [json.exception.parse_error.101] parse error at line 1, column 2"},
      {"not JSON, the secret not echoed", R"({"id":"a5","secret":")" + sealed + "\n", "",
       "error extracting end user: [json.exception.parse_error.101]"},
      {"status of another type", R"({"id":"a1","secret":")" + sealed + R"(","status":200})", "",
       "error extracting end user: cannot read a JSON number as the text of the member \"status\""},
      {"null status", R"({"id":"a6","secret":")" + sealed + R"(","status":null})", "a6", ""},
      {"id of another type", R"({"id":7,"secret":")" + sealed + R"("})", "",
       "error extracting end user: cannot read a JSON number as the text of the member \"id\""},
      {"reply an array", "[]", "", "error extracting end user: cannot read a JSON array as the reply"},
      {"bad envelope", R"({"id":"a4","secret":"AAAA"})", "",
       "error extracting end user, failed to decrypt endpoint secret: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto user = extractEnduserIDAndSecret(logger_, c.body, site);
    if (!c.id.empty()) {
      ASSERT_TRUE(user) << user.error().Text();
      EXPECT_EQ(user->ID, c.id);
      EXPECT_EQ(user->secret, "agent-secret");
    } else {
      ASSERT_FALSE(user);
      // Unreadable JSON, a member of the wrong type, missing fields and a failed decryption share
      // this one cause, and the text after it tells them apart.
      EXPECT_TRUE(base::Is(user.error(), errEnduserExtract));
      EXPECT_THAT(user.error().Text(), HasSubstr(c.error));
      // A parser may quote the text it last read, and in a reply that can be the secret, so even
      // the encrypted form is kept out of the error.
      EXPECT_THAT(user.error().Text(), ::testing::Not(HasSubstr(sealed)));
    }
  }
  // The log gathers over the whole table, so this and the next check speak for all rows together.
  EXPECT_THAT(logs(), HasSubstr("response payload missing expected fields"));
  EXPECT_THAT(logs(), ::testing::Not(HasSubstr(sealed))) << "the secret member is not logged";
}

// The agent ID stands in URLs, in the log agent's configuration and in the logs: only the form the
// cloud issues is taken, and nothing is stored otherwise.
TEST_F(Kestle, AgentIDForms) {
  const std::string site = "c2l6PN6cBLVtGZS=";  // "site-secret"
  const std::string sealed = *core::EncryptV3("agent-secret", "site-secret");
  struct Case {
    // Includes the quotes, so escapes are resolved by the JSON parser before the ID is judged: the
    // row with a backslash and n tests a real line break. The length limit lies between two rows,
    // 36 characters being accepted, the length of a UUID with its hyphens, and 37 refused.
    std::string id;  // the JSON text of the reply's "id"
    bool ok;
  } cases[] = {
      {R"("8d3f0c52-1b7e-4d3a-9c1e-0f6b2a7d9e41")", true},
      {R"("8D3F0C52-1B7E-4D3A-9C1E-0F6B2A7D9E41")", true},
      {R"("agent-1")", true},
      {"\"" + std::string(36, 'a') + "\"", true},
      {"\"" + std::string(37, 'a') + "\"", false},
      {R"("g-agent?x=1#frag")", false},
      {R"("{injected:[1,2]}")", false},
      {R"("agent\nid")", false},
      {R"("agent\r\nHost: x")", false},
      {R"("a/../b")", false},
      {R"("a b")", false},
      {R"("\u00e9t\u00e9")", false},
      {"\"" + std::string(1 << 20, 'a') + "\"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id.substr(0, 60));
    sink_->Clear();
    auto user = extractEnduserIDAndSecret(logger_, R"({"id":)" + c.id + R"(,"secret":")" + sealed + R"("})", site);
    if (c.ok) {
      ASSERT_TRUE(user) << user.error().Text();
      continue;
    }
    ASSERT_FALSE(user);
    EXPECT_TRUE(base::Is(user.error(), errEnduserExtract));
    EXPECT_THAT(user.error().Text(), HasSubstr("is not in the form the cloud issues"));
    // The last row's ID is 1 << 20, or 1,048,576, characters long. A bound of 300 on the whole
    // text shows that the error describes the ID without repeating it.
    EXPECT_LT(user.error().Text().size(), 300u) << "the ID is not in the error";
  }

  // Through the registration: the refused ID is neither stored nor kept.
  uint16_t port = 0;
  const int listener = listenOnLoopback(port);
  ASSERT_GE(listener, 0);
  // The secret in this reply is good and opens with the site secret, so the ID is the one reason
  // for a refusal.
  const std::string reply = R"({"id":"g-agent?x=1#frag","secret":")" + sealed + R"("})";
  // Plays the cloud for a single connection: reads one request to its end, answers it and closes.
  std::thread cloud([&] {
    const int conn = accept(listener, nullptr, nullptr);
    if (conn < 0) return;
    // The whole request, so that closing the connection does not reset it.
    std::string request;
    char buf[4096];
    // A request is complete when the blank line after the headers has come and the announced body
    // follows it. The 16 is the length of the header's name with its colon and blank, and the 4
    // that of the blank line's characters: if that line starts at byte 100 and the body has 40
    // bytes, 144 bytes are needed. With no length header the body counts as empty.
    auto complete = [&request] {
      const size_t end = request.find("\r\n\r\n");
      if (end == std::string::npos) return false;
      const size_t at = request.find("Content-Length: ");
      const size_t length = at == std::string::npos ? 0 : std::stoul(request.substr(at + 16));
      return request.size() >= end + 4 + length;
    };
    while (!complete()) {
      const ssize_t n = read(conn, buf, sizeof buf);
      // An early end of the connection or a read error ends the loop as well, so the thread cannot
      // wait for bytes that will not come.
      if (n <= 0) break;
      request.append(buf, static_cast<size_t>(n));
    }
    const std::string answer =
        fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", reply.size(), reply);
    (void)!write(conn, answer.data(), answer.size());
    close(conn);
  });
  // Filled by hand rather than by NewKestle, so the test can point it at the loopback listener and
  // give it a tenant without an install file.
  TarnwayImpl t;
  t.logger = logger_;
  t.cfg = cfg_;
  t.apiHost = fmt::format("http://127.0.0.1:{}", port);
  t.tenant = {"t1", site};
  t.secretStore = store_;
  // With a registration token already in the holder, registerAgent can be called directly; the
  // fake cloud then has just the registration request to answer.
  t.jwt->Set("registration.jwt");
  base::Error err = registerAgent(base::Context::Background(), t, false);
  // Joined before the assertions, because a failing ASSERT returns from the test and destroying a
  // thread that is still joinable ends the whole process.
  cloud.join();
  close(listener);
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, errEnduserCreate));
  EXPECT_THAT(err.Text(), HasSubstr("is not in the form the cloud issues"));
  // Memory and store must agree that there is no agent. A refused ID left in either would make the
  // agent look partly registered.
  EXPECT_EQ(t.endUser.ID, "");
  EXPECT_EQ(stored(kTarnwayID), "<missing>");
  EXPECT_EQ(stored(kTarnwaySecret), "<missing>");
}

// Tenant and agent IDs are escaped where they stand as segments of a path, so that no text of
// theirs cuts the address short or adds to it.
TEST_F(Kestle, IDsAreEscapedInTokenAddresses) {
  // Nothing needs to answer here: the requests go to port 1 of the local machine and their results
  // are ignored, since the address that was built can be read from the log.
  TarnwayImpl t;
  t.logger = logger_;
  t.cfg = cfg_;
  t.cfg.RegistrationReqTimeout = std::chrono::seconds(2);
  t.apiHost = "http://127.0.0.1:1";
  // Both IDs hold characters that have a meaning in a URL. Unescaped, the slash would add a path
  // segment, the question mark would begin a query and the hash sign would cut off the rest,
  // including the final /jwt.
  t.tenant = {"t/1?x", core::EncodeStdBase64("site-secret")};
  t.endUser = {"g-agent?x=1#frag", "agent-secret"};
  (void)t.Authenticate(base::Context::Background(), false);
  // The address is the host, the gateway prefix, the tenant, the agent prefix, the agent and the
  // suffix. Escaping applies to the two IDs alone, so t/1?x becomes t%2F1%3Fx while the slashes of
  // the configured parts remain.
  EXPECT_THAT(logs(), HasSubstr("http://127.0.0.1:1/v2/end-user/tenants/t%2F1%3Fx/end-user-agents/g-agent%3Fx%3D1%23frag/jwt"));
  // The registration token belongs to the tenant, before there is an agent, so its address has no
  // agent segment.
  t.endUser = {};
  (void)retrieveRegistrationJWT(base::Context::Background(), t, false);
  EXPECT_THAT(logs(), HasSubstr("http://127.0.0.1:1/v2/end-user/tenants/t%2F1%3Fx/jwt"));
}

// The budget for retrying a registration is what remains of the token's life less five minutes. A
// token with 180 s left gives 3 - 5 = -2 minutes, so the result can be negative; one with 3600 s
// left gives 60 - 5 = 55 minutes.
TEST_F(Kestle, CreateRetryBudget) {
  // The expiry is passed as text and placed in the JSON unchanged, which allows values that no
  // integer type here could carry, such as 1e300. The signature part is a dummy, so the budget
  // must come from reading the token, not from verifying it.
  auto token = [](const std::string& exp) {
    return b64url(R"({"alg":"none"})", false) + "." + b64url(R"({"exp":)" + exp + "}", false) + ".sig";
  };
  const base::TimePoint now = base::TimePoint(std::chrono::seconds(1'000'000));
  EXPECT_EQ(createRetryBudget(logger_, token("1000180"), now), -std::chrono::minutes(2));
  EXPECT_EQ(createRetryBudget(logger_, token("1003600"), now), std::chrono::minutes(55));
  // Past the clock's range the token does not run out within any budget.
  for (const char* far : {"253402300799", "1e300", "18446744073709551615"}) {
    // Converting such an expiry to the clock's units could overflow and turn a distant date into a
    // past one. A result above 200 years shows that this does not happen.
    EXPECT_GT(createRetryBudget(logger_, token(far), now), std::chrono::hours(24 * 365 * 200)) << far;
  }
  // A token that cannot be read is treated as if it had four hours left, and the same five minutes
  // are taken off: 3 h 55 min. The failure is logged and does not stop the registration.
  EXPECT_EQ(createRetryBudget(logger_, "garbage", now), std::chrono::hours(3) + std::chrono::minutes(55));
  EXPECT_THAT(logs(), HasSubstr("failed to parse JWT: "));
}

// Compares the whole text, so member names, their order and the fixed id and name are all part of
// what is checked. In the second body each of the two invalid bytes becomes the three-byte UTF-8
// replacement character, since a JSON library may refuse to write text that is not valid UTF-8.
TEST_F(Kestle, CreateRequestBody) {
  EXPECT_EQ(buildEndUserCreateBody("t1", "SN-1"),
            R"({"id":"ABCDSS-1238972-DGHJSDF-789123","name":"endUserAgentCreate","body":{"tenantId":"t1","biosSerial":"SN-1"}})");
  // An OEM code-page serial (0x99 and 0xD5 are no UTF-8) is repaired, not thrown out of the start.
  EXPECT_EQ(buildEndUserCreateBody("t1", "SN\x99-\xd5"),
            R"({"id":"ABCDSS-1238972-DGHJSDF-789123","name":"endUserAgentCreate","body":{"tenantId":"t1","biosSerial":"SN)"
            "\xef\xbf\xbd-\xef\xbf\xbd\"}}");
}

// Both handshakes check for their ID and secret before anything else. The object here has no host
// and no configuration set, so the expected texts show that the refusal comes before a request is
// built.
TEST_F(Kestle, SanityChecks) {
  auto t = std::make_shared<TarnwayImpl>();
  t->logger = logger_;
  base::Error err = retrieveRegistrationJWT(base::Context::Background(), *t, false);
  EXPECT_TRUE(base::Is(err, errSanityCheckFail));
  EXPECT_EQ(err.Text(), "missing tenant ID or secret: sanity check failed");
  err = t->Authenticate(base::Context::Background(), false);
  EXPECT_EQ(err.Text(), "missing agent ID or secret: sanity check failed");
}

// The registration attempt made while the program is assembled runs before the service control
// manager hears from the service, so it is cut off after 20 s and counts as a transient failure:
// the start hook tries again. The cloud here accepts the connection and never answers.
TEST_F(Kestle, AssemblyRegistrationAttemptIsBoundedAndTransient) {
  uint16_t port = 0;
  // No thread accepts on this listener: the system completes the connection from the listen queue,
  // and the client then waits for an answer that does not come.
  const int listener = listenOnLoopback(port);
  ASSERT_GE(listener, 0);

  base::FakeClock clock;
  auto t = std::make_shared<TarnwayImpl>();
  t->logger = logger_;
  t->cfg = cfg_;
  t->clock = &clock;
  t->apiHost = fmt::format("http://127.0.0.1:{}", port);
  t->tenant = {"t1", core::EncodeStdBase64("site-secret")};
  // Runs on another thread because the call blocks until its deadline, and the deadline moves only
  // when this thread advances the fake clock.
  auto done = std::async(std::launch::async, [&] { return attemptRegistration(base::Context::Background(), logger_, *t); });
  // The clock may be moved only after the attempt has set its deadline. Advancing earlier would
  // place the deadline after the jump, and the waits below would no longer measure the limit.
  ASSERT_TRUE(clock.BlockUntilPending(1));
  // Stops 1 ms short of the limit, at 19.999 s, so that the next millisecond alone decides. The
  // default request timeout of 25 s lies beyond both points and cannot be what ends the attempt.
  clock.Advance(kAttemptRegistrationLimit - std::chrono::milliseconds(1));
  // Real time, since the other thread needs a moment to react; a limit that was too short would
  // show as a finished call within these 200 ms.
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout) << "cut off too early";
  clock.Advance(std::chrono::milliseconds(1));
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  base::Error err = done.get();
  // The attempt swallows the timeout and just logs it. An error here would fail the assembly, and
  // the start hook would not get its turn to try again.
  EXPECT_FALSE(err) << err.Text();
  EXPECT_THAT(logs(), HasSubstr("failed to retrieve registration JWT: "));
  EXPECT_THAT(logs(), HasSubstr("context deadline exceeded"));
  close(listener);
}

// The names and order of the settings are compared as a whole, so a renamed, added or moved field
// shows up here. Nested structures contribute their own name as a prefix: Path in FileVault
// becomes FILE_VAULT_PATH.
TEST_F(Kestle, ConfigurationTable) {
  Config c;
  std::vector<std::string> keys;
  for (const auto& f : wirekit::fxenv::Describe(c)) keys.push_back(f.key);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "VAULT_TYPE", "FILE_VAULT_PATH", "MOCK_TENANT_ID", "MOCK_TARNWAY_ID", "MOCK_TARNWAY_SECRET",
                      "MOCK_AUTHENTICATION_JWT", "REGISTER_ENDPOINT_URL_SUFFIX", "GATEWAY_URL_PREFIX",
                      "GATEWAY_URL_SUFFIX", "AUTH_URL_PREFIX", "JWT_HEADER", "REGISTRATION_REQ_TIMEOUT",
                      "MAX_OCRA_RETRY_DURATION", "SETUP_FILE_NAME", "CREDS_REQUEST_TIMEOUT", "CREDS_POLLING_INTERVAL"}));
  // These values are written out again as plain numbers, so that changing a default takes a
  // deliberate change here too.
  const Config d = defaults();
  EXPECT_EQ(d.VaultType, "file");
  EXPECT_EQ(d.FileVault.Path, "kestle");
  EXPECT_EQ(d.Setup.FileName, "creds");
  EXPECT_EQ(d.RegistrationReqTimeout, std::chrono::seconds(25));
  EXPECT_EQ(d.MaxOcraRetryDuration, std::chrono::hours(24));
  EXPECT_EQ(d.CredsPollingInterval, std::chrono::hours(1));
}

// Counts the polls; answers with `creds` once `failures` polls were refused.
class countingPoller final : public CredentialPoller {
 public:
  base::Result<AwsCreds> PollForCredentials(const base::Context&, const std::string& token) override {
    // The polling task calls this while the test thread asks for the count, so both go through the
    // mutex.
    std::lock_guard lock(mu);
    // Recorded before the outcome is decided, so refused polls count as well, and the list also
    // shows which token each poll carried.
    tokens.push_back(token);
    if (failures > 0) {
      --failures;
      return base::Errorf("got {} response", 401);
    }
    return AwsCreds{"AK", "SK"};
  }
  size_t count() {
    std::lock_guard lock(mu);
    return tokens.size();
  }
  std::mutex mu;
  std::vector<std::string> tokens;
  // Counts down to 0, after which polls succeed. The test sets it before polling begins, when no
  // other thread can reach it.
  int failures = 0;
};

// Checks the timetable of the polls: one at once, a repeat after 10 s if that one failed, then one
// per interval, which is an hour by default.
TEST_F(Kestle, CredentialPollerSchedule) {
  base::FakeClock clock;
  auto poller = std::make_shared<countingPoller>();
  poller->failures = 1;  // the first poll is refused
  TarnwayImpl t;
  t.logger = logger_;
  t.cfg = cfg_;
  t.clock = &clock;
  t.credsPoller = poller;
  t.jwt->Set("registration.jwt");
  // The file already holds the same pair that the poller will return, so a successful poll finds
  // nothing changed and the log agent is not restarted in this test.
  fs::create_directories(root_ / "common" / "Loomfield" / "data");
  std::ofstream(root_ / "common" / "Loomfield" / "data" / "aws_creds")
      << "aws_access_key_id = AK\naws_secret_access_key = SK\n";
  // Waits in real time for the polling task to catch up after the fake clock has moved, 500 times
  // 10 ms or 5 s at most, and returns the count reached so that a failure shows the number.
  auto waitFor = [&](size_t n) {
    for (int i = 0; i < 500 && poller->count() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return poller->count();
  };
  const base::Context ctx = base::Context::WithCancel(base::Context::Background());
  ASSERT_FALSE(startCredentialPoller(ctx, (root_ / "common").string(), t));
  // Read without waiting, because the first poll runs inside the call itself. Its refusal is
  // logged and does not fail the start.
  EXPECT_EQ(poller->count(), 1u);
  EXPECT_THAT(logs(), HasSubstr("failed to retrieve aws credentials: got 401 response"));

  // A poll is counted before the task sets its next timer, so the test must wait for that timer
  // before each jump that is meant to set it off.
  ASSERT_TRUE(clock.BlockUntilPending(1));
  clock.Advance(std::chrono::seconds(10));
  EXPECT_EQ(waitFor(2), 2u) << "a failed first poll is repeated after 10 s";
  // Changed between two polls, as when the agent's token replaces the registration token; the
  // third poll must carry the new one.
  t.jwt->Set("agent.jwt");
  ASSERT_TRUE(clock.BlockUntilPending(1));
  clock.Advance(std::chrono::minutes(59));
  // Gives a poll that came too early the time to show itself; without the pause the count could be
  // read before the task had run.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(poller->count(), 2u) << "then the interval";
  // Makes 59 + 1 = 60 minutes since the second poll, exactly the interval.
  clock.Advance(std::chrono::minutes(1));
  EXPECT_EQ(waitFor(3), 3u);
  EXPECT_EQ(poller->tokens.back(), "agent.jwt") << "each poll reads the holder again";

  ctx.Cancel();
  // The task uses the clock and the identity, both locals of this test, so it has to end before
  // they are destroyed.
  ASSERT_TRUE(t.pollerTasks->WaitFor(std::chrono::seconds(30)));
  EXPECT_THAT(logs(), HasSubstr("context closed"));
}

// The restart of the log agent that a changed credential begins is a task of the enrolment hook:
// its stop returns once the polling task and the restart have ended.
TEST_F(Kestle, StopReturnsOnceThePollerAndTheRestartItBeganHaveEnded) {
  // Takes the place of the tool that stops and starts services and records the verbs it is called
  // with, so the restart can be followed without touching a real service.
  agent::loomfield::testing::FakeNetTool net(root_ / "bin");
  // This clock is not advanced in the test, so the restart's pause cannot run out by itself; the
  // cancelled context has to end it.
  base::FakeClock clock;
  auto t = std::make_shared<TarnwayImpl>();
  t->logger = logger_;
  t->cfg = cfg_;
  t->clock = &clock;
  t->credsPoller = std::make_shared<countingPoller>();  // answers AK and SK
  fs::create_directories(root_ / "common" / "Loomfield" / "data");
  // Differs from the pair the poller returns, and this difference is what sets off the restart.
  std::ofstream(root_ / "common" / "Loomfield" / "data" / "aws_creds")
      << "aws_access_key_id = OLD\naws_secret_access_key = OLD\n";
  const base::Context root = base::Context::WithCancel(base::Context::Background());
  wirekit::fx::testing::HookRecorder lc;
  addRegAuthStartupHook(root, lc, t, (root_ / "common").string());
  // Called directly instead of through the start hook, so no enrolment or handshake is needed. The
  // task is kept in the identity, which the hook shares, and so the stop hook can find and await
  // it.
  ASSERT_FALSE(startCredentialPoller(root, (root_ / "common").string(), *t));
  ASSERT_TRUE(net.WaitVerbs("stop\n"));  // the restart now pauses for the service to stop
  // Cancelled while the restart is pausing between stop and start, the moment at which a stop that
  // did not wait would leave work behind.
  root.Cancel();
  // The stop gets 10 s of real time; with the fake clock its deadline would not arrive, and a stop
  // that hung would hang the test.
  ASSERT_FALSE(lc.Named("kestle").on_stop(
      base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(10), base::SystemClock())));
  // Two endings are valid: the restart went on to start the service, or it gave up and logged so.
  // With neither in evidence it was still under way when the stop returned.
  EXPECT_TRUE(net.Verbs() == "stop\nstart\n" || logs().find("failed to restart log agent") != std::string::npos)
      << "the stop returned while the restart still paused";
}

// The one source of each default: the member initialisers, which the loader and the table use.
TEST(KestleConfig, DefaultsAreTheInitialisers) { wirekit::fxenv::testing::ExpectDefaultsAreTheInitialisers<Config>(); }

}  // namespace
}  // namespace shell::kestle
