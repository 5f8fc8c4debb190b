/*
 * Opens the link's connection by repeating attempts until one succeeds, the back-off gives up or
 * the context ends. CreateConnection runs the outer loop and its waits; attempt runs the inner
 * one, in which redirects and renewed authentication lead to another dial. A redirect target is
 * resolved by redirectURL and must pass the scheme check and MayRedirectTo before it is dialled,
 * because the next dial carries the token. A successful dial's ClientConn is wrapped in
 * connectionImpl, which forwards to it. The Connection base class has its own simple message queue
 * for implementations that do not override it.
 */
#include "cmd/shell/wshandler/connection.h"

#include <cctype>
#include <utility>

#include "cmd/shell/wshandler/url.h"
#include "internal/util/util.h"
#include "libs/base/cut.h"
#include "libs/base/timer.h"

namespace shell::wshandler {

const base::Error errConnectionRedirectMax = base::Error::New("too many redirect attempts");

// The first failed write sticks: later messages are kept in order without being tried, and each
// call returns that same error. If A is written, B fails and C follows, left_ holds written = 1
// and messages {B, C}.
base::Error Connection::QueueMessage(const base::Context&, std::string data) {
  if (!left_.err) {
    left_.err = WriteMessage(BinaryMessage, data);
    if (!left_.err) {
      ++left_.written;
      return {};
    }
  }
  left_.messages.push_back(std::move(data));
  return left_.err;
}

// Closes first, so the connection is finished before its remains are handed over; an error from
// closing is dropped. The exchange leaves left_ empty, so a second call returns nothing more.
Unwritten Connection::TakeUnwritten() {
  (void)Close();
  return std::exchange(left_, {});
}

namespace {

// Owns the client connection and overrides the queue methods too, so the base class's left_ stays
// unused here and the client connection keeps its own account of unwritten messages.
class connectionImpl final : public Connection {
 public:
  explicit connectionImpl(std::unique_ptr<ClientConn> c) : conn(std::move(c)) {}
  base::Error Close() override { return conn->Close(); }
  // The pointer is lent, not given: it is valid only as long as this object.
  ClientConn* GetRaw() override { return conn.get(); }
  base::Error ReadMessage(int& messageType, std::string& data) override { return conn->ReadMessage(messageType, data); }
  base::Error ReadMessageIdle(int& messageType, std::string& data, const std::function<void()>& onIdle) override {
    return conn->ReadMessageIdle(messageType, data, onIdle);
  }
  base::Error SetReadDeadline(base::TimePoint t) override { return conn->SetReadDeadline(t); }
  base::Error WriteMessage(int messageType, const std::string& data) override {
    return conn->WriteMessage(messageType, data);
  }
  base::Error QueueMessage(const base::Context& ctx, std::string data) override {
    return conn->QueueMessage(ctx, std::move(data));
  }
  Unwritten TakeUnwritten() override { return conn->TakeUnwritten(); }

