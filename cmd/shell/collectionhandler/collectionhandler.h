// The collection relay: three bus services through which local modules write documents into cloud
// collections, read from collections and run cloud commands. Each module request becomes a
// collection request sent to the cloud over the cloud link; the cloud's answer comes back through
// an internal queue of the request router and, for reads and commands, goes to the module's reply
// service as [{"body", "error", "statusCode"}, request id].
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "cmd/shell/collectionhandler/cache.h"
#include "cmd/shell/collectionhandler/types/types.h"
#include "cmd/shell/kestle/kestle.h"
#include "cmd/shell/requesthandler/requesthandler.h"
#include "cmd/shell/wshandler/websocket.h"
#include "internal/fxlog/logger.h"
#include "internal/websocket/wsproto/wsproto.h"
#include "internal/jsontext/jsontext.h"
#include "internal/zeromq/zeromq.h"
#include "libs/base/channel.h"
#include "libs/base/context.h"
#include "libs/base/waitgroup.h"
#include "libs/wirekit/fx/app.h"
#include "libs/wirekit/fxenv/fxenv.h"

namespace shell::collectionhandler {

struct WorkerConfig {
  int64_t ChannelSize = 100;
};
struct SondrelWorkerConfig {
  std::string Name = "sondrel-shell-messages";
  int64_t ChannelSize = 100;
};

// The section COLLECTIONHANDLER_ of the shell's configuration.
struct Config {
  bool UseTestDocSender = false;
  base::Duration TestDocSenderFrequency = base::seconds(10);
  WorkerConfig WriteWorker;
  WorkerConfig ReadWorker;
  WorkerConfig CommandWorker;
  SondrelWorkerConfig SondrelWorker;
};
void Declare(wirekit::fxenv::Fields& f, WorkerConfig& c);
void Declare(wirekit::fxenv::Fields& f, SondrelWorkerConfig& c);
void Declare(wirekit::fxenv::Fields& f, Config& c);

// Fixed errors.
extern const base::Error errMessageShort;       // "collection message is too short"
extern const base::Error errReplyToMissing;     // "reply-to frame is missing"
extern const base::Error errCollectionIDEmpty;  // "collection id is empty"
extern const base::Error errStatusCodeInvalid;  // "status code invalid"
extern const base::Error errMissingRequestID;   // "failed to find requestID in collection response"
extern const base::Error errMissingFromCache;   // "failed to find request in cache"

inline constexpr size_t collectionMsgMinLength = 2;
// How long a collection request waits for room in the cloud link's outgoing queue while the link
// is up; past it the request fails as with a full queue.
inline constexpr base::Duration ingressWriteLimit = std::chrono::seconds(5);
// A write the relay has acknowledged and could not place on the cloud link's queue (the link is
// down, or its queue stayed full past ingressWriteLimit) is held, in order, and offered again every
// heldWriteRetry until the link takes it. Past these bounds the oldest held writes are lost:
// counted, and reported in one line once the held writes are out (or the relay stops).
inline constexpr size_t heldWritesMax = 4096;
inline constexpr size_t heldWriteBytesMax = size_t{16} << 20;
inline constexpr base::Duration heldWriteAge = requestCacheTTL;
inline constexpr base::Duration heldWriteRetry = std::chrono::seconds(1);
inline constexpr const char* kSondrelConfigCollection = "corvel.endpoint.Sondrel.Config";
inline constexpr const char* kRemoteSession = "remoteSession";
inline constexpr const char* kNoReply = "no-reply";

// The bus services of the three flows.
inline constexpr const char* kWriteService = "agent-shell-collections";
inline constexpr const char* kReadService = "agent-shell-read-collections";
inline constexpr const char* kCommandService = "agent-shell-command-requests";

// A generated request id: a random version-4 UUID, lower-case, with hyphens.
std::string newRequestID();

// The payload of a cloud answer.
struct responsePayload {
  std::string error;
  int64_t statusCode = 0;
  std::optional<std::string> data;  // decoded bytes; absent when missing or null
};
struct collectionResponse {
  std::string serviceName;
  std::string messageType;
  std::string requestID;
  responsePayload payload;
};
base::Result<collectionResponse> parseCollectionResponse(std::string text);

enum class flowKind { kWrite, kRead, kCommand };

// One flow: its names, its texts and its three queues.
struct flow {
  flowKind kind;
  std::string service;
  std::string responder;
  std::string messageType;
  std::string word;  // "collection write", "collection read", "command handler"
  std::string responseType;
  base::Channel<agent::zeromq::Frames> workerRequests;
  base::Channel<types::WorkerRequest> processing;
  base::Channel<std::string> responses;
};

class handler : public std::enable_shared_from_this<handler> {
 public:
  handler(base::Context ctx, agent::fxlog::Logger logger, Config cfg, std::shared_ptr<agent::zeromq::ZeroMq> zmq,
          std::shared_ptr<kestle::Tarnway> ap, std::shared_ptr<wshandler::WebSocket> ws,
          std::shared_ptr<RequestCache> requestCache, std::vector<std::shared_ptr<flow>> flows,
          base::Clock& clock);

  // The dispatcher: every module request, processing step and cloud answer, one at a time,
  // until the relay's context ends.
  void dispatch();
  // One wait of the dispatcher and the handling of what it brought; false once the context ended.
  bool dispatchOne();
  // The bus worker of a flow.
  void runWorker(const std::shared_ptr<flow>& f);

