// The host layer's Windows backends against Windows itself: access lists of the data folders and
// of the registry backup key, registry and credential round trips, change notification of the
// configuration file, and the command runner's limit on a whole process tree.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <wincred.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "internal/setup/setup.h"
#include "libs/base/context.h"
#include "platform/acl.h"
#include "platform/credentials.h"
#include "platform/exec.h"
#include "platform/files.h"
#include "platform/filewatch.h"
#include "platform/registry.h"
#include "platform/syserror.h"

namespace fs = std::filesystem;
namespace platform = agent::platform;

namespace {

// One entry of an access list: the account's SID, the rights and the inheritance flags.
using Entry = std::tuple<std::string, uint32_t, uint32_t>;

constexpr char kSystem[] = "S-1-5-18";
constexpr char kAdministrators[] = "S-1-5-32-544";
constexpr char kUsers[] = "S-1-5-32-545";
constexpr uint32_t kReadAndList = 0x1200a9;  // FILE_GENERIC_READ | FILE_GENERIC_EXECUTE
constexpr uint32_t kFolder = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;

struct AccessList {
  bool is_protected = false;
  std::vector<Entry> entries;
};

AccessList Describe(PSECURITY_DESCRIPTOR sd, PACL dacl) {
  AccessList out;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (GetSecurityDescriptorControl(sd, &control, &revision)) out.is_protected = (control & SE_DACL_PROTECTED) != 0;
  for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    if (allowed->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) {
      out.entries.emplace_back("type " + std::to_string(allowed->Header.AceType), 0, 0);
      continue;
    }
    LPSTR sid = nullptr;
    ConvertSidToStringSidA(reinterpret_cast<PSID>(&allowed->SidStart), &sid);
    out.entries.emplace_back(sid ? sid : "?", allowed->Mask, allowed->Header.AceFlags);
    if (sid) LocalFree(sid);
  }
  return out;
}

AccessList FileAccessList(const fs::path& p) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD rc = GetNamedSecurityInfoW(p.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                   nullptr, &sd);
  EXPECT_EQ(rc, 0u) << p;
  if (rc != 0) return {};
  AccessList out = Describe(sd, dacl);
  LocalFree(sd);
  return out;
}

AccessList KeyAccessList(const std::string& path) {
  HKEY key = nullptr;
  LONG rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, READ_CONTROL, &key);
  EXPECT_EQ(rc, 0) << path;
  if (rc != 0) return {};
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD got = GetSecurityInfo(key, SE_REGISTRY_KEY, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, &sd);
  RegCloseKey(key);
  EXPECT_EQ(got, 0u) << path;
  if (got != 0) return {};
  AccessList out = Describe(sd, dacl);
  LocalFree(sd);
  return out;
}

std::string Unique(const std::string& what) {
  return what + "-" + std::to_string(GetCurrentProcessId()) + "-" +
         ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

// Under Wine, files keep no access lists (it shows one made from the Unix mode, whatever was
// set), and registry keys hand none down to the subkeys created in them.
bool UnderWine() {
  return GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version") != nullptr;
}

// A folder of its own under the temporary folder, removed afterwards.
class TempRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / Unique("agent-host");
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path root_;
};

// --- access lists --------------------------------------------------------------------------

using WindowsAccessLists = TempRoot;

// The default layout: the common data folder is readable by Users; the program's own folder and
// what is created in it (vault files, the installers folder) only by SYSTEM and Administrators.
TEST_F(WindowsAccessLists, DataFoldersOfTheDefaultLayout) {
  ASSERT_EQ(_putenv_s("ProgramData", root_.string().c_str()), 0);
  auto own = agent::setup::getContentDir({}, "Wayfield");
  _putenv_s("ProgramData", "");
  ASSERT_TRUE(own) << own.error().Text();
  if (UnderWine()) GTEST_SKIP() << "the access lists of files cannot be read back under Wine";
  const fs::path common = root_ / "Corvel" / "data";
  EXPECT_EQ(fs::path(*own), common / "Wayfield");

  // What the programs write there afterwards: a vault file and the installers folder in the own
  // folder, the shared configuration file in the common one.
  ASSERT_FALSE(platform::WriteFileSynced((common / "Wayfield" / "vault.json").string(), "{}", 0640));
  ASSERT_FALSE(platform::MakeDirectories((common / "Wayfield" / "installers").string(), 0770));
  ASSERT_FALSE(platform::WriteFileSynced((common / "config").string(), "port=1\n", 0640));

  const uint32_t full = FILE_ALL_ACCESS, inherited = INHERITED_ACE;
  struct Case {
    fs::path path;
    bool is_protected;
    std::vector<Entry> want;
  };
  const Case cases[] = {
      {common, true, {{kSystem, full, kFolder}, {kAdministrators, full, kFolder}, {kUsers, kReadAndList, kFolder}}},
      {common / "config", false, {{kSystem, full, inherited}, {kAdministrators, full, inherited}, {kUsers, kReadAndList, inherited}}},
      {common / "Wayfield", true, {{kSystem, full, kFolder}, {kAdministrators, full, kFolder}}},
      {common / "Wayfield" / "vault.json", false, {{kSystem, full, inherited}, {kAdministrators, full, inherited}}},
      {common / "Wayfield" / "installers", false,
       {{kSystem, full, kFolder | inherited}, {kAdministrators, full, kFolder | inherited}}},
  };
  for (const Case& c : cases) {
    AccessList got = FileAccessList(c.path);
    EXPECT_EQ(got.is_protected, c.is_protected) << c.path;
    EXPECT_EQ(got.entries, c.want) << c.path;
  }
}

