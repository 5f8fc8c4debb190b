/*
 * Polls for module version documents on a timer and queues each valid one for the updater. Module
 * builds the queue and passes its dependencies to start, whose hooks run one Mvd on its own task
 * and stop it. Each round asks brevant first and turns to the command handler over the bus only
 * when brevant is not processing anything. The two poll methods return a flag and an error: an
 * error means try again, while a false flag without an error ends that stage's attempts. A context
 * derived from the root bounds the sleeps and channel waits, so cancelling it is what ends the
 * task.
 */
#include "cmd/berthwick/mvd/mvd.h"

#include <array>
#include <cstdint>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/osinfo/osinfo.h"
#include "internal/zeromq/protocol.h"
#include "libs/base/random.h"
#include "libs/base/select.h"
#include "libs/base/timer.h"
#include "libs/base/waitgroup.h"

namespace berthwick::mvd {

using agent::fxlog::Field;

base::Result<mvdChan> newMvdChan(const Config& cfg) {
  // Checked before the cast, since a negative size such as -1 would turn into a huge size_t. Zero
  // is accepted.
  if (cfg.ChannelSize < 0) return base::Errorf("invalid mvd channel size: {}", cfg.ChannelSize);
  return mvdChan(static_cast<size_t>(cfg.ChannelSize));
}

namespace {
class api final : public API {
 public:
  explicit api(mvdChan ch) : ch_(std::move(ch)) {}
  mvdChan Receive() override { return ch_; }

 private:
  mvdChan ch_;
};
}  // namespace

std::shared_ptr<API> NewAPI(mvdChan ch) { return std::make_shared<api>(std::move(ch)); }

// Fills 16 bytes from two 64-bit draws, low byte first, then overwrites the version and variant
// bits. Printed as hex the bytes give 32 digits, and the four dashes bring the text to 36
// characters.
std::string NewRequestID() {
  std::array<uint8_t, 16> b{};
  for (size_t i = 0; i < b.size(); i += 8) {
    uint64_t r = base::RandomEngine()();
    for (size_t k = 0; k < 8; ++k) b[i + k] = static_cast<uint8_t>(r >> (8 * k));
  }
  // Only the high bits are replaced, the rest stay random: 0xff becomes 0x4f here, and 0xff
  // becomes 0xbf in byte 8.
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < b.size(); ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02x}", b[i]);
  }
  return out;
}

