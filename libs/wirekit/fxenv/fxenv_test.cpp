#include "libs/wirekit/fxenv/fxenv.h"

#include <gtest/gtest.h>

namespace wirekit::fxenv {
namespace {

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
  std::string EncryptionKeyBase64;
};
void Declare(Fields& f, FileSection& c) {
  f.Field("EncryptionKeyBase64", c.EncryptionKeyBase64,
          {.default_value = "c2VjcmV0", .desc = "the key", .split_words = true, .secret = true});
}
struct VaultSection {
  FileSection File;
};
void Declare(Fields& f, VaultSection& c) { f.Record("File", c.File); }
struct Base {
  bool Enabled = false;
};
void Declare(Fields& f, Base& c) { f.Field("Enabled", c.Enabled, {.default_value = "true"}); }
struct Sample {
  Base Embedded;
  std::string Name;
  bool Flag = false;
  int Count = 0;
  uint32_t Port = 0;
  double Ratio = 0;
  base::Duration HeartbeatInterval{};
  std::vector<std::string> Hosts;
  std::map<std::string, std::string> Labels;
};
void Declare(Fields& f, Sample& c) {
  f.Embed(c.Embedded);
  f.Field("Name", c.Name, {.default_value = "fallback", .desc = "a name"});
  f.Field("Flag", c.Flag, {.default_value = "false"});
  f.Field("Count", c.Count);
  f.Field("Port", c.Port, {.default_value = "5555"});
  f.Field("Ratio", c.Ratio);
  f.Field("HeartbeatInterval", c.HeartbeatInterval, {.default_value = "2500ms", .split_words = true});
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

GetEnv From(std::map<std::string, std::string> env) {
  return [env](const std::string& k) -> std::optional<std::string> {
    auto it = env.find(k);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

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
  ASSERT_FALSE(Load(r, From({})));
  EXPECT_EQ(r.ZeroMQ.Name, "fallback");
  EXPECT_TRUE(r.ZeroMQ.Embedded.Enabled);
  EXPECT_EQ(r.ZeroMQ.Port, 5555u);
  EXPECT_EQ(r.ZeroMQ.HeartbeatInterval, base::milliseconds(2500));
  EXPECT_EQ(r.Vault.File.EncryptionKeyBase64, "c2VjcmV0");
  std::vector<FieldInfo> fields = Describe(r);  // a list that is not const still loads as a list
  EXPECT_TRUE(Load(fields, From({{"ZEROMQ_COUNT", "x"}})));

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
