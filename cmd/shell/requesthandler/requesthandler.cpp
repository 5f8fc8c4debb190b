#include "cmd/shell/requesthandler/requesthandler.h"

#include <mutex>
#include <thread>

#include "cmd/shell/wshandler/handover.h"
#include "internal/websocket/wsproto/wsproto.h"
#include "libs/base/select.h"
#include "libs/base/timer.h"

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

// The default text form of a record's message, "<nil>" when there is none.
std::string Show(const google::protobuf::Message* m) { return m ? m->ShortDebugString() : "<nil>"; }

}  // namespace

handlerImpl::handlerImpl(agent::fxlog::Logger logger, std::shared_ptr<wshandler::WebSocket> ws,
                         std::shared_ptr<agent::zeromq::ZeroMq> zmq)
    : logger(std::move(logger)), webSocket(std::move(ws)), zmq(std::move(zmq)) {}

base::Error handlerImpl::RegisterInternalServiceChannel(const std::string& service, ServiceChannel ch) {
  std::unique_lock lock(internalServiceChannelsMU);
  if (internalServiceChannels.count(service)) {
    return base::Errorf("a channel is already registered for the {} service", service);
  }
  internalServiceChannels.emplace(service, std::move(ch));
  return {};
}

void handlerImpl::run(const base::Context& ctx) {
  base::Channel<wshandler::Received> rx = webSocket->Read();
  base::Channel<wshandler::Received> frames(kFrameQueueSize);
  std::vector<std::jthread> tasks;
  for (int i = 0; i < kFrameTasks; ++i) {
    tasks.emplace_back([self = shared_from_this(), frames, ctx] {
      while (auto frame = frames.Recv(ctx)) self->handleMessages((*frame)->Records());
    });
  }
  wshandler::DropReport drops(logger, "frames dropped, the request router is busy");
  wshandler::HandOver<wshandler::Received> handOver(frames, drops);
  base::Ticker report(base::SystemClock(), wshandler::kDropReportInterval);
  for (bool done = false; !done;) {
    base::Select()
        .Recv(rx,
              [&](std::optional<wshandler::Received> frame) {
                if (!frame) {
                  done = true;
                  return;
                }
                logger.Debug("received some messages from ws recv chan");
                (void)handOver.Offer(ctx, std::move(*frame));
              })
        .Recv(report.C(), [&](auto) { drops.Flush(); })
        .Done(ctx, [&] { done = true; })
        .Wait();
  }
  frames.Close();
}

void handlerImpl::handleMessages(const std::string& frame) {
  auto records = agent::websocket::wsproto::DecodeRoutedAgentFrame(frame);
  if (!records) {
    logger.Errorf("failed to decode: {}", records.error());
    return;
  }
  handleMessages(*records);
}

void handlerImpl::handleMessages(const std::vector<agent::v2::RoutedAgentMsg>& records) {
  for (const agent::v2::RoutedAgentMsg& record : records) {
    const agent::v2::AgentMsg& agentMsg = record.agent();
    switch (record.has_agent() ? agentMsg.msg_case() : agent::v2::AgentMsg::MSG_NOT_SET) {
      case agent::v2::AgentMsg::MSG_NOT_SET:
        logger.Infof("Unexpected message type msg: {}", Show(nullptr));
        break;
      case agent::v2::AgentMsg::kControl:
        // Pongs are read by the heartbeat; other control messages are not ours.
        break;
      case agent::v2::AgentMsg::kJson: {
        const agent::v2::JsonMsg& json = agentMsg.json();
        if (json.has_request()) {
          auto msg = agent::jsontext::Parse(json.request().body());
          if (!msg) {
            logger.Error(msg.error().Text());
            break;
          }
          if (!msg->IsObject()) {
            logger.Errorf("cannot unmarshal {} into a JSON object", KindName(msg->kind()));
            break;
          }
          if (logger.Enabled(agent::fxlog::Level::kDebug)) {
            logger.Debugf("Received Json Request Message: {}", agent::jsontext::Encode(*msg));
          }
          if (base::Error err = forwardMsgToService(*msg, record)) logger.Error(err.Text());
        } else if (json.has_canary_ping()) {
          agent::v2::RoutedAgentMsg answer;
          *answer.mutable_routing() = record.routing();
          answer.mutable_agent()->mutable_json()->mutable_canary_pong()->set_sequence(json.canary_ping().sequence());
          logger.Debug("Received Json Ping Message");
          if (base::Error err = sendResponseToIngress({answer})) logger.Error(err.Text());
        } else if (json.has_response()) {
          logger.Infof("Unexpected message type msg: {}", Show(&json.response()));
        } else if (json.has_canary_pong()) {
          logger.Infof("Unexpected message type msg: {}", Show(&json.canary_pong()));
        } else {
          logger.Infof("Unexpected message type msg: {}", Show(nullptr));
        }
        break;
      }
      case agent::v2::AgentMsg::kAuth:
        logger.Infof("Unexpected message type msg: {}", Show(&agentMsg.auth()));
        break;
      case agent::v2::AgentMsg::kHttp:
        logger.Infof("Unexpected message type msg: {}", Show(&agentMsg.http()));
        break;
      case agent::v2::AgentMsg::kSnmp:
        logger.Infof("Unexpected message type msg: {}", Show(&agentMsg.snmp()));
        break;
    }
  }
}

