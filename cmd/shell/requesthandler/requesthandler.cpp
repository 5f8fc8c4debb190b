#include "cmd/shell/requesthandler/requesthandler.h"

#include <chrono>
#include <mutex>
#include <thread>

#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/text_format.h>

#include "internal/websocket/wsproto/wsproto.h"
#include "libs/base/cut.h"
#include "libs/base/thread.h"
#include "libs/base/waitgroup.h"

namespace shell::requesthandler {

using agent::jsontext::Value;

namespace {

const char* KindName(Value::Kind k) {
  switch (k) {
    case Value::Kind::kNull: return "null";
    case Value::Kind::kBool: return "bool";
    case Value::Kind::kNumber: return "number";
    case Value::Kind::kString: return "string";
    case Value::Kind::kArray: return "array";
    case Value::Kind::kObject: return "object";
  }
  return "value";
}

// A record's message in its one-line text form for a log line, "<nil>" when there is none. The
// cloud's message may be megabytes: long strings are cut, and the text stops after a few hundred
// bytes with the message's size. Fields the schema does not declare are left out: the printer
// would copy and escape them, trying each as a message of its own at every level of nesting.
std::string Show(const google::protobuf::Message* m) {
  if (!m) return "<nil>";
  google::protobuf::TextFormat::Printer printer;
  printer.SetSingleLineMode(true);
  printer.SetExpandAny(true);
  printer.SetHideUnknownFields(true);
  printer.SetTruncateStringFieldLongerThan(base::kShownTextBytes);
  std::string text(base::kShownTextBytes, '\0');
  google::protobuf::io::ArrayOutputStream out(text.data(), static_cast<int>(text.size()));
  const bool whole = printer.Print(*m, &out);
  text.resize(static_cast<size_t>(out.ByteCount()));
  if (!whole) return fmt::format("{}... (message of {} bytes)", text, m->ByteSizeLong());
  if (!text.empty() && text.back() == ' ') text.pop_back();  // single-line mode ends in a blank
  return text;
}

// Logs a record that the router does not serve; its text is built only when info lines are kept.
void LogUnexpected(const agent::fxlog::Logger& logger, const google::protobuf::Message* m) {
  if (logger.Enabled(agent::fxlog::Level::kInfo)) logger.Infof("Unexpected message type msg: {}", Show(m));
}

}  // namespace

handlerImpl::handlerImpl(const base::Context& root, agent::fxlog::Logger logger,
                         std::shared_ptr<wshandler::WebSocket> ws, std::shared_ptr<agent::zeromq::ZeroMq> zmq,
                         base::Clock& clock)
    : logger(std::move(logger)),
      webSocket(std::move(ws)),
      zmq(std::move(zmq)),
      clock(clock),
      lifetime(base::Context::WithCancel(root)),
      lostAnswers(this->logger, wshandler::errWriteToChannel.Text(), clock) {
  if (auto client = this->zmq ? this->zmq->GetClient() : nullptr) holdLimit = client->GetRecvTimeout();
}

handlerImpl::~handlerImpl() {
  std::unique_lock lock(gate->mu);
  gate->open = false;
}

base::Error handlerImpl::RegisterInternalServiceChannel(const std::string& service, ServiceChannel ch) {
  std::unique_lock lock(internalServiceChannelsMU);
  if (internalServiceChannels.count(service)) {
    return base::Errorf("a channel is already registered for the {} service", service);
  }
  internalServiceChannels.emplace(service, std::move(ch));
  return {};
}

void handlerImpl::run(const base::Context& ctx) {
  // The tasks take frames straight from the link's queue: no hand-over between tasks per frame.
  base::Channel<wshandler::Received> rx = webSocket->Read();
  std::vector<std::jthread> tasks;
  for (int i = 0; i < kFrameTasks; ++i) {
    tasks.emplace_back([self = shared_from_this(), rx, ctx] {
      // A frame taken as the router stops is left: a queue with a value ready may give it even
      // to a receive whose context has ended.
      for (auto frame = rx.Recv(ctx); frame && !ctx.Done(); frame = rx.Recv(ctx)) {
        self->logger.Debug("received some messages from ws recv chan");
        self->handleMessages((*frame)->Records());
        // Let go of before the wait for the next one: its records, and its bytes in the link's
        // budget, are not kept by an idle task.
        frame.reset();
      }
    });
  }
}

void handlerImpl::handleMessages(const std::string& frame) {
  auto records = agent::websocket::wsproto::DecodeRoutedAgentFrame(frame);
  if (!records) {
    logger.Errorf("failed to decode: {}", records.error());
    return;
  }
  handleMessages(*records);
}

void handlerImpl::handleMessages(std::vector<agent::v2::RoutedAgentMsg>& records) {
  for (agent::v2::RoutedAgentMsg& record : records) {
    const agent::v2::AgentMsg& agentMsg = record.agent();
    switch (record.has_agent() ? agentMsg.msg_case() : agent::v2::AgentMsg::MSG_NOT_SET) {
      case agent::v2::AgentMsg::MSG_NOT_SET:
        LogUnexpected(logger, nullptr);
        break;
      case agent::v2::AgentMsg::kControl:
        // Pongs are read by the heartbeat; other control messages are not ours.
        break;
      case agent::v2::AgentMsg::kJson: {
        const agent::v2::JsonMsg& json = agentMsg.json();
        if (json.has_request()) {
          // The body is taken, and let go of once parsed: a read answer's may be tens of MiB.
          auto msg = [&] {
            std::string body = std::move(*record.mutable_agent()->mutable_json()->mutable_request()->mutable_body());
            return agent::jsontext::Parse(body);
          }();
          if (!msg) {
            logger.Error(msg.error().Text());
            break;
          }
          if (!msg->IsObject()) {
            logger.Errorf("cannot unmarshal {} into a JSON object", KindName(msg->kind()));
            break;
          }
          if (logger.Enabled(agent::fxlog::Level::kDebug)) {
            logger.Debugf("Received Json Request Message: {}", agent::jsontext::EncodeCut(*msg));
          }
          if (base::Error err = forwardMsgToService(*msg, record)) logger.Error(base::CutText(err.Text()));
        } else if (json.has_canary_ping()) {
          agent::v2::RoutedAgentMsg answer;
          if (record.has_routing()) *answer.mutable_routing() = record.routing();
          answer.mutable_agent()->mutable_json()->mutable_canary_pong()->set_sequence(json.canary_ping().sequence());
          logger.Debug("Received Json Ping Message");
          (void)sendResponseToIngress({answer}, /*hold=*/true);  // a failure is logged and counted there
        } else if (json.has_response()) {
          LogUnexpected(logger, &json.response());
        } else if (json.has_canary_pong()) {
          LogUnexpected(logger, &json.canary_pong());
        } else {
          LogUnexpected(logger, nullptr);
        }
        break;
      }
      case agent::v2::AgentMsg::kAuth:
        LogUnexpected(logger, &agentMsg.auth());
        break;
      case agent::v2::AgentMsg::kHttp:
        LogUnexpected(logger, &agentMsg.http());
        break;
      case agent::v2::AgentMsg::kSnmp:
        LogUnexpected(logger, &agentMsg.snmp());
        break;
    }
  }
  lostAnswers.Flush();
}

base::Error handlerImpl::forwardMsgToService(const Value& msg, const agent::v2::RoutedAgentMsg& record) {
  const Value* serviceName = msg.Find("serviceName");
  if (!serviceName) return base::Error::New("serviceName not found in the json message");
  if (!serviceName->IsString()) {
    return base::Errorf("serviceName in the json message is a JSON {}, not a string", KindName(serviceName->kind()));
  }
  const std::string& service = serviceName->Text();

  std::optional<ServiceChannel> internal;
  {
    std::shared_lock lock(internalServiceChannelsMU);
    auto it = internalServiceChannels.find(service);
    if (it != internalServiceChannels.end()) internal = it->second;
  }
  if (internal) {
    // The whole request's text goes only to an internal queue; a module gets the payload alone.
    if (!internal->TrySend(agent::jsontext::Encode(msg))) {
      return base::Errorf("failed to send message to service channel for {}", service);
    }
    return {};
  }

  const Value* payload = msg.Find("payload");
  if (!payload) return base::Errorf("payload not found in the json message for the {} service", service);
  const Value* messageType = msg.Find("messageType");
  bool answer = !(messageType && messageType->IsString() && messageType->Text() == "response");
  std::string payloadText = agent::jsontext::Encode(*payload);
  // The cut copies are made only for a line that is written.
  if (logger.Enabled(agent::fxlog::Level::kDebug)) {
    logger.Debugf("forwarding json message - {} to {} agent", base::CutText(payloadText), base::CutText(service));
  }

  std::optional<agent::v2::RoutingInfo> routing;
  if (record.has_routing()) routing = record.routing();
  // A service at its bound of requests in flight holds this frame's task back while it keeps
  // answering (a burst flows at the module's pace; with every frame task held, the link's reader
  // stops and the TCP window holds the cloud back); a service that answers nothing is not waited for.
  agent::zeromq::PooledSend how;
  how.hold = &lifetime;
  how.holdLimit = holdLimit;
  // The acknowledgement is taken on the bus's reply task, where most answers find room on the link
  // at once; one that has to wait for room waits off that task. The router is not kept alive by its
  // own pending answers: they would keep the bus and its pool alive with it, past the program's stop.
  how.onTask = [self = this, gate = gate, routing = std::move(routing),
                answer](base::Result<std::string> reply) mutable -> std::function<void()> {
    std::shared_lock lock(gate->mu);
    if (!gate->open) return {};
    // Refusals of a burst are reported once it is over, as the waits of its requests end.
    self->reportRefusals();
    self->lostAnswers.Flush();
    return self->ackWithoutWait(std::move(reply), std::move(routing), answer);
  };
  base::Error err = zmq->SendOverPooledClient(service, {std::move(payloadText)}, nullptr, std::move(how));
  if (base::Is(err, agent::zeromq::errClientPoolFull)) {
    refuseRequest(service);
    return {};
  }
  if (err) {
    logger.Errorf("ZMQ client has failed: {}", base::CutText(err.Text()));
    return err;
  }
  return {};
}

namespace {

int64_t MonotonicMillis(base::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.Monotonic().time_since_epoch()).count();
}

}  // namespace

