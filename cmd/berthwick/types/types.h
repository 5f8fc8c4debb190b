// The module version document: the cloud's prescription of which modules run at which versions,
// its JSON form, the names of the modules berthwick knows, the built-in table of the core modules,
// and the checks every document passes before any of its modules is acted on.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/servicemonitoring/servicemonitoring.h"
#include "libs/base/channel.h"
#include "libs/base/error.h"

namespace berthwick::types {

// One platform's file names of a module. An empty Upgrader means the installer upgrades.
struct OsSpecificInfo {
  std::string Installer;
  std::string Upgrader;
  std::string Uninstaller;
  std::string LogPath;
  bool operator==(const OsSpecificInfo&) const = default;
};

// One prescribed module.
struct ModuleVersionDocumentModule {
  std::string Name;
  std::string Version;
  std::string OciRegistry;
  std::string OciRepository;
  std::string CompressedArchive;
  OsSpecificInfo MacModuleInfo;
  OsSpecificInfo WindowsModuleInfo;
  agent::servicemonitoring::Config MacWatchdogConfig;
  agent::servicemonitoring::Config WindowsWatchdogConfig;
  bool HasVersionSuffix = false;

  // Writes Name into WindowsWatchdogConfig.ModuleKey of this entry and returns a copy of the
  // Windows service configuration: the one form in which a module's service is handed on.
  agent::servicemonitoring::Config WatchdogConfig();

  bool operator==(const ModuleVersionDocumentModule&) const = default;
};

struct ModuleVersionDocument {
  std::vector<ModuleVersionDocumentModule> Modules;
  std::string ArchType;
  std::string OsType;
  std::string TenantID;
  std::string MvdType;

  // A copy of the first module named exactly `name`.
  std::optional<ModuleVersionDocumentModule> GetModule(std::string_view name) const;
  // Replaces every module of the same name by `module`; appends it when there was none.
  void AddModule(const ModuleVersionDocumentModule& module);

  bool operator==(const ModuleVersionDocument&) const = default;
};

// A recovery document handed to the lifecycle handler, with the SHA-256 of its bytes (64 lower-case
// hexadecimal digits), by which the handler acknowledges it.
struct RecoveryPatch {
  std::string Hash;
  ModuleVersionDocument Document;
};

// Raw bus messages (each the list of a request's body frames) from the document consumer to the
// poller.
using ModuleVersionDocumentChan = base::Channel<std::vector<std::string>>;

// The module names berthwick knows, in the order the version cache is read back.
inline constexpr std::string_view kShell = "Shell";
inline constexpr std::string_view kLoomfield = "Loomfield";
inline constexpr std::string_view kSondrel = "Sondrel";
inline constexpr std::string_view kPellmore = "Pellmore";
inline constexpr std::string_view kTressel = "Tressel";
inline constexpr std::string_view kCaddock = "Caddock";
inline constexpr std::string_view kBerthwick = "Berthwick";
const std::vector<std::string>& KnownModuleNames();

// The three core modules ("Berthwick", "Shell", "Loomfield"), keyed by name.
const std::map<std::string, ModuleVersionDocumentModule>& coreModules();

// The container registries documents may name: exactly one host, fixed when berthwick is built.
const std::vector<std::string>& allowedRegistries();

// The version cache key of a known module (the name itself); any other name (letter case counts)
// fails with "module name %s not found".
base::Result<std::string> getVaultKeyForModule(std::string_view name);

// The absent error when the document may be acted on; otherwise one error listing every problem,
// one per line, in document order.
base::Error validateDocument(const ModuleVersionDocument& doc);
// The file-name checks of one platform, in the same form.
base::Error validateOSInfo(const OsSpecificInfo& info);
// True when the text holds a backslash, a forward slash or a semicolon.
bool containsPath(std::string_view text);

// JSON form. Encoding writes every key in field order. Decoding ignores unknown keys, leaves
// absent keys and nulls empty, and matches keys without regard to letter case; a value of the
// wrong type, or a "last_start_time_attempt" that is not RFC 3339 text, fails the whole decoding.
nlohmann::ordered_json ToJson(const OsSpecificInfo& info);
nlohmann::ordered_json ToJson(const ModuleVersionDocumentModule& module);
nlohmann::ordered_json ToJson(const ModuleVersionDocument& doc);
// The JSON text (invalid UTF-8 in a text is replaced, never refused).
std::string Encode(const ModuleVersionDocument& doc);
std::string Encode(const ModuleVersionDocumentModule& module);

base::Result<ModuleVersionDocument> DocumentFromJson(const nlohmann::ordered_json& j);
base::Result<ModuleVersionDocumentModule> ModuleFromJson(const nlohmann::ordered_json& j);
// Parses and decodes a JSON text; text that is not JSON fails too.
base::Result<ModuleVersionDocument> DecodeDocument(std::string_view text);
base::Result<ModuleVersionDocumentModule> DecodeModule(std::string_view text);

// True when an object member's name selects the record key `key` in the decoding above: the same
// letters, without regard to case.
bool KeyMatches(std::string_view member, std::string_view key);

}  // namespace berthwick::types
