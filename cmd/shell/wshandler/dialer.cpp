/*
 * Dials a ws or wss URL and returns an open connection, the server's handshake response, or both
 * an error and that response. DialContext splits the URL, picks a proxy and sets the time limit;
 * Dial then goes through lookup, connect, proxy tunnel, TLS and opening handshake in that order,
 * with the last three steps running on the stream the connect opened. Network steps run on an
 * IoRunner while the caller waits, and are cut short when the bounding context ends. On success
 * the runner, TLS context and stream move into the connection; on any other exit the runner is
 * stopped.
 */
#include "cmd/shell/wshandler/dialer.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <limits>
#include <optional>

#include <boost/asio/connect.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "cmd/shell/wshandler/beastconn.h"
#include "cmd/shell/wshandler/iorunner.h"
#include "cmd/shell/wshandler/lookup.h"
#include "cmd/shell/wshandler/proxy.h"
#include "cmd/shell/wshandler/trust.h"
#include "cmd/shell/wshandler/url.h"

namespace shell::wshandler {

const base::Error ErrBadHandshake = base::Error::New("websocket: bad handshake");

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using error_code = beast::error_code;

// The URL taken apart once for all steps. It describes the server wanted, even when the TCP
// connection goes to a proxy.
struct Target {
  URL url;
  std::string host;  // for SNI and the certificate check
  std::string port;
  std::string resource;
};

// The response header in the bytes the server sent, when the whole header is there.
std::unique_ptr<HandshakeResponse> ParseCapturedResponse(const std::string& captured) {
  auto end = captured.find("\r\n\r\n");
  // Also the case when the header is longer than what Tap keeps: without the empty line that ends
  // it, no response is reported.
  if (end == std::string::npos) return nullptr;
  http::response_parser<http::string_body> parser;
  // A declared Content-Length above the parser's limit would make it fail on the header itself,
  // and the header is all that is wanted here.
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  error_code ec;
  // Feeds the header with its closing empty line (end + 4) and none of the body. The error code is
  // not consulted; is_header_done decides.
  parser.put(net::buffer(captured.data(), end + 4), ec);
  if (!parser.is_header_done()) return nullptr;
  const auto& res = parser.get();
  auto resp = std::make_unique<HandshakeResponse>();
  resp->StatusCode = static_cast<int>(res.result_int());
  resp->Reason = std::string(res.reason());
  for (const auto& f : res) resp->Header.emplace_back(std::string(f.name_string()), std::string(f.value()));
  return resp;
}

class Dialer final : public WebSocketDialer {
 public:
  Dialer(base::Duration timeout, NameLookup lookup) : timeout_(timeout), lookup_(std::move(lookup)) {
    if (!lookup_) lookup_ = SystemLookup;
  }

  DialResult DialContext(const base::Context& ctx, const std::string& url, const HeaderSet& header) override {
    DialResult r;
    auto u = ParseURL(url);
    // Redirect targets pass through here too, so this is where other schemes are turned down.
    if (!u || (u->Scheme != "ws" && u->Scheme != "wss")) {
      r.err = base::Errorf("malformed ws or wss URL");
      return r;
    }
    Target t;
    t.url = *u;
    t.host = u->Hostname();
    t.port = !u->Port.empty() ? u->Port : (u->Scheme == "wss" ? "443" : "80");
    t.resource = (u->Path.empty() ? "/" : u->Path) + (u->RawQuery.empty() ? "" : "?" + u->RawQuery);
    std::optional<Proxy> proxy;
    if (std::string p = ProxyForURL(url); !p.empty()) {
      proxy = ParseProxy(p, r.err);
      if (r.err) return r;
    }
    // The dial's limit, counted on the monotonic clock: a context that ends with the caller's or
    // at the limit, whichever comes first.
    const base::Context bound =
        timeout_ > base::Duration::zero() ? base::Context::WithTimeout(ctx, timeout_, base::SystemClock()) : ctx;
    // Both contexts go along: bound ends the waits, and ctx tells afterwards whether the caller or
    // the limit was the cause. With a timeout of zero or less they are the same.
    if (u->Scheme == "wss") return Dial<TLSStream>(ctx, bound, t, proxy, header);
    return Dial<PlainStream>(ctx, bound, t, proxy, header);
  }

