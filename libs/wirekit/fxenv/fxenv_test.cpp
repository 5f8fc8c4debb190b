/*
 * Checks variable names, defaults, value syntaxes, the table's layout and the command line without
 * touching the real environment. Sample records with nested, embedded and secret fields are
 * declared as a component declares its own, and From stands in for getenv with a fixed map. The
 * layout test reads the printed table back into rows and compares them without blanks, so it does
 * not depend on where a line was broken.
 */
#include "libs/wirekit/fxenv/fxenv.h"

#include <gtest/gtest.h>

#include "libs/wirekit/fxenv/fxenv_testing.h"

namespace wirekit::fxenv {
namespace {

// The names cover the borders SplitWords must find: an acronym before a word, one at the end,
// digits, capitals alone and no capitals. Without the split a name is only upper-cased, so
// "ZeroMQ" gives ZEROMQ, where the split would give ZERO_MQ.
TEST(Fxenv, VariableNamesFromFieldPaths) {
  struct Case {
    const char* field;
    bool split;
    const char* want;
  } cases[] = {
      {"ContentDir", true, "CONTENT_DIR"},
      {"RegisterEndpointURLSuffix", true, "REGISTER_ENDPOINT_URL_SUFFIX"},
      {"MockTenantID", true, "MOCK_TENANT_ID"},
      {"EncryptionKeyBase64", true, "ENCRYPTION_KEY_BASE64"},
      {"DisplayName", false, "DISPLAYNAME"},
      {"WsHandler", false, "WSHANDLER"},
      {"ZeroMQ", false, "ZEROMQ"},
      {"HTTPClient", false, "HTTPCLIENT"},
      {"HTTPClient", true, "HTTP_CLIENT"},
      {"ID", true, "ID"},
      {"lower", true, "LOWER"},
  };
  for (const auto& c : cases) EXPECT_EQ(KeyPart(c.field, c.split), c.want) << c.field;
}

struct FileSection {
  std::string EncryptionKeyBase64 = "c2VjcmV0";
};
void Declare(Fields& f, FileSection& c) {
  f.Field("EncryptionKeyBase64", c.EncryptionKeyBase64, {.desc = "the key", .split_words = true, .secret = true});
}
struct VaultSection {
  FileSection File;
};
void Declare(Fields& f, VaultSection& c) { f.Record("File", c.File); }
struct Base {
  bool Enabled = true;
};
void Declare(Fields& f, Base& c) { f.Field("Enabled", c.Enabled); }
struct Sample {
  Base Embedded;
  std::string Name = "fallback";
  bool Flag = false;
  int Count = 0;
  uint32_t Port = 5555;
  double Ratio = 0;
  base::Duration HeartbeatInterval = base::milliseconds(2500);
  std::vector<std::string> Hosts;
  std::map<std::string, std::string> Labels;
};
// Describe pairs a record's leaves with their defaults by position, so the order of these calls
// must not depend on the values in the record.
void Declare(Fields& f, Sample& c) {
  f.Embed(c.Embedded);
  f.Field("Name", c.Name, {.desc = "a name"});
  f.Field("Flag", c.Flag);
  f.Field("Count", c.Count);
  f.Field("Port", c.Port);
  f.Field("Ratio", c.Ratio);
  f.Field("HeartbeatInterval", c.HeartbeatInterval, {.split_words = true});
  f.Field("Hosts", c.Hosts);
  f.Field("Labels", c.Labels);
}
struct Record {
  VaultSection Vault;
  Sample ZeroMQ;
};
void Declare(Fields& f, Record& c) {
  f.Record("Vault", c.Vault);
  f.Record("ZeroMQ", c.ZeroMQ);
}

// Captures the map by copy, so a temporary can be passed. A missing key gives nullopt, which Load
// tells apart from a key set to "".
GetEnv From(std::map<std::string, std::string> env) {
  return [env](const std::string& k) -> std::optional<std::string> {
    auto it = env.find(k);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

// The embedded record adds no part of its own, hence ZEROMQ_ENABLED, and the keys come in the
// order of declaration.
TEST(Fxenv, NestedAndEmbeddedRecordNames) {
  Record r;
  std::vector<std::string> keys;
  for (const auto& f : Describe(r)) keys.push_back(f.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"VAULT_FILE_ENCRYPTION_KEY_BASE64", "ZEROMQ_ENABLED", "ZEROMQ_NAME",
                                            "ZEROMQ_FLAG", "ZEROMQ_COUNT", "ZEROMQ_PORT", "ZEROMQ_RATIO",
                                            "ZEROMQ_HEARTBEAT_INTERVAL", "ZEROMQ_HOSTS", "ZEROMQ_LABELS"}));
}

TEST(Fxenv, DefaultsAndValueSyntaxes) {
  Record r;
  // The defaults are the member initialisers, whatever the record held before.
  r.ZeroMQ.Name = "changed";
  // Fields are moved off their defaults first, so that Load has to put the defaults back and
  // cannot pass by leaving them alone.
  r.ZeroMQ.Embedded.Enabled = false;
  r.ZeroMQ.Port = 1;
  r.ZeroMQ.HeartbeatInterval = base::seconds(1);
  r.ZeroMQ.Hosts = {"h"};
  ASSERT_FALSE(Load(r, From({})));
  EXPECT_EQ(r.ZeroMQ.Name, "fallback");
  EXPECT_TRUE(r.ZeroMQ.Embedded.Enabled);
  EXPECT_EQ(r.ZeroMQ.Port, 5555u);
  EXPECT_EQ(r.ZeroMQ.HeartbeatInterval, base::milliseconds(2500));
  EXPECT_TRUE(r.ZeroMQ.Hosts.empty());
  EXPECT_EQ(r.Vault.File.EncryptionKeyBase64, "c2VjcmV0");
  testing::ExpectDefaultsAreTheInitialisers<Record>();
  std::vector<FieldInfo> fields = Describe(r);  // a list that is not const still loads as a list
  // "x" is no integer, so the error shows that the list was really loaded. Without its constraint
  // the template Load(R&) would be the better match for a vector that is not const.
  EXPECT_TRUE(Load(fields, From({{"ZEROMQ_COUNT", "x"}})));

  // Integers take base prefixes: 0x10 is 16 and 0o17 is 15. The list keeps the empty item between
  // two commas, and the label "x:y:z" is cut at its first colon.
  ASSERT_FALSE(Load(r, From({{"ZEROMQ_FLAG", "T"},
                             {"ZEROMQ_COUNT", "0x10"},
                             {"ZEROMQ_PORT", "0o17"},
                             {"ZEROMQ_RATIO", "0.25"},
                             {"ZEROMQ_HEARTBEAT_INTERVAL", "1h"},
                             {"ZEROMQ_HOSTS", "a,b,,c"},
                             {"ZEROMQ_LABELS", "k:v,x:y:z"}})));
  EXPECT_TRUE(r.ZeroMQ.Flag);
  EXPECT_EQ(r.ZeroMQ.Count, 16);
  EXPECT_EQ(r.ZeroMQ.Port, 15u);
  EXPECT_EQ(r.ZeroMQ.Ratio, 0.25);
  EXPECT_EQ(r.ZeroMQ.HeartbeatInterval, base::hours(1));
  EXPECT_EQ(r.ZeroMQ.Hosts, (std::vector<std::string>{"a", "b", "", "c"}));
  EXPECT_EQ(r.ZeroMQ.Labels, (std::map<std::string, std::string>{{"k", "v"}, {"x", "y:z"}}));
}

TEST(Fxenv, EmptyTextIsAValue) {
  Record r;
  ASSERT_FALSE(Load(r, From({{"ZEROMQ_NAME", ""}, {"ZEROMQ_HOSTS", ""}})));
  EXPECT_EQ(r.ZeroMQ.Name, "") << "a text set to the empty text does not take its default";
  EXPECT_TRUE(r.ZeroMQ.Hosts.empty());

  // The parsers of these fields refuse empty text, so the load has to fail instead of taking the
  // default, and the message must begin with the fixed prefix and name the variable.
  for (const char* key : {"ZEROMQ_HEARTBEAT_INTERVAL", "ZEROMQ_FLAG", "ZEROMQ_COUNT", "ZEROMQ_PORT"}) {
    base::Error err = Load(r, From({{key, ""}}));
    ASSERT_TRUE(err) << key;
    EXPECT_EQ(err.Text().rfind("error: parsing config: ", 0), 0u) << err.Text();
    EXPECT_NE(err.Text().find(key), std::string::npos) << err.Text();
  }
  EXPECT_EQ(Load(r, From({{"ZEROMQ_HEARTBEAT_INTERVAL", ""}})).Text(),
            "error: parsing config: assigning ZEROMQ_HEARTBEAT_INTERVAL to HeartbeatInterval: converting '' to type "
            "Duration. details: time: invalid duration \"\"");
  EXPECT_TRUE(Load(r, From({{"ZEROMQ_LABELS", "novalue"}})));
}

TEST(Fxenv, TableAlignsColumnsAndHidesSecretDefaults) {
  Record r;
  std::string table = Table(Describe(r));
  // The longest key, VAULT_FILE_ENCRYPTION_KEY_BASE64, has 32 characters; with the gap of 4 the
  // type column starts at 36, so "KEY" is followed by 33 blanks.
  EXPECT_EQ(table.rfind("This application is configured via the environment. The following environment\n"
                        "variables can be used:\n\nKEY                                 TYPE",
                        0),
            0u)
      << table;
  EXPECT_EQ(table.find("c2VjcmV0"), std::string::npos) << "a secret default is never shown";
  EXPECT_NE(table.find("\nZEROMQ_HEARTBEAT_INTERVAL           Duration    "), std::string::npos) << table;
  EXPECT_NE(table.find("True or False"), std::string::npos);
  EXPECT_NE(table.find("Unsigned Integer"), std::string::npos);
  EXPECT_NE(table.find("Comma-separated list of String:String pairs"), std::string::npos);
}

TEST(Fxenv, ValueTextsParseBack) {
  // The table shows each default in the syntax its parser reads, durations without zero tails.
  auto roundTrip = [](auto value, const char* want) {
    std::string text = EnvValueText(value);
    EXPECT_EQ(text, want);
    decltype(value) back{};
    EXPECT_FALSE(ParseEnvValue(text, back)) << text;
    EXPECT_TRUE(back == value) << text;
  };
  roundTrip(base::Duration(base::hours(24)), "24h");
  roundTrip(base::Duration(base::minutes(35)), "35m");
  roundTrip(base::Duration(base::minutes(90)), "1h30m");
  // A zero in the middle stays, since only zero tails are cut.
  roundTrip(base::Duration(base::seconds(3600 + 1)), "1h0m1s");
  roundTrip(base::Duration(base::seconds(100)), "1m40s");
  roundTrip(base::Duration(base::seconds(10)), "10s");
  roundTrip(base::Duration(base::milliseconds(2500)), "2.5s");
  roundTrip(base::Duration(base::milliseconds(500)), "500ms");
  roundTrip(base::Duration(base::Duration::zero()), "0s");
  roundTrip(true, "true");
  roundTrip(int64_t{-3}, "-3");
  // 2147483648 is one more than the largest 32-bit int, so a conversion through int would show.
  roundTrip(uint64_t{2} << 30, "2147483648");
  roundTrip(0.1, "0.1");
  roundTrip(std::string("a b"), "a b");
  roundTrip(std::vector<std::string>{"a", "b"}, "a,b");
  roundTrip(std::map<std::string, std::string>{{"k", "v"}, {"x", "y:z"}}, "k:v,x:y:z");
  roundTrip(base::Timestamp(1714566896, 0), "2024-05-01T12:34:56Z");
  EXPECT_EQ(EnvValueText(base::Timestamp{}), "") << "the zero time has no default to show";
}

// The same count as RuneCount, which cannot be called from here because it sits in another file's
// unnamed namespace.
size_t Width(std::string_view line) {
  size_t n = 0;
  for (char c : line) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// Text after the last newline is dropped; Table ends each line with one. Empty lines are kept, as
// ParseTable finds the headings by counting from the top.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(text.substr(start, nl - start));
  }
  return out;
}

std::string NoBlanks(std::string s) {
  std::erase(s, ' ');
  return s;
}

// The rows of a table as its reader puts them together: key, default and description, each
// without blanks (a wrapped text is broken where the table likes).
struct ParsedRow {
  std::string key, def, desc;
  bool operator==(const ParsedRow&) const = default;
};
std::vector<ParsedRow> ParseTable(const std::vector<std::string>& lines, bool under) {
  // Two lines of introduction and an empty one come first, which puts the headings at index 3.
  const std::string& head = lines.at(3);
  const size_t defAt = head.find("DEFAULT"), reqAt = head.find("REQUIRED");
  const size_t descAt = under ? 4 : head.find("DESCRIPTION");
  std::vector<ParsedRow> rows;
  // With descriptions under the rows, index 4 holds the heading's own "DESCRIPTION", so the rows
  // start one line later.
  for (size_t i = under ? 5 : 4; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    if (l.empty()) continue;
    if (l[0] != ' ') rows.push_back({l.substr(0, l.find(' ')), "", ""});
    ParsedRow& r = rows.back();
    // Exactly four blanks mark a description line; the rest of a long default is indented up to
    // its own column, far deeper.
    if (under && l.rfind("    ", 0) == 0 && l.size() > 4 && l[4] != ' ') {
      r.desc += l.substr(4);
      continue;
    }
    if (l.size() > defAt) r.def += l.substr(defAt, reqAt - defAt);
    if (!under && l.size() > descAt) r.desc += l.substr(descAt);
  }
  for (auto& r : rows) r = {r.key, NoBlanks(r.def), NoBlanks(r.desc)};
  return rows;
}

TEST(Fxenv, TableFitsItsWidth) {
  // The word of 150 letters exceeds both description widths, 78 beside the rows and 116 under
  // them, so it must be cut.
  const std::string longDesc =
      "A description long enough to need several lines in any layout of the table, with one word "
      "that is longer than any line could be: " + std::string(150, 'w') + " and a few words after it.";
  // At 83 characters it passes the default column of 40 in the second case and comes out in pieces
  // of 36, 40 and 7, the first cut after ":" and the second after "/".
  const std::string longDefault = "https://downloads.example.localhost:18445/endpoint/recovery/and/a/path/that/goes/on";
  struct Case {
    const char* name;
    std::string key, def;
    bool under;  // the descriptions go under their rows
  } cases[] = {
      {"narrow columns", "A_KEY", "x", false},
      {"wide columns", "A_VERY_LONG_VARIABLE_NAME_OF_A_NESTED_RECORD_FIELD", longDefault, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fields built without a list of defaults takes each variable's current value as its default,
    // so these must be set before the Field calls.
    std::string first = c.def, second = "y", third;
    Fields f;
    f.Field(c.key, first, {.desc = longDesc});
    f.Field("B", second, {.desc = "short"});
    f.Field("C", third);
    const std::string table = Table(f.Leaves());
    const std::vector<std::string> lines = Lines(table);
    for (const auto& line : lines) EXPECT_LE(Width(line), kTableWidth) << line;
    // When descriptions go under the rows, the heading's own moves to the next line, so its
    // absence here tells which layout was chosen.
    EXPECT_EQ(lines.at(3).find("DESCRIPTION") == std::string::npos, c.under) << table;
    EXPECT_EQ(ParseTable(lines, c.under), (std::vector<ParsedRow>{{c.key, NoBlanks(c.def), NoBlanks(longDesc)},
                                                                  {"B", "y", "short"},
                                                                  {"C", "", ""}}))
        << table;
  }
}

TEST(Fxenv, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    Command want;
    std::string error;
  } cases[] = {
      {{}, Command::kRun, ""},
      {{"-config-only"}, Command::kConfigOnly, ""},
      {{"--config-only"}, Command::kConfigOnly, ""},
      {{"-config-only=false"}, Command::kRun, ""},
      {{"-h"}, Command::kHelp, ""},
      {{"--help"}, Command::kHelp, ""},
      {{"--version", "extra"}, Command::kBadFlag, "flag provided but not defined: -version"},
      {{"plain", "-x"}, Command::kRun, ""},
      {{"---x"}, Command::kBadFlag, "bad flag syntax: ---x"},
  };
  // ParseArgs gets the arguments without the program path. "plain" stops the parse before the
  // undefined -x is seen, and the message for "--version" has one hyphen although two were
  // written.
  for (const auto& c : cases) {
    ParsedArgs p = ParseArgs(c.args);
    EXPECT_EQ(p.command, c.want) << (c.args.empty() ? "" : c.args[0]);
    EXPECT_EQ(p.error, c.error);
  }
  EXPECT_EQ(UsageHead("berthwick"),
            "This daemon is a service which manages berthwick.\n\nUsage of berthwick:\n\nberthwick [flags]\n\n");
}

}  // namespace
}  // namespace wirekit::fxenv
