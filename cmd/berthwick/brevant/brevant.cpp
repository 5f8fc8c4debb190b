/*
 * Polls a web service for a recovery document, checks it against a published SHA-256 and passes it
 * on through in-process queues. A trigger makes the loop in run start one poll, which queues a
 * document that is new together with its hash. The consumer acknowledges that hash through the
 * API, and only then does the loop store it, so a document that was never acknowledged is handed
 * out again at a later trigger. After each trigger the loop also reports whether a document was
 * queued. The lifecycle hook clears the stored hash before the loop starts, and on stop waits for
 * the loop and its polls.
 */
#include "cmd/berthwick/brevant/brevant.h"

#include <agent/build_settings.h>
#include <openssl/evp.h>

#include <array>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "internal/vault/filevault/filevault.h"
#include "internal/vault/volatilevault/volatilevault.h"
#include "libs/base/select.h"
#include "libs/base/text.h"
#include "libs/base/thread.h"
#include "libs/base/timer.h"

namespace berthwick::brevant {

void Declare(wirekit::fxenv::Fields& f, FileVaultConfig& c) {
  f.Field("Path", c.Path, {.desc = "The name of the recovery vault file."});
}

// ChannelBufferSize applies to each of the four queues separately. RequestTimeout is used twice,
// as the HTTP client's timeout and as the limit that run puts on a whole poll. VaultType has to
// match one of the two kinds that newVault accepts.
void Declare(wirekit::fxenv::Fields& f, Config& c) {
  f.Field("ChannelBufferSize", c.ChannelBufferSize,
          {.desc = "The capacity of each recovery queue.", .split_words = true});
  f.Field("RequestTimeout", c.RequestTimeout,
          {.desc = "The time limit of each recovery request.", .split_words = true});
  f.Field("BaseURL", c.BaseURL,
          {.desc = "The base URL of the recovery service.",
           .split_words = true});
  f.Field("DocumentName", c.DocumentName,
          {.desc = "The file name of the recovery document.", .split_words = true});
  f.Field("IntegrityFile", c.IntegrityFile,
          {.desc = "The file name of the integrity file.", .split_words = true});
  f.Field("VaultType", c.VaultType,
          {.desc = "The recovery vault type: file or volatile.", .split_words = true});
  f.Record("FileVault", c.FileVault, {.split_words = true});
}

const base::Error errFailedToSendAck = base::Error::New("failed to send brevant ACK to the channel");

base::Result<Queues> NewQueues(const Config& cfg) {
  // Must come before the cast: as a 64-bit size_t, -1 would become 18446744073709551615.
  if (cfg.ChannelBufferSize < 0) return base::Errorf("invalid brevant channel buffer size: {}", cfg.ChannelBufferSize);
  const auto n = static_cast<size_t>(cfg.ChannelBufferSize);
  return Queues{base::Channel<types::RecoveryPatch>(n), base::Channel<std::string>(n), base::Channel<bool>(n),
                base::Channel<bool>(n)};
}

namespace {

class api final : public API {
 public:
  // Works on a copy of the queues, which relies on copies of a channel sharing one queue with the
  // poller.
  explicit api(Queues q) : q_(std::move(q)) {}
  base::Error AckPatch(const std::string& hash) override {
    // Does not wait for room. If the queue is full the hash is lost to the poller, and the caller
    // has to acknowledge again.
    if (!q_.ackCh.TrySend(hash)) return errFailedToSendAck;
    return {};
  }
  base::Channel<bool> GetIsProcessing() override { return q_.processingCh; }
  base::Channel<types::RecoveryPatch> ReceivePatch() override { return q_.patchCh; }
  base::Error Trigger() override {
    // With a capacity of one, a second trigger fails while the first is still unread.
    if (!q_.triggerCh.TrySend(true)) return base::Error::New("failed to trigger brevant");
    return {};
  }