// A protection replaces what was there, on a folder and on a single file.
TEST_F(WindowsAccessLists, ProtectionReplacesTheList) {
  const fs::path file = root_ / "creds";
  std::ofstream(file) << "TENANT_ID=t\n";
  base::Error missing = platform::ProtectPath((root_ / "absent").string(), platform::PathProtection::kUsersRead);
  EXPECT_EQ(platform::SystemErrorCode(missing), platform::kErrorFileNotFound) << missing.Text();
  if (UnderWine()) {
    EXPECT_FALSE(platform::ProtectPath(file.string(), platform::PathProtection::kAdministratorsOnly));
    GTEST_SKIP() << "the access lists of files cannot be read back under Wine";
  }
  for (auto [path, protection, want] : {
           std::tuple{root_, platform::PathProtection::kUsersRead,
                      std::vector<Entry>{{kSystem, FILE_ALL_ACCESS, kFolder},
                                         {kAdministrators, FILE_ALL_ACCESS, kFolder},
                                         {kUsers, kReadAndList, kFolder}}},
           std::tuple{file, platform::PathProtection::kAdministratorsOnly,
                      std::vector<Entry>{{kSystem, FILE_ALL_ACCESS, 0}, {kAdministrators, FILE_ALL_ACCESS, 0}}},
           std::tuple{root_, platform::PathProtection::kAdministratorsOnly,
                      std::vector<Entry>{{kSystem, FILE_ALL_ACCESS, kFolder}, {kAdministrators, FILE_ALL_ACCESS, kFolder}}},
       }) {
    ASSERT_FALSE(platform::ProtectPath(path.string(), protection)) << path;
    AccessList got = FileAccessList(path);
    EXPECT_TRUE(got.is_protected) << path;
    EXPECT_EQ(got.entries, want) << path;
  }
}

// The registry backup key: SYSTEM and Administrators only, handed down to its subkeys, also when
// the key existed before with the rights of its parent.
TEST(WindowsRegistry, AdministratorsOnlyKey) {
  const std::string base = "SOFTWARE\\AgentHostTest\\" + Unique("backup");
  const uint32_t all = KEY_ALL_ACCESS;
  for (bool existed : {false, true}) {
    const std::string path = base + (existed ? "-existing" : "-new");
    if (existed) {
      ASSERT_TRUE(platform::RegistryKey::Create(path));
    }
    auto key = platform::RegistryKey::Create(path, platform::KeyProtection::kAdministratorsOnly);
    ASSERT_TRUE(key) << key.error().Text();
    AccessList got = KeyAccessList(path);
    if (!UnderWine()) {  // Wine does not keep the flag
      EXPECT_TRUE(got.is_protected) << path;
    }
    EXPECT_EQ(got.entries, (std::vector<Entry>{{kSystem, all, kFolder}, {kAdministrators, all, kFolder}})) << path;
    ASSERT_TRUE(platform::RegistryKey::Create(path + "\\sub"));
    if (!UnderWine()) {
      AccessList sub = KeyAccessList(path + "\\sub");
      EXPECT_FALSE(sub.is_protected);
      EXPECT_EQ(sub.entries, (std::vector<Entry>{{kSystem, all, kFolder | INHERITED_ACE},
                                                 {kAdministrators, all, kFolder | INHERITED_ACE}}));
    }
    EXPECT_FALSE(platform::RegistryDeleteKey(path + "\\sub"));
    EXPECT_FALSE(platform::RegistryDeleteKey(path));
  }
}

// --- registry and credentials -------------------------------------------------------------

