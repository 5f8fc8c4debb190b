/*
 * Carries out the work behind the module version document: lookup and replacement of modules, the
 * built-in tables, the checks and the JSON coding. Incoming text is parsed, then walked by one
 * decode overload per field type, chosen at compile time through tables of keys and member
 * pointers. Decoding judges JSON types but not contents, so a decoded document still has to go
 * through validateDocument, which gathers its findings into one joined error. The tables are
 * function-local statics built on first use, and the validator reads them for registries, known
 * names and service owners. Encoding runs the other way, through the ToJson overloads and Dump.
 */
#include "cmd/berthwick/types/types.h"

#include <agent/build_settings.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <utility>

#include <fmt/format.h>

namespace berthwick::types {

namespace sm = agent::servicemonitoring;

// ---------------------------------------------------------------------------------------------
// Records.

sm::Config ModuleVersionDocumentModule::WatchdogConfig() {
  // Overwrites whatever module key was decoded, and the change stays in this entry: a later ToJson
  // of the entry shows it too.
  WindowsWatchdogConfig.ModuleKey = Name;
  return WindowsWatchdogConfig;
}

std::optional<ModuleVersionDocumentModule> ModuleVersionDocument::GetModule(std::string_view name) const {
  for (const ModuleVersionDocumentModule& m : Modules) {
    if (m.Name == name) return m;
  }
  return std::nullopt;
}

// Keeps the position of a replaced module, so the order of the document does not change when a
// version does.
void ModuleVersionDocument::AddModule(const ModuleVersionDocumentModule& module) {
  bool replaced = false;
  // No break after a match: with modules Shell, Sondrel, Shell, adding Shell rewrites the first
  // and the third, so no stale duplicate remains.
  for (ModuleVersionDocumentModule& m : Modules) {
    if (m.Name == module.Name) {
      m = module;
      replaced = true;
    }
  }
  if (!replaced) Modules.push_back(module);
}

// ---------------------------------------------------------------------------------------------
// Known names and the core modules.

const std::vector<std::string>& KnownModuleNames() {
  // Built on the first call and kept until the program ends, so callers may hold the reference.
  static const std::vector<std::string> names{std::string(kShell),   std::string(kLoomfield), std::string(kSondrel),
                                              std::string(kPellmore), std::string(kTressel),   std::string(kCaddock),
                                              std::string(kBerthwick)};
  return names;
}

const std::vector<std::string>& allowedRegistries() {
  // Must keep at least one entry, because CoreModule takes front() without a test.
  static const std::vector<std::string> registries{std::string(agent::build_settings::kBerthwickAllowedRegistry)};
  return registries;
}

namespace {

// The rows in coreModules fill these fields by position, so reordering them here would silently
// shift names into other columns. The views point at string literals and constants, which outlive
// the table.
struct CoreRow {
  std::string_view name, repository, archive, mac_installer, windows_installer, mac_service, windows_service;
};

// Expands one row into a full module. Version, upgraders, uninstallers and log paths are not set,
// so they stay empty.
ModuleVersionDocumentModule CoreModule(const CoreRow& row) {
  ModuleVersionDocumentModule m;
  m.Name = std::string(row.name);
  m.OciRegistry = allowedRegistries().front();
  m.OciRepository = std::string(row.repository);
  m.CompressedArchive = std::string(row.archive);
  m.MacModuleInfo.Installer = std::string(row.mac_installer);
  m.WindowsModuleInfo.Installer = std::string(row.windows_installer);
  m.MacWatchdogConfig.Name = std::string(row.mac_service);
  // A module without a service name on a platform gets a disabled service there: the Berthwick row
  // has "" twice, so both of its configurations are disabled.
  m.MacWatchdogConfig.Disabled = row.mac_service.empty();
  m.WindowsWatchdogConfig.Name = std::string(row.windows_service);
  m.WindowsWatchdogConfig.Disabled = row.windows_service.empty();
  m.HasVersionSuffix = true;
  return m;
}

}  // namespace

const std::map<std::string, ModuleVersionDocumentModule>& coreModules() {
  // The lambda runs once, when the static is initialised; afterwards the map is const and shared
  // by all callers.
  static const std::map<std::string, ModuleVersionDocumentModule> table = [] {
    std::map<std::string, ModuleVersionDocumentModule> t;
    for (const CoreRow& row : {
             CoreRow{kBerthwick, "tarnway-berthwick", "CorvelAgent.tgz", "CorvelAgent.pkg", "CorvelAgent.msi", "", ""},
             CoreRow{kShell, "tarnway-shell", "CorvelHollin.tgz", "CorvelHollin.pkg", "CorvelHollin.msi",
                     "com.corvel.endpoint.shell", "Corvel Wayfield"},
             CoreRow{kLoomfield, "tarnway-loomfield", "CorvelLoomfield.tgz", "CorvelLoomfield.pkg",
                     "CorvelLoomfield.msi", "com.corvel.endpoint.loomfield", "Corvel Loomfield"},
         }) {
      t.emplace(std::string(row.name), CoreModule(row));
    }
    return t;
  }();
  return table;
}

base::Result<std::string> getVaultKeyForModule(std::string_view name) {
  // The comparison is exact, so "sondrel" fails although "Sondrel" is known. validateDocument also
  // uses this lookup as its test for a known module.
  for (const std::string& known : KnownModuleNames()) {
    if (known == name) return known;
  }
  return base::Errorf("module name {} not found", name);
}

// ---------------------------------------------------------------------------------------------
// Validation.

bool containsPath(std::string_view text) { return text.find_first_of("\\/;") != std::string_view::npos; }

namespace {

bool hasControlCharacter(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    // Plain char may be signed; without the cast, UTF-8 bytes from 0x80 up would be negative,
    // compare below 0x20 and be taken for control characters.
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

// Declared early because isDeviceName needs it before its definition.
std::string lower(std::string_view text);

// A device that Windows opens in place of a file of that name in any folder: CON, PRN, AUX, NUL,
// COM0 to COM9 and LPT0 to LPT9 (and with the superscript digits 1 to 3), in any letter case, alone
// or before an extension ("nul.tar.gz"), blanks before the extension ignored.
bool isDeviceName(std::string_view text) {
  // Cuts at the first dot, not the last: "nul.tar.gz" leaves "nul". Without a dot, find gives npos
  // and the whole text is the stem.
  std::string stem = lower(text.substr(0, text.find('.')));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  // These four need an exact stem, so "console" and "con1" pass.
  if (stem == "con" || stem == "prn" || stem == "aux" || stem == "nul") return true;
  if (stem.rfind("com", 0) != 0 && stem.rfind("lpt", 0) != 0) return false;
  // The stem is known to begin with "com" or "lpt" here, so substr(3) cannot throw. "com" alone
  // leaves an empty rest and "com10" leaves "10"; neither is a device.
  const std::string_view n = std::string_view(stem).substr(3);
  // The superscript digits are compared as whole strings because each takes two bytes in UTF-8 and
  // would fail the one-byte test.
  return (n.size() == 1 && n[0] >= '0' && n[0] <= '9') || n == "\u00b9" || n == "\u00b2" || n == "\u00b3";
}

// A file name that would not stay one plain name inside the folder it is written to or run from:
// a path, a drive or stream (":"), a character that no Windows file name holds, a control
// character, a device, or a name ending in a dot or a blank, which Windows drops (so "1.0." is
// the folder "1.0", and "." and ".." are no names at all).
bool notAPlainName(std::string_view text) {
  // The file-name characters are tested on the whole text, so a colon is found in "C:x.msi" as
  // well as in "x.msi:stream".
  if (containsPath(text) || text.find_first_of("<>:\"|?*") != std::string_view::npos || hasControlCharacter(text)) {
    return true;
  }
  // The empty text has no last character, hence the guard. It passes all the tests here, which
  // lets optional names such as an upgrader stay empty.
  if (!text.empty() && (text.back() == '.' || text.back() == ' ')) return true;
  return isDeviceName(text);
}

// substr shortens the count to what is there, so a text shorter than the prefix compares unequal
// instead of reading past its end.
bool hasPrefix(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Folds ASCII letters alone and leaves other bytes as they are, so the result does not depend on
// the locale and multi-byte characters stay whole.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The module whose service a name is, of the core modules and of the modules named before in the
// document; service names are compared as the service control manager does, without regard to
// letter case.
class serviceOwners {
 public:
  // The core modules' services are entered before any document module is seen, so the order of a
  // document cannot win one of them: a Sondrel entry naming the Shell service is reported even
  // when it stands before the Shell entry.
  serviceOwners() {
    for (const auto& [name, row] : coreModules()) {
      add(row.WindowsWatchdogConfig.Name, name);
      add(row.MacWatchdogConfig.Name, name);
    }
    // This program's own services, which its core row leaves unnamed.
    add("Corvel Berthwick Service", std::string(kBerthwick));
    add("com.corvel.endpoint.berthwick", std::string(kBerthwick));
  }
  // The other module that already owns `service`, or empty; `module` owns it from now on when
  // nobody did.
  std::string claim(const std::string& service, const std::string& module) {
    if (service.empty()) return "";
    // emplace leaves an existing entry alone and returns it. If Sondrel claimed a name first,
    // Caddock gets "Sondrel" back, while a second Sondrel entry gets "" because the owner is the
    // same.
    auto [it, added] = owners_.emplace(lower(service), module);
    return added || it->second == module ? "" : it->second;
  }

 private:
  void add(const std::string& service, const std::string& module) {
    // Skips the blank names of core rows; an entry under "" would stand for no service.
    if (!service.empty()) owners_.emplace(lower(service), module);
  }
  // Lower-cased service name to module name. Windows and macOS names share the map.
  std::map<std::string, std::string> owners_;
};

}  // namespace

// LogPath is deliberately absent from the checks: a full path is a normal value for it. The
// wording "contains a path" is used for every refusal by notAPlainName, devices and control
// characters included.
base::Error validateOSInfo(const OsSpecificInfo& info) {
  std::vector<base::Error> lines;
  if (notAPlainName(info.Installer)) lines.push_back(base::Errorf("Installer contains a path: {}", info.Installer));
  if (notAPlainName(info.Upgrader)) lines.push_back(base::Errorf("Upgrader contains a path: {}", info.Upgrader));
  if (notAPlainName(info.Uninstaller)) {
    lines.push_back(base::Errorf("Uninstaller contains a path: {}", info.Uninstaller));
  }
  return base::Join(lines);
}

base::Error validateDocument(const ModuleVersionDocument& doc) {
  // Returns at once, as there are no modules to report on; the other findings are collected so
  // that one call shows them all.
  if (doc.Modules.empty()) return base::Error::New("document data is empty");
  const std::vector<std::string>& registries = allowedRegistries();
  std::vector<base::Error> lines;
  // Made anew for each call, so names claimed by one document have no effect on the next.
  serviceOwners owners;
  for (const ModuleVersionDocumentModule& m : doc.Modules) {
    // Compared letter for letter; the same host written with capitals is refused.
    if (std::find(registries.begin(), registries.end(), m.OciRegistry) == registries.end()) {
      lines.push_back(base::Errorf("OCI registry in the document is not allowed: {}", m.OciRegistry));
    }
    if (notAPlainName(m.CompressedArchive)) {
      lines.push_back(base::Errorf("CompressedArchive contains a path: {}", m.CompressedArchive));
    }
    // The prefix is put once before the joined lines of the platform, so a second bad file name
    // follows on its own line without "Mac info invalid".
    if (base::Error err = validateOSInfo(m.MacModuleInfo)) lines.push_back(base::Wrapf("Mac info invalid: {}", err));
    if (base::Error err = validateOSInfo(m.WindowsModuleInfo)) {
      lines.push_back(base::Wrapf("Windows info invalid: {}", err));
    }
    const std::string& mac = m.MacWatchdogConfig.Name;
    // Letter case counts for the macOS name, while the Windows name below is lower-cased first.
    // Both may be empty, meaning no service.
    if (!mac.empty() && !hasPrefix(mac, "com.corvel.")) {
      lines.push_back(base::Errorf("Service name is not an Corvel service: {}", mac));
    }
    const std::string& windows = m.WindowsWatchdogConfig.Name;
    if (!windows.empty() && !hasPrefix(lower(windows), "corvel")) {
      lines.push_back(base::Errorf("Service name is not an Corvel service: {}", windows));
    }
    // A module that named another module's service would take that service out of supervision
    // when it is upgraded or uninstalled. A name outside the known list is never acted on.
    for (const std::string* service : {&mac, &windows}) {
      // Leaves before claim(), so an unknown module neither gets an ownership line nor reserves a
      // name against a later known module.
      if (!getVaultKeyForModule(m.Name)) break;
      if (std::string owner = owners.claim(*service, m.Name); !owner.empty()) {
        lines.push_back(base::Errorf("Service name is the service of module {}: {}", owner, *service));
      }
    }
    // The version is one level of the install folder that is created, written and removed.
    if (notAPlainName(m.Version)) lines.push_back(base::Errorf("Version contains a path: {}", m.Version));
  }
  return base::Join(lines);
}

// ---------------------------------------------------------------------------------------------
// Encoding.

nlohmann::ordered_json ToJson(const OsSpecificInfo& info) {
  // An ordered_json keeps the order of insertion, so the order of these assignments is the order
  // of the keys in the text.
  nlohmann::ordered_json j;
  j["installer"] = info.Installer;
  j["upgrader"] = info.Upgrader;
  j["uninstaller"] = info.Uninstaller;
  j["logPath"] = info.LogPath;
  return j;
}

nlohmann::ordered_json ToJson(const ModuleVersionDocumentModule& m) {
  nlohmann::ordered_json j;
  j["name"] = m.Name;
  j["version"] = m.Version;
  j["ociRegistry"] = m.OciRegistry;
  j["ociRepository"] = m.OciRepository;
  j["compressedArchive"] = m.CompressedArchive;
  j["macModuleInfo"] = ToJson(m.MacModuleInfo);
  j["windowsModuleInfo"] = ToJson(m.WindowsModuleInfo);
  j["macServiceConfig"] = sm::ConfigToJson(m.MacWatchdogConfig);
  j["windowsServiceConfig"] = sm::ConfigToJson(m.WindowsWatchdogConfig);
  j["hasVersionSuffix"] = m.HasVersionSuffix;
  return j;
}

nlohmann::ordered_json ToJson(const ModuleVersionDocument& doc) {
  nlohmann::ordered_json j;
  // Set to an array first; otherwise a document without modules would be written as null instead
  // of [].
  j["modules"] = nlohmann::ordered_json::array();
  for (const ModuleVersionDocumentModule& m : doc.Modules) j["modules"].push_back(ToJson(m));
  j["archType"] = doc.ArchType;
  j["osType"] = doc.OsType;
  j["tenantId"] = doc.TenantID;
  j["mvdType"] = doc.MvdType;
  return j;
}

namespace {
std::string Dump(const nlohmann::ordered_json& j) {
  // An indent of -1 gives one compact line, and false keeps non-ASCII text unescaped. The replace
  // handler substitutes U+FFFD for bad bytes, where the default handler would throw.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}
}  // namespace

std::string Encode(const ModuleVersionDocument& doc) { return Dump(ToJson(doc)); }
std::string Encode(const ModuleVersionDocumentModule& module) { return Dump(ToJson(module)); }

// ---------------------------------------------------------------------------------------------
// Decoding. Each record has a table of its keys; every member of an object, in document order,
// goes to the field whose key it matches without regard to letter case (a later member of the same
// key wins). Null leaves a field as it is.

namespace {

using Json = nlohmann::ordered_json;

base::Error typeError(const Json& v, std::string_view want) {
  return base::Errorf("cannot decode {} into {}", v.type_name(), want);
}

// One per field type; the records' decoders below refer to each other.
base::Error decode(const Json& v, sm::Config& out);
// These stand ahead of key(), whose lambda has to find the overload for each field type.
base::Error decode(const Json& v, OsSpecificInfo& out);
base::Error decode(const Json& v, ModuleVersionDocumentModule& out);
base::Error decode(const Json& v, std::vector<ModuleVersionDocumentModule>& out);

base::Error decode(const Json& v, std::string& out) {
  // A null after a value under another spelling keeps the value: {"tenantId":"a","TenantId":null}
  // gives "a".
  if (v.is_null()) return {};
  if (!v.is_string()) return typeError(v, "a text");
  out = v.get<std::string>();
  return {};
}

base::Error decode(const Json& v, bool& out) {
  if (v.is_null()) return {};
  // No conversion is tried, so neither 1 nor "true" is taken as a boolean.
  if (!v.is_boolean()) return typeError(v, "a boolean");
  out = v.get<bool>();
  return {};
}

base::Error decode(const Json& v, int64_t& out) {
  if (v.is_null()) return {};
  // Has to come before the integer test, which accepts unsigned numbers too: 9223372036854775808
  // is one above the signed maximum, and reading it as int64_t would give a negative number.
  if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return base::Errorf("number {} overflows a 64-bit integer", v.get<uint64_t>());
  }
  if (!v.is_number_integer()) return typeError(v, "an integer");
  out = v.get<int64_t>();
  return {};
}

base::Error decode(const Json& v, base::Timestamp& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return typeError(v, "an RFC 3339 time");
  // Text that is present must parse; an empty string is an error, unlike null or an absent key.
  auto t = sm::ParseTime(v.get<std::string>());
  if (!t) return base::Wrapf("cannot decode {} as an RFC 3339 time: {}", v.dump(), t.error());
  out = *t;
  return {};
}

// Pairs a key with a decoder for one field of T. std::function hides the field's type, so texts,
// booleans and nested records fit in one vector.
template <class T>
struct Key {
  std::string_view name;
  std::function<base::Error(const Json&, T&)> decode;
};

// M is deduced from the member pointer and picks the decode overload, so a field of a type without
// an overload does not compile.
template <class T, class M>
Key<T> key(std::string_view name, M T::*member) {
  return Key<T>{name, [member](const Json& v, T& out) { return decode(v, out.*member); }};
}

// Stops at the first member that fails and leaves out partly filled; fromJson then returns the
// error and drops the record.
template <class T>
base::Error decodeObject(const Json& v, T& out, const std::vector<Key<T>>& keys) {
  if (v.is_null()) return {};
  if (!v.is_object()) return typeError(v, "an object");
  for (const auto& [name, value] : v.items()) {
    for (const Key<T>& k : keys) {
      if (!KeyMatches(name, k.name)) continue;
      // Each level adds its key in the table's spelling, so the message reads as a path, such as
      // json: "modules": module 0: "name": and then the reason.
      if (base::Error err = k.decode(value, out)) return base::Wrapf("\"{}\": {}", k.name, err);
      break;
    }
  }
  return {};
}

base::Error decode(const Json& v, sm::Config& out) {
  static const std::vector<Key<sm::Config>> keys{
      key("name", &sm::Config::Name),
      key("display_name", &sm::Config::DisplayName),
      key("description", &sm::Config::Description),
      key("binary", &sm::Config::Binary),
      key("disabled", &sm::Config::Disabled),
      key("module_key", &sm::Config::ModuleKey),
      key("start_attempts", &sm::Config::StartAttempts),
      key("last_start_time_attempt", &sm::Config::LastStartTimeAttempt),
  };
  return decodeObject(v, out, keys);
}

base::Error decode(const Json& v, OsSpecificInfo& out) {
  static const std::vector<Key<OsSpecificInfo>> keys{
      key("installer", &OsSpecificInfo::Installer),
      key("upgrader", &OsSpecificInfo::Upgrader),
      key("uninstaller", &OsSpecificInfo::Uninstaller),
      key("logPath", &OsSpecificInfo::LogPath),
  };
  return decodeObject(v, out, keys);
}

base::Error decode(const Json& v, ModuleVersionDocumentModule& out) {
  using M = ModuleVersionDocumentModule;
  static const std::vector<Key<M>> keys{
      key("name", &M::Name),
      key("version", &M::Version),
      key("ociRegistry", &M::OciRegistry),
      key("ociRepository", &M::OciRepository),
      key("compressedArchive", &M::CompressedArchive),
      key("macModuleInfo", &M::MacModuleInfo),
      key("windowsModuleInfo", &M::WindowsModuleInfo),
      key("macServiceConfig", &M::MacWatchdogConfig),
      key("windowsServiceConfig", &M::WindowsWatchdogConfig),
      key("hasVersionSuffix", &M::HasVersionSuffix),
  };
  return decodeObject(v, out, keys);
}

// A list is replaced as a whole; null empties it.
base::Error decode(const Json& v, std::vector<ModuleVersionDocumentModule>& out) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_array()) return typeError(v, "a list");
  // Filled aside and moved in at the end, so a failing item leaves the target list unchanged.
  std::vector<ModuleVersionDocumentModule> modules;
  modules.reserve(v.size());
  for (const Json& item : v) {
    ModuleVersionDocumentModule m;
    // The size before push_back is the zero-based index of this item. A null item decodes to a
    // module with default fields and still counts.
    if (base::Error err = decode(item, m)) return base::Wrapf("module {}: {}", modules.size(), err);
    modules.push_back(std::move(m));
  }
  out = std::move(modules);
  return {};
}

base::Error decode(const Json& v, ModuleVersionDocument& out) {
  using D = ModuleVersionDocument;
  static const std::vector<Key<D>> keys{
      key("modules", &D::Modules),   key("archType", &D::ArchType), key("osType", &D::OsType),
      key("tenantId", &D::TenantID), key("mvdType", &D::MvdType),
  };
  return decodeObject(v, out, keys);
}

template <class T>
base::Result<T> fromJson(const Json& j) {
  T out;
  if (base::Error err = decode(j, out)) return base::Wrapf("json: {}", err);
  return out;
}

template <class T>
base::Result<T> fromText(std::string_view text) {
  // The last argument turns exceptions off: bad text, including extra text after a complete value,
  // gives a discarded value to test for.
  Json j = Json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) return base::Error::New("json: the text is not valid JSON");
  return fromJson<T>(j);
}

}  // namespace

// Works byte by byte on ASCII letters: "TENANTID" selects "tenantId", while a key with an
// underscore added differs in length and does not.
bool KeyMatches(std::string_view member, std::string_view key) {
  if (member.size() != key.size()) return false;
  for (size_t i = 0; i < member.size(); ++i) {
    char x = member[i], y = key[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// A document without modules decodes without error; validateDocument is what refuses it.
base::Result<ModuleVersionDocument> DocumentFromJson(const nlohmann::ordered_json& j) {
  return fromJson<ModuleVersionDocument>(j);
}
base::Result<ModuleVersionDocumentModule> ModuleFromJson(const nlohmann::ordered_json& j) {
  return fromJson<ModuleVersionDocumentModule>(j);
}
base::Result<ModuleVersionDocument> DecodeDocument(std::string_view text) {
  return fromText<ModuleVersionDocument>(text);
}
base::Result<ModuleVersionDocumentModule> DecodeModule(std::string_view text) {
  return fromText<ModuleVersionDocumentModule>(text);
}

}  // namespace berthwick::types
