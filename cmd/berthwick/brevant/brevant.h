// The recovery document poller: when the document poller triggers it, it fetches the recovery
// document published for this build (version, operating system, architecture) and its integrity
// file over HTTPS, checks the document's SHA-256 against the integrity file, and hands a document
// not yet applied in this process to the lifecycle handler. Every trigger is answered with a
// processing flag, true only when a document was queued. The lifecycle handler acknowledges an
// applied document by its hash, which is kept in the recovery vault until the next start.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <agent/build_settings.h>

#include "cmd/berthwick/build/build.h"
#include "cmd/berthwick/types/types.h"
#include "internal/fxlog/logger.h"
#include "internal/vault/config.h"
#include "internal/vault/vault.h"
#include "internal/webclient/webclient.h"
#include "libs/base/channel.h"
#include "libs/base/clock.h"
#include "libs/base/context.h"
#include "libs/base/error.h"
#include "libs/base/waitgroup.h"
#include "libs/wirekit/fx/app.h"
#include "libs/wirekit/fxenv/fxenv.h"

namespace berthwick::brevant {

struct FileVaultConfig {
  std::string Path = "brevant";
};

struct Config {
  int ChannelBufferSize = 16;
  base::Duration RequestTimeout = base::seconds(60);
  std::string BaseURL = std::string(agent::build_settings::kBerthwickBrevantBaseUrl);
  std::string DocumentName = "brevant.json";
  std::string IntegrityFile = "integrity";
  agent::vault::VaultType VaultType = "file";
  FileVaultConfig FileVault;
};

void Declare(wirekit::fxenv::Fields& f, FileVaultConfig& c);
void Declare(wirekit::fxenv::Fields& f, Config& c);

// The vault key of the last acknowledged document hash.
inline constexpr std::string_view kLatestAppliedHash = "LATEST_APPLIED_HASH";

// "failed to send brevant ACK to the channel".
extern const base::Error errFailedToSendAck;

// The four queues, made once and shared by the API and the poller.
struct Queues {
  base::Channel<types::RecoveryPatch> patchCh;
  base::Channel<std::string> ackCh;
  base::Channel<bool> triggerCh;
  base::Channel<bool> processingCh;
};
// Each of ChannelBufferSize values; a negative size is refused.
base::Result<Queues> NewQueues(const Config& cfg);

class API {
 public:
  virtual ~API() = default;
  // Offers an applied document's hash without waiting; errFailedToSendAck when the queue is full.
  virtual base::Error AckPatch(const std::string& hash) = 0;
  // The processing flags, one per trigger.
  virtual base::Channel<bool> GetIsProcessing() = 0;
  // The recovery documents for the lifecycle handler.
  virtual base::Channel<types::RecoveryPatch> ReceivePatch() = 0;
  // Offers a trigger without waiting; "failed to trigger brevant" when the queue is full.
  virtual base::Error Trigger() = 0;
};

std::shared_ptr<API> NewAPI(const Queues& queues);

// The recovery vault: "file" (the vault file FileVault.Path in the content directory, restored
// from the previous one) or "volatile"; any other type fails with "vault type not recognized: <type>".
base::Result<std::shared_ptr<agent::vault::Vault>> newVault(const agent::fxlog::Logger& logger,
                                                           const std::string& contentDir,
                                                           const std::string& contentDirPrevious, const Config& cfg,
                                                           const agent::vault::Config& vaultCfg);

// What the poller is built from.
struct Deps {
  Config cfg;
  agent::fxlog::Logger logger;
  build::Variables variables;
  std::string version;
  std::shared_ptr<agent::webclient::Client> client;
  std::shared_ptr<agent::vault::Vault> store;
  Queues queues;
  base::Clock* clock = nullptr;  // the system clock when null
};

// An HTTP client bounded by RequestTimeout per request, following redirects only to the package
// service's hosts (build::PackageURLs).
std::shared_ptr<agent::webclient::Client> NewHTTPClient(const Config& cfg, base::Clock* clock = nullptr);

// The recovery poller.
class handler : public std::enable_shared_from_this<handler> {
 public:
  handler(base::Context ctx, Deps deps);

  // Removes the applied hash (a missing one is no error).
  base::Error init();
  // The recovery task: serves acknowledgements and triggers one at a time until the context ends.
  void run();
  // One poll: the processing flag, and the error that ended the poll.
  std::pair<bool, base::Error> handlePoll();
  base::Error handleAck(const std::string& hash);
  // Waits until the poll tasks started by run have ended (tests); or until `ctx` ends, false then.
  void WaitPolls();
  bool WaitPolls(const base::Context& ctx);

 private:
  // The file's bytes; none when the service has no such file (403 or 404).
  base::Result<std::optional<std::string>> pollForDocument(const std::string& fileName);
  base::Result<std::optional<std::string>> getLatestHash();
  base::Error setLatestHash(const std::string& hash);
  base::Clock& clock() const;

  base::Context ctx_;
  Config cfg_;
  agent::fxlog::Logger logger_;
  std::string baseURL_;
  Queues queues_;
  std::string os_ = "windows";
  std::string arch_ = "amd64";
  std::string version_;
  std::shared_ptr<agent::webclient::Client> client_;
  std::shared_ptr<agent::vault::Vault> store_;
  base::Clock* clock_;
  std::shared_ptr<base::WaitGroup> polls_;
};

// The poller's hooks. Start builds the poller under a context derived from `root`, runs init
// (failing with "failed to initialize the brevant handler: ..." when the hash cannot be removed)
// and starts the recovery task; stop cancels that context.
void start(const base::Context& root, wirekit::fx::Lifecycle& lc, Deps deps);

// What the group provides to the others: the queues and the API.
struct Provided {
  Queues queues;
  std::shared_ptr<API> api;
};
base::Result<Provided> Provide(const Config& cfg);

// The group's remaining work: the HTTP client, the vault and start, the client and the poller on
// `clock`. A vault that cannot be made fails the assembly.
base::Error Module(const base::Context& root, wirekit::fx::Lifecycle& lc, const agent::fxlog::Logger& logger,
                   const Config& cfg, const agent::vault::Config& vaultCfg, const build::Variables& variables,
                   const std::string& version, const std::string& contentDir, const std::string& contentDirPrevious,
                   const Provided& provided, base::Clock& clock);

}  // namespace berthwick::brevant
