// The recovery poller against the simulator's recovery service over HTTPS.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <filesystem>
#include <thread>
#include <unistd.h>

#include "cmd/berthwick/brevant/brevant.h"
#include "internal/vault/filevault/filevault.h"
#include "internal/vault/volatilevault/volatilevault.h"
#include "tests/e2e/cloud/sim_fixture.h"

namespace agent::e2e {
namespace {

using nlohmann::json;
namespace brevant = berthwick::brevant;

// Two hex digits per byte give 64 lower-case characters for SHA-256. The case matters, since the
// poller refuses the same hash in capitals.
std::string Sha256Hex(const std::string& bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < len; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

// The cast to unsigned char is needed because toupper is undefined for negative char values.
// Digits pass through, so "9af" becomes "9AF".
std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The adjacent raw literals join into one string with no break between them. The expected hashes
// are taken over these exact bytes, so even a changed blank alters the hash.
const std::string kDocument =
    R"({"modules":[{"name":"Sondrel","version":"2.0.0","ociRegistry":"registry.corvel.localhost"}],)"
    R"("archType":"amd64","osType":"windows","tenantId":"tenant-7","mvdType":"recovery"})";

// Each test publishes to the simulator, builds a handler and polls, either by calling handlePoll
// directly or by triggering the running task through the API. The handler and the API share
// queues_, which is how triggers, flags, documents and acknowledgements pass between them.
// GoogleTest builds a new fixture for each test, so queues and vault start fresh.
class RecoveryTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    cfg_.RequestTimeout = std::chrono::seconds(10);
    cfg_.BaseURL = "https://elsewhere.invalid/endpoint/recovery";  // listed only; requests never use it
  }
  // Without an argument the handler uses the fixture's own vault; passing one lets successive
  // handlers share stored state. cfg_ and ctx_ are passed as they stand at the call, so a test
  // must change them beforehand.
  std::shared_ptr<brevant::handler> Handler(std::shared_ptr<vault::Vault> store = nullptr) {
    if (!store) store = store_;
    berthwick::build::Variables v{
        "https://downloads.corvel.localhost:" + std::to_string(sim().port()) + "/endpoint/recovery", ""};
    return std::make_shared<brevant::handler>(
        ctx_, brevant::Deps{cfg_, logger_, v, "0.9.0", brevant::NewHTTPClient(cfg_), store, queues_, nullptr});
  }
  // Works on a copy and sets the version that Handler also passes, replacing any version in the
  // spec; the poller asks for documents under that version.
  void Publish(const json& spec) {
    json s = spec;
    s["version"] = "0.9.0";
    // A fatal failure here returns from this helper only; the calling test goes on.
    ASSERT_FALSE(sim().PublishRecovery(s));
  }
  // Paths of the recovery requests the simulator received.
  std::vector<std::string> Paths() {
    std::vector<std::string> out;
    for (const json& r : Requests()) {
      if (r.at("kind") == "recovery") out.push_back(r.at("host").get<std::string>() + r.at("path").get<std::string>());
    }
    return out;
  }