void handlerImpl::refuseRequest(const std::string& service) {
  uint64_t refused = refusedRequests.fetch_add(1) + 1;
  int64_t last = 0;
  if (refused == 1 && lastRefusalLogMillis.compare_exchange_strong(last, MonotonicMillis(clock))) {
    reportedRefusals.store(1);
    logger.Errorf("refused to forward a request to the {} service: {}; {} refused in all", base::CutText(service),
                  agent::zeromq::errClientPoolFull, refused);
    return;
  }
  reportRefusals();
}

void handlerImpl::reportRefusals() {
  uint64_t reported = reportedRefusals.load();
  uint64_t refused = refusedRequests.load();
  if (refused == reported) return;
  int64_t now = MonotonicMillis(clock);
  int64_t last = lastRefusalLogMillis.load();
  if (now - last < 1000 || !lastRefusalLogMillis.compare_exchange_strong(last, now)) return;
  reportedRefusals.store(refused);
  logger.Errorf("refused to forward {} more requests to module services: {}; {} refused in all", refused - reported,
                agent::zeromq::errClientPoolFull, refused);
}

void handlerImpl::handleAckMessageFromAgent(base::Result<std::string> reply,
                                            std::optional<agent::v2::RoutingInfo> routing, bool answer) {
  if (std::function<void()> rest = ackWithoutWait(std::move(reply), std::move(routing), answer)) rest();
}