 private:
  std::unique_ptr<ClientConn> conn;
};

// The redirect's target with http turned into ws and https into wss.
base::Result<std::string> redirectURL(const std::string& current, const HandshakeResponse& resp) {
  std::string location = resp.Get("Location");
  if (location.empty()) return base::Error::New("http: no Location header in response");
  auto base = ParseURL(current);
  if (!base) return base::Errorf("parse \"{}\": invalid URL", current);
  // Location may be relative, so it is resolved against the URL just dialled: "/elsewhere/t/a"
  // keeps the current scheme and host, and "b" replaces the last path segment.
  auto target = ResolveReference(*base, location);
  if (!target) return base::Errorf("parse \"{}\": invalid URL", base::CutText(location));
  // Schemes other than http and https stay as they are; the dialer accepts just ws and wss and
  // turns the rest down.
  if (target->Scheme == "http") target->Scheme = "ws";
  if (target->Scheme == "https") target->Scheme = "wss";
  return target->String();
}

std::string LowerHost(std::string h) {
  // The cast to unsigned char matters: tolower is undefined for negative values, which a plain
  // char above 127 can have.
  for (char& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // A final dot only marks a name as fully qualified, so "Example.COM." and "example.com" compare
  // equal.
  if (!h.empty() && h.back() == '.') h.pop_back();
  return h;
}

// The hosts the token may be sent to: the one it was first sent to, and the cloud's own, known by
// the label rules of the hosts the program is built with (an environment, the maker's domain and
// top-level labels), never by a count of labels: the last two labels of a name under a public
// suffix such as co.uk would admit every site under it.
bool MayRedirectTo(const std::string& host, const std::string& firstHost) {
  // Hosts come in without their port, so a redirect to another port of the first host passes.
  return LowerHost(host) == LowerHost(firstHost) || agent::util::IsCorvelHostname(host);
}

class connectionHelperImpl final : public ConnectionHelper {
 public:
  connectionHelperImpl(agent::fxlog::Logger l, std::shared_ptr<WebSocketDialer> d, std::shared_ptr<ConnectionBackOff> b,
                       const ConnectionConfig& cfg, base::Clock& clock)
      : logger(std::move(l)),
        dialer(std::move(d)),
        backOff(std::move(b)),
        authTimeout(cfg.AuthTimeout),
        maxRedirects(cfg.MaxRedirects),
        jwtHeader(cfg.JwtHeader),
        clock_(clock) {}

  // Each attempt starts again from url, not from where an earlier one was redirected. On failure
  // the result carries the error and the last response that any attempt of this call received.
  CreateResult CreateConnection(const base::Context& ctx, const std::string& url, kestle::Tarnway& ap) override {
    // The back-off is kept between calls; without the reset a later call would begin with the time
    // of the earlier one already spent.
    backOff->Reset();
    std::unique_ptr<HandshakeResponse> last;
    while (true) {
      CreateResult r = attempt(ctx, url, ap);
      if (!r.err) return r;
      // An attempt that ended without a response must not wipe out the one an earlier attempt got.
      if (r.resp) last = std::move(r.resp);
      // Asked before the back-off, so that a caller who gave up sees the context's error and not
      // that of the dial it interrupted.
      if (ctx.Done()) return CreateResult{nullptr, std::move(last), ctx.Err()};
      base::Duration wait = backOff->NextBackOff();
      if (wait == base::BackOff::kStop) return CreateResult{nullptr, std::move(last), r.err};
      if (!base::Sleep(ctx, wait, clock_)) return CreateResult{nullptr, std::move(last), ctx.Err()};
    }
  }

 private:
  // One pass from the first URL to a connection or an error. Errors returned here, the redirect
  // limit included, all lead CreateConnection to its back-off.
  CreateResult attempt(const base::Context& ctx, const std::string& url, kestle::Tarnway& ap) {
    logger.Info("connecting to ingress server", {{"url", url}});
    std::string current = url;
    const auto start = ParseURL(url);
    const std::string firstHost = start ? start->Hostname() : "";
    CreateResult r;
    // Each dial counts, whether a redirect or a 401 caused it. With a limit of 3, two such answers
    // may precede the successful dial; with 0 or less nothing is dialled and the limit's error
    // comes back.
    for (int i = 0; i < maxRedirects; ++i) {
      // Built anew for each dial, because Authenticate may have replaced the token since the last
      // one.
      HeaderSet header{{jwtHeader, ap.JWT()->Get()}};
      DialResult d = dialer->DialContext(ctx, current, header);
      r.resp = std::move(d.resp);
      int status = r.resp ? r.resp->StatusCode : 0;
      // The status is looked at before d.err: a redirect or a 401 also arrives with
      // ErrBadHandshake, and testing the error first would end the attempt.
      if (status == 303 || status == 308) {
        auto next = redirectURL(current, *r.resp);
        if (!next) {
          logger.Errorf("failed to get redirect URL: {}", next.error());
          r.err = next.error();
          return r;
        }
        // The token must not travel in clear, nor to a host outside the cloud.
        if (current.rfind("wss:", 0) == 0 && next->rfind("ws:", 0) == 0) {
          r.err = base::Errorf("refusing redirect from wss to ws: {}", base::CutText(*next));
          logger.Errorf("failed to get redirect URL: {}", r.err);
          return r;
        }
        // Compared with the first host rather than the current one, so a chain of redirects cannot
        // widen the set of hosts step by step. A target that does not parse is refused as well.
        if (auto target = ParseURL(*next); !target || !MayRedirectTo(target->Hostname(), firstHost)) {
          r.err = base::Errorf("refusing redirect to a host outside the cloud's domain: {}", base::CutText(*next));
          logger.Errorf("failed to get redirect URL: {}", r.err);
          return r;
        }
        logger.Infof("redirecting to {}", base::CutText(*next));
        current = *next;
        continue;
      }
      if (status == 401) {
        if (base::Error err = ap.Authenticate(ctx, true)) {
          logger.Error("failed to re-authenticate", {{"err", err}});
          r.err = base::Wrapf("failed to re-authenticate: {}", err);
          return r;
        }
        // Dials current again, so redirects already followed are kept.
        continue;
      }
      if (d.err) {
        logger.Errorf("failed to connect: {}", d.err);
        if (r.resp) logger.Warnf("got response status: {}", r.resp->Status());
        r.err = d.err;
        return r;
      }
      r.conn = std::make_unique<connectionImpl>(std::move(d.conn));
      return r;
    }
    r.err = errConnectionRedirectMax;
    return r;
  }

  agent::fxlog::Logger logger;
  std::shared_ptr<WebSocketDialer> dialer;
  // Holds the progress of the running call; overlapping calls on one helper would disturb each
  // other's waits.
  std::shared_ptr<ConnectionBackOff> backOff;
  // Kept with the settings; authentication takes its own limits.
  [[maybe_unused]] base::Duration authTimeout;
  int maxRedirects;
  std::string jwtHeader;
  // Held by reference, so the clock must outlive the helper.
  base::Clock& clock_;
};

}  // namespace

std::shared_ptr<ConnectionBackOff> NewConnectionBackOff(base::Clock& clock) {
  return std::make_shared<base::ExponentialBackOff>(base::ExponentialBackOff::Settings{}, clock);
}

std::shared_ptr<ConnectionHelper> NewConnectionHelper(const agent::fxlog::Logger& logger,
                                                      std::shared_ptr<WebSocketDialer> dialer,
                                                      std::shared_ptr<ConnectionBackOff> backOff,
                                                      const ConnectionConfig& cfg, base::Clock& clock) {
  return std::make_shared<connectionHelperImpl>(logger, std::move(dialer), std::move(backOff), cfg, clock);
}

}  // namespace shell::wshandler