  brevant::Config cfg_;
  // Built from cfg_, so it must stay declared after it. This runs at construction, before SetUp
  // changes the timeout and the URL.
  brevant::Queues queues_ = *brevant::NewQueues(cfg_);
  std::shared_ptr<vault::Vault> store_ = std::make_shared<vault::volatilevault::VolatileVault>();
  base::Context ctx_ = base::Context::WithCancel(base::Context::Background());
};

TEST_F(RecoveryTest, AVerifiedDocumentIsHandedOverWithItsHash) {
  Publish({{"document", kDocument}});  // integrity: the lower-case hash and a line feed
  auto h = Handler();
  auto [processing, err] = h->handlePoll();
  EXPECT_FALSE(err) << err.Text();
  EXPECT_TRUE(processing);
  // TryRecv need not wait: handlePoll ran on this thread, so the document must already be queued
  // when it returns.
  auto patch = queues_.patchCh.TryRecv();
  ASSERT_TRUE(patch);
  EXPECT_EQ(patch->Hash, Sha256Hex(kDocument));
  EXPECT_EQ(patch->Document, berthwick::types::DecodeDocument(kDocument).value());
  const std::string base = "downloads.corvel.localhost/endpoint/recovery/0.9.0/windows-amd64/";
  // Comparing the whole list also fixes the order, document before integrity, and fails on any
  // extra request.
  EXPECT_EQ(Paths(), (std::vector<std::string>{base + "brevant.json", base + "integrity"}));
  EXPECT_TRUE(Logged("no latest hash found"));
  EXPECT_TRUE(Logged("found brevant document to process"));
}

TEST_F(RecoveryTest, PollOutcomes) {
  struct Case {
    const char* what;
    json publish;  // null: nothing published
    json rules;
    std::string error;   // empty: none
    std::string logged;  // a line the poll logs
  };
  const std::string hash = Sha256Hex(kDocument);
  const std::vector<Case> cases{
      {"nothing published", nullptr, json::array(), "", "no recovery document found"},
      {"403 on the document", {{"document", kDocument}},
       json::array({{{"match", {{"kind", "recovery"}, {"path", "brevant.json$"}}}, {"status", 403}}}), "",
       "got 403 response: no brevant recovery document found"},
      {"the hash in capitals", {{"document", kDocument}, {"integrity", Upper(hash) + "\n"}}, json::array(),
       "recovery validation failed", ""},
      {"another hash", {{"document", kDocument}, {"integrity", Sha256Hex("other")}}, json::array(),
       "recovery validation failed", ""},
      {"blanks around the hash", {{"document", kDocument}, {"integrity", " \t" + hash + "\r\n\n"}}, json::array(), "",
       "found brevant document to process"},
      {"no integrity file", {{"document", kDocument}, {"integrity", nullptr}}, json::array(),
       "no integrity found for existing recovery document for version 0.9.0", "no integrity file found"},
      {"500 on the document", {{"document", kDocument}},
       json::array({{{"match", {{"kind", "recovery"}, {"path", "brevant.json$"}}}, {"status", 500}}}),
       "failed to poll for recovery document: got 500 response", ""},
      {"500 on the integrity file", {{"document", kDocument}},
       json::array({{{"match", {{"kind", "recovery"}, {"path", "integrity$"}}}, {"status", 500}}}),
       "failed to poll for integrity file: got 500 response", ""},
      {"a redirect to a host that is not a package host", {{"document", kDocument}},
       json::array({{{"match", {{"kind", "recovery"}, {"path", "brevant.json$"}}},
                     {"redirect", {{"status", 302}, {"host", "localhost"}}}}}),
       fmt::format("failed to poll for recovery document: failed to send http request: Get \"https://localhost:{}/"
                   "endpoint/recovery/0.9.0/windows-amd64/brevant.json\": refused redirect to host localhost: not one "
                   "of the allowed hosts downloads.corvel.localhost, daily.corvel.localhost, stage.corvel.localhost",
                   sim().port()),
       ""},
      {"a redirect to another package host", {{"document", kDocument}},
       json::array({{{"match", {{"kind", "recovery"}, {"path", "brevant.json$"}}},
                     {"redirect", {{"status", 302}, {"host", "stage.corvel.localhost"}}}}}),
       "", "found brevant document to process"},
      {"a document that is not a document", {{"document", R"({"modules": "Sondrel"})"}}, json::array(),
       "failed to unmarshal response into recovery document: ", ""},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(sim().Reset());
    // Several cases expect the same log line, so a line left by an earlier case would satisfy a
    // later one.
    sink_->Clear();
    if (!c.publish.is_null()) Publish(c.publish);
    if (!c.rules.empty()) {
      ASSERT_FALSE(sim().AddRules(c.rules));
    }
    // All cases share store_, yet the same document is never skipped, because nothing here
    // acknowledges it.
    auto [processing, err] = Handler()->handlePoll();
    // An empty error alone does not mean a handover: the 403 case has no error but logs another
    // line, so handed is false, while the case with blanks around the hash gives true.
    const bool handed = c.error.empty() && c.logged == "found brevant document to process";
    EXPECT_EQ(processing, handed) << c.what;
    // This also empties the queue, so a document from one case cannot be taken for the next one's.
    EXPECT_EQ(queues_.patchCh.TryRecv().has_value(), handed) << c.what;
    if (c.error.empty()) {
      EXPECT_FALSE(err) << c.what << ": " << err.Text();
    } else {
      ASSERT_TRUE(err) << c.what;
      // Only the beginning is compared, so a case may leave out the variable tail, such as the
      // parser's message after "failed to unmarshal response into recovery document: ".
      EXPECT_EQ(err.Text().substr(0, c.error.size()), c.error) << c.what;
    }
    if (!c.logged.empty()) {
      EXPECT_TRUE(Logged(c.logged)) << c.what << ": " << c.logged;
    }
  }
}

// The recovery task: one flag per trigger; an acknowledged document is skipped for the rest of the
// process, a document never acknowledged is handed over at every poll, and a restart forgets the
// acknowledgement.
TEST_F(RecoveryTest, AcknowledgedDocumentsAreSkippedUntilTheNextStart) {
  const auto dir = std::filesystem::temp_directory_path() / ("brevant-e2e-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  vault::FileConfig fc;
  fc.EncryptionKeyBase64 = "xwhe60NzsYzutQrvPBsSTGM8B3eOkj8drhlSOc7m";
  auto fileVault = vault::filevault::NewFileVault(fc, logger_, (dir / "brevant").string(), "");
  ASSERT_TRUE(fileVault.ok()) << fileVault.error().Text();
  // Both starts share this vault, so the second begins with the first one's hash on record and
  // must still hand the document over.
  std::shared_ptr<vault::Vault> store = *fileVault;
  Publish({{"document", kDocument}});
  auto api = brevant::NewAPI(queues_);

  // Sends one trigger and waits for its one flag. It uses EXPECT because ASSERT cannot be used in
  // a lambda that returns a value.
  auto poll = [&] {
    EXPECT_FALSE(api->Trigger());
    auto flag = api->GetIsProcessing().Recv(
        base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(20), base::SystemClock()));
    EXPECT_TRUE(flag.has_value());
    return flag.value_or(false);
  };
  for (int start = 0; start < 2; ++start) {
    // The previous round cancelled its context, so the new handler needs a fresh one before it is
    // built.
    ctx_ = base::Context::WithCancel(base::Context::Background());
    auto h = Handler(store);
    ASSERT_FALSE(h->init());
    std::thread task([h] { h->run(); });
    EXPECT_TRUE(poll()) << "start " << start;
    EXPECT_TRUE(poll()) << "start " << start << ": not yet acknowledged";
    auto patch = api->ReceivePatch().TryRecv();
    ASSERT_TRUE(patch);
    // Two polls without an acknowledgement queued the document twice; both copies are taken out
    // here.
    ASSERT_TRUE(api->ReceivePatch().TryRecv());
    ASSERT_FALSE(api->AckPatch(patch->Hash));
    // The task serves the acknowledgement before the next trigger is offered.
    for (int i = 0; i < 2000 && TimesLogged("got ack for hash: ") < size_t(start + 1); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_FALSE(poll()) << "start " << start << ": acknowledged";
    EXPECT_EQ(store->Get("LATEST_APPLIED_HASH").value_or(""), Sha256Hex(kDocument));
    // Cancelling comes first because run() goes on until its context closes; join would otherwise
    // wait forever.
    ctx_.Cancel();
    task.join();
    h->WaitPolls();
  }
  EXPECT_EQ(TimesLogged("already processed the latest recovery document"), 2u);
  EXPECT_EQ(TimesLogged("got ack for hash: " + Sha256Hex(kDocument)), 2u);
  EXPECT_EQ(TimesLogged("\"msg\":\"context closed\""), 2u);
  std::filesystem::remove_all(dir);
}

// Each request within the limit, both together beyond it: the flag is false, and the poll still
// hands the document over when it ends.
TEST_F(RecoveryTest, APollSlowerThanTheLimitAnswersFalse) {
  // The document and integrity requests take 1.3 seconds each, under the limit of 2, but 2.6
  // together. The flag is therefore due at about 2 seconds and the document at about 2.6.
  cfg_.RequestTimeout = std::chrono::seconds(2);
  Publish({{"document", kDocument}});
  ASSERT_FALSE(sim().AddRules(json::array({{{"match", {{"kind", "recovery"}}}, {"delay", 1.3}, {"times", -1}}})));
  auto api = brevant::NewAPI(queues_);
  auto h = Handler();
  std::thread task([h] { h->run(); });
  ASSERT_FALSE(api->Trigger());
  auto flag = api->GetIsProcessing().Recv(
      base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(20), base::SystemClock()));
  ASSERT_TRUE(flag);
  EXPECT_FALSE(*flag);
  EXPECT_TRUE(Logged("No response from brevant polling in time"));
  // A waiting Recv is needed, as the document arrives only after the flag has been answered.
  auto late = api->ReceivePatch().Recv(
      base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(20), base::SystemClock()));
  EXPECT_TRUE(late);
  ctx_.Cancel();
  task.join();
  // Waiting for the poll to end makes the next check meaningful: no line can still be logged after
  // it.
  h->WaitPolls();
  EXPECT_FALSE(Logged("handlePoll returned isBrevantProcessing"));  // the late report is never read
}

}  // namespace
}  // namespace agent::e2e
