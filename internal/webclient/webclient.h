// The HTTP client of the agent's cloud calls, on libcurl.
//
// - Each Do is bounded by the caller's context and by Options::timeout, which covers the whole
//   redirect chain and the reading of the body. Both are kept on the clock the caller gives
//   (Options::clock), so a test that moves a fake clock moves the request's deadline.
// - Do returns as soon as the status and the header fields of the final response have arrived;
//   the body is read afterwards with Response::ReadBody, bounded by Options::max_body_size, and a
//   failure there is the body's own error: the status stays known.
// - Proxies come from the environment in either letter case: HTTPS_PROXY or https_proxy for https
//   addresses, HTTP_PROXY or http_proxy for http ones, NO_PROXY or no_proxy for the exceptions
//   (the upper-case name wins when both are set); localhost and loopback addresses never go
//   through a proxy.
// - TLS checks the peer against the system trust store; SSL_CERT_FILE and SSL_CERT_DIR, when set,
//   name the store instead (as OpenSSL reads them). Verification is never switched off.
// - Redirects are followed by Do itself, so that every hop passes the redirect hook: 301, 302 and
//   303 turn the request into a GET without body (a HEAD stays a HEAD), 307 and 308 repeat it with
//   its body. A redirect from https to http is refused: what the request carries (one-time
//   passwords, tokens) must not travel in clear. Authorization and cookie headers are dropped
//   when a redirect leaves the first host and its subdomains.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/base/clock.h"
#include "libs/base/context.h"
#include "libs/base/error.h"

namespace agent::webclient {

// Header fields in the order given; names are compared without regard to case.
class Header {
 public:
  void Add(std::string name, std::string value);
  // Replaces every field of that name.
  void Set(std::string name, std::string value);
  void Del(std::string_view name);
  // The first value of the name, empty when there is none.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct Request {
  std::string method;
  std::string url;
  Header header;
  std::string body;
};

// A request for an absolute http or https address with a host; fails, like building a request
// in the standard library, on an address that does not parse.
base::Result<Request> NewRequest(std::string method, std::string url, std::string body = {});

class BodyStream;
struct BodyStreamDeleter {
  void operator()(BodyStream* s) const;
};

// A response whose status and header fields have arrived. The transfer of its body stays open
// until ReadBody has read it or the response is destroyed (which drops what is left).
struct Response {
  int status_code = 0;
  Header header;
  // Empty until ReadBody.
  std::string body;
  // The address that gave this response (the last hop of a redirect chain).
  std::string url;

  // Reads the rest of the body into `body`. What arrived stays in `body` also when the reading
  // fails: a connection closed before the promised length, a body longer than
  // Options::max_body_size (then `body` holds that many bytes), or the end of the context or of
  // Options::timeout (kErrCanceled or kErrDeadlineExceeded as the cause). A second call returns
  // the first call's result.
  base::Error ReadBody();

  // Hands the rest of the body to `sink` piece by piece as it arrives, instead of collecting it in
  // `body`, so that a body of any size passes through a bounded buffer. Fails like ReadBody (the
  // bound Options::max_body_size included); an error of the sink ends the transfer and is returned
  // as it is.
  base::Error ReadBodyTo(const std::function<base::Error(std::string_view)>& sink);

  // The open transfer of the body, set by Client::Do.
  std::unique_ptr<BodyStream, BodyStreamDeleter> stream;
};

// Called before each redirect is followed: `next` is the request about to be sent, `via` the
// requests sent so far, oldest first. An error ends Do with that error.
using RedirectHook = std::function<base::Error(const Request& next, const std::vector<Request>& via)>;

// The client's own rule, applied when no hook is set: a request follows at most 10 redirects. A
// hook that wants the same bound calls it.
base::Error CheckRedirectLimit(const Request& next, const std::vector<Request>& via);

// A hook that follows a redirect only to the host of one of `urls` (host names compared without
// regard to case and without a trailing dot; the port does not count), and at most as many as
// CheckRedirectLimit allows. A redirect to any other host ends Do with an error that names it.
RedirectHook RedirectWithinHostsOf(const std::vector<std::string>& urls);

// The default bound of a response body.
inline constexpr size_t kDefaultMaxBodySize = size_t{4} << 20;

struct Options {
  // Bound of one Do, redirects and the body included; zero for none (the context still bounds it).
  base::Duration timeout = base::Duration::zero();
  // Without a hook, Do stops after 10 redirects (CheckRedirectLimit); a hook replaces that rule.
  RedirectHook check_redirect;
  // The clock of `timeout`; the system clock when null.
  base::Clock* clock = nullptr;
  // The longest body ReadBody accepts.
  size_t max_body_size = kDefaultMaxBodySize;
};

class Client {
 public:
  Client() = default;
  explicit Client(Options options) : options_(std::move(options)) {}

  // Sends the request and follows redirects; returns once the final response's status and
  // header fields have arrived, with its body still to be read (Response::ReadBody). A status of
  // 400 or above is a response, not an error; errors mean that no response came (address,
  // connection, TLS, deadline, a refused redirect). The error of an ended context or deadline
  // keeps base::kErrCanceled or base::kErrDeadlineExceeded as its cause.
  base::Result<Response> Do(const base::Context& ctx, Request req) const;

 private:
  Options options_;
};

// The host of an address without port (and without the brackets of an IPv6 literal), in lower
// case; empty when the address does not parse.
std::string Hostname(std::string_view url);

// The proxy settings for one address, as read from the environment through `getenv`.
struct ProxySettings {
  std::string proxy;     // empty: no proxy
  std::string no_proxy;  // hosts that bypass the proxy, as NO_PROXY lists them
};
ProxySettings ProxyFromEnvironment(std::string_view url,
                                   const std::function<const char*(const char*)>& getenv = nullptr);

}  // namespace agent::webclient