TEST(WindowsRegistry, RoundTripInTheSixtyFourBitView) {
  const std::string path = "SOFTWARE\\AgentHostTest\\" + Unique("values");
  {
    auto key = platform::RegistryKey::Create(path);
    ASSERT_TRUE(key) << key.error().Text();
    ASSERT_FALSE(key->SetString("Tenant", "t\xc3\xa9nant"));
    ASSERT_FALSE(key->SetExpandString("Home", "%SystemRoot%\\x"));
    ASSERT_FALSE(key->SetDWord("Count", 0xfffffffe));
    EXPECT_EQ(platform::SystemErrorCode(key->SetString("Bad", "\xff")), platform::kErrorNoUnicodeTranslation);
  }
  auto key = platform::RegistryKey::Open(path);
  ASSERT_TRUE(key) << key.error().Text();
  EXPECT_EQ(key->GetString("tenant").value_or("?"), "t\xc3\xa9nant");
  EXPECT_EQ(key->GetString("Home").value_or("?"), "%SystemRoot%\\x");
  EXPECT_EQ(key->GetDWord("Count").value_or(0), 0xfffffffeu);
  EXPECT_EQ(platform::SystemErrorCode(key->GetString("Absent").error()), platform::kErrorFileNotFound);
  ASSERT_FALSE(key->DeleteValue("Count"));
  EXPECT_EQ(platform::SystemErrorCode(key->GetDWord("Count").error()), platform::kErrorFileNotFound);
  key->Close();

  // The key is where 64-bit programs see it, not under the 32-bit view's WOW6432Node.
  HKEY raw = nullptr;
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &raw), 0);
  if (raw) RegCloseKey(raw);

  ASSERT_FALSE(platform::RegistryDeleteKey(path));
  EXPECT_EQ(platform::SystemErrorCode(platform::RegistryKey::Open(path).error()), platform::kErrorFileNotFound);
}

TEST(WindowsCredentials, RoundTrip) {
  const std::string target = "AgentHostTest/" + Unique("cred");
  const std::string blob("se\0cret\xff", 8);
  ASSERT_FALSE(platform::WriteGenericCredential(target, "old"));
  ASSERT_FALSE(platform::WriteGenericCredential(target, blob));
  EXPECT_EQ(platform::ReadGenericCredential(target).value_or("?"), blob);

  // Persisted for the local machine, as a generic credential.
  PCREDENTIALA cred = nullptr;
  ASSERT_TRUE(CredReadA(target.c_str(), CRED_TYPE_GENERIC, 0, &cred));
  EXPECT_EQ(cred->Persist, static_cast<DWORD>(CRED_PERSIST_LOCAL_MACHINE));
  CredFree(cred);

  ASSERT_FALSE(platform::DeleteGenericCredential(target));
  auto gone = platform::ReadGenericCredential(target);
  ASSERT_FALSE(gone);
  EXPECT_EQ(platform::SystemErrorCode(gone.error()), platform::kErrorNotFound) << gone.error().Text();
  EXPECT_EQ(platform::SystemErrorCode(platform::DeleteGenericCredential(target)), platform::kErrorNotFound);
}

// --- change notification ------------------------------------------------------------------

using WindowsFileWatch = TempRoot;

// The configuration file is rewritten in place or replaced by a rename; either is seen, and a
// change of another file in the folder is not.
TEST_F(WindowsFileWatch, SeesRewritesOfTheWatchedFile) {
  const fs::path file = root_ / "config";
  std::ofstream(file) << "a=1\n";
  auto watcher = platform::NewFileWatcher();
  ASSERT_TRUE(watcher) << watcher.error().Text();
  ASSERT_FALSE((*watcher)->Add(file.string()));

  auto next = [&]() -> std::optional<platform::FileEvent> {
    base::Context ctx =
        base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(10), base::SystemClock());
    auto ev = (*watcher)->Events().Recv(ctx);
    ctx.Cancel();
    return ev;
  };
  std::ofstream(root_ / "other") << "x\n";
  ASSERT_FALSE(platform::WriteFileSynced(file.string(), "a=2\n", 0640));
  auto ev = next();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->name, file.string());
  EXPECT_NE(ev->ops & (platform::kFileWrite | platform::kFileCreate), 0u) << ev->ops;
  while (auto more = (*watcher)->Events().TryRecv()) EXPECT_EQ(more->name, file.string());

  ASSERT_FALSE(platform::WriteFileSynced((root_ / "config.tmp").string(), "a=3\n", 0640));
  ASSERT_FALSE(platform::RenameReplacing((root_ / "config.tmp").string(), file.string()));
  bool created = false;
  for (auto e = next(); e && !created; e = next()) {
    EXPECT_EQ(e->name, file.string());
    created = (e->ops & platform::kFileCreate) != 0;
  }
  EXPECT_TRUE(created);
  EXPECT_FALSE((*watcher)->Close());
}

