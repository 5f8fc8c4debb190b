/*
 * Derives variable names from field names, converts text to field values and back, fills records
 * from the environment and prints the table of defaults. Describe in the header builds one
 * FieldInfo per leaf out of Key, EnvTypeName and EnvValueText, and that list then serves both
 * Table and Load. Its parse and restore callbacks hold references into the record, so the record
 * has to stay alive and in place while the list is used. Module calls NewConfigOnlyCheck before
 * Load, because the check may end the process before the environment is read.
 */
#include "libs/wirekit/fxenv/fxenv.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "libs/base/cut.h"
#include "libs/base/text.h"

namespace wirekit::fxenv {

namespace {

// ASCII only: digits, underscores and the bytes of other scripts count as not capital, which keeps
// "Base64" one word in SplitWords.
bool IsCapital(char c) { return c >= 'A' && c <= 'Z'; }

std::string Upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// Counts the bytes that do not have the UTF-8 continuation form 10xxxxxx, so "é" is two bytes but
// one character. Table pads by this count, since byte lengths would misalign its columns.
size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// Keeps empty items and trims nothing: "a,b,,c" gives four items, the third empty. The empty text
// gives one empty item, not none, so the callers test Blank first.
std::vector<std::string> SplitList(std::string_view v) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t comma = v.find(',', start);
    out.emplace_back(v.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

bool Blank(std::string_view v) { return v.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos; }

// The bytes of the first `runes` characters of `s` (all of it when shorter).
size_t RunePrefix(std::string_view s, size_t runes) {
  size_t i = 0;
  for (size_t n = 0; i < s.size(); ++i) {
    // The counter moves on first bytes only, so the loop stops where the next character starts and
    // a cut does not split a multi-byte character.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && n++ == runes) break;
  }
  return i;
}

// `text` in pieces of at most `width` characters, each cut after its last "/", ",", ":" or "." in
// its second half (an address or a list reads on), else where it is full.
std::vector<std::string> Chop(std::string_view text, size_t width) {
  std::vector<std::string> out;
  // The width has to be at least 1; with 0 nothing would be removed and the loop would not end.
  while (RuneCount(text) > width) {
    size_t cut = RunePrefix(text, width);
    size_t at = text.substr(0, cut).find_last_of("/,:.");
    // With width 10, "abcdef/ghijkl" is cut after the slash, as 7 * 2 >= 10, but "ab/cdefghijkl"
    // is cut at 10 characters, as 3 * 2 < 10. An early separator would leave a nearly empty line.
    if (at != std::string_view::npos && RuneCount(text.substr(0, at + 1)) * 2 >= width) cut = at + 1;
    out.emplace_back(text.substr(0, cut));
    text.remove_prefix(cut);
  }
  // Empty text still gives one empty piece: Wrap takes back() of the result, and Table prints a
  // line for each piece.
  if (!text.empty() || out.empty()) out.emplace_back(text);
  return out;
}

// `text` in lines of at most `width` characters, broken between words; a word longer than a
// line is cut.
std::vector<std::string> Wrap(std::string_view text, size_t width) {
  std::vector<std::string> lines;
  std::string line;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(' ', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view word = text.substr(start, end - start);
    start = end + 1;
    if (word.empty()) continue;
    if (!line.empty() && RuneCount(line) + 1 + RuneCount(word) <= width) {
      line += ' ';
      line += word;
      continue;
    }
    if (!line.empty()) lines.push_back(std::move(line));
    std::vector<std::string> pieces = Chop(word, width);
    // The last piece stays open as the current line, so that the next words can still join it; the
    // pieces before it go out as lines.
    line = std::move(pieces.back());
    pieces.pop_back();
    for (auto& p : pieces) lines.push_back(std::move(p));
  }
  if (!line.empty() || lines.empty()) lines.push_back(std::move(line));
  return lines;
}

}  // namespace

std::vector<std::string> SplitWords(std::string_view name) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < name.size()) {
    size_t j = i;
    if (!IsCapital(name[i])) {
      while (j < name.size() && !IsCapital(name[j])) ++j;
      words.emplace_back(name.substr(i, j - i));
    } else {
      while (j < name.size() && IsCapital(name[j])) ++j;
      size_t caps = j - i;
      size_t k = j;
      while (k < name.size() && !IsCapital(name[k])) ++k;
      if (k == j) {  // capitals alone
        words.emplace_back(name.substr(i, caps));
      } else if (caps >= 2) {  // an acronym before a word: cut before its last capital
        // In "URLSuffix" the run of capitals is "URLS", so caps is 4: the first three letters give
        // "URL", and the word starting at j - 1 is "Suffix".
        words.emplace_back(name.substr(i, caps - 1));
        words.emplace_back(name.substr(j - 1, k - j + 1));
      } else {
        words.emplace_back(name.substr(i, k - i));
      }
      j = k;
    }
    i = j;
  }
  return words;
}