std::string EncodeRequest(const std::string& osVersion) {
  nlohmann::ordered_json j;
  j["tenantID"] = "CORVEL_TENANT_ID";
  j["osType"] = "windows";
  j["archType"] = "amd64";
  j["osVersion"] = osVersion;
  // Compact output in insertion order. The replace handler swaps invalid UTF-8 in the OS version
  // for U+FFFD, where the default handler would throw.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Demands only that the three fields are present and not empty; their values are not compared with
// what the request asked for.
bool isValidMvd(const std::optional<types::ModuleVersionDocument>& doc, const agent::fxlog::Logger& logger,
                const std::string& requestId) {
  if (doc && !doc->TenantID.empty() && !doc->ArchType.empty() && !doc->OsType.empty()) return true;
  logger.Info("Missing required field in mvd document received.", {agent::fxlog::Field("requestId", requestId)});
  return false;
}

namespace {

// The reply envelope the shell's relay writes: {"body", "error", "statusCode"}; keys are matched
// without regard to letter case, like the document's own.
struct mvdConsumerResponse {
  std::optional<types::ModuleVersionDocument> Body;
  std::string Error;
  int64_t StatusCode = 0;
};

// Turns the reply text into an envelope, or an error when a known key holds the wrong type.
// Unknown keys are ignored. A bare null gives an empty envelope with status 0, which
// processConsumerMessage then treats as an error response.
base::Result<mvdConsumerResponse> decodeResponse(const std::string& text) {
  // With exceptions off, malformed text comes back as a discarded value, which the next line
  // tests.
  nlohmann::ordered_json j = nlohmann::ordered_json::parse(text, nullptr, false);
  if (j.is_discarded()) return base::Error::New("json: the text is not valid JSON");
  mvdConsumerResponse r;
  if (j.is_null()) return r;
  if (!j.is_object()) return base::Errorf("json: cannot decode {} into an object", j.type_name());
  for (const auto& [key, value] : j.items()) {
    if (types::KeyMatches(key, "body")) {
      if (value.is_null()) {
        // Keys differing only in case can both occur, and the later one wins: a null body clears
        // an earlier one, whereas a null error or status leaves the earlier value in place.
        r.Body.reset();
        continue;
      }
      auto doc = types::DocumentFromJson(value);
      if (!doc) return base::Wrapf("\"body\": {}", doc.error());
      r.Body = *doc;
    } else if (types::KeyMatches(key, "error")) {
      if (value.is_null()) continue;
      if (!value.is_string()) return base::Errorf("json: \"error\": cannot decode {} into a text", value.type_name());
      r.Error = value.get<std::string>();
    } else if (types::KeyMatches(key, "statusCode")) {
      if (value.is_null()) continue;
      // The parser stores large positive numbers as unsigned, so 9223372036854775808 counts as an
      // integer but would not fit int64_t. A fraction such as 200.0 is refused too.
      if (!value.is_number_integer() ||
          (value.is_number_unsigned() && value.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))) {
        return base::Errorf("json: \"statusCode\": cannot decode {} into an integer", value.dump());
      }
      r.StatusCode = value.get<int64_t>();
    }
  }
  return r;
}

enum class Outcome { kValue, kClosed, kDone, kExpired };

// Waits for the first of: a value of `ch` (or its closing), the end of `ctx` when one is given, and
// `limit`. What is ready at once is taken without starting the limit's timer, even after the end
// of `ctx`.
template <class T>
Outcome recvWithin(const base::Channel<T>& ch, const base::Context* ctx, base::Duration limit, base::Clock& clock,
                   std::optional<T>& out) {
  // Expiry is the starting assumption: the timer's handler changes nothing, so the outcome stays
  // kExpired unless one of the other two handlers runs.
  Outcome outcome = Outcome::kExpired;
  bool ready = false;
  // An empty optional means the channel was closed, so `out` holds a value only with kValue.
  // Callers may dereference it in that case alone.
  auto onValue = [&](std::optional<T> v) {
    ready = true;
    outcome = v ? Outcome::kValue : Outcome::kClosed;
    out = std::move(v);
  };
  auto onDone = [&] {
    ready = true;
    outcome = Outcome::kDone;
  };
  {
    base::Select now;
    // The empty default makes this select return at once when nothing is waiting, leaving `ready`
    // false.
    now.Recv(ch, onValue).Default([] {});
    now.Wait();
  }
  if (ready) return outcome;
  base::Timer timer(clock, limit);
  base::Select wait;
  wait.Recv(ch, onValue).Recv(timer.C(), [](auto) {});
  if (ctx) wait.Done(*ctx, onDone);
  wait.Wait();
  timer.Stop();
  return outcome;
}

}  // namespace

Mvd::Mvd(base::Context ctx, Deps deps)
    : ctx_(std::move(ctx)),
      logger_(std::move(deps.logger)),
      cfg_(deps.cfg),
      zmq_(std::move(deps.zmq)),
      osVersion_(std::move(deps.osVersion)),
      consumer_(std::move(deps.consumer)),
      brevantAPI_(std::move(deps.brevantAPI)),
      updateChan_(std::move(deps.updateChan)),
      clock_(deps.clock) {}

// The pointer may be null, in which case the system clock is used. A clock that is given must
// outlive the poller.
base::Clock& Mvd::clock() const { return clock_ ? *clock_ : base::SystemClock(); }

void Mvd::run() {
  logger_.Info("MVD running initial poll");
  pollWithRetry();
  logger_.Info("Starting main loop for MVD");
  // Created after the initial poll, so the first tick is due one interval after that poll ended,
  // not after the start.
  base::Ticker ticker(clock(), cfg_.PollingInterval);
  for (;;) {
    bool done = false;
    base::Select().Done(ctx_, [&] { done = true; }).Recv(ticker.C(), [](auto) {}).Wait();
    if (done) break;
    // A tick that falls due while this poll runs waits in the ticker's one slot; further ones merge.
    pollWithRetry();
  }
  logger_.Info("context closed");
  ticker.Stop();
}

