/*
 * Relays requests from bus workers to the cloud link and carries answers back. Each flow's own
 * task fills its request queue, while one dispatcher task handles all queues, so held writes,
 * parked requests and the token generation need no lock. A request passes through onProcessing and
 * the handler of its kind to sendFrame, which caches it once the link has taken it. An answer
 * finds that cached request by its id and, except for writes, goes to the worker named in ReplyTo.
 * A first 401 leads to a resend, if need be after a handshake.
 */
#include "cmd/shell/collectionhandler/collectionhandler.h"

#include "internal/zeromq/clientpool.h"

#include "internal/fxlog/bounded.h"
#include "internal/websocket/wsproto/wsproto.h"
#include "libs/base/cut.h"
#include "libs/base/random.h"
#include "libs/base/select.h"
#include "libs/base/text.h"
#include "libs/base/thread.h"
#include "libs/core/base64.h"

namespace shell::collectionhandler {

using agent::fxlog::Cut;

using agent::jsontext::Value;
using types::WorkerRequest;

const base::Error errMessageShort = base::Error::New("collection message is too short");
const base::Error errReplyToMissing = base::Error::New("reply-to frame is missing");
const base::Error errCollectionIDEmpty = base::Error::New("collection id is empty");
const base::Error errStatusCodeInvalid = base::Error::New("status code invalid");
const base::Error errMissingRequestID = base::Error::New("failed to find requestID in collection response");
const base::Error errMissingFromCache = base::Error::New("failed to find request in cache");

namespace {

const base::Error errSendRetry = base::Error::New("failed to send retry request");
// Marks an outcome that is no failure yet. It travels without a request, so failResponse logs it
// and sends the worker nothing.
const base::Error errRetrying = base::Error::New("received 401 response; retrying request");

std::string FramesText(const agent::zeromq::Frames& frames) {
  std::vector<Value> items;
  items.reserve(frames.size());
  for (const std::string& f : frames) items.push_back(Value::String(base::CutText(f)));
  return agent::jsontext::Encode(Value::Array(std::move(items)));
}

std::string RequestText(const WorkerRequest& r) {
  return agent::jsontext::Encode(Value::Object({{"Attempts", Value::Int(r.Attempts)},
                                                {"RequestID", Value::String(r.RequestID)},
                                                {"ReplyTo", Value::String(base::CutText(r.ReplyTo))},
                                                {"Msg", agent::jsontext::Parse(FramesText(r.Msg)).value_or(Value())}}));
}

// A string member: absent or null gives the empty text; any other kind fails.
base::Error StringMember(const Value& obj, const char* key, std::string& out) {
  const Value* v = obj.Find(key);
  if (!v || v->IsNull()) return {};
  if (!v->IsString()) return base::Errorf("json: member {:?} is not a string", key);
  out = v->Text();
  return {};
}

}  // namespace

// Builds a random UUID of version 4. The masks clear and set the fixed bits: with all random bits
// one, hi becomes ffffffffffff4fff and lo bfffffffffffffff, and the result is
// ffffffff-ffff-4fff-bfff-ffffffffffff. The padding to 16 digits each keeps the cut points below
// in place when a half starts with zeros.
std::string newRequestID() {
  uint64_t hi = base::RandomEngine()();
  uint64_t lo = base::RandomEngine()();
  hi = (hi & 0xffffffffffff0fffULL) | 0x0000000000004000ULL;  // version 4
  lo = (lo & 0x3fffffffffffffffULL) | 0x8000000000000000ULL;  // RFC 4122 variant
  std::string hex = fmt::format("{:016x}{:016x}", hi, lo);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

// Strict about a member's kind but lenient about its absence: a missing or null member keeps its
// default, and later steps judge that, as handleCollectionResponse does an empty request id. A
// member of the wrong kind rejects the whole answer, which can then no longer be matched to a
// request.
base::Result<collectionResponse> parseCollectionResponse(std::string text) {
  auto v = agent::jsontext::Parse(text);
  std::string().swap(text);  // a read answer's text may be tens of MiB: let go of as soon as parsed
  if (!v) return v.error();
  if (!v->IsObject()) return base::Error::New("json: collection response is not an object");
  collectionResponse r;
  if (base::Error err = StringMember(*v, "serviceName", r.serviceName)) return err;
  if (base::Error err = StringMember(*v, "messageType", r.messageType)) return err;
  if (base::Error err = StringMember(*v, "requestID", r.requestID)) return err;
  const Value* p = v->Find("payload");
  if (p && !p->IsNull()) {
    if (!p->IsObject()) return base::Error::New("json: member \"payload\" is not an object");
    if (base::Error err = StringMember(*p, "error", r.payload.error)) return err;
    if (const Value* code = p->Find("statusCode"); code && !code->IsNull()) {
      auto n = agent::jsontext::ToInt64(*code);
      if (!n) return base::Wrapf("json: member \"statusCode\": {}", n.error());
      r.payload.statusCode = *n;
    }
    if (const Value* data = p->Find("data"); data && !data->IsNull()) {
      if (!data->IsString()) return base::Error::New("json: member \"data\" is not a string");
      auto bytes = core::DecodeStdBase64(data->Text());
      if (!bytes) return bytes.error();
      r.payload.data = std::move(*bytes);
    }
  }
  return r;
}

handler::handler(base::Context ctx, agent::fxlog::Logger logger, Config cfg, std::shared_ptr<agent::zeromq::ZeroMq> zmq,
                 std::shared_ptr<kestle::Tarnway> ap, std::shared_ptr<wshandler::WebSocket> ws,
                 std::shared_ptr<RequestCache> requestCache, std::vector<std::shared_ptr<flow>> flows,
                 base::Clock& clock)
    : ctx(std::move(ctx)),
      logger(std::move(logger)),
      cfg(std::move(cfg)),
      zmq(std::move(zmq)),
      ap(std::move(ap)),
      ws(std::move(ws)),
      requestCache(std::move(requestCache)),
      flows_(std::move(flows)),
      clock(clock) {}

// Runs on a task of its own until the worker ends. An error is logged and ends this flow's intake
// alone; the other flows and the dispatcher go on.
void handler::runWorker(const std::shared_ptr<flow>& f) {
  base::Error err = zmq->RunWorkerWithRetry(ctx, f->workerRequests, f->service);
  if (!err) return;
  logger.Error("Failed to create zeromq collection worker", {{"Worker name", f->service}, {"error", err}});
  logger.Error(f->kind == flowKind::kCommand ? "Failed to start the command handler worker"
                                             : "Failed to start the collection worker",
               {{"error", err}});
}

void handler::dispatch() {
  while (dispatchOne()) {
  }
  // No round can send the held writes any more, so whatever is left counts as lost.
  reportHeld(true);
}

// Waits for one event and handles it to the end before the next, which is what keeps the handler's
// state on one task. The select is built anew each round because its arms change: the retry timer
// belongs to it only while writes are held.
bool handler::dispatchOne() {
  bool more = true;
  base::Select s;
  for (const std::shared_ptr<flow>& fp : flows_) {
    flow* f = fp.get();
    s.Recv(f->workerRequests, [this, f](std::optional<agent::zeromq::Frames> frames) {
      if (frames) onWorkerRequest(*f, std::move(*frames));
    });
    s.Recv(f->processing, [this, f](std::optional<WorkerRequest> req) {
      if (req) onProcessing(*f, std::move(*req));
    });
    s.Recv(f->responses, [this, f](std::optional<std::string> text) {
      if (text) onResponse(*f, std::move(*text));
    });
  }
  s.Recv(handshakeDone, [this](std::optional<base::Error> err) {
    if (err) onToken(*err);
  });
  // While writes are held, they are offered to the link again now and then.
  std::optional<base::Context> retry;
  if (!held.empty()) {
    // Derived from ctx, so a stop ends this timer too; sendHeld therefore looks at ctx before it
    // sends.
    retry = base::Context::WithTimeout(ctx, heldWriteRetry, clock);
    s.Done(*retry, [this] { sendHeld(); });
  }
  s.Done(ctx, [&] { more = false; });
  s.Wait();
  if (retry) retry->Cancel();
  return more;
}

void handler::onWorkerRequest(flow& f, agent::zeromq::Frames frames) {
  if (logger.Enabled(agent::fxlog::Level::kDebug)) {
    logger.Debug("received " + f.word + " request from worker ", {agent::fxlog::Field::Raw("request", FramesText(frames))});
  }
  // Handled here rather than queued: the worker has acknowledged the request, so a full queue must
  // not drop it. While this waits for the link, the worker's own queue fills and the worker holds
  // the next request back, and so on up to the module.
  logger.Debug("forwarded worker collection request for processing");
  onProcessing(f, WorkerRequest{0, newRequestID(), "", std::move(frames)});
}

// Handles new requests and, through the processing queue, those sent again after a 401, so the
// handlers must accept a request they have already filled in. They take it by reference: ReplyTo
// and RequestID set there serve the error reply below.
void handler::onProcessing(flow& f, WorkerRequest req) {
  if (logger.Enabled(agent::fxlog::Level::kDebug)) {
    logger.Debug("received " + f.word + " request for processing ", {agent::fxlog::Field::Raw("request", RequestText(req))});
  }
  base::Error err;
  switch (f.kind) {
    case flowKind::kWrite: err = handleWriteRequest(req); break;
    case flowKind::kRead: err = handleReadRequest(req); break;
    case flowKind::kCommand: err = handleCommandRequest(req); break;
  }
  if (!err) return;
  logger.Errorf("failed to process {} request: {}", f.word, err);
  // Writes get no answer, and a failure found before ReplyTo was set has no address to go to. Both
  // are only logged.
  if (f.kind == flowKind::kWrite || req.ReplyTo.empty()) return;
  if (base::Error sendErr = sendResponseToWorker(std::nullopt, 0, err, req.ReplyTo, req.RequestID)) {
    logger.Errorf("failed to send {} error to worker: {}", f.word, sendErr);
  }
}

void handler::onResponse(flow& f, std::string text) {
  logger.Debug("received " + f.word + " response ", {Cut("response", text)});
  // Passed on by reference: handleCollectionResponse adds the status code, request id and target
  // as it learns them, so the error lines below carry them too.
  agent::fxlog::Logger log = logger.With({{"response_type", f.responseType}});
  responseOutcome out = handleCollectionResponse(std::move(text), f, log);
  if (out.err) {
    failResponse(f, log, out.req, out.err);
    return;
  }
  // A write is done once its cache entry is gone. Reads and commands still need their reply, and
  // an outcome without an error holds both the request and the response.
  if (f.kind == flowKind::kWrite) return;
  if (base::Error err = handleSendCollectionResponseToWorker(*out.req, *out.resp, log)) {
    log.Errorf("failed to send {} response to worker: {}", f.word, err);
  }
}

void handler::failResponse(const flow& f, const agent::fxlog::Logger& log, const std::optional<WorkerRequest>& req,
                           const base::Error& err) {
  log.Errorf("failed to process {} response: {}", f.word, err);
  if (f.kind == flowKind::kWrite || !req || req->ReplyTo.empty()) return;
  if (base::Error sendErr = sendResponseToWorker(std::nullopt, 0, err, req->ReplyTo, req->RequestID)) {
    log.Errorf("failed to send {} response error to worker: {}", f.word, sendErr);
  }
}

base::Error handler::handleWriteRequest(WorkerRequest& req) {
  if (req.Msg.size() < collectionMsgMinLength) return errMessageShort;
  logger.Debugf("received collection message from the agent worker: {}", FramesText(req.Msg));
  if (req.Msg[0].empty()) return errCollectionIDEmpty;
  Value payload = Value::Object({{"collectionID", Value::String(req.Msg[0])},
                                 {"document", Value::String(req.Msg[1])},
                                 {"queryParams", Value::String("")}});
  if (base::Error err = sendMessageToIngress("COLLECTION_WRITE_REQUEST", "agent-shell-collections-responder",
                                             std::move(payload), req)) {
    return base::Wrapf("failed to send message to ingress: {}", err);
  }
  return {};
}

// Expects the collection id, the query parameters, the worker to reply to and, if given, a request
// id. A message of the minimum length names no worker to reply to and is accepted for
// kSondrelConfigCollection alone, whose reply goes to the configured Sondrel worker.
base::Error handler::handleReadRequest(WorkerRequest& req) {
  if (req.Msg.size() < collectionMsgMinLength) return errMessageShort;
  bool sondrel = req.Msg.size() == collectionMsgMinLength;
  if (sondrel && req.Msg[0] != kSondrelConfigCollection) return errMessageShort;
  req.ReplyTo = sondrel ? cfg.SondrelWorker.Name : req.Msg[2];
  if (req.ReplyTo.empty()) return errReplyToMissing;
  // The worker's own id replaces the generated one. It becomes the cache key, so a second request
  // with the same id takes the place of the first.
  if (req.Msg.size() >= 4) req.RequestID = req.Msg[3];
  if (req.Msg[0].empty()) return errCollectionIDEmpty;
  Value payload = Value::Object({{"collectionID", Value::String(req.Msg[0])},
                                 {"document", Value::Null()},
                                 {"queryParams", Value::String(req.Msg[1])}});
  if (base::Error err = sendMessageToIngress("COLLECTION_READ_REQUEST", "agent-shell-read-collections-responder",
                                             std::move(payload), req)) {
    return base::Wrapf("failed to send message to ingress: {}", err);
  }
  return {};
}

base::Error handler::handleCommandRequest(WorkerRequest& req) {
  if (req.Msg.size() < collectionMsgMinLength) return errMessageShort;
  logger.Debugf("Received Command request message from the agent worker: {}", FramesText(req.Msg));
  if (req.Msg[0].empty()) return errCollectionIDEmpty;
  // The short form gets its reply-to frame here. The frame stays in the cached Msg, so a resend
  // finds it already there.
  if (req.Msg.size() == collectionMsgMinLength) req.Msg.push_back(kRemoteSession);
  req.ReplyTo = req.Msg[2];
  if (req.ReplyTo.empty()) return errReplyToMissing;
  if (req.Msg.size() >= 4) req.RequestID = req.Msg[3];
  auto body = agent::jsontext::Parse(req.Msg[1]);
  if (!body) {
    logger.Errorf("Error parsing incoming command body: {}", body.error());
    return body.error();
  }
  // The command is encoded to text first and travels as the string member "document", so it is
  // JSON text inside JSON. The first frame serves as both id and name.
  std::string command = agent::jsontext::Encode(Value::Object(
      {{"id", Value::String(req.Msg[0])}, {"name", Value::String(req.Msg[0])}, {"body", std::move(*body)}}));
  Value payload = Value::Object({{"collectionID", Value::String("")},
                                 {"document", Value::String(std::move(command))},
                                 {"queryParams", Value::String("")}});
  if (base::Error err = sendMessageToIngress("COMMAND_REQUEST", "agent-shell-command-handlers-responder",
                                             std::move(payload), req)) {
    return base::Wrapf("failed to send message to ingress: {}", err);
  }
  return {};
}

// Wraps the payload in the JSON envelope, puts that text into a routed record and encodes the
// record as one frame. The request id in the envelope is what leads the answer back to the cached
// request.
base::Error handler::sendMessageToIngress(const std::string& messageType, const std::string& responder, Value payload,
                                          const WorkerRequest& req) {
  std::string text = agent::jsontext::Encode(Value::Object({{"serviceName", Value::String(responder)},
                                                            {"messageType", Value::String(messageType)},
                                                            {"requestID", Value::String(req.RequestID)},
                                                            {"payload", std::move(payload)}}));
  agent::v2::RoutedAgentMsg record;
  record.mutable_agent()->mutable_json()->mutable_request()->set_body(std::move(text));
  auto frame = encoder->EncodeRoutedAgentFrame({&record, 1});
  if (!frame) return base::Wrapf("failed to encode responses: {}", frame.error());
  // A read or command is not held: its failure goes back to the caller, which can tell the worker.
  // It may therefore overtake writes that are held.
  if (messageType != "COLLECTION_WRITE_REQUEST") return sendFrame(std::move(*frame), req);
  // A write is acknowledged before it gets here: one the link does not take now is held, behind
  // those already held, and never sent out of order.
  if (!held.empty()) sendHeld();
  if (!held.empty()) {
    holdWrite(std::move(*frame), req);
    return {};
  }
  // Sends a copy, as the frame is still needed if the link has no room. An error other than
  // errWriteToChannel is returned, and the write is not held.
  base::Error err = sendFrame(*frame, req);
  if (base::Is(err, wshandler::errWriteToChannel)) {
    holdWrite(std::move(*frame), req);
    return {};
  }
  return err;
}

base::Error handler::sendFrame(wshandler::Frame frame, const WorkerRequest& req) {
  // While the link is up the write waits (bounded) for room: a moment's burst fails nothing.
  if (base::Error err = ws->WriteWhileConnected(ctx, std::move(frame), ingressWriteLimit, clock)) {
    return base::Wrapf("failed to write to websocket: {}", err);
  }
  // Cached only once the link has taken the frame. The answer cannot miss the entry, as the
  // dispatcher that handles answers is the task running this. Attempts goes from 0 to 1 on the
  // first send and to 2 on the resend, and the token generation lets a later 401 be matched to the
  // token used.
  WorkerRequest sent = req;
  ++sent.Attempts;
  sent.TokenGeneration = tokenGeneration;
  if (base::Error err = requestCache->Set(sent)) return base::Wrapf("failed to set request in cache: {}", err);
  return {};
}

void handler::holdWrite(wshandler::Frame frame, const WorkerRequest& req) {
  if (held.empty()) {
    logger.Warn("holding collection writes until the cloud link takes them again",
                {{"limit", static_cast<long long>(heldWritesMax)}, {"max age", base::FormatDuration(heldWriteAge)}});
  }
  heldBytes += frame.size();
  held.push_back(heldWrite{std::move(frame), req, clock.Monotonic()});
  // Passing either bound drops the oldest writes first. A frame that exceeds the byte bound by
  // itself empties the queue and goes as well.
  while (held.size() > heldWritesMax || heldBytes > heldWriteBytesMax) {
    heldBytes -= held.front().frame.size();
    held.pop_front();
    ++heldLost;
  }
}

void handler::sendHeld() {
  const base::MonoTime now = clock.Monotonic();
  while (!held.empty() && now - held.front().since > heldWriteAge) {
    heldBytes -= held.front().frame.size();
    held.pop_front();
    ++heldLost;
  }
  while (!held.empty() && !ctx.Done()) {
    // The front is sent as a copy and removed afterwards, so a link without room leaves it in
    // place for the next try. After any other error the write is logged and dropped, so that it
    // cannot block those behind it.
    base::Error err = sendFrame(held.front().frame, held.front().req);
    if (base::Is(err, wshandler::errWriteToChannel)) break;
    if (err) logger.Errorf("failed to process collection write request: {}", err);
    heldBytes -= held.front().frame.size();
    held.pop_front();
    ++heldSent;
  }
  // The summary waits until the queue is empty, so a long outage does not log a line per attempt.
  if (!held.empty()) return;
  if (heldSent > 0) logger.Info("sent the collection writes held for the cloud link", {{"count", static_cast<long long>(heldSent)}});
  heldSent = 0;
  reportHeld(false);
}

void handler::reportHeld(bool stopping) {
  // With 3 writes dropped and 5 still in the queue, a stop reports 8. Once the queue has been
  // sent, it is empty and just the 3 count.
  uint64_t lost = heldLost + (stopping ? held.size() : 0);
  if (lost == 0) return;
  logger.Error("collection writes lost while the cloud link did not take them",
               {{"count", static_cast<long long>(lost)},
                {"reason", stopping ? "the relay stopped, or the bounds of held writes were passed"
                                    : "the bounds of held writes were passed"}});
  heldLost = 0;
}

// Yields one of three outcomes. An error without a request is only logged, an error with a request
// is also told to the worker unless it was a write, and no error comes with both the request and
// the response.
handler::responseOutcome handler::handleCollectionResponse(std::string text, flow& f,
                                                           agent::fxlog::Logger& log) {
  auto resp = parseCollectionResponse(std::move(text));
  if (!resp) return {std::nullopt, std::nullopt, base::Wrapf("failed to unmarshal collection response: {}", resp.error())};
  log = log.With({{"status_code", static_cast<long long>(resp->payload.statusCode)}});
  if (resp->requestID.empty()) return {std::nullopt, std::nullopt, errMissingRequestID};
  log = log.With({Cut("request_id", resp->requestID)});
  auto [req, found] = requestCache->Get(resp->requestID);
  if (!found) return {std::nullopt, std::nullopt, errMissingFromCache};
  log = log.With({Cut("target", req.Msg.empty() ? std::string() : req.Msg[0])});
  if (!resp->payload.error.empty()) {
    log.Warnf("received error response: {}", base::CutText(resp->payload.error));
  } else {
    log.Info("received response");
  }
  // Attempts is 1 after the first send, so a 401 then leads to a resend. At 2 the 401 is passed on
  // like any other answer. The entry is removed here but kept for a resend, whose answer must find
  // it again.
  if (!(resp->payload.statusCode == 401 && req.Attempts < 2)) {
    requestCache->Remove(resp->requestID);
    return {std::move(req), std::move(*resp), {}};
  }
  // Two requests sent under generation 4 may both get a 401. If the first one's handshake has
  // raised the generation to 5 before the second 401 is handled, 4 no longer matches 5 and the
  // second is resent without another handshake.
  if (req.TokenGeneration == tokenGeneration) {
    // Sent with the token in use: it waits for the handshake that replaces that token.
    log.Infof("re-authenticating before retrying collection request after {} attempts", req.Attempts);
    awaitToken(f, std::move(req));
    return {std::nullopt, std::nullopt, errRetrying};
  }
  // Sent with a token that a handshake has replaced since: sent again with the new one.
  log.Infof("retrying collection request with the renewed token after {} attempts", req.Attempts);
  if (base::Error err = retryRequest(f, req)) {
    requestCache->Remove(resp->requestID);
    return {std::move(req), std::nullopt, err};
  }
  return {std::nullopt, std::nullopt, errRetrying};
}

base::Error handler::retryRequest(flow& f, const WorkerRequest& req) {
  // Must not block: the dispatcher running this is also the one that empties the queue, so waiting
  // for room would be waiting for itself. A full queue is an error instead.
  if (!f.processing.TrySend(req)) return base::Wrapf("failed to retry request: {}", errSendRetry);
  return {};
}

void handler::awaitToken(flow& f, WorkerRequest req) {
  // A repeated 401 to a request that already waits changes nothing: it is sent again once.
  if (!awaitingIDs.insert(req.RequestID).second) return;
  awaiting.push_back(awaitingToken{&f, std::move(req)});
  // One handshake serves every request that joins the list while it runs.
  if (handshakeRunning) return;
  handshakeRunning = true;
  // The handshake's requests block; they run on a task of their own, which hands the outcome to
  // the dispatcher.
  running.Add();
  // The task holds the handler and counts in `running`, so a stop waits for it.
  base::StartDetached([self = shared_from_this()] {
    base::Error err = self->ap->Authenticate(self->ctx, false);
    (void)self->handshakeDone.TrySend(std::move(err));
    self->running.Done();
  });
}

void handler::onToken(const base::Error& err) {
  handshakeRunning = false;
  // Raised on success alone, so that after a failed handshake the next 401 still counts as sent
  // with the current token and starts a new one.
  if (!err) ++tokenGeneration;
  std::vector<awaitingToken> parked = std::move(awaiting);
  awaiting.clear();
  awaitingIDs.clear();
  for (awaitingToken& a : parked) {
    // One answered (or swept) while the handshake ran needs no retry.
    if (!requestCache->Get(a.req.RequestID).second) continue;
    base::Error failure = err ? base::Wrapf("failed to re-authenticate: {}", err) : retryRequest(*a.f, a.req);
    if (!failure) continue;
    // No answer will come for a request that was not sent again, so its entry goes and the failure
    // is reported now.
    requestCache->Remove(a.req.RequestID);
    failResponse(*a.f, logger.With({{"response_type", a.f->responseType}, Cut("request_id", a.req.RequestID)}), a.req,
                 failure);
  }
}

namespace {

// Holds either a body or an error, never both.
struct derived {
  std::optional<Value> body;
  base::Error err;
};

// Takes the payload's data, which is let go of once parsed.
derived getResponseToSend(responsePayload& p, const agent::fxlog::Logger& log) {
  // The checks run from the outside in: the envelope's error, its status, then the decoded data.
  // The first failure decides the text the worker sees.
  if (!p.error.empty()) return {std::nullopt, base::Error::New(p.error)};
  if (p.statusCode == 0) {
    base::Error err = base::Error::New("failed to find status code (code) in the response");
    log.Warn(err.Text());
    return {std::nullopt, err};
  }
  // Any status below 300 except 0 goes on. A 404 gives "got 404 response - status code invalid".
  if (p.statusCode >= 300) return {std::nullopt, base::Wrapf("got {} response - {}", p.statusCode, errStatusCodeInvalid)};
  if (!p.data) {
    base::Error err = base::Error::New("failed to find response body (data) in the response");
    log.Warn(err.Text());
    return {std::nullopt, err};
  }
  auto api = agent::jsontext::Parse(*p.data);
  p.data.reset();
  base::Error parseErr = api ? base::Error() : api.error();
  if (api && !api->IsObject()) parseErr = base::Error::New("json: api response is not an object");
  std::string status;
  Value data;
  if (!parseErr) parseErr = StringMember(*api, "status", status);
  if (parseErr) {
    base::Error err = base::Wrapf("failed to unmarshal api response: {}", parseErr);
    log.Warn(err.Text());
    return {std::nullopt, err};
  }
  if (status != "success") return {std::nullopt, base::Errorf("api response status is not success: {}", status)};
  Value* d = api->Find("data");
  // A success without "data" yields a JSON null, which still counts as a body; an unset body goes
  // with an error.
  return {d ? std::move(*d) : Value::Null(), {}};
}

}  // namespace

base::Error handler::handleSendCollectionResponseToWorker(const WorkerRequest& req, collectionResponse& resp,
                                                          const agent::fxlog::Logger& log) {
  if (req.ReplyTo == kNoReply) return {};
  if (req.ReplyTo.empty()) return base::Error::New("failed to find ReplyTo in the request");
  derived d = getResponseToSend(resp.payload, log);
  // On success this worker gets the bare body as its one frame. On an error it gets the usual
  // reply object, like the others.
  if (req.ReplyTo == cfg.SondrelWorker.Name && d.body && !d.err) {
    return sendMsgToWorker(req.ReplyTo, {agent::jsontext::Encode(*d.body)});
  }
  return sendResponseToWorker(std::move(d.body), resp.payload.statusCode, d.err, req.ReplyTo, req.RequestID);
}

// Sends two frames, a JSON object and the request id. The object has the same three members in
// each case: an unset body becomes null, and no error becomes an empty string.
base::Error handler::sendResponseToWorker(std::optional<Value> body, int64_t statusCode, const base::Error& err,
                                          const std::string& replyTo, const std::string& requestID) {
  if (replyTo.empty()) return base::Error::New("replyTo must be provided");
  // Built member by member: a list in braces would copy the body, which may be tens of MiB.
  std::vector<Value::Member> members;
  members.reserve(3);
  members.emplace_back("body", body ? std::move(*body) : Value::Null());
  members.emplace_back("error", Value::String(err ? err.Text() : ""));
  members.emplace_back("statusCode", Value::Int(statusCode));
  body.reset();
  std::string response = agent::jsontext::Encode(Value::Object(std::move(members)));
  // The text goes to the bus as it is, not copied; what the line shows of it is cut first.
  std::optional<agent::fxlog::Field> shown;
  if (logger.Enabled(agent::fxlog::Level::kDebug)) shown = Cut("response", response);
  if (base::Error sendErr = sendMsgToWorker(replyTo, {std::move(response), requestID})) {
    return base::Errorf("Error sending message to worker: {}", sendErr);
  }
  if (shown) logger.Debug("Response sent back to agent worker", {*shown, Cut("workerName", replyTo)});
  return {};
}

// Returns without waiting for the acknowledgement, so an empty error does not mean that the worker
// has confirmed the message. The outcome arrives later in the callback, which just logs how it
// went.
base::Error handler::sendMsgToWorker(const std::string& replyTo, agent::zeromq::Frames frames) {
  // Over a pooled client: no connection and no thread per reply; the acknowledgement's wait runs
  // on the pool's task.
  base::Error err = zmq->SendOverPooledClient(
      // A pending acknowledgement does not keep the relay (and with it the bus and its pool) alive.
      replyTo, std::move(frames), [weak = weak_from_this(), replyTo](base::Result<std::string> reply) {
        auto self = weak.lock();
        if (!self) return;
        const agent::fxlog::Logger& logger = self->logger;
        if (self->ctx.Done()) {
          logger.Info("Context cancelled!");
        } else if (reply.ok()) {
          logger.Debug("received reply/ACK message for worker", {Cut("workerName", replyTo)});
          logger.Debug("reply/ACK message", {Cut("workerName", replyTo), Cut("message", *reply)});
        } else if (base::Is(reply.error(), agent::zeromq::errClientRecvTimedOut)) {
          logger.Error("could not get ACK from worker as zmq client recv timer expired", {Cut("workerName", replyTo)});
        } else {
          logger.Error("could not get ACK from worker as it closed by zeromq", {Cut("workerName", replyTo)});
        }
      });
  if (err) logger.Errorf("ZMQ client has failed: {}", err);
  return err;
}

// Checks the sizes and registers the queues before it makes the cache or a hook, so a failure
// returns with no task started. The handler is then kept alive by its hooks and tasks.
base::Result<std::shared_ptr<handler>> startCollectionHandler(const base::Context& root, wirekit::fx::Lifecycle& lc,
                                                             const agent::fxlog::Logger& logger,
                                                             std::shared_ptr<agent::zeromq::ZeroMq> zmq,
                                                             std::shared_ptr<kestle::Tarnway> ap,
                                                             std::shared_ptr<wshandler::WebSocket> ws,
                                                             const Config& cfg, requesthandler::RequestHandler& router,
                                                             base::Clock& clock) {
  logger.Info("starting collection handler");
  // The responder and message type must match what the request handlers pass to
  // sendMessageToIngress, because the answers come back under that responder name.
  struct spec {
    flowKind kind;
    const char* service;
    const char* responder;
    const char* messageType;
    const char* word;
    const char* responseType;
    int64_t size;
    const char* key;
  } specs[] = {
      {flowKind::kWrite, kWriteService, "agent-shell-collections-responder", "COLLECTION_WRITE_REQUEST",
       "collection write", "collection write response", cfg.WriteWorker.ChannelSize,
       "COLLECTIONHANDLER_WRITE_WORKER_CHANNELSIZE"},
      {flowKind::kRead, kReadService, "agent-shell-read-collections-responder", "COLLECTION_READ_REQUEST",
       "collection read", "collection read response", cfg.ReadWorker.ChannelSize,
       "COLLECTIONHANDLER_READ_WORKER_CHANNELSIZE"},
      {flowKind::kCommand, kCommandService, "agent-shell-command-handlers-responder", "COMMAND_REQUEST",
       "command handler", "command response", cfg.CommandWorker.ChannelSize,
       "COLLECTIONHANDLER_COMMAND_WORKER_CHANNELSIZE"},
  };
  std::vector<std::shared_ptr<flow>> flows;
  for (const spec& s : specs) {
    // A queue cannot hold fewer than no values.
    if (s.size < 0) return base::Errorf("{} must be 0 or more, not {}", s.key, s.size);
    auto size = static_cast<size_t>(s.size);
    auto f = std::make_shared<flow>(flow{s.kind, s.service, s.responder, s.messageType, s.word, s.responseType,
                                         base::Channel<agent::zeromq::Frames>(size),
                                         base::Channel<WorkerRequest>(size), base::Channel<std::string>(size)});
    if (base::Error err = router.RegisterInternalServiceChannel(f->responder, f->responses)) {
      return base::Wrapf("failed to register internal service channel for {}: {}", f->responder, err);
    }
    flows.push_back(std::move(f));
  }
  // The cache and the handler share this context, so the stop hook's cancel ends the dispatcher,
  // the workers and the sweeper together.
  base::Context ctx = base::Context::WithCancel(root);
  auto cache = newRequestCache(ctx, logger, requestCacheTTL, clock);
  auto h = std::make_shared<handler>(ctx, logger, cfg, std::move(zmq), std::move(ap), std::move(ws), cache, flows,
                                     clock);
  lc.Append(wirekit::fx::Hook{
      "collectionhandler",
      [h](const base::Context&) -> base::Error {
        // Counted before the task starts; counted inside it, a stop that comes early could find
        // nothing to wait for.
        h->running.Add();
        base::StartDetached([h] {
          h->dispatch();
          h->running.Done();
        });
        for (const std::shared_ptr<flow>& f : h->flows()) {
          h->running.Add();
          base::StartDetached([h, f] {
            h->runWorker(f);
            h->running.Done();
          });
        }
        return {};
      },
      // Returns once the relay's tasks have ended (or its own time is up).
      [h, ctx](const base::Context& stop) -> base::Error {
        // Cancelled first, as the dispatcher leaves its loop only when this context ends.
        ctx.Cancel();
        if (!h->running.Wait(stop)) return base::Error::New("the relay's tasks did not end in time");
        return {};
      },
  });
  return h;
}

base::Error Module(const base::Context& root, wirekit::fx::Lifecycle& lc, const agent::fxlog::Logger& logger,
                   std::shared_ptr<agent::zeromq::ZeroMq> zmq, std::shared_ptr<kestle::Tarnway> ap,
                   std::shared_ptr<wshandler::WebSocket> ws, const Config& cfg, requesthandler::RequestHandler& router,
                   base::Clock& clock) {
  // The bus is copied here because the test document sender below needs it too, whereas the other
  // pointers are handed over.
  auto h = startCollectionHandler(root, lc, logger, zmq, std::move(ap), std::move(ws), cfg, router, clock);
  if (!h) return h.error();
  return startTestDocSender(root, lc, logger, std::move(zmq), cfg, clock);
}

}  // namespace shell::collectionhandler