base::Error handlerImpl::forwardMsgToService(const Value& msg, const agent::v2::RoutedAgentMsg& record) {
  const Value* serviceName = msg.Find("serviceName");
  if (!serviceName) return base::Error::New("serviceName not found in the json message");
  if (!serviceName->IsString()) {
    return base::Errorf("serviceName in the json message is a JSON {}, not a string", KindName(serviceName->kind()));
  }
  const std::string& service = serviceName->Text();
  std::string text = agent::jsontext::Encode(msg);

  std::optional<ServiceChannel> internal;
  {
    std::shared_lock lock(internalServiceChannelsMU);
    auto it = internalServiceChannels.find(service);
    if (it != internalServiceChannels.end()) internal = it->second;
  }
  if (internal) {
    if (!internal->TrySend(std::move(text))) {
      return base::Errorf("failed to send message to service channel for {}", service);
    }
    return {};
  }

  const Value* payload = msg.Find("payload");
  if (!payload) return base::Errorf("payload not found in the json message for the {} service", service);
  const Value* messageType = msg.Find("messageType");
  bool answer = !(messageType && messageType->IsString() && messageType->Text() == "response");
  std::string payloadText = agent::jsontext::Encode(*payload);
  logger.Debugf("forwarding json message - {} to {} agent", payloadText, service);

  agent::zeromq::AckChannel ack(1);
  if (base::Error err = zmq->CreateClientAndSendMessage(service, ack, {payloadText})) {
    logger.Errorf("ZMQ client has failed: {}", err);
    return err;
  }
  std::thread([self = shared_from_this(), ack, routing = record.routing(), answer] {
    self->handleAckMessageFromAgent(ack, routing, answer);
  }).detach();
  return {};
}

void handlerImpl::handleAckMessageFromAgent(agent::zeromq::AckChannel ack, agent::v2::RoutingInfo routing,
                                            bool answer) {
  base::Timer timer(base::SystemClock(), zmq->GetClient()->GetRecvTimeout());
  base::Select()
      .Recv(timer.C(),
            [&](auto) {
              logger.Error("Didn't receive any message on the ack channel, and zmq client recv timer expired");
            })
      .Recv(ack,
            [&](std::optional<std::string> reply) {
              if (!reply) {
                logger.Error("Didn't receive any message on the ack channel, as it closed by zeromq");
                return;
              }
              logger.Debugf("requesthandler received the reply/ACK message - {} from ack channel", *reply);
              if (!answer) return;
              agent::v2::RoutedAgentMsg record;
              *record.mutable_routing() = std::move(routing);
              record.mutable_agent()->mutable_json()->mutable_response()->set_body(std::move(*reply));
              if (base::Error err = sendResponseToIngress({record})) logger.Error(err.Text());
            })
      .Wait();
}

base::Error handlerImpl::sendResponseToIngress(const std::vector<agent::v2::RoutedAgentMsg>& records) {
  auto encoder = agent::websocket::wsproto::NewEncoder();
  auto frame = encoder->EncodeRoutedAgentFrame(records);
  if (!frame) {
    logger.Errorf("failed to encode responses: {}", frame.error());
    return frame.error();
  }
  if (base::Error err = webSocket->Write(std::move(*frame))) {
    logger.Error(err.Text());
    return err;
  }
  return {};
}

std::shared_ptr<RequestHandler> newRequestHandlerImpl(const agent::fxlog::Logger& logger,
                                                      std::shared_ptr<wshandler::WebSocket> ws,
                                                      std::shared_ptr<agent::zeromq::ZeroMq> zmq) {
  return std::make_shared<handlerImpl>(logger, std::move(ws), std::move(zmq));
}

base::Error startRequestHandler(wirekit::fx::Lifecycle& lc, const agent::fxlog::Logger& logger,
                                std::shared_ptr<wshandler::WebSocket> ws, std::shared_ptr<RequestHandler> handler) {
  auto impl = std::dynamic_pointer_cast<handlerImpl>(handler);
  if (!impl) return base::Error::New("failed to cast handler to RequestHandlerImpl");
  base::Context ctx = base::Context::WithCancel(base::Context::Background());
  lc.Append(wirekit::fx::Hook{
      "requesthandler",
      [impl, ctx](const base::Context&) -> base::Error {
        std::thread([impl, ctx] { impl->run(ctx); }).detach();
        return {};
      },
      [ctx](const base::Context&) -> base::Error {
        ctx.Cancel();
        return {};
      },
  });
  return {};
}

base::Result<std::shared_ptr<RequestHandler>> Module(wirekit::fx::Lifecycle& lc, const agent::fxlog::Logger& logger,
                                                     std::shared_ptr<wshandler::WebSocket> ws,
                                                     std::shared_ptr<agent::zeromq::ZeroMq> zmq) {
  std::shared_ptr<RequestHandler> h = newRequestHandlerImpl(logger, ws, std::move(zmq));
  if (base::Error err = startRequestHandler(lc, logger, std::move(ws), h)) return err;
  return h;
}

}  // namespace shell::requesthandler