std::string KeyPart(std::string_view name, bool split_words) {
  if (!split_words) return Upper(std::string(name));
  std::string key;
  for (const auto& w : SplitWords(name)) {
    if (!key.empty()) key += '_';
    key += w;
  }
  return Upper(key);
}

std::string Fields::Key(std::string_view name, bool split) const {
  std::string key;
  for (const auto& p : prefix_) key += p + "_";
  return key + KeyPart(name, split);
}

base::Error ParseEnvValue(std::string_view v, std::string& out) {
  out = std::string(v);
  return {};
}
// Like the number and time parsers below, it writes `out` only after a successful parse, so a bad
// value leaves the field as it was.
base::Error ParseEnvValue(std::string_view v, bool& out) {
  auto r = base::ParseBool(v);
  if (!r) return r.error();
  out = *r;
  return {};
}
base::Error ParseEnvValue(std::string_view v, int& out) {
  auto r = base::ParseInt(v, 32);
  if (!r) return r.error();
  out = static_cast<int>(*r);
  return {};
}
base::Error ParseEnvValue(std::string_view v, int64_t& out) {
  auto r = base::ParseInt(v, 64);
  if (!r) return r.error();
  out = *r;
  return {};
}
base::Error ParseEnvValue(std::string_view v, uint32_t& out) {
  auto r = base::ParseUint(v, 32);
  if (!r) return r.error();
  out = static_cast<uint32_t>(*r);
  return {};
}
base::Error ParseEnvValue(std::string_view v, uint64_t& out) {
  auto r = base::ParseUint(v, 64);
  if (!r) return r.error();
  out = *r;
  return {};
}
base::Error ParseEnvValue(std::string_view v, double& out) {
  auto r = base::ParseFloat(v);
  if (!r) return r.error();
  out = *r;
  return {};
}
base::Error ParseEnvValue(std::string_view v, base::Duration& out) {
  auto r = base::ParseDuration(v);
  if (!r) return r.error();
  out = *r;
  return {};
}
base::Error ParseEnvValue(std::string_view v, base::Timestamp& out) {
  auto r = base::ParseRFC3339Timestamp(v);
  if (!r) return r.error();
  out = *r;
  return {};
}
base::Error ParseEnvValue(std::string_view v, std::vector<std::string>& out) {
  out.clear();
  if (Blank(v)) return {};
  out = SplitList(v);
  return {};
}
base::Error ParseEnvValue(std::string_view v, std::map<std::string, std::string>& out) {
  out.clear();
  if (Blank(v)) return {};
  // Each item is cut at its first colon, so "x:y:z" maps x to "y:z", and a repeated key keeps its
  // last value. An item without a colon stops the parse, even the empty one after a trailing
  // comma; the pairs before it are then already in `out`.
  for (const auto& pair : SplitList(v)) {
    size_t colon = pair.find(':');
    if (colon == std::string::npos) return base::Errorf("invalid map item: \"{}\"", pair);
    out[pair.substr(0, colon)] = pair.substr(colon + 1);
  }
  return {};
}

// The pointer only selects the overload. Fields::Field passes null, so an implementation must not
// read through it.
std::string EnvTypeName(const std::string*) { return "String"; }
std::string EnvTypeName(const bool*) { return "True or False"; }
std::string EnvTypeName(const int*) { return "Integer"; }
std::string EnvTypeName(const int64_t*) { return "Integer"; }
std::string EnvTypeName(const uint32_t*) { return "Unsigned Integer"; }
std::string EnvTypeName(const uint64_t*) { return "Unsigned Integer"; }
std::string EnvTypeName(const double*) { return "Float"; }
std::string EnvTypeName(const base::Duration*) { return "Duration"; }
std::string EnvTypeName(const base::Timestamp*) { return "Time"; }
std::string EnvTypeName(const std::vector<std::string>*) { return "Comma-separated list of String"; }
std::string EnvTypeName(const std::map<std::string, std::string>*) {
  return "Comma-separated list of String:String pairs";
}

