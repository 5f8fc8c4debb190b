/*
 * Exercises the module version document from outside, through the functions its header declares.
 * Most validation cases start from a module that passes, change one or a few fields and compare
 * the complete error text, so wording and line order are both pinned down. Further tests build
 * whole documents to check service ownership between modules and the order of findings. The rest
 * cover the built-in tables, lookup and replacement, and the JSON form in both directions. The
 * tests share helpers but no mutable state, so they can run in any order.
 */
#include "cmd/berthwick/types/types.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libs/base/text.h"

namespace berthwick::types {
namespace {

// A module that passes every check.
ModuleVersionDocumentModule ValidModule(const std::string& name = "Sondrel") {
  ModuleVersionDocumentModule m;
  m.Name = name;
  m.Version = "1.2.3";
  // Read from the table instead of being spelled out, so the module stays valid whichever registry
  // the build allows.
  m.OciRegistry = allowedRegistries().front();
  m.OciRepository = "tarnway-sondrel";
  m.CompressedArchive = "Sondrel.tgz";
  m.MacModuleInfo.Installer = "Sondrel.pkg";
  // Filled by position: installer, upgrader, uninstaller, log path. The log path is a full path on
  // purpose, since that field is not checked.
  m.WindowsModuleInfo = {"Sondrel.msi", "SondrelUpgrade.msp", "uninstall.exe", "C:\\logs\\sondrel.log"};
  // Both service names are built from the module name, so modules made under different names do
  // not collide over a service.
  m.MacWatchdogConfig.Name = "com.corvel." + name;
  m.WindowsWatchdogConfig.Name = "Corvel " + name;
  return m;
}

// Puts the module into a document of its own and turns the result into text; "" means that it
// passed. Only the core modules can compete with it for a service.
std::string Validate(const ModuleVersionDocumentModule& m) {
  ModuleVersionDocument doc;
  doc.Modules = {m};
  base::Error err = validateDocument(doc);
  return err ? err.Text() : "";
}

TEST(ValidateDocument, EmptyModuleListFailsAtOnce) {
  // An empty list, an absent key and null all have to decode, and then fail in validation with the
  // same text. That keeps the two stages apart.
  for (const char* text : {R"({"modules": []})", R"({"tenantId": "t"})", R"({"modules": null})"}) {
    auto doc = DecodeDocument(text);
    ASSERT_TRUE(doc.ok()) << text;
    base::Error err = validateDocument(*doc);
    ASSERT_TRUE(err) << text;
    EXPECT_EQ(err.Text(), "document data is empty") << text;
  }
}

TEST(ValidateDocument, EachProblemIsOneLine) {
  // One change to a valid module and the exact text expected for it.
  struct Case {
    const char* what;
    std::function<void(ModuleVersionDocumentModule&)> change;
    std::string want;  // empty: the module passes
  };
  // The case with a NUL gives explicit lengths, because a plain literal would end at that byte:
  // the version has 6 bytes, and 25 bytes of message plus those 6 make 31. The unknown module name
  // passes because its services are not claimed and the name itself has no check.
  const std::vector<Case> cases{
      {"valid", [](auto&) {}, ""},
      {"registry and windows installer",
       [](auto& m) {
         // Two faults in separate fields show that the first finding does not end the checks, and
         // that the platform prefix stands before the installer line.
         m.OciRegistry = "evil.example.com";
         m.WindowsModuleInfo.Installer = "..\\x.msi";
       },
       "OCI registry in the document is not allowed: evil.example.com\n"
       "Windows info invalid: Installer contains a path: ..\\x.msi"},
      {"registry letter case counts", [](auto& m) { m.OciRegistry = "Registry.Corvel.Localhost"; },
       "OCI registry in the document is not allowed: Registry.Corvel.Localhost"},
      {"installer in a sub folder", [](auto& m) { m.MacModuleInfo.Installer = "sub/x.msi"; },
       "Mac info invalid: Installer contains a path: sub/x.msi"},
      {"uninstaller with a path list", [](auto& m) { m.WindowsModuleInfo.Uninstaller = "a;b"; },
       "Windows info invalid: Uninstaller contains a path: a;b"},
      {"every file name of one platform, in order",
       [](auto& m) { m.WindowsModuleInfo = {"a/i", "b\\u", "c;x", "logs/are/not/checked"}; },
       "Windows info invalid: Installer contains a path: a/i\nUpgrader contains a path: b\\u\n"
       "Uninstaller contains a path: c;x"},
      {"archive", [](auto& m) { m.CompressedArchive = "../a.tgz"; }, "CompressedArchive contains a path: ../a.tgz"},
      // Names that change what path is written or run, beyond the separators.
      {"installer is ..", [](auto& m) { m.WindowsModuleInfo.Installer = ".."; },
       "Windows info invalid: Installer contains a path: .."},
      {"upgrader is .", [](auto& m) { m.WindowsModuleInfo.Upgrader = "."; },
       "Windows info invalid: Upgrader contains a path: ."},
      {"installer names a drive", [](auto& m) { m.WindowsModuleInfo.Installer = "C:x.msi"; },
       "Windows info invalid: Installer contains a path: C:x.msi"},
      {"installer names a stream", [](auto& m) { m.WindowsModuleInfo.Installer = "x.msi:stream"; },
       "Windows info invalid: Installer contains a path: x.msi:stream"},
      {"archive with a control character", [](auto& m) { m.CompressedArchive = "a\tb.tgz"; },
       "CompressedArchive contains a path: a\tb.tgz"},
      {"uninstaller with a line break", [](auto& m) { m.MacModuleInfo.Uninstaller = "u\n.sh"; },
       "Mac info invalid: Uninstaller contains a path: u\n.sh"},
      {"windows service name in capitals", [](auto& m) { m.WindowsWatchdogConfig.Name = "CORVEL Foo"; }, ""},
      {"foreign windows service", [](auto& m) { m.WindowsWatchdogConfig.Name = "Foo Corvel"; },
       "Service name is not an Corvel service: Foo Corvel"},
      {"mac service name with a capital", [](auto& m) { m.MacWatchdogConfig.Name = "Com.corvel.x"; },
       "Service name is not an Corvel service: Com.corvel.x"},
      {"empty service names",
       [](auto& m) {
         // Empty names skip both the prefix test and the ownership test.
         m.MacWatchdogConfig.Name.clear();
         m.WindowsWatchdogConfig.Name.clear();
       },
       ""},
      {"empty file names", [](auto& m) { m.WindowsModuleInfo = {}; }, ""},
      {"version ..", [](auto& m) { m.Version = ".."; }, "Version contains a path: .."},
      {"version .", [](auto& m) { m.Version = "."; }, "Version contains a path: ."},
      {"version 1.2\\3", [](auto& m) { m.Version = "1.2\\3"; }, "Version contains a path: 1.2\\3"},
      {"version 1.2/3", [](auto& m) { m.Version = "1.2/3"; }, "Version contains a path: 1.2/3"},
      {"version holding NUL", [](auto& m) { m.Version = std::string("1.2\0.3", 6); },
       std::string("Version contains a path: 1.2\0.3", 31)},
      {"version with a line break", [](auto& m) { m.Version = "1.2\n"; }, "Version contains a path: 1.2\n"},
      {"version with DEL", [](auto& m) { m.Version = "1.2\x7f"; }, "Version contains a path: 1.2\x7f"},
      {"version with a blank", [](auto& m) { m.Version = "1.2 beta"; }, ""},
      {"the shell's service", [](auto& m) { m.WindowsWatchdogConfig.Name = "Corvel Wayfield"; },
       "Service name is the service of module Shell: Corvel Wayfield"},
      {"the log agent's service in other letters", [](auto& m) { m.WindowsWatchdogConfig.Name = "CORVEL loomfield"; },
       "Service name is the service of module Loomfield: CORVEL loomfield"},
      {"this program's service", [](auto& m) { m.WindowsWatchdogConfig.Name = "Corvel Berthwick Service"; },
       "Service name is the service of module Berthwick: Corvel Berthwick Service"},
      {"the shell's macOS service", [](auto& m) { m.MacWatchdogConfig.Name = "com.corvel.endpoint.shell"; },
       "Service name is the service of module Shell: com.corvel.endpoint.shell"},
      {"the module name is not checked", [](auto& m) { m.Name = "no/such;module"; }, ""},
      {"every check of a module, in order",
       [](auto& m) {
         // One fault per check. The lines follow the order of the checks, not of the fields: the
         // version comes last although it is the second field of the record. The two foreign
         // service names are unowned, so each gives a prefix line and no ownership line.
         m.OciRegistry = "r";
         m.CompressedArchive = "a/b";
         m.MacModuleInfo.Installer = "m/i";
         m.WindowsModuleInfo.Upgrader = "w/u";
         m.MacWatchdogConfig.Name = "org.x";
         m.WindowsWatchdogConfig.Name = "svc";
         m.Version = "1/2";
       },
       "OCI registry in the document is not allowed: r\nCompressedArchive contains a path: a/b\n"
       "Mac info invalid: Installer contains a path: m/i\nWindows info invalid: Upgrader contains a path: w/u\n"
       "Service name is not an Corvel service: org.x\nService name is not an Corvel service: svc\n"
       "Version contains a path: 1/2"},
  };
  for (const Case& c : cases) {
    // A fresh module for each case, so no change carries over to the next.
    ModuleVersionDocumentModule m = ValidModule();
    c.change(m);
    EXPECT_EQ(Validate(m), c.want) << c.what;
  }
}

// A version is one folder of the install path and a file name is one file in it: a name that
// Windows reads as a device, a stream or another name (it drops a trailing dot or blank) is
// refused as a path is.
TEST(ValidateDocument, VersionsAndFileNamesMustBeNamesWindowsKeeps) {
  // Besides plain devices this covers a blank before the extension ("NUL .1" is reduced to "nul"),
  // superscript digits, a stream after a colon, trailing dots and blanks, and the characters that
  // file names cannot hold.
  for (const char* version : {
           "CON", "con", "Nul", "PRN.1.0", "aux.tar.gz", "COM1", "com9.2", "LPT0", "lpt5", "NUL .1",
           "COM\u00b9", "lpt\u00b3.1", "1.0.0:ads", "1.0.0.", "1.0.0 ", ". ", "1<2", "1>2", "1\"2", "1|2",
           "1?", "1.*",
       }) {
    ModuleVersionDocumentModule m = ValidModule();
    // The literals hold no NUL byte, so assigning from const char* takes them whole.
    m.Version = version;
    EXPECT_EQ(Validate(m), std::string("Version contains a path: ") + version) << version;
  }
  // Near misses that must pass: "con1" because digits belong to COM and LPT alone, "COM10" because
  // it has two digits, "LPT" because it has none, "nul_1" and "auxiliary.1" because the stem is
  // longer than the device name. A leading blank is kept by the check, and U+00B4 is an accent,
  // not a digit.
  for (const char* version : {"1.2.3", "1.0.0-daily", "CONSOLE", "con1", "COM10", "LPT", "nul_1", "auxiliary.1",
                              " 1.0", "COM\u00b4", "1.0.0+build.5"}) {
    ModuleVersionDocumentModule m = ValidModule();
    m.Version = version;
    EXPECT_EQ(Validate(m), "") << version;
  }
  ModuleVersionDocumentModule m = ValidModule();
  // One file name for each reason: a device before an extension, a trailing dot, and a device with
  // no extension in mixed case.
  m.WindowsModuleInfo = {"NUL.msi", "x.msi.", "Com3"};
  m.CompressedArchive = "a?.tgz";
  // The archive is checked before the platform blocks, so its line comes first. The three Windows
  // lines are joined under a single prefix.
  EXPECT_EQ(Validate(m),
            "CompressedArchive contains a path: a?.tgz\nWindows info invalid: Installer contains a path: NUL.msi\n"
            "Upgrader contains a path: x.msi.\nUninstaller contains a path: Com3");
}

// A service belongs to one module: its own core service is the core module's, a service that an
// earlier module of the document named stays that module's.
TEST(ValidateDocument, AServiceBelongsToOneModule) {
  struct Case {
    const char* what;
    std::vector<ModuleVersionDocumentModule> modules;
    std::string want;
  };
  // The macOS name defaults to empty, replacing the one from ValidModule, so most cases turn on
  // the Windows name alone.
  auto named = [](const std::string& module, const std::string& windows, const std::string& mac = "") {
    ModuleVersionDocumentModule m = ValidModule(module);
    m.WindowsWatchdogConfig.Name = windows;
    m.MacWatchdogConfig.Name = mac;
    return m;
  };
  // Naming a module twice is no conflict, since the owner is the same and "corvel sondrel" folds
  // to the same key. In the case before the shell, only the Sondrel entry is reported, as the
  // Shell entry claims what is already its own. The unknown Foo and Bar claim nothing, so Sondrel
  // may take the name that Foo is given later in the list as Bar.
  const std::vector<Case> cases{
      {"core modules with their own services",
       {named("Shell", "Corvel Wayfield", "com.corvel.endpoint.shell"), named("Loomfield", "Corvel Loomfield"),
        named("Berthwick", "Corvel Berthwick Service", "com.corvel.endpoint.berthwick")},
       ""},
      {"one module named twice", {named("Sondrel", "Corvel Sondrel"), named("Sondrel", "corvel sondrel")}, ""},
      {"a second module takes the first one's service",
       {named("Sondrel", "Corvel Net"), named("Caddock", "Corvel Net")},
       "Service name is the service of module Sondrel: Corvel Net"},
      {"a module takes the shell's service before the shell",
       {named("Sondrel", "Corvel Wayfield"), named("Shell", "Corvel Wayfield")},
       "Service name is the service of module Shell: Corvel Wayfield"},
      {"unnamed services are nobody's", {named("Sondrel", ""), named("Caddock", "")}, ""},
      // The handler skips a module it does not know; its services take nothing.
      {"an unknown module", {named("Foo", "Corvel Wayfield"), named("Sondrel", "Corvel Foo"), named("Bar", "Corvel Foo")},
       ""},
  };
  for (const Case& c : cases) {
    ModuleVersionDocument doc;
    doc.Modules = c.modules;
    base::Error err = validateDocument(doc);
    // Compares the complete text, so an extra ownership line would fail as much as a missing one.
    EXPECT_EQ(err ? err.Text() : "", c.want) << c.what;
  }
}

// Checks the order of findings across modules and that the error can still be taken apart into its
// causes.
TEST(ValidateDocument, LinesOfEveryModuleInDocumentOrderStayInspectable) {
  ModuleVersionDocument doc;
  // The middle module stays valid and must add no line.
  doc.Modules = {ValidModule("Sondrel"), ValidModule("Caddock"), ValidModule("Tressel")};
  doc.Modules[0].Version = "..";
  doc.Modules[2].OciRegistry = "docker.io";
  doc.Modules[2].WindowsModuleInfo.Installer = "x/y.msi";
  base::Error err = validateDocument(doc);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(),
            "Version contains a path: ..\nOCI registry in the document is not allowed: docker.io\n"
            "Windows info invalid: Installer contains a path: x/y.msi");
  // One cause per finding: one from the first module and two from the third.
  ASSERT_EQ(err.Causes().size(), 3u);
  // The platform line wraps the joined lines of its own check.
  ASSERT_EQ(err.Causes()[2].Causes().size(), 1u);
  // The inner cause lacks the platform prefix, which belongs to the error wrapped around it.
  EXPECT_EQ(err.Causes()[2].Causes()[0].Text(), "Installer contains a path: x/y.msi");
}

TEST(ContainsPath, Separators) {
  for (const char* yes : {"a\\b", "a/b", "a;b", "/", ";"}) EXPECT_TRUE(containsPath(yes)) << yes;
  // ".." and "C:x" hold no separator, so this function lets them through; validation refuses them
  // by its wider name check.
  for (const char* no : {"", "a.msi", "..", "C:x", "a b"}) EXPECT_FALSE(containsPath(no)) << no;
}

TEST(ModuleTable, KnownNamesAndCoreModules) {
  // Compares the order as well as the names, because the version cache is read back in it.
  EXPECT_EQ(KnownModuleNames(),
            (std::vector<std::string>{"Shell", "Loomfield", "Sondrel", "Pellmore", "Tressel", "Caddock", "Berthwick"}));
  for (const std::string& name : KnownModuleNames()) EXPECT_EQ(getVaultKeyForModule(name).value(), name);
  // Wrong letter case, the empty name and a name resembling a known one all have to miss.
  for (const char* other : {"sondrel", "SHELL", "", "Pellgate"}) {
    auto key = getVaultKeyForModule(other);
    ASSERT_FALSE(key.ok()) << other;
    EXPECT_EQ(key.error().Text(), fmt::format("module name {} not found", other));
  }

  const auto& core = coreModules();
  // Fixes the size, so a row added to the table without a row here makes the test fail.
  ASSERT_EQ(core.size(), 3u);
  const ModuleVersionDocumentModule& shell = core.at("Shell");
  // The full text pins down the defaults as well: the version is empty, both services are enabled
  // because both are named, and an unset time is written as year 1.
  EXPECT_EQ(Encode(shell),
            R"({"name":"Shell","version":"","ociRegistry":"registry.corvel.localhost","ociRepository":"tarnway-shell",)"
            R"("compressedArchive":"CorvelHollin.tgz",)"
            R"("macModuleInfo":{"installer":"CorvelHollin.pkg","upgrader":"","uninstaller":"","logPath":""},)"
            R"("windowsModuleInfo":{"installer":"CorvelHollin.msi","upgrader":"","uninstaller":"","logPath":""},)"
            R"("macServiceConfig":{"name":"com.corvel.endpoint.shell","display_name":"","description":"",)"
            R"("binary":"","disabled":false,"module_key":"","start_attempts":0,)"
            R"("last_start_time_attempt":"0001-01-01T00:00:00Z"},)"
            R"("windowsServiceConfig":{"name":"Corvel Wayfield","display_name":"","description":"",)"
            R"("binary":"","disabled":false,"module_key":"","start_attempts":0,)"
            R"("last_start_time_attempt":"0001-01-01T00:00:00Z"},"hasVersionSuffix":true})");
  struct Row {
    const char* name;
    const char* repository;
    const char* archive;
    const char* mac;
    const char* windows;
    const char* mac_service;
    const char* windows_service;
  };
  // The rows are written out again instead of being read from the table, so a changed built-in
  // value shows up as a difference.
  for (const Row& r : {Row{"Berthwick", "tarnway-berthwick", "CorvelAgent.tgz", "CorvelAgent.pkg", "CorvelAgent.msi", "", ""},
                       Row{"Shell", "tarnway-shell", "CorvelHollin.tgz", "CorvelHollin.pkg", "CorvelHollin.msi",
                           "com.corvel.endpoint.shell", "Corvel Wayfield"},
                       Row{"Loomfield", "tarnway-loomfield", "CorvelLoomfield.tgz", "CorvelLoomfield.pkg",
                           "CorvelLoomfield.msi", "com.corvel.endpoint.loomfield", "Corvel Loomfield"}}) {
    const ModuleVersionDocumentModule& m = core.at(r.name);
    EXPECT_EQ(m.Name, r.name);
    EXPECT_EQ(m.OciRepository, r.repository);
    EXPECT_EQ(m.CompressedArchive, r.archive);
    // Apart from the installer, the file names and the log path must be empty.
    EXPECT_EQ(m.MacModuleInfo, (OsSpecificInfo{r.mac, "", "", ""}));
    EXPECT_EQ(m.WindowsModuleInfo, (OsSpecificInfo{r.windows, "", "", ""}));
    EXPECT_EQ(m.MacWatchdogConfig.Name, r.mac_service);
    // Disabled has to follow from an empty service name: true on both platforms for Berthwick,
    // false for the other two.
    EXPECT_EQ(m.MacWatchdogConfig.Disabled, std::string(r.mac_service).empty());
    EXPECT_EQ(m.WindowsWatchdogConfig.Name, r.windows_service);
    EXPECT_EQ(m.WindowsWatchdogConfig.Disabled, std::string(r.windows_service).empty());
    // The core rows are documents the agent itself trusts: they pass validation.
    ModuleVersionDocumentModule versioned = m;
    // The table is const and has no versions, so the version is set on a copy.
    versioned.Version = "1.0.0";
    EXPECT_EQ(Validate(versioned), "") << r.name;
  }
}

TEST(ModuleVersionDocument, GetAndAddModule) {
  ModuleVersionDocument doc;
  // Two modules of the same name, told apart by version, to show which one is found and which ones
  // are replaced.
  doc.Modules = {ValidModule("Shell"), ValidModule("Sondrel"), ValidModule("Shell")};
  doc.Modules[0].Version = "first";
  EXPECT_EQ(doc.GetModule("Shell")->Version, "first");
  // The lookup counts letter case, unlike the matching of JSON keys.
  EXPECT_FALSE(doc.GetModule("shell").has_value());

  ModuleVersionDocumentModule shell = ValidModule("Shell");
  shell.Version = "2.0.0";
  doc.AddModule(shell);
  // The size stays at three: both Shell entries are overwritten in place and nothing is appended.
  ASSERT_EQ(doc.Modules.size(), 3u);
  EXPECT_EQ(doc.Modules[0].Version, "2.0.0");
  EXPECT_EQ(doc.Modules[1].Name, "Sondrel");
  EXPECT_EQ(doc.Modules[2].Version, "2.0.0");

  doc.AddModule(ValidModule("Caddock"));
  // No module had this name, so it goes to the end.
  ASSERT_EQ(doc.Modules.size(), 4u);
  EXPECT_EQ(doc.Modules[3].Name, "Caddock");

  // A copy: changing it leaves the document as it was.
  auto copy = doc.GetModule("Caddock");
  copy->Version = "changed";
  EXPECT_EQ(doc.GetModule("Caddock")->Version, "1.2.3");
}

TEST(ModuleVersionDocumentModule, WatchdogConfigCarriesTheModuleName) {
  // The document brings a module key of its own, to show that it does not survive the call.
  auto m = DecodeModule(R"({"name":"Sondrel","windowsServiceConfig":{"name":"Corvel Sondrel","module_key":"Other"}})");
  ASSERT_TRUE(m.ok()) << m.error().Text();
  agent::servicemonitoring::Config c = m->WatchdogConfig();
  EXPECT_EQ(c.Name, "Corvel Sondrel");
  EXPECT_EQ(c.ModuleKey, "Sondrel");
  // The call changes the entry itself and not just the returned copy, so encoding the entry shows
  // the new key. The macOS configuration is left alone.
  EXPECT_EQ(ToJson(*m)["windowsServiceConfig"]["module_key"], "Sondrel");
  EXPECT_EQ(ToJson(*m)["macServiceConfig"]["module_key"], "");
}

TEST(DocumentJson, EncodesEveryKeyInFieldOrder) {
  ModuleVersionDocument doc;
  doc.ArchType = "amd64";
  doc.OsType = "windows";
  doc.TenantID = "t-1";
  doc.MvdType = "full";
  ModuleVersionDocumentModule m;
  m.Name = "Caddock";
  m.WindowsWatchdogConfig.StartAttempts = 2;
  // Half a second, to check that a fraction is written back as ".5" without padding zeros.
  m.WindowsWatchdogConfig.LastStartTimeAttempt = *base::ParseRFC3339("2024-05-01T12:34:56.5Z");
  doc.Modules = {m};
  EXPECT_EQ(Encode(doc),
            R"({"modules":[{"name":"Caddock","version":"","ociRegistry":"","ociRepository":"","compressedArchive":"",)"
            R"("macModuleInfo":{"installer":"","upgrader":"","uninstaller":"","logPath":""},)"
            R"("windowsModuleInfo":{"installer":"","upgrader":"","uninstaller":"","logPath":""},)"
            R"("macServiceConfig":{"name":"","display_name":"","description":"","binary":"","disabled":false,)"
            R"("module_key":"","start_attempts":0,"last_start_time_attempt":"0001-01-01T00:00:00Z"},)"
            R"("windowsServiceConfig":{"name":"","display_name":"","description":"","binary":"","disabled":false,)"
            R"("module_key":"","start_attempts":2,"last_start_time_attempt":"2024-05-01T12:34:56.5Z"},)"
            R"("hasVersionSuffix":false}],"archType":"amd64","osType":"windows","tenantId":"t-1","mvdType":"full"})");
  // A document without modules is written with [] and not null.
  EXPECT_EQ(Encode(ModuleVersionDocument{}), R"({"modules":[],"archType":"","osType":"","tenantId":"","mvdType":""})");

  // What is encoded decodes to the same record.
  doc.Modules.push_back(ValidModule());
  // Equality compares all fields. The added module brings a log path with backslashes, so escaping
  // takes part in the round trip.
  EXPECT_EQ(DecodeDocument(Encode(doc)).value(), doc);
}

TEST(DocumentJson, DecodingIgnoresCaseAndUnknownKeys) {
  // Keys in several letter cases, unknown keys with plain and nested values, null for a record and
  // for a text, and a null in the module list.
  auto doc = DecodeDocument(R"({
    "MODULES": [{"Name": "Sondrel", "VERSION": "1.0", "ociregistry": "r", "extra": {"deep": [1, 2]},
                 "WindowsModuleInfo": {"INSTALLER": "s.msi", "logpath": "l"},
                 "WINDOWSSERVICECONFIG": {"NAME": "Corvel Sondrel", "Disabled": true, "START_ATTEMPTS": 3,
                                          "Last_Start_Time_Attempt": "2024-01-02T03:04:05.123456789+01:00"},
                 "hasversionsuffix": true, "macServiceConfig": null},
                null],
    "archtype": "amd64", "OsType": "windows", "TENANTID": "t", "mvdtype": null, "unknown": 5})");
  ASSERT_TRUE(doc.ok()) << doc.error().Text();
  // The null item counts as a module; below it must equal one with default fields.
  ASSERT_EQ(doc->Modules.size(), 2u);
  const ModuleVersionDocumentModule& m = doc->Modules[0];
  EXPECT_EQ(m.Name, "Sondrel");
  EXPECT_EQ(m.Version, "1.0");
  EXPECT_EQ(m.OciRegistry, "r");
  EXPECT_EQ(m.WindowsModuleInfo, (OsSpecificInfo{"s.msi", "", "", "l"}));
  EXPECT_EQ(m.WindowsWatchdogConfig.Name, "Corvel Sondrel");
  EXPECT_TRUE(m.WindowsWatchdogConfig.Disabled);
  EXPECT_EQ(m.WindowsWatchdogConfig.StartAttempts, 3);
  // The offset is removed: 03:04:05 at +01:00 is 02:04:05 in UTC. All nine digits of the fraction
  // must survive.
  EXPECT_EQ(agent::servicemonitoring::FormatTime(m.WindowsWatchdogConfig.LastStartTimeAttempt),
            "2024-01-02T02:04:05.123456789Z");
  EXPECT_TRUE(m.HasVersionSuffix);
  EXPECT_EQ(m.MacWatchdogConfig, agent::servicemonitoring::Config{});
  EXPECT_EQ(doc->Modules[1], ModuleVersionDocumentModule{});
  EXPECT_EQ(doc->ArchType, "amd64");
  EXPECT_EQ(doc->OsType, "windows");
  EXPECT_EQ(doc->TenantID, "t");
  EXPECT_EQ(doc->MvdType, "");

