// The environment configuration loader. A configuration record declares its fields once, in a
// Declare function found next to the record; a field's default is its member initialiser, written
// nowhere else:
//
//   struct Config { base::Duration RequestTimeout = base::seconds(60); };
//   inline void Declare(wirekit::fxenv::Fields& f, Config& c) {
//     f.Field("RequestTimeout", c.RequestTimeout, {.desc = "The time limit of each request.", .split_words = true});
//   }
//
// Variable names come from the path of field names: upper-cased, joined with "_", and cut into
// words where a field says split_words (`ContentDir` gives CONTENT_DIR). No program prefix.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "libs/base/clock.h"
#include "libs/base/error.h"
#include "libs/base/timestamp.h"

namespace wirekit::fxenv {

struct Tags {
  std::string_view desc = {};
  bool split_words = false;
  // A secret field's default is never shown in the configuration table.
  bool secret = false;
  // The type's own name in the table (for named types such as VaultType); empty for the
  // standard description of the field's C++ type.
  std::string_view type_name = {};
};

// One leaf of a record, as the loader and the table see it.
struct FieldInfo {
  std::string key;         // the variable name, e.g. SETUP_CONTENT_DIR
  std::string field_name;  // e.g. ContentDir
  std::string type;        // e.g. "String", "Duration"
  Tags tags;
  // The field's default in the loader's syntax: what the table shows and what, set as the
  // variable, gives the default back. Empty for a value with no text (an empty text or list, the
  // zero time).
  std::string default_value;
  std::shared_ptr<const void> initial;                 // the default itself, of the field's type
  std::function<base::Error(std::string_view)> parse;  // parses into the record
  std::function<void()> restore;                       // back to the default
};

// Value parsers for the field types the loader knows. A named type of a component provides
// `base::Error ParseEnvValue(std::string_view, T&)`, `std::string EnvTypeName(const T*)` and
// `std::string EnvValueText(const T&)` next to itself (found by argument-dependent lookup).
base::Error ParseEnvValue(std::string_view v, std::string& out);
base::Error ParseEnvValue(std::string_view v, bool& out);
base::Error ParseEnvValue(std::string_view v, int& out);
base::Error ParseEnvValue(std::string_view v, int64_t& out);
base::Error ParseEnvValue(std::string_view v, uint32_t& out);
base::Error ParseEnvValue(std::string_view v, uint64_t& out);
base::Error ParseEnvValue(std::string_view v, double& out);
base::Error ParseEnvValue(std::string_view v, base::Duration& out);
base::Error ParseEnvValue(std::string_view v, base::Timestamp& out);  // RFC 3339
base::Error ParseEnvValue(std::string_view v, std::vector<std::string>& out);
base::Error ParseEnvValue(std::string_view v, std::map<std::string, std::string>& out);
std::string EnvTypeName(const std::string*);
std::string EnvTypeName(const bool*);
std::string EnvTypeName(const int*);
std::string EnvTypeName(const int64_t*);
std::string EnvTypeName(const uint32_t*);
std::string EnvTypeName(const uint64_t*);
std::string EnvTypeName(const double*);
std::string EnvTypeName(const base::Duration*);
std::string EnvTypeName(const base::Timestamp*);
std::string EnvTypeName(const std::vector<std::string>*);
std::string EnvTypeName(const std::map<std::string, std::string>*);
// The text of a value in the syntax its parser reads (durations as "2.5s", "1m40s", "24h").
std::string EnvValueText(const std::string& v);
std::string EnvValueText(bool v);
std::string EnvValueText(int v);
std::string EnvValueText(int64_t v);
std::string EnvValueText(uint32_t v);
std::string EnvValueText(uint64_t v);
std::string EnvValueText(double v);
std::string EnvValueText(base::Duration v);
std::string EnvValueText(const base::Timestamp& v);  // empty for the zero time
std::string EnvValueText(const std::vector<std::string>& v);
std::string EnvValueText(const std::map<std::string, std::string>& v);

// None when `value` is longer than zero; otherwise "invalid configuration: KEY is 0s; it must be
// longer than 0s": the check of a duration that drives a ticker or bounds retries.
base::Error RequirePositiveDuration(std::string_view key, base::Duration value);

// Cuts a field name into its words: "RegisterEndpointURLSuffix" gives REGISTER, ENDPOINT, URL,
// SUFFIX; digits count as small letters ("EncryptionKeyBase64" gives ENCRYPTION, KEY, BASE64).
std::vector<std::string> SplitWords(std::string_view name);
// The variable-name part of one field: upper case, words joined with "_" when split.
std::string KeyPart(std::string_view name, bool split_words);

// A field's default is the value it holds when declared; a record declared through Describe takes
// its defaults from a fresh record of its type (its member initialisers), whatever it holds.
class Fields {
 public:
  Fields() = default;
  // Declares the fields of a record whose defaults are those of `defaults`: the same record's
  // leaves, declared in the same order from a fresh record.
  explicit Fields(std::vector<FieldInfo> defaults) : defaults_(std::move(defaults)) {}