std::function<void()> handlerImpl::ackWithoutWait(base::Result<std::string> reply,
                                                  std::optional<agent::v2::RoutingInfo> routing, bool answer) {
  if (!reply.ok()) {
    if (base::Is(reply.error(), agent::zeromq::errClientRecvTimedOut)) {
      logger.Error("Didn't receive any message on the ack channel, and zmq client recv timer expired");
    } else {
      logger.Error("Didn't receive any message on the ack channel, as it closed by zeromq");
    }
    return {};
  }
  if (logger.Enabled(agent::fxlog::Level::kDebug)) {
    logger.Debugf("requesthandler received the reply/ACK message - {} from ack channel", base::CutText(*reply));
  }
  if (!answer) return {};
  agent::v2::RoutedAgentMsg record;
  if (routing) *record.mutable_routing() = std::move(*routing);
  record.mutable_agent()->mutable_json()->mutable_response()->set_body(std::move(*reply));
  auto frame = encodeResponses({record});
  if (!frame) return {};  // logged there
  if (!webSocket->Write(*frame)) {
    writeStuck.store(false);
    return {};
  }
  // No room at once: the rest is writeResponse's, which offers it again and then waits.
  return [weak = weak_from_this(), frame = std::move(*frame)]() mutable {
    if (auto self = weak.lock()) (void)self->writeResponse(std::move(frame), false);  // logged and counted there
  };
}