// --- processes ----------------------------------------------------------------------------

// The helper of the process-tree test, run only as a child of it: "tree" starts one more copy
// of this program ("leaf") and waits; the leaf writes its marker file after four seconds.
TEST(WindowsProcessHelper, DISABLED_Tree) {
  const char* role = std::getenv("AGENT_HOST_TEST_ROLE");
  const char* marker = std::getenv("AGENT_HOST_TEST_MARKER");
  if (!role || !marker) GTEST_SKIP();
  if (std::string(role) == "leaf") {
    std::this_thread::sleep_for(std::chrono::seconds(4));
    std::ofstream(marker) << "late\n";
    return;
  }
  _putenv_s("AGENT_HOST_TEST_ROLE", "leaf");
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring line = L"\"" + std::wstring(self) + L"\" --gtest_also_run_disabled_tests --gtest_filter=WindowsProcessHelper.*";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi));
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  std::this_thread::sleep_for(std::chrono::seconds(60));
}

using WindowsExec = TempRoot;

// The limit ends the command and the processes it started: the leaf never writes its marker.
TEST_F(WindowsExec, LimitEndsTheProcessTree) {
  const fs::path marker = root_ / "leaf-ran";
  ASSERT_EQ(_putenv_s("AGENT_HOST_TEST_ROLE", "tree"), 0);
  ASSERT_EQ(_putenv_s("AGENT_HOST_TEST_MARKER", marker.string().c_str()), 0);
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  base::Context ctx =
      base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(2), base::SystemClock());
  auto started = std::chrono::steady_clock::now();
  auto r = platform::Exec(ctx, fs::path(self).string(),
                          {"--gtest_also_run_disabled_tests", "--gtest_filter=WindowsProcessHelper.*"});
  auto took = std::chrono::steady_clock::now() - started;
  ctx.Cancel();
  _putenv_s("AGENT_HOST_TEST_ROLE", "");
  _putenv_s("AGENT_HOST_TEST_MARKER", "");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(r->killed);
  EXPECT_EQ(r->WaitError(), "exit status 1");
  EXPECT_LT(took, std::chrono::seconds(20));
  std::this_thread::sleep_for(std::chrono::seconds(6));
  EXPECT_FALSE(fs::exists(marker)) << "a process of the tree outlived the limit";
}

// Exit codes come back whole (the Unix side of Wine would cut them to 8 bits), with both streams.
TEST(WindowsExecCodes, ExitCodeAndStreams) {
  struct Case {
    std::string line;
    int code;
    std::string out, err;
  };
  const Case cases[] = {
      {"echo out& echo err 1>&2& exit 0", 0, "out\r\n", "err \r\n"},
      {"exit 1060", 1060, "", ""},
      {"exit 3010", 3010, "", ""},  // Windows Installer's success with a restart required
  };
  for (const Case& c : cases) {
    auto r = platform::Exec(base::Context::Background(), "cmd", {"/C", c.line});
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_FALSE(r->killed);
    EXPECT_EQ(r->exit_code, c.code) << c.line;
    EXPECT_TRUE(r->EndedWith(static_cast<uint32_t>(c.code))) << c.line;
    EXPECT_EQ(r->stdout_text, c.out) << c.line;
    EXPECT_EQ(r->stderr_text, c.err) << c.line;
  }
}

// A long output is kept as its start and its end around the count of the bytes cut, and the
// command is not stalled by it.
TEST(WindowsExecCodes, LongOutputIsKeptAsItsStartAndItsEnd) {
  auto r = platform::Exec(base::Context::Background(), "cmd", {"/C", "for /L %i in (1,1,12000) do @echo 0123456789"});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->exit_code, 0);
  const size_t whole = 12000 * 12;  // each line with its CR LF
  EXPECT_EQ(r->stdout_size, whole);
  const std::string marker = "\n[... " + std::to_string(whole - 2 * platform::kKeptOutputBytes) + " bytes cut ...]\n";
  EXPECT_EQ(r->stdout_text.size(), 2 * platform::kKeptOutputBytes + marker.size());
  EXPECT_EQ(r->stdout_text.rfind("0123456789\r\n", 0), 0u);
  EXPECT_EQ(r->stdout_text.substr(platform::kKeptOutputBytes, marker.size()), marker);
  EXPECT_TRUE(r->stdout_text.ends_with("0123456789\r\n"));
}

}  // namespace