 private:
  Queues q_;
};

// The SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string sha256Hex(const std::string& bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), md.data(), &len, EVP_sha256(), nullptr) != 1) return {};
  std::string out;
  out.reserve(2 * len);
  // Two digits for each byte keep leading zeros: 10 becomes "0a". With a plain "{:x}" the text
  // could come out shorter than 64 digits and match nothing.
  for (unsigned int i = 0; i < len; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

// Strips white space at both ends and keeps it inside. For "ab12\n" b is 0 and e is 3, so four
// characters remain; text of white space alone gives an empty string.
std::string trimSpace(const std::string& text) {
  const char* space = " \t\n\v\f\r";
  size_t b = text.find_first_not_of(space);
  if (b == std::string::npos) return {};
  size_t e = text.find_last_not_of(space);
  return text.substr(b, e - b + 1);
}

}  // namespace

std::shared_ptr<API> NewAPI(const Queues& queues) { return std::make_shared<api>(queues); }

// Picks the store for the acknowledged hash by the configured type. An unknown type is an error
// and not a default, so Module stops before it registers its hook.
base::Result<std::shared_ptr<agent::vault::Vault>> newVault(const agent::fxlog::Logger& logger,
                                                           const std::string& contentDir,
                                                           const std::string& contentDirPrevious, const Config& cfg,
                                                           const agent::vault::Config& vaultCfg) {
  logger.Infof("brevant attempting to use {} vault", cfg.VaultType);
  if (cfg.VaultType == agent::vault::kVaultTypeFile) {
    const std::string path = (std::filesystem::path(contentDir) / cfg.FileVault.Path).string();
    // An empty previous directory has to stay empty: joined with the file name it would give a
    // path relative to the working directory.
    const std::string previous =
        contentDirPrevious.empty() ? "" : (std::filesystem::path(contentDirPrevious) / cfg.FileVault.Path).string();
    auto v = agent::vault::filevault::NewFileVault(vaultCfg.File, logger, path, previous);
    if (!v) return v.error();
    return std::shared_ptr<agent::vault::Vault>(*v);
  }
  if (cfg.VaultType == agent::vault::kVaultTypeVolatile) {
    return std::shared_ptr<agent::vault::Vault>(std::make_shared<agent::vault::volatilevault::VolatileVault>());
  }
  return base::Wrapf("{}: {}", agent::vault::ErrVaultTypeNotRecognized, cfg.VaultType);
}

// The clock is held as a plain pointer and must outlive the client.
std::shared_ptr<agent::webclient::Client> NewHTTPClient(const Config& cfg, base::Clock* clock) {
  agent::webclient::Options o;
  o.timeout = cfg.RequestTimeout;
  o.clock = clock;
  o.check_redirect = agent::webclient::RedirectWithinHostsOf(build::PackageURLs());
  return std::make_shared<agent::webclient::Client>(std::move(o));
}

// ---------------------------------------------------------------------------------------------
// The poller.

handler::handler(base::Context ctx, Deps deps)
    : ctx_(std::move(ctx)),
      cfg_(deps.cfg),
      logger_(std::move(deps.logger)),
      baseURL_(deps.variables.BrevantBaseURL),
      queues_(std::move(deps.queues)),
      version_(std::move(deps.version)),
      client_(std::move(deps.client)),
      store_(std::move(deps.store)),
      clock_(deps.clock),
      polls_(std::make_shared<base::WaitGroup>()) {}

// A null clock pointer means the system clock.
base::Clock& handler::clock() const { return clock_ ? *clock_ : base::SystemClock(); }

// Forgets the acknowledged hash, so the first poll after a start treats the document as new even
// when a file vault has kept the hash. It has to run before the loop, or it could erase a hash
// that was just acknowledged.
base::Error handler::init() {
  base::Error err = store_->Remove(std::string(kLatestAppliedHash));
  // Missing data is the normal case when nothing has been acknowledged yet, so it does not stop
  // the start.
  if (err && !base::Is(err, agent::vault::ErrMissingVaultData)) {
    return base::Wrapf("failed to remove latest hash from the store: {}", err);
  }
  return {};
}

void handler::WaitPolls() { polls_->Wait(); }
// Returns false if the context ends before the polls do.
bool handler::WaitPolls(const base::Context& ctx) { return polls_->Wait(ctx); }

// Handles one event in each pass, an acknowledgement or a trigger, until the context ends. While
// it waits for a poll it reads neither queue, so what arrives then stays queued until the next
// pass.
void handler::run() {
  for (;;) {
    bool done = false;
    std::optional<std::string> ack;
    bool trigger = false;
    base::Select()
        .Done(ctx_, [&] { done = true; })
        .Recv(queues_.ackCh, [&](std::optional<std::string> h) { ack = std::move(h); })
        .Recv(queues_.triggerCh, [&](std::optional<bool> t) { trigger = t.has_value(); })
        .Wait();
    if (done) break;
    if (ack) {
      logger_.Infof("got ack for hash: {}", *ack);
      if (base::Error err = handleAck(*ack)) logger_.Errorf("failed to handle ack response: {}", err);
      continue;
    }
    // An empty optional from the trigger queue is not a trigger; only the presence of a value
    // counts.
    if (!trigger) continue;

    // The poll runs in a task of its own; its report has room for one value, so a poll that ends
    // after the wait below has given up still ends.
    base::Channel<std::pair<bool, base::Error>> report(1);
    // Counted before the task starts, since otherwise WaitPolls could find a count of zero while a
    // poll is about to begin.
    polls_->Add();
    // The task may outlive run, so it holds the handler itself. This requires that the handler is
    // owned by a shared_ptr, as it is in start.
    auto self = shared_from_this();
    base::StartDetached([self, report] {
      (void)report.TrySend(self->handlePoll());
      self->polls_->Done();
    });

    // Stays false unless the poll reports in time, so a timeout or an ended context counts as not
    // processing.
    bool isProcessing = false;
    // One limit covers both requests of a poll. With 30 seconds, a poll whose two requests take 20
    // seconds each is given up after 30, although neither was too slow on its own.
    base::Timer limit(clock(), cfg_.RequestTimeout);
    base::Select()
        .Recv(report,
              [&](std::optional<std::pair<bool, base::Error>> r) {
                if (!r) return;  // never closed
                isProcessing = r->first;
                logger_.Debugf("handlePoll returned isBrevantProcessing: {}", isProcessing);
                if (r->second) logger_.Errorf("failed to handle poll: {}", r->second);
              })
        .Recv(limit.C(), [&](auto) { logger_.Error("No response from brevant polling in time"); })
        .Done(ctx_, [] {})
        .Wait();
    limit.Stop();
    // If nobody has emptied the queue, the value is dropped and logged, and the loop goes on.
    if (!queues_.processingCh.TrySend(isProcessing)) {
      logger_.Errorf("failed to send message: {} to processingCh: {}", isProcessing, "failed to set isProcessing value");
    }
  }
  logger_.Info("context closed");
}

// Fetches one file for this version and platform. Version "1.2.0" on "linux" and "amd64" gives the
// base followed by "/1.2.0/linux-amd64/" and the file name. The result has three forms: the body,
// an empty optional when there is no such file, or an error.
base::Result<std::optional<std::string>> handler::pollForDocument(const std::string& fileName) {
  const std::string url = fmt::format("{}/{}/{}-{}/{}", baseURL_, version_, os_, arch_, fileName);
  logger_.Debugf("sending request to {}", url);
  auto req = agent::webclient::NewRequest("GET", url);
  if (!req) return base::Wrapf("failed to get new http request: {}", req.error());
  auto resp = client_->Do(ctx_, std::move(*req));
  if (!resp) return base::Wrapf("failed to send http request: {}", resp.error());
  // The transfer of the body ends with the response, on every way out.
  switch (resp->status_code) {
    case 200:
    case 304:
      if (base::Error err = resp->ReadBody()) return base::Wrapf("failed to read response body: {}", err);
      return std::optional<std::string>(std::move(resp->body));
    case 403:
    // Both count as an absent file, which the caller may treat as normal; a 500 goes to the
    // default branch and is an error.
    case 404:
      logger_.Debugf("got {} response: no brevant recovery document found", resp->status_code);
      return std::optional<std::string>();
    default: return base::Errorf("got {} response", resp->status_code);
  }
}

// Keeps "nothing acknowledged yet" apart from a store that failed: the first is an empty optional,
// the second an error that ends the poll.
base::Result<std::optional<std::string>> handler::getLatestHash() {
  auto v = store_->Get(std::string(kLatestAppliedHash));
  if (v) return std::optional<std::string>(*v);
  if (base::Is(v.error(), agent::vault::ErrMissingVaultData)) return std::optional<std::string>();
  return base::Wrapf("failed to get latest hash from store: {}", v.error());
}

base::Error handler::setLatestHash(const std::string& hash) {
  if (base::Error err = store_->Set(std::string(kLatestAppliedHash), hash)) {
    return base::Wrapf("failed to set latest hash in store: {}", err);
  }
  return {};
}

// Runs on the loop's own thread, whereas getLatestHash runs in a poll's task.
base::Error handler::handleAck(const std::string& hash) {
  if (base::Error err = setLatestHash(hash)) return base::Wrapf("failed to set latest hash: {}", err);
  return {};
}

// The first value is true only when a document has been queued; each error comes with false.
// Finding no document, or one already acknowledged, is false without an error.
std::pair<bool, base::Error> handler::handlePoll() {
  auto doc = pollForDocument(cfg_.DocumentName);
  if (!doc) return {false, base::Wrapf("failed to poll for recovery document: {}", doc.error())};
  if (!*doc) {
    logger_.Debug("no recovery document found");
    return {false, base::Error()};
  }
  // Taken over the body as received, before decoding, because the published hash covers the file's
  // bytes.
  const std::string hash = sha256Hex(**doc);
  logger_.Debugf("generated new recovery document hash: {}", hash);

  auto integrity = pollForDocument(cfg_.IntegrityFile);
  if (!integrity) return {false, base::Wrapf("failed to poll for integrity file: {}", integrity.error())};
  if (!*integrity) {
    logger_.Debug("no integrity file found");
    // A missing document is normal, but a document without its integrity file cannot be checked
    // and so is an error.
    return {false, base::Errorf("no integrity found for existing recovery document for version {}", version_)};
  }
  // A line break at the end of the integrity file would otherwise make equal hashes differ. The
  // comparison is case-sensitive, so the file must use lower-case digits.
  const std::string expected = trimSpace(**integrity);
  logger_.Debugf("comparing integrity with new hash: {} -> {}", expected, hash);
  if (expected != hash) return {false, base::Error::New("recovery validation failed")};

  auto latest = getLatestHash();
  if (!latest) return {false, base::Wrapf("failed to get latest recovery document hash: {}", latest.error())};
  // Compared only after the integrity check, so an already acknowledged document still costs both
  // requests.
  if (*latest && **latest == hash) {
    logger_.Debug("already processed the latest recovery document");
    return {false, base::Error()};
  }
  if (!*latest) logger_.Debug("no latest hash found");

  logger_.Info("found brevant document to process");
  auto decoded = types::DecodeDocument(**doc);
  if (!decoded) return {false, base::Wrapf("failed to unmarshal response into recovery document: {}", decoded.error())};
  // The hash goes along so that the consumer can acknowledge it. It is not stored here, so if the
  // queue is full the next trigger tries the same document again.
  if (!queues_.patchCh.TrySend(types::RecoveryPatch{hash, std::move(*decoded)})) {
    return {false, base::Error::New("failed to send recovery document to patch channel")};
  }
  return {true, base::Error()};
}

// ---------------------------------------------------------------------------------------------
// Assembly.

void start(const base::Context& root, wirekit::fx::Lifecycle& lc, Deps deps) {
  // A child context lets the stop hook end the poller without cancelling the root.
  auto ctx = base::Context::WithCancel(root);
  auto d = std::make_shared<Deps>(std::move(deps));
  // The poller's loop, and the handler whose polls the stop waits for as well.
  auto loop = std::make_shared<base::WaitGroup>();
  // Filled in by the start hook and read by the stop hook; it stays null if init fails.
  auto started = std::make_shared<std::shared_ptr<handler>>();
  lc.Append(wirekit::fx::Hook{
      "brevant",
      [ctx, d, loop, started](const base::Context&) -> base::Error {
        auto h = std::make_shared<handler>(ctx, *d);
        if (base::Error err = h->init()) return base::Wrapf("failed to initialize the brevant handler: {}", err);
        *started = h;
        loop->Go([h] { h->run(); });
        return {};
      },
      [ctx, loop, started](const base::Context& stop) {
        ctx.Cancel();
        // The loop is waited for first, because only it starts polls: once it has ended, the count
        // of polls can no longer grow.
        if (!loop->Wait(stop) || (*started && !(*started)->WaitPolls(stop))) {
          return base::Error::New("the brevant poller's tasks did not end in time");
        }
        return base::Error();
      },
  });
}

// The API and the returned queues must stay together, since the API reaches the poller only
// through them.
base::Result<Provided> Provide(const Config& cfg) {
  auto q = NewQueues(cfg);
  if (!q) return q.error();
  return Provided{*q, NewAPI(*q)};
}

// Pass the queues that came with the API in use; with others, its triggers and acknowledgements
// would not reach this poller. The clock is kept by address and must outlive the hook's tasks.
base::Error Module(const base::Context& root, wirekit::fx::Lifecycle& lc, const agent::fxlog::Logger& logger,
                   const Config& cfg, const agent::vault::Config& vaultCfg, const build::Variables& variables,
                   const std::string& version, const std::string& contentDir, const std::string& contentDirPrevious,
                   const Provided& provided, base::Clock& clock) {
  auto client = NewHTTPClient(cfg, &clock);
  auto store = newVault(logger, contentDir, contentDirPrevious, cfg, vaultCfg);
  if (!store) return store.error();
  start(root, lc, Deps{cfg, logger, variables, version, std::move(client), *store, provided.queues, &clock});
  return {};
}

}  // namespace berthwick::brevant