std::string EnvValueText(const std::string& v) { return v; }
std::string EnvValueText(bool v) { return v ? "true" : "false"; }
std::string EnvValueText(int v) { return std::to_string(v); }
std::string EnvValueText(int64_t v) { return std::to_string(v); }
std::string EnvValueText(uint32_t v) { return std::to_string(v); }
std::string EnvValueText(uint64_t v) { return std::to_string(v); }
std::string EnvValueText(double v) { return fmt::format("{}", v); }
std::string EnvValueText(base::Duration v) {
  // The log lines' form without its zero tails: "24h" rather than "24h0m0s".
  std::string text = base::FormatDuration(v);
  // Seconds go first, since the minutes test looks at what is left: "24h0m0s" becomes "24h0m",
  // then "24h". The letter leading each suffix protects "10s" and "1h30m", whose zeros belong to a
  // larger number.
  if (text.size() > 3 && text.ends_with("m0s")) text.resize(text.size() - 2);
  if (text.size() > 3 && text.ends_with("h0m")) text.resize(text.size() - 2);
  return text;
}
std::string EnvValueText(const base::Timestamp& v) {
  if (v.IsZero()) return "";
  return v.Nanos == 0 ? base::FormatRFC3339(v.ToTimePoint()) : base::FormatRFC3339Millis(v.ToTimePoint());
}
std::string EnvValueText(const std::vector<std::string>& v) { return fmt::format("{}", fmt::join(v, ",")); }
std::string EnvValueText(const std::map<std::string, std::string>& v) {
  std::string text;
  for (const auto& [key, value] : v) text += (text.empty() ? "" : ",") + key + ":" + value;
  return text;
}

// On an error the fields before the failing one already hold their new values and those after it
// are untouched, so the record is only partly filled.
base::Error Load(const std::vector<FieldInfo>& fields, const GetEnv& getenv) {
  for (const FieldInfo& f : fields) {
    std::optional<std::string> value;
    if (getenv) {
      value = getenv(f.key);
    } else if (const char* v = std::getenv(f.key.c_str())) {
      value = std::string(v);
    }
    if (!value) {
      // This writes over whatever the record held, so an unset variable gives the same result for
      // a used record as for a fresh one.
      f.restore();
      continue;
    }
    if (base::Error err = f.parse(*value)) {
      return base::Errorf("error: parsing config: assigning {} to {}: converting '{}' to type {}. details: {}", f.key,
                          f.field_name, base::CutText(*value), f.type, err);
    }
  }
  return {};
}

std::string Table(const std::vector<FieldInfo>& fields) {
  constexpr size_t kGap = 4;            // blanks between columns
  constexpr size_t kMinDefault = 16;    // the narrowest the default column is made
  constexpr size_t kMinDescription = 32;  // below this the descriptions go under their rows
  std::vector<std::vector<std::string>> rows;
  rows.push_back({"KEY", "TYPE", "DEFAULT", "REQUIRED", "DESCRIPTION"});
  for (const FieldInfo& f : fields) {
    rows.push_back({f.key, f.type, f.tags.secret ? "" : f.default_value, "", std::string(f.tags.desc)});
  }
  size_t width[4] = {0, 0, 0, 0};
  for (const auto& r : rows) {
    for (int c = 0; c < 4; ++c) width[c] = std::max(width[c], RuneCount(r[c]));
  }
  // The default column takes what the key, type and required columns leave, so that a row
  // fits; a longer default continues on the lines below.
  const size_t others = width[0] + width[1] + width[3] + 3 * kGap;
  // The inner min keeps the unsigned subtraction from wrapping when the other columns alone pass
  // 120. With a key of 50, "String" and "REQUIRED", `others` is 50 + 6 + 8 + 12 = 76, which leaves
  // 120 - 80 = 40 for the default.
  width[2] = std::min(width[2], std::max(kMinDefault, kTableWidth - std::min(kTableWidth, others + kGap)));
  const size_t descAt = others + width[2] + kGap;
  // With those 76 and a full default column, descAt is 76 + 40 + 4 = 120, so the descriptions go
  // under. With a key of 5 and a default column of 7 it is 42, and they stay beside, 78 wide.
  const bool under = descAt + kMinDescription > kTableWidth;
  const size_t descWidth = under ? kTableWidth - kGap : kTableWidth - descAt;

  std::string out =
      "This application is configured via the environment. The following environment\n"
      "variables can be used:\n\n";
  auto line = [&out](std::vector<std::string_view> cells, const size_t* widths) {
    std::string text;
    for (size_t c = 0; c < cells.size(); ++c) {
      // Each cell is preceded by the padding of the one before it. The subtraction cannot wrap,
      // because no cell is longer than its column: defaults are chopped to width[2], and the other
      // columns are as wide as their longest cell.
      if (c > 0) text.append(widths[c - 1] + kGap - RuneCount(cells[c - 1]), ' ');
      text += cells[c];
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    out += text;
    out += '\n';
  };
  for (const auto& r : rows) {
    std::vector<std::string> defaults = Chop(r[2], width[2]);
    // An empty description has to give no lines; Wrap would return one empty line, printed as four
    // blanks when descriptions go under their rows.
    std::vector<std::string> desc = r[4].empty() ? std::vector<std::string>{} : Wrap(r[4], descWidth);
    const size_t first = under ? 0 : std::max(defaults.size(), desc.size());
    for (size_t i = 0; i < std::max<size_t>(first, defaults.size()); ++i) {
      std::string_view d = i < defaults.size() ? std::string_view(defaults[i]) : "";
      std::string_view text = !under && i < desc.size() ? std::string_view(desc[i]) : "";
      if (i == 0) {
        line({r[0], r[1], d, r[3], text}, width);
      } else {
        line({"", "", d, "", text}, width);
      }
    }
    if (under) {
      for (const auto& text : desc) out += std::string(kGap, ' ') + text + '\n';
    }
  }
  return out;
}

std::string UsageHead(std::string_view name) {
  std::string n(name);
  return "This daemon is a service which manages " + n + ".\n\nUsage of " + n + ":\n\n" + n + " [flags]\n\n";
}

ParsedArgs ParseArgs(const std::vector<std::string>& args) {
  ParsedArgs out;
  for (const std::string& s : args) {
    // The first argument that is not a flag, a lone "-" included, ends the parse; what follows it
    // is not looked at.
    if (s.size() < 2 || s[0] != '-') break;
    size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) break;  // "--" ends the flags
    }
    std::string name = s.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      out.command = Command::kBadFlag;
      out.error = "bad flag syntax: " + s;
      return out;
    }
    std::optional<std::string> value;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "config-only") {
      // A flag without "=" counts as true. When it is repeated the last one decides: "-config-only
      // -config-only=false" gives kRun.
      bool on = true;
      if (value) {
        auto b = base::ParseBool(*value);
        if (!b) {
          out.command = Command::kBadFlag;
          out.error = "invalid boolean value \"" + *value + "\" for -" + name + ": parse error";
          return out;
        }
        on = *b;
      }
      out.command = on ? Command::kConfigOnly : Command::kRun;
      continue;
    }
    // Help returns at once, over an earlier -config-only and before a later bad flag is seen; a
    // value, as in "-help=x", is ignored.
    if (name == "help" || name == "h") {
      out.command = Command::kHelp;
      return out;
    }
    out.command = Command::kBadFlag;
    out.bad_flag = name;
    out.error = "flag provided but not defined: -" + name;
    return out;
  }
  return out;
}