// One round in two stages, each with its own RequestRetries attempts. With 3 retries and nothing
// but errors, brevant is triggered three times, then three requests go out, with a backoff after
// every failure, the third included. A false from Sleep abandons the whole round.
void Mvd::pollWithRetry() {
  bool processing = false;
  for (int attempt = 1; attempt <= cfg_.RequestRetries; ++attempt) {
    auto [flag, err] = pollBrevant();
    processing = flag;
    if (!err) break;
    logger_.Warnf("Error during pollBrevant: {}. Retrying...", err);
    if (!base::Sleep(ctx_, cfg_.RetryBackoff, clock())) return;
  }
  // Brevant has taken the work on, so the command handler is not asked in this round.
  if (processing) return;

  bool delivered = false;
  base::Error last;
  for (int attempt = 1; attempt <= cfg_.RequestRetries; ++attempt) {
    // Each attempt gets a fresh id, so a late reply to an earlier attempt cannot be taken for the
    // answer to this one.
    auto [ok, err] = pollCommandHandler(NewRequestID());
    delivered = ok;
    last = err;
    if (!err) break;
    logger_.Warnf("Error during MVD command handler polling: {}. Retrying...", err);
    if (!base::Sleep(ctx_, cfg_.RetryBackoff, clock())) return;
  }
  if (delivered) return;
  logger_.Errorf("Could not fetch MVD from brevant nor command handler after {} attempts: {}", cfg_.RequestRetries,
                 last);
}

// The flag is true only when brevant reports that it is processing. A false report is a normal
// answer without an error, which sends pollWithRetry straight on to the command handler.
std::pair<bool, base::Error> Mvd::pollBrevant() {
  logger_.Info("triggering brevant");
  if (base::Error err = brevantAPI_->Trigger()) {
    logger_.Error("Unable to trigger brevant");
    return {false, err};
  }
  std::optional<bool> flag;
  switch (recvWithin(brevantAPI_->GetIsProcessing(), &ctx_, cfg_.RequestTimeout, clock(), flag)) {
    case Outcome::kDone: logger_.Info("context closed"); return {false, base::Error()};
    case Outcome::kClosed: return {false, base::Error::New("channel closed unexpectedly")};
    case Outcome::kExpired: return {false, base::Error::New("timeout: no response from brevant in time")};
    case Outcome::kValue: break;
  }
  if (*flag) {
    logger_.Info("Brevant received and in progress");
    return {true, base::Error()};
  }
  logger_.Debug("No Brevant available");
  return {false, base::Error()};
}

std::pair<bool, base::Error> Mvd::pollCommandHandler(const std::string& id) {
  logger_.Info("polling for new mvd document", {Field("requestId", id)});
  if (os_.empty() || arch_.empty()) {
    logger_.Errorf("Cannot request mvd due to required os and/or arch params missing. Os: {}, Arch: {}, ReqID: {}",
                   os_, arch_, id);
    return {false, base::Error()};
  }
  const std::string body = EncodeRequest(osVersion_);
  // The id travels as the last frame of the request and is expected back as the second frame of
  // the reply. The acknowledgement only confirms the sending; the document arrives separately
  // through the consumer.
  if (base::Error err = request({std::string(kModuleVersionsTopic), body, std::string(consumer::kServiceName), id})) {
    return {false, base::Errorf("failed to handle mvd polling: {}: {}", id, err)};
  }

  for (;;) {
    agent::zeromq::Frames match;
    switch (consumer_->Receive(ctx_, cfg_.RequestTimeout, clock(), match)) {
      case consumer::Received::kStopped: logger_.Info("context closed"); return {false, base::Error()};
      case consumer::Received::kExpired:
        return {false, base::Error::New("timeout: no response from mvd cmd handler in time")};
      case consumer::Received::kClosed: return {false, base::Error::New("channel closed unexpectedly")};
      // Leaves the switch only; the message is examined below, and a mismatch goes round the loop
      // to receive again.
      case consumer::Received::kMessage: break;
    }
    // Replies to abandoned requests, test documents (one frame) and the like are dropped.
    if (match.size() < 2 || match[1] != id) continue;

    auto [delivered, err] = processConsumerMessage(match, id);
    if (delivered) {
      logger_.Debug("mvd document processed", {Field("requestId", id)});
      return {true, base::Error()};
    }
    if (err) {
      logger_.Warnf("could not process mvd: {}", err);
      return {false, err};
    }
    logger_.Error("Could not process MVD document. Unknown reason", {Field("requestId", id)});
    return {false, base::Error()};
  }
}