  base::Error handleWriteRequest(types::WorkerRequest& req);
  base::Error handleReadRequest(types::WorkerRequest& req);
  base::Error handleCommandRequest(types::WorkerRequest& req);
  base::Error sendMessageToIngress(const std::string& messageType, const std::string& responder,
                                   agent::jsontext::Value payload, const types::WorkerRequest& req);

  struct responseOutcome {
    std::optional<types::WorkerRequest> req;
    std::optional<collectionResponse> resp;
    base::Error err;
  };
  responseOutcome handleCollectionResponse(std::string text, flow& f, agent::fxlog::Logger& log);
  base::Error handleSendCollectionResponseToWorker(const types::WorkerRequest& req, collectionResponse& resp,
                                                   const agent::fxlog::Logger& log);
  base::Error sendResponseToWorker(std::optional<agent::jsontext::Value> body, int64_t statusCode,
                                   const base::Error& err, const std::string& replyTo, const std::string& requestID);
  base::Error sendMsgToWorker(const std::string& replyTo, agent::zeromq::Frames frames);

  const std::vector<std::shared_ptr<flow>>& flows() const { return flows_; }
  // The relay's tasks (the dispatcher, the flows' workers, a handshake): its stop waits for them.
  base::WaitGroup running;

 private:
  void onWorkerRequest(flow& f, agent::zeromq::Frames frames);
  void onProcessing(flow& f, types::WorkerRequest req);
  void onResponse(flow& f, std::string text);
  // Places the frame on the cloud link's queue and caches the request for its answer.
  base::Error sendFrame(wshandler::Frame frame, const types::WorkerRequest& req);
  // Holds an acknowledged write that the link did not take, within the bounds.
  void holdWrite(wshandler::Frame frame, const types::WorkerRequest& req);
  // Offers the held writes to the link, oldest first, until it refuses one.
  void sendHeld();
  // Logs the held writes lost to the bounds (and, when the relay stops, those still held).
  void reportHeld(bool stopping);
  // The failure of a cloud answer: logged, and told to the module of a read or command.
  void failResponse(const flow& f, const agent::fxlog::Logger& log, const std::optional<types::WorkerRequest>& req,
                    const base::Error& err);
  // Offers a request answered 401 to its flow's processing queue, to be sent again.
  base::Error retryRequest(flow& f, const types::WorkerRequest& req);
  // Parks a request answered 401 until the token handshake ends, starting one when none runs.
  void awaitToken(flow& f, types::WorkerRequest req);
  // The end of the token handshake: the parked requests are retried, or fail with its error.
  void onToken(const base::Error& err);

  // Re-authentication after 401 answers runs off the dispatcher, one handshake at a time; every
  // 401 that arrives while it runs waits for it, and the dispatcher goes on meanwhile.
  struct awaitingToken {
    flow* f;
    types::WorkerRequest req;
  };
  std::vector<awaitingToken> awaiting;   // in the order their 401s arrived
  std::unordered_set<std::string> awaitingIDs;
  bool handshakeRunning = false;
  uint64_t tokenGeneration = 0;  // handshakes of the relay that gave a new token
  base::Channel<base::Error> handshakeDone{1};

  struct heldWrite {
    wshandler::Frame frame;
    types::WorkerRequest req;
    base::MonoTime since;
  };
  std::deque<heldWrite> held;
  size_t heldBytes = 0;
  uint64_t heldLost = 0;  // since the last report
  uint64_t heldSent = 0;  // held writes sent since the last time none was held

  base::Context ctx;
  agent::fxlog::Logger logger;
  Config cfg;
  std::shared_ptr<agent::zeromq::ZeroMq> zmq;
  std::shared_ptr<kestle::Tarnway> ap;
  std::shared_ptr<wshandler::WebSocket> ws;
  std::shared_ptr<RequestCache> requestCache;
  // One encoder for every relayed frame, so that its compressors are reused rather than set up per frame.
  std::unique_ptr<agent::websocket::wsproto::Encoder> encoder = agent::websocket::wsproto::NewEncoder();
  std::vector<std::shared_ptr<flow>> flows_;
  base::Clock& clock;
};

// The relay's assembly: makes the queues and registers the responder queues with the router,
// makes the cache and the handler, and registers the start hook (dispatcher and the three bus
// workers) and the stop hook (ends the relay's context, derived from `root`). `clock` keeps the
// cache's time and that of the wait for room in the cloud link's queue.
base::Result<std::shared_ptr<handler>> startCollectionHandler(
    const base::Context& root, wirekit::fx::Lifecycle& lc, const agent::fxlog::Logger& logger,
    std::shared_ptr<agent::zeromq::ZeroMq> zmq, std::shared_ptr<kestle::Tarnway> ap,
    std::shared_ptr<wshandler::WebSocket> ws, const Config& cfg, requesthandler::RequestHandler& router,
    base::Clock& clock);

// The test document sender's hooks (only when switched on): its context derives from `root`, its
// periods, waits and document times run on `clock`.
base::Error startTestDocSender(const base::Context& root, wirekit::fx::Lifecycle& lc,
                               const agent::fxlog::Logger& logger, std::shared_ptr<agent::zeromq::ZeroMq> zmq,
                               const Config& cfg, base::Clock& clock);

// The group: the relay, then the test document sender.
base::Error Module(const base::Context& root, wirekit::fx::Lifecycle& lc, const agent::fxlog::Logger& logger,
                   std::shared_ptr<agent::zeromq::ZeroMq> zmq, std::shared_ptr<kestle::Tarnway> ap,
                   std::shared_ptr<wshandler::WebSocket> ws, const Config& cfg, requesthandler::RequestHandler& router,
                   base::Clock& clock);

}  // namespace shell::collectionhandler