  template <class T>
  void Field(std::string_view name, T& ref, Tags tags = {}) {
    FieldInfo f;
    f.key = Key(name, tags.split_words);
    f.field_name = std::string(name);
    f.type = tags.type_name.empty() ? EnvTypeName(static_cast<const T*>(nullptr)) : std::string(tags.type_name);
    f.tags = tags;
    auto initial = std::make_shared<const T>(ref);
    if (leaves_.size() < defaults_.size()) initial = std::static_pointer_cast<const T>(defaults_[leaves_.size()].initial);
    f.default_value = EnvValueText(*initial);
    f.initial = initial;
    f.parse = [&ref](std::string_view v) { return ParseEnvValue(v, ref); };
    f.restore = [&ref, initial] { ref = *initial; };
    leaves_.push_back(std::move(f));
  }

  // A nested record: its own variable name and "_" go before its fields' names.
  template <class R>
  void Record(std::string_view name, R& rec, Tags tags = {}) {
    prefix_.push_back(KeyPart(name, tags.split_words));
    Declare(*this, rec);
    prefix_.pop_back();
  }

  // An embedded record adds nothing to its fields' names.
  template <class R>
  void Embed(R& rec) {
    Declare(*this, rec);
  }

  const std::vector<FieldInfo>& Leaves() const { return leaves_; }

 private:
  std::string Key(std::string_view name, bool split) const;
  std::vector<std::string> prefix_;
  std::vector<FieldInfo> defaults_;
  std::vector<FieldInfo> leaves_;
};

// The leaves of `rec`, bound to it, with the defaults of a fresh R.
template <class R>
std::vector<FieldInfo> Describe(R& rec) {
  R fresh{};
  Fields defaults;
  Declare(defaults, fresh);
  Fields f(defaults.Leaves());
  Declare(f, rec);
  return f.Leaves();
}

// Fills the record from the environment: a set variable (even to the empty text) is parsed, an
// unset one takes its default (for a record, its member initialiser). The first value that does
// not parse stops the fill and gives "error: parsing config: ...". `getenv` is replaceable for
// tests.
using GetEnv = std::function<std::optional<std::string>(const std::string&)>;
base::Error Load(const std::vector<FieldInfo>& fields, const GetEnv& getenv = {});

// A record (not a list of fields, which the overload above takes, const or not).
template <class R>
  requires(!std::is_same_v<std::remove_cvref_t<R>, std::vector<FieldInfo>>)
base::Error Load(R& rec, const GetEnv& getenv = {}) {
  return Load(Describe(rec), getenv);
}

// The configuration table of -config-only and of the usage text, at most kTableWidth columns
// wide: a description wraps in its column, or, when the other columns leave it too little room,
// on lines of its own under its row, indented by four blanks; a default too wide for its column
// continues on the next line.
inline constexpr size_t kTableWidth = 120;
std::string Table(const std::vector<FieldInfo>& fields);

// The usage text's head: "This daemon is a service which manages %s.\n\nUsage of %s:\n\n%s [flags]\n\n".
std::string UsageHead(std::string_view service_name);

// What the command line asked for.
enum class Command { kRun, kConfigOnly, kHelp, kBadFlag };
struct ParsedArgs {
  Command command = Command::kRun;
  std::string bad_flag;  // the undefined flag as written after its hyphens
  std::string error;     // the parser's complaint, e.g. "flag provided but not defined: -version"
};
// Parses the arguments after the program path against the one flag "config-only".
ParsedArgs ParseArgs(const std::vector<std::string>& args);

// The -config-only check, run during assembly right after the logger's invocation. Prints the
// table and ends the process with status 1 for -config-only; prints the usage and ends with 0
// for -h/-help and with 2 for an undefined flag; otherwise returns. What the usage writes to
// standard error also goes to `console` when it is not null: the console's standard error, for a
// program whose own standard error goes to a file.
void NewConfigOnlyCheck(std::string_view service_name, const std::vector<FieldInfo>& fields,
                        const std::vector<std::string>& args, std::FILE* console);

// The loader's part of the assembly: the -config-only check first, then the fill of `rec` from
// the environment. A fill error is returned, for the assembly to hold until the start.
template <class R>
base::Error Module(R& rec, std::string_view service_name, const std::vector<std::string>& args, std::FILE* console) {
  const std::vector<FieldInfo> fields = Describe(rec);
  NewConfigOnlyCheck(service_name, fields, args, console);
  return Load(fields);
}

}  // namespace wirekit::fxenv