// Sends the frames and waits for the acknowledgement. Its content is not looked at: any value that
// arrives counts as success.
base::Error Mvd::request(const agent::zeromq::Frames& frames) {
  agent::zeromq::AckChannel ack(1);
  if (base::Error err = zmq_->CreateClientAndSendMessage(std::string(kCommandRequestsService), ack, frames)) {
    return err;
  }
  std::optional<std::string> reply;
  switch (recvWithin(ack, &ctx_, cfg_.RequestTimeout, clock(), reply)) {
    case Outcome::kValue: return {};
    case Outcome::kDone: return ctx_.Err();
    case Outcome::kClosed: return base::Error::New("MVDCmdHandler could not get ACK from shell since it was closed by zeromq");
    default: return base::Error::New("MVDCmdHandler timed out waiting for request ack");
  }
}

// Needs at least one frame, which the caller's size check ensures. An undecodable reply, an
// invalid document and a 404 return no error, so the request is not repeated; a 403 or another
// status returns one and is retried under a new id.
std::pair<bool, base::Error> Mvd::processConsumerMessage(const agent::zeromq::Frames& frames, const std::string& id) {
  logger_.Debug("Received collection mvd document to process",
                {Field::Raw("frames", agent::zeromq::FramesJSON(frames)), Field("requestId", id)});
  auto response = decodeResponse(frames.front());
  if (!response) {
    logger_.Error(fmt::format("failed to unmarshal mvd payload: {}", response.error()), {Field("requestId", id)});
    return {false, base::Error()};
  }
  switch (response->StatusCode) {
    case 200:
      if (!isValidMvd(response->Body, logger_, id)) {
        logger_.Info(fmt::format("Received and invalid mvd. Doc: {}", response->Body ? types::Encode(*response->Body) : "<nil>"),
                     {Field("requestId", id)});
        return {false, base::Error()};
      }
      // Logged before the document is moved into the queue, while its type can still be read.
      logger_.Info(fmt::format("Received {} mvd, starting update", response->Body->MvdType), {Field("requestId", id)});
      // Waits as long as the updater's queue is full, or until the poller stops.
      (void)updateChan_.Send(ctx_, std::move(*response->Body));
      return {true, base::Error()};
    case 403: return {false, base::Error::New("MVDCmdHandler received unexpected auth error")};
    case 404: logger_.Info("No mvd found", {Field("requestId", id)}); return {false, base::Error()};
    default:
      return {false,
              base::Errorf("MVDCmdHandler received an error response for a collection mvd request: {}", response->Error)};
  }
}

void start(const base::Context& root, wirekit::fx::Lifecycle& lc, Deps deps) {
  auto ctx = base::Context::WithCancel(root);
  auto d = std::make_shared<Deps>(std::move(deps));
  auto running = std::make_shared<base::WaitGroup>();
  lc.Append(wirekit::fx::Hook{
      "mvd",
      [ctx, d, running](const base::Context&) {
        // Built when the hook runs, from a copy of the shared Deps. The task's lambda holds the
        // poller by shared pointer, which keeps it alive until run returns.
        auto poller = std::make_shared<Mvd>(ctx, *d);
        running->Go([poller] { poller->run(); });
        return base::Error();
      },
      // Returns once the poller's task has ended (or its own time is up).
      [ctx, running](const base::Context& stop) {
        // Must come before the wait: run loops until this context ends, so waiting first would use
        // up the whole stop time.
        ctx.Cancel();
        if (!running->Wait(stop)) return base::Error::New("the mvd poller's task did not end in time");
        return base::Error();
      },
  });
}

base::Result<Provided> Module(const base::Context& root, wirekit::fx::Lifecycle& lc, const Config& cfg,
                              const agent::fxlog::Logger& logger, std::shared_ptr<agent::zeromq::ZeroMq> zmq,
                              std::shared_ptr<consumer::Consumer> consumer, std::shared_ptr<brevant::API> brevantAPI,
                              base::Clock& clock) {
  auto ch = newMvdChan(cfg);
  if (!ch) return ch.error();
  // The same channel goes into the result, the API and the poller's Deps, so what the poller sends
  // reaches whoever receives through either of the first two.
  Provided p{*ch, NewAPI(*ch)};
  // A failed lookup is not fatal: the requests then carry an empty osVersion.
  auto edition = agent::osinfo::GetOsEditionName();
  start(root, lc,
        Deps{cfg, logger, std::move(zmq), edition.value_or(std::string()), std::move(consumer), std::move(brevantAPI),
             *ch, &clock});
  return p;
}

}  // namespace berthwick::mvd