  // A later member of the same key wins.
  EXPECT_EQ(DecodeDocument(R"({"tenantId": "a", "TenantId": "b"})")->TenantID, "b");
  // The time: absent or null is unset, the zero time is unset too.
  for (const char* text : {R"({"modules":[{"windowsServiceConfig":{}}]})",
                           R"({"modules":[{"windowsServiceConfig":{"last_start_time_attempt":null}}]})",
                           R"({"modules":[{"windowsServiceConfig":{"last_start_time_attempt":"0001-01-01T00:00:00Z"}}]})"}) {
    auto d = DecodeDocument(text);
    ASSERT_TRUE(d.ok()) << text;
    // All three forms must give the same unset time, so code that tests IsZero need not tell them
    // apart.
    EXPECT_TRUE(d->Modules[0].WindowsWatchdogConfig.LastStartTimeAttempt.IsZero()) << text;
  }
  // A JSON null is an empty document.
  EXPECT_EQ(DecodeDocument("null").value(), ModuleVersionDocument{});
}

TEST(DocumentJson, WrongTypesMakeTheDocumentUndecodable) {
  // The first three are not JSON; the others parse but hold a wrong type or value at some depth.
  // "ARCHTYPE" still selects its field, so its list is an error and not an ignored unknown key.
  // 9223372036854775808 is 2^63, one more than the field can hold, and an empty time text is an
  // error although null is not.
  for (const char* text : {
           "",
           "not json",
           R"({"modules": []} trailing)",
           "[]",
           R"("text")",
           R"({"modules": {}})",
           R"({"modules": [5]})",
           R"({"tenantId": 5})",
           R"({"ARCHTYPE": ["amd64"]})",
           R"({"modules": [{"name": 7}]})",
           R"({"modules": [{"hasVersionSuffix": "true"}]})",
           R"({"modules": [{"windowsModuleInfo": "x.msi"}]})",
           R"({"modules": [{"macModuleInfo": {"installer": false}}]})",
           R"({"modules": [{"windowsServiceConfig": {"last_start_time_attempt": ""}}]})",
           R"({"modules": [{"windowsServiceConfig": {"Last_Start_Time_Attempt": "yesterday"}}]})",
           R"({"modules": [{"windowsServiceConfig": {"last_start_time_attempt": 0}}]})",
           R"({"modules": [{"windowsServiceConfig": {"start_attempts": 1.5}}]})",
           R"({"modules": [{"windowsServiceConfig": {"start_attempts": "1"}}]})",
           R"({"modules": [{"windowsServiceConfig": {"start_attempts": 9223372036854775808}}]})",
           R"({"modules": [{"windowsServiceConfig": {"disabled": 1}}]})",
           R"({"modules": [{"macServiceConfig": []}]})",
       }) {
    EXPECT_FALSE(DecodeDocument(text).ok()) << text;
  }
  auto err = DecodeDocument(R"({"modules": [{"windowsServiceConfig": {"last_start_time_attempt": ""}}]})").error();
  // The message has to name the key at fault, so that a bad value deep in a document can be found.
  EXPECT_NE(err.Text().find("last_start_time_attempt"), std::string::npos) << err.Text();
}

}  // namespace
}  // namespace berthwick::types
