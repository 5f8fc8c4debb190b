// The request router: takes every frame the cloud link receives, decodes its records and acts on
// each: JSON requests go to a queue inside the shell registered under their service name, or over
// the local bus to the module worker of that name, whose acknowledgement goes back to the cloud as
// a JSON response; JSON canary pings are answered at once; everything else is logged.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "agent/v2/agent.pb.h"
#include "cmd/shell/wshandler/handover.h"
#include "cmd/shell/wshandler/websocket.h"
#include "internal/fxlog/logger.h"
#include "internal/websocket/wsproto/wsproto.h"
#include "internal/jsontext/jsontext.h"
#include "internal/zeromq/zeromq.h"
#include "libs/base/channel.h"
#include "libs/base/error.h"
#include "libs/wirekit/fx/app.h"

namespace shell::requesthandler {

// A queue of the cloud's JSON requests (their JSON texts) for a component of the shell.
using ServiceChannel = base::Channel<std::string>;

// The fixed set of tasks that take received frames from the link's queue and handle them.
inline constexpr int kFrameTasks = 4;
// How long an acknowledgement answer waits for room in the link's outgoing queue while a connection
// is open; once one wait has run out, they are offered without waiting until the queue takes one
// again. Canary answers wait for room as long as a connection is open and the router runs.
inline constexpr base::Duration kAnswerWriteLimit = std::chrono::seconds(1);

class RequestHandler {
 public:
  virtual ~RequestHandler() = default;
  // Delivers the cloud's JSON requests for `service` to `ch` from now on; fails with "a channel is
  // already registered for the %s service" when the name is taken.
  virtual base::Error RegisterInternalServiceChannel(const std::string& service, ServiceChannel ch) = 0;
};

class handlerImpl final : public RequestHandler, public std::enable_shared_from_this<handlerImpl> {
 public:
  // `clock` times the waits of answers for room in the link's outgoing queue; the router's lifetime
  // derives from `root`.
  handlerImpl(const base::Context& root, agent::fxlog::Logger logger, std::shared_ptr<wshandler::WebSocket> ws,
              std::shared_ptr<agent::zeromq::ZeroMq> zmq, base::Clock& clock);
  // Waits for the acknowledgements being taken on the bus's reply task (see `gate`).
  ~handlerImpl() override;

  base::Error RegisterInternalServiceChannel(const std::string& service, ServiceChannel ch) override;

  // Runs the frame tasks, each taking frames from the link's queue and handling them, until `ctx`
  // ends; while all of them are busy the link's reader waits for room in its queue.
  void run(const base::Context& ctx);
  // Handles the records of one frame in order; a JSON request's body is taken from its record.
  void handleMessages(std::vector<agent::v2::RoutedAgentMsg>& records);
  void handleMessages(std::vector<agent::v2::RoutedAgentMsg>&& records) { handleMessages(records); }
  // Decodes one frame and handles its records.
  void handleMessages(const std::string& frame);
  // Delivers one parsed JSON request.
  base::Error forwardMsgToService(const agent::jsontext::Value& msg, const agent::v2::RoutedAgentMsg& record);
  // Takes a module's acknowledgement (or the end of its wait) and, when `answer`, returns it to the
  // cloud under the request's routing (none when the request had none).
  void handleAckMessageFromAgent(base::Result<std::string> reply, std::optional<agent::v2::RoutingInfo> routing,
                                 bool answer);
  // Requests refused because too many wait for their acknowledgement.
  uint64_t RefusedRequests() const { return refusedRequests.load(); }
  // Encodes the records into one frame and writes it to the cloud link, waiting for room while a
  // connection is open: up to kAnswerWriteLimit, or with `hold` until the router stops. A frame
  // the link did not take is counted (LostAnswers) and reported: "failed to write to channel",
  // the first at once, later ones in one line per interval with their number ("dropped").
  base::Error sendResponseToIngress(const std::vector<agent::v2::RoutedAgentMsg>& records, bool hold = false);
  // Answers the link's outgoing queue did not take.
  uint64_t LostAnswers() const { return lostAnswers.Total(); }
  // Ends the waits of answers for room (the router's stop).
  const base::Context& Lifetime() const { return lifetime; }

 private:
  agent::fxlog::Logger logger;
  std::shared_ptr<wshandler::WebSocket> webSocket;
  std::shared_ptr<agent::zeromq::ZeroMq> zmq;
  base::Clock& clock;
  base::Context lifetime;
  // The longest a frame's task is held back for a service at its bound: the acknowledgement wait.
  base::Duration holdLimit = std::chrono::seconds(5);
  // Set while the outgoing queue has refused an answer after a whole wait.
  std::atomic<bool> writeStuck{false};
  // Answers lost at the link's outgoing queue.
  wshandler::DropReport lostAnswers;
  // One encoder for every answer, so that its compressors are reused rather than set up per frame.
  std::unique_ptr<agent::websocket::wsproto::Encoder> encoder = agent::websocket::wsproto::NewEncoder();
  std::unordered_map<std::string, ServiceChannel> internalServiceChannels;
  std::shared_mutex internalServiceChannelsMU;
  // Acknowledgements are taken on the bus's reply task, which must not be where the router ends:
  // the router's end may end the bus and its pool with it. So they reach the router through this
  // gate, held shared while one is taken, rather than owning it; the router's end closes the gate.
  struct ackGate {
    std::shared_mutex mu;
    bool open = true;
  };
  std::shared_ptr<ackGate> gate = std::make_shared<ackGate>();

  // handleAckMessageFromAgent up to the point where its answer would wait for room on the link:
  // returns that wait (or the loss it ends in) as the rest to run, else an empty function.
  std::function<void()> ackWithoutWait(base::Result<std::string> reply, std::optional<agent::v2::RoutingInfo> routing,
                                       bool answer);
  // The frame of the records; a failure is logged.
  base::Result<wshandler::Frame> encodeResponses(const std::vector<agent::v2::RoutedAgentMsg>& records);
  // sendResponseToIngress's write of the encoded frame.
  base::Error writeResponse(wshandler::Frame frame, bool hold);

  // Counts a request refused past the bound on requests in flight; the first is logged at once,
  // later ones in lines of their count, at most one a second (reportRefusals).
  void refuseRequest(const std::string& service);
  void reportRefusals();
  std::atomic<uint64_t> refusedRequests{0};
  std::atomic<uint64_t> reportedRefusals{0};
  std::atomic<int64_t> lastRefusalLogMillis{0};
};

std::shared_ptr<RequestHandler> newRequestHandlerImpl(const base::Context& root, const agent::fxlog::Logger& logger,
                                                      std::shared_ptr<wshandler::WebSocket> ws,
                                                      std::shared_ptr<agent::zeromq::ZeroMq> zmq, base::Clock& clock);

// Registers the router's hooks: start runs the receive loop on a task of its own, stop ends it.
// Fails with "failed to cast handler to RequestHandlerImpl" for another implementation.
base::Error startRequestHandler(wirekit::fx::Lifecycle& lc, const agent::fxlog::Logger& logger,
                                std::shared_ptr<wshandler::WebSocket> ws, std::shared_ptr<RequestHandler> handler);

// The group: builds the router (its lifetime derived from `root`) and registers its hooks.
base::Result<std::shared_ptr<RequestHandler>> Module(const base::Context& root, wirekit::fx::Lifecycle& lc,
                                                     const agent::fxlog::Logger& logger,
                                                     std::shared_ptr<wshandler::WebSocket> ws,
                                                     std::shared_ptr<agent::zeromq::ZeroMq> zmq, base::Clock& clock);

}  // namespace shell::requesthandler