namespace {

// Standard error, and the console when there is one apart from it.
void PutErr(const std::string& text, std::FILE* console) {
  for (std::FILE* f : {stderr, console}) {
    if (f == nullptr) continue;
    std::fputs(text.c_str(), f);
    std::fflush(f);
  }
}

void PrintUsage(std::string_view service_name, const std::vector<FieldInfo>& fields, std::FILE* console) {
  std::fputs(UsageHead(service_name).c_str(), stdout);
  // Standard output is flushed before the switch to standard error, so that the parts appear in
  // order when both go to one terminal.
  std::fflush(stdout);
  PutErr("  -config-only\n    \tonly show parsed configuration and exit\n", console);
  std::fputs("\nConfiguration:\n\n", stdout);
  std::fputs(Table(fields).c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

void NewConfigOnlyCheck(std::string_view service_name, const std::vector<FieldInfo>& fields,
                        const std::vector<std::string>& args, std::FILE* console) {
  // The first argument is the program path. The empty case is kept apart, because begin() + 1
  // would then be past the end.
  ParsedArgs parsed = ParseArgs(args.empty() ? args : std::vector<std::string>(args.begin() + 1, args.end()));
  switch (parsed.command) {
    case Command::kRun:
      return;
    case Command::kHelp:
      PrintUsage(service_name, fields, console);
      std::exit(0);
    case Command::kBadFlag:
      PutErr(parsed.error + "\n", console);
      PrintUsage(service_name, fields, console);
      std::exit(2);
    case Command::kConfigOnly: {
      // Printed before the variables are read, so it shows the defaults and not the values in
      // force.
      std::fputs(Table(fields).c_str(), stdout);
      std::fflush(stdout);
      std::time_t now = std::time(nullptr);
      std::tm tm{};
      localtime_r(&now, &tm);
      char stamp[32];
      std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
      std::fprintf(stderr, "%s exit due to config only flag\n", stamp);
      std::fflush(stderr);
      std::exit(1);
    }
  }
}

base::Error RequirePositiveDuration(std::string_view key, base::Duration value) {
  if (value > base::Duration::zero()) return {};
  return base::Errorf("invalid configuration: {} is {}; it must be longer than 0s", key, base::FormatDuration(value));
}

}  // namespace wirekit::fxenv