 private:
  template <class WsStream>
  DialResult Dial(const base::Context& ctx, const base::Context& bound, const Target& t, const std::optional<Proxy>& proxy,
                  const HeaderSet& header) {
    constexpr bool kTLS = std::is_same_v<WsStream, TLSStream>;
    DialResult r;
    // The order of these three matters: locals are destroyed in reverse, so the stream goes before
    // the TLS context and the io_context it refers to. StopOnExit is declared after them and so
    // stops the thread before the stream goes.
    auto io = std::make_unique<IoRunner>();
    std::unique_ptr<ssl::context> tls;
    std::unique_ptr<WsStream> ws;
    if constexpr (kTLS) {
      tls = std::make_unique<ssl::context>(ssl::context::tls_client);
      LoadTrustStore(tls->native_handle());
      // Makes the handshake fail on a certificate that does not lead to the trust store; the name
      // check is set up separately below.
      tls->set_verify_mode(ssl::verify_peer);
      ws = std::make_unique<WsStream>(io->ioc(), *tls);
    } else {
      ws = std::make_unique<WsStream>(io->ioc());
    }
    // Nothing of this dial may run on the io thread once it is left behind.
    struct StopOnExit {
      IoRunner* io;
      ~StopOnExit() {
        if (io) io->Stop();
      }
    } stopOnExit{io.get()};
    auto cancel = [&] {
      error_code ignored;
      // Closing the socket makes a pending operation on it complete with an error, which is how a
      // waiting step is ended early.
      Socket(*ws).close(ignored);
    };
    base::Error why;
    auto fail = [&](const std::string& op, const error_code& ec) {
      // A reason in why outranks the network error, which is then just the result of closing the
      // socket. The limit is reported with its step, as in "dial tcp h:443: i/o timeout"; the
      // caller's own context error is returned unchanged.
      r.err = why ? (base::Is(why, errIOTimeout) ? base::Errorf("{}: {}", op, why) : why) : IoError(op, ec);
      io->Run([&] { cancel(); });
      return std::move(r);
    };
    // Why the dial stopped waiting when `bound` ended: the caller's context, or else the limit.
    auto ended = [&] { why = ctx.Done() ? ctx.Err() : errIOTimeout; };
    // One step of the dial on the io thread, ended early by `bound`.
    auto await = [&](auto start) {
      // Tells an end through bound from a network error. Once set, why stays set, and each step
      // below tests it next to the error code.
      bool cut = false;
      error_code e = io->Await(start, bound, cancel, &cut);
      if (cut) ended();
      return e;
    };

    // Resolve and connect: every address the resolver gives is tried.
    const std::string& host = proxy ? proxy->host : t.host;
    const std::string& port = proxy ? proxy->port : t.port;
    std::string dialed = host + ":" + port;
    bool cut = false;
    // Through a proxy only the proxy's name is looked up here; the target's name goes to the proxy
    // inside the CONNECT request.
    auto found = LookupHost(lookup_, host, port, bound, &cut);
    if (cut) {
      ended();
      return fail("dial tcp " + dialed, {});
    }
    if (!found) {
      r.err = base::Errorf("dial tcp {}: {}", dialed, found.error());
      return r;
    }
    std::vector<tcp::endpoint> results = std::move(*found);
    error_code ec = await([&](auto handler) { beast::get_lowest_layer(*ws).async_connect(results, std::move(handler)); });
    if (ec || why) return fail("dial tcp " + dialed, ec);
    std::string remote;
    io->Run([&] {
      error_code e;
      auto ep = Socket(*ws).remote_endpoint(e);
      // Through a proxy this is the proxy's address, as it is the peer of the socket. If the peer
      // cannot be read any more, the dialled name serves in its place.
      remote = e ? dialed : ep.address().to_string() + ":" + std::to_string(ep.port());
      // Turns off the delay that gathers small writes, so short messages leave at once. A failure
      // to set it does not end the dial.
      Socket(*ws).set_option(tcp::no_delay(true), e);
    });

    // The tunnel through the proxy.
    if (proxy) {
      // 11 is Beast's notation for HTTP/1.1. The request names host and port, for example "CONNECT
      // h:443".
      http::request<http::empty_body> req{http::verb::connect, t.host + ":" + t.port, 11};
      req.set(http::field::host, t.host + ":" + t.port);
      if (!proxy->authorization.empty()) req.set(http::field::proxy_authorization, proxy->authorization);
      ec = await([&](auto handler) { http::async_write(beast::get_lowest_layer(*ws), req, std::move(handler)); });
      if (ec || why) return fail("proxyconnect tcp", ec);
      beast::flat_buffer buf;
      http::response_parser<http::empty_body> parser;
      // The answer to CONNECT has no body whatever its headers say; without this the read could
      // wait for one that does not come.
      parser.skip(true);
      ec = await([&](auto handler) { http::async_read(beast::get_lowest_layer(*ws), buf, parser, std::move(handler)); });
      if (ec || why) return fail("proxyconnect tcp", ec);
      auto& res = parser.get();
      // Other statuses end the dial with the proxy's own answer in the error, for example
      // "proxyconnect tcp: 407" and its reason. It is not put into r.resp, which is for the
      // server's response.
      if (res.result_int() != 200) {
        r.err = base::Errorf("proxyconnect tcp: {} {}", res.result_int(), std::string(res.reason()));
        io->Run([&] { cancel(); });
        return r;
      }
    }

    // TLS: the server's name is sent and checked by hand; Beast does neither by itself.
    if constexpr (kTLS) {
      // Two layers down: the websocket stream sits on Tap, and Tap on the TLS stream.
      SSL* ssl = ws->next_layer().next_layer().native_handle();
      error_code addrErr;
      net::ip::make_address(t.host, addrErr);
      bool isAddress = !addrErr;
      // Server name indication is defined for host names only, so an IP address is not sent.
      if (!isAddress) SSL_set_tlsext_host_name(ssl, t.host.c_str());
      X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
      // A wildcard must stand for a whole label: "*.example.com" can match, "f*.example.com"
      // cannot.
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      // Has to be set before the handshake, during which the certificate is checked. An address is
      // compared with the certificate's IP entries, a name with its host names; both calls return
      // 1 on success.
      if (isAddress ? X509_VERIFY_PARAM_set1_ip_asc(param, t.host.c_str()) != 1
                    : X509_VERIFY_PARAM_set1_host(param, t.host.c_str(), t.host.size()) != 1) {
        r.err = base::Errorf("tls: cannot check the name {}", t.host);
        io->Run([&] { cancel(); });
        return r;
      }
      ec = await(
          [&](auto handler) { ws->next_layer().next_layer().async_handshake(ssl::stream_base::client, std::move(handler)); });
      if (ec || why) return fail("tls", ec);
    }

    // The opening handshake. The response counts only once its status line was read: Beast's
    // response says 200 until then, so it starts with no status at all.
    websocket::response_type res;
    res.result(0u);
    std::string captured;
    io->Run([&] {
      // Points at a local string, so it is taken back right after the handshake, before the stream
      // can outlive it in the connection.
      ws->next_layer().capture = &captured;
      // Beast's own handshake and idle timers and its keep-alive pings are off; the handshake is
      // limited by bound instead.
      ws->set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
      // The stream keeps this function, so the headers are captured by copy. insert adds each
      // field beside those Beast has set rather than replacing them.
      ws->set_option(websocket::stream_base::decorator([header](websocket::request_type& req) {
        req.erase(http::field::user_agent);
        for (const auto& [name, value] : header) req.insert(name, value);
      }));
      websocket::permessage_deflate pmd;
      pmd.client_enable = false;
      pmd.server_enable = false;
      ws->set_option(pmd);
      ws->read_message_max(kMaxMessageSize);
      // Each message is sent as one frame instead of being split to the size of the write buffer.
      ws->auto_fragment(false);
      ws->binary(true);
    });
    std::string hostHeader = t.url.HostPort();
    ec = await([&](auto handler) { ws->async_handshake(res, hostHeader, t.resource, std::move(handler)); });
    io->Run([&] { ws->next_layer().capture = nullptr; });
    // A status other than 0 means that Beast filled in the response itself; otherwise the captured
    // bytes are the remaining source.
    if (res.result_int() != 0) {
      r.resp = std::make_unique<HandshakeResponse>();
      r.resp->StatusCode = static_cast<int>(res.result_int());
      r.resp->Reason = std::string(res.reason());
      for (const auto& f : res) r.resp->Header.emplace_back(std::string(f.name_string()), std::string(f.value()));
    } else if (ec || why) {
      // Beast gave the response up after its header had come (a body too large for it, or cut off):
      // the header still says what the server answered.
      r.resp = ParseCapturedResponse(captured);
      // A captured 101 falls through, because the error then has another cause than a refusal.
      // When why is set the response is kept too, but fail reports the time-out or the caller's
      // end.
      if (r.resp && r.resp->StatusCode != 101 && !why) {
        r.err = ErrBadHandshake;
        io->Run([&] { cancel(); });
        return r;
      }
    }
    // A refusal by the server gets the one fixed error, so callers can match it and read the
    // status from r.resp.
    if (!why && (ec == websocket::error::upgrade_declined || (r.resp && r.resp->StatusCode != 101))) {
      r.err = ErrBadHandshake;
      io->Run([&] { cancel(); });
      return r;
    }
    if (ec || why) return fail("websocket handshake", ec);
    // From here on the connection owns the runner and needs it running, so the exit guard must let
    // go of it.
    stopOnExit.io = nullptr;
    r.conn = NewBeastConn<WsStream>(std::move(io), std::move(tls), std::move(ws), remote);
    return r;
  }

  base::Duration timeout_;
  NameLookup lookup_;
};

}  // namespace

std::string HandshakeResponse::Get(const std::string& name) const {
  for (const auto& [n, v] : Header) {
    // The first match counts. A missing header and one with an empty value both give an empty
    // string.
    if (beast::iequals(n, name)) return v;
  }
  return "";
}

// For example "403 Forbidden"; with no reason phrase the space after the number remains.
std::string HandshakeResponse::Status() const { return std::to_string(StatusCode) + " " + Reason; }

// A timeout of zero or less sets no limit beyond the caller's context, and an empty lookup selects
// the system's.
std::shared_ptr<WebSocketDialer> NewWebSocketDialer(base::Duration handshakeTimeout, NameLookup lookup) {
  return std::make_shared<Dialer>(handshakeTimeout, std::move(lookup));
}

}  // namespace shell::wshandler