base::Result<wshandler::Frame> handlerImpl::encodeResponses(const std::vector<agent::v2::RoutedAgentMsg>& records) {
  auto frame = encoder->EncodeRoutedAgentFrame(records);
  if (!frame) logger.Errorf("failed to encode responses: {}", frame.error());
  return frame;
}

base::Error handlerImpl::sendResponseToIngress(const std::vector<agent::v2::RoutedAgentMsg>& records, bool hold) {
  auto frame = encodeResponses(records);
  if (!frame) return frame.error();
  return writeResponse(std::move(*frame), hold);
}

base::Error handlerImpl::writeResponse(wshandler::Frame frame, bool hold) {
  // Offered without a wait first, as most answers find room at once: no timer is set up for them.
  // Else, while a connection is open, the answer waits for room rather than being lost to a burst
  // of answers: a held one until the router stops (its frame's task, and with every frame task
  // held the link's reader, waits with it); another one a moment, and a writer that stays stuck
  // costs one such wait, not one per answer.
  base::Error err = webSocket->Write(frame);
  if (err && (hold || !writeStuck.load())) {
    err = webSocket->WriteWhileConnected(lifetime, std::move(frame),
                                         hold ? base::Duration::max() : kAnswerWriteLimit, clock);
  }
  writeStuck.store(err && !lifetime.Done());
  if (err) lostAnswers.Drop();
  return err;
}

std::shared_ptr<RequestHandler> newRequestHandlerImpl(const base::Context& root, const agent::fxlog::Logger& logger,
                                                      std::shared_ptr<wshandler::WebSocket> ws,
                                                      std::shared_ptr<agent::zeromq::ZeroMq> zmq, base::Clock& clock) {
  return std::make_shared<handlerImpl>(root, logger, std::move(ws), std::move(zmq), clock);
}

base::Error startRequestHandler(wirekit::fx::Lifecycle& lc, const agent::fxlog::Logger& logger,
                                std::shared_ptr<wshandler::WebSocket> ws, std::shared_ptr<RequestHandler> handler) {
  auto impl = std::dynamic_pointer_cast<handlerImpl>(handler);
  if (!impl) return base::Error::New("failed to cast handler to RequestHandlerImpl");
  base::Context ctx = impl->Lifetime();
  // The stop hook returns once the frame tasks have ended (or its own time is up).
  auto running = std::make_shared<base::WaitGroup>();
  lc.Append(wirekit::fx::Hook{
      "requesthandler",
      [impl, ctx, running](const base::Context&) -> base::Error {
        running->Add();
        base::StartDetached([impl, ctx, running] {
          impl->run(ctx);
          running->Done();
        });
        return {};
      },
      [ctx, running](const base::Context& stop) -> base::Error {
        ctx.Cancel();
        if (!running->Wait(stop)) return base::Error::New("the request router's frame tasks did not end in time");
        return {};
      },
  });
  return {};
}

base::Result<std::shared_ptr<RequestHandler>> Module(const base::Context& root, wirekit::fx::Lifecycle& lc,
                                                     const agent::fxlog::Logger& logger,
                                                     std::shared_ptr<wshandler::WebSocket> ws,
                                                     std::shared_ptr<agent::zeromq::ZeroMq> zmq, base::Clock& clock) {
  std::shared_ptr<RequestHandler> h = newRequestHandlerImpl(root, logger, ws, std::move(zmq), clock);
  if (base::Error err = startRequestHandler(lc, logger, std::move(ws), h)) return err;
  return h;
}

}  // namespace shell::requesthandler
