#include "internal/webclient/webclient.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace agent::webclient {

namespace {

constexpr size_t kDefaultRedirectLimit = 10;

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlPtr = std::unique_ptr<CURLU, UrlDeleter>;

// Parses an absolute address; the error names the address as the standard library does.
base::Result<UrlPtr> ParseUrl(std::string_view url) {
  UrlPtr u(curl_url());
  if (!u) return base::Errorf("parse \"{}\": out of memory", url);
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, std::string(url).c_str(), 0);
  if (rc != CURLUE_OK) return base::Errorf("parse \"{}\": {}", url, curl_url_strerror(rc));
  return u;
}

std::string Part(CURLU* u, CURLUPart part) {
  char* out = nullptr;
  if (curl_url_get(u, part, &out, 0) != CURLUE_OK || out == nullptr) return "";
  std::string s(out);
  curl_free(out);
  return s;
}

std::string SchemeOf(std::string_view url) {
  auto u = ParseUrl(url);
  return u.ok() ? Lower(Part(u->get(), CURLUPART_SCHEME)) : "";
}

std::string HostnameOf(std::string_view url) {
  auto u = ParseUrl(url);
  if (!u.ok()) return "";
  std::string host = Part(u->get(), CURLUPART_HOST);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return Lower(host);
}

bool IsLoopback(std::string_view host) {
  if (host == "localhost" || host == "::1") return true;
  // 127.0.0.0/8 written as a dotted quad.
  if (!host.starts_with("127.")) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return dots == 3;
}

// The standard library's rule for keeping credentials across a redirect: the same host or one
// of its subdomains.
bool IsDomainOrSubdomain(std::string_view sub, std::string_view parent) {
  if (sub == parent) return true;
  return sub.size() > parent.size() && sub.ends_with(parent) && sub[sub.size() - parent.size() - 1] == '.';
}

// "Post", "Get": the operation word of the standard library's request errors.
std::string OpWord(std::string_view method) {
  std::string out = Lower(method);
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// The status of a status line ("HTTP/1.1 200 OK", "HTTP/2 404"); 0 when there is none.
int StatusOf(std::string_view line) {
  size_t space = line.find(' ');
  if (space == std::string_view::npos) return 0;
  line.remove_prefix(space + 1);
  int code = 0;
  auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), code);
  return ec == std::errc() && end - line.data() == 3 ? code : 0;
}

// A redirect's Location resolved against the address that gave it; empty when it does not parse.
std::string ResolveLocation(const std::string& base, const std::string& location) {
  if (location.empty()) return "";
  auto u = ParseUrl(base);
  if (!u.ok() || curl_url_set(u->get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK) return "";
  return Part(u->get(), CURLUPART_URL);
}

const char* Env(const std::function<const char*(const char*)>& getenv, const char* name) {
  const char* v = getenv ? getenv(name) : std::getenv(name);
  return v != nullptr && *v != '\0' ? v : nullptr;
}

// Upper bound of one wait for the sockets; the end of the context wakes the wait at once.
constexpr int kPollMillis = 1000;

}  // namespace

// One transfer on a multi handle of its own, driven by whoever reads it: first up to the end of
// the final response's header fields, later (ReadToEnd) up to the end of the body. Nothing runs
// between the two, so a body nobody reads is never waited for.
class BodyStream {
 public:
  BodyStream(base::Context ctx, size_t max_body) : ctx_(std::move(ctx)), max_body_(max_body) {}
  ~BodyStream() {
    Close();
    if (owns_context_) ctx_.Cancel();
  }
  BodyStream(const BodyStream&) = delete;
  BodyStream& operator=(const BodyStream&) = delete;

  // Sets up the transfer of `req`, which the stream keeps: libcurl sends the body from it.
  base::Error Open(Request req);
  // Runs the transfer until the final response's header fields are in; the transfer's error when
  // it ended before.
  base::Error AwaitHeaders();
  // Runs the transfer to its end and appends the body to `out`; the transfer's error.
  base::Error ReadToEnd(std::string& out);
  // Runs the transfer to its end, handing the body to `sink` as it arrives; the sink's error, else
  // the transfer's.
  using Sink = std::function<base::Error(std::string_view)>;
  base::Error StreamTo(const Sink& sink);

  int status() const { return status_; }
  Header TakeHeader() { return std::move(header_); }
  // The request's context ends with this stream.
  void OwnContext() { owns_context_ = true; }

 private:
  static size_t OnBody(char* data, size_t size, size_t n, void* user);
  static size_t OnHeader(char* data, size_t size, size_t n, void* user);
  // Runs the transfer until it ends or, with `until_headers`, the header fields are in; the
  // handles are released once it has ended.
  void Drive(bool until_headers);
  void Run(bool until_headers);
  void Finish(base::Error err);
  base::Error ResultError(CURLcode rc) const;
  void Close();

  base::Context ctx_;
  const size_t max_body_;
  bool owns_context_ = false;

  Request req_;
  std::unique_ptr<CURLM, MultiDeleter> multi_;
  std::unique_ptr<CURL, EasyDeleter> easy_;
  std::unique_ptr<curl_slist, ListDeleter> headers_;
  bool added_ = false;
  char errbuf_[CURL_ERROR_SIZE] = {0};

  // The response as it arrives.
  int status_ = 0;
  Header header_;
  bool headers_done_ = false;
  std::string body_;
  const Sink* sink_ = nullptr;  // set while StreamTo runs: the body goes there instead of body_
  base::Error sink_error_;
  size_t received_ = 0;
  bool too_large_ = false;

  bool done_ = false;
  base::Error error_;  // what the transfer ended with
};

void BodyStreamDeleter::operator()(BodyStream* s) const { delete s; }

size_t BodyStream::OnBody(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<BodyStream*>(user);
  const size_t len = size * n;
  const size_t room = s->max_body_ - s->received_;
  if (s->sink_ != nullptr) {
    const size_t take = std::min(len, room);
    if (take > 0) {
      if (base::Error err = (*s->sink_)(std::string_view(data, take))) {
        s->sink_error_ = std::move(err);
        return 0;
      }
    }
    s->received_ += take;
    if (take < len) s->too_large_ = true;
    return take;
  }
  if (len > room) {
    // Keep what fits; a short count ends the transfer with a write error.
    s->body_.append(data, room);
    s->received_ += room;
    s->too_large_ = true;
    return 0;
  }
  s->body_.append(data, len);
  s->received_ += len;
  return len;
}

size_t BodyStream::OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<BodyStream*>(user);
  const size_t len = size * n;
  if (s->headers_done_) return len;  // trailer fields after the body
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    // A new response begins (an interim one came before).
    s->status_ = StatusOf(line);
    s->header_ = Header();
    return len;
  }
  line = Trim(line);
  if (line.empty()) {
    // The end of a header block: an interim (1xx) response's, or the final one's.
    if (s->status_ >= 200) s->headers_done_ = true;
    return len;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    s->header_.Add(std::string(Trim(line.substr(0, colon))), std::string(Trim(line.substr(colon + 1))));
  }
  return len;
}

base::Error BodyStream::Open(Request req) {
  req_ = std::move(req);
  multi_.reset(curl_multi_init());
  easy_.reset(curl_easy_init());
  if (!multi_ || !easy_) return base::Errorf("cannot start a transfer");
  CURL* c = easy_.get();

  curl_easy_setopt(c, CURLOPT_URL, req_.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf_);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, this);
  // A proxy's answer to CONNECT is not the response.
  curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);

  // Proxy and trust store, from the environment.
  ProxySettings proxy = ProxyFromEnvironment(req_.url);
  curl_easy_setopt(c, CURLOPT_PROXY, proxy.proxy.c_str());
  curl_easy_setopt(c, CURLOPT_NOPROXY, proxy.no_proxy.c_str());
  if (const char* file = Env(nullptr, "SSL_CERT_FILE")) {
    curl_easy_setopt(c, CURLOPT_CAINFO, file);
    curl_easy_setopt(c, CURLOPT_PROXY_CAINFO, file);
  }
  if (const char* dir = Env(nullptr, "SSL_CERT_DIR")) {
    curl_easy_setopt(c, CURLOPT_CAPATH, dir);
    curl_easy_setopt(c, CURLOPT_PROXY_CAPATH, dir);
  }

  bool has_content_type = req_.header.Has("Content-Type");
  if (req_.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (req_.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    if (req_.method == "POST") {
      curl_easy_setopt(c, CURLOPT_POST, 1L);
    } else {
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req_.method.c_str());
    }
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req_.body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req_.body.data());
  }

  curl_slist* raw = nullptr;
  for (const auto& [name, value] : req_.header.Fields()) {
    // "Name;" sends a header with an empty value; "Name: value" any other.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    raw = curl_slist_append(raw, line.c_str());
  }
  // libcurl's own additions that the request did not ask for.
  if (!has_content_type) raw = curl_slist_append(raw, "Content-Type:");
  raw = curl_slist_append(raw, "Expect:");
  headers_.reset(raw);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers_.get());

  if (curl_multi_add_handle(multi_.get(), c) != CURLM_OK) return base::Errorf("cannot start a transfer");
  added_ = true;
  return {};
}

base::Error BodyStream::AwaitHeaders() {
  Drive(true);
  if (headers_done_) return {};
  return error_ ? error_ : base::Error::New("the transfer ended without a response");
}

base::Error BodyStream::ReadToEnd(std::string& out) {
  Drive(false);
  out += body_;
  body_.clear();
  return error_;
}

base::Error BodyStream::StreamTo(const Sink& sink) {
  if (!body_.empty()) {
    // What arrived with the header fields.
    std::string early = std::move(body_);
    body_.clear();
    if (base::Error err = sink(early)) {
      Finish(err);
      Close();
      return err;
    }
  }
  sink_ = &sink;
  Drive(false);
  sink_ = nullptr;
  return sink_error_ ? sink_error_ : error_;
}

void BodyStream::Drive(bool until_headers) {
  if (done_) return;
  Run(until_headers);
  if (done_) Close();
}

void BodyStream::Run(bool until_headers) {
  CURLM* m = multi_.get();
  // Wakes the wait below when the context ends; ended itself (and joined) on every way out.
  base::Context stop = base::Context::WithCancel(ctx_);
  std::jthread waker([stop, m] {
    stop.Wait();
    curl_multi_wakeup(m);
  });
  struct StopAtEnd {
    const base::Context& c;
    ~StopAtEnd() { c.Cancel(); }
  } stop_at_end{stop};

  for (;;) {
    if (ctx_.Done()) return Finish(ctx_.Err());
    int running = 0;
    CURLMcode mc = curl_multi_perform(m, &running);
    if (mc != CURLM_OK) return Finish(base::Error::New(curl_multi_strerror(mc)));
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      if (msg->data.result == CURLE_OK && !headers_done_) {
        long status = 0;
        curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &status);
        status_ = static_cast<int>(status);
        headers_done_ = status_ != 0;
      }
      Finish(ResultError(msg->data.result));
    }
    if (done_ || (until_headers && headers_done_)) return;
    mc = curl_multi_poll(m, nullptr, 0, kPollMillis, nullptr);
    if (mc != CURLM_OK) return Finish(base::Error::New(curl_multi_strerror(mc)));
  }
}

void BodyStream::Finish(base::Error err) {
  done_ = true;
  error_ = std::move(err);
}

base::Error BodyStream::ResultError(CURLcode rc) const {
  if (rc == CURLE_OK) return {};
  if (sink_error_) return sink_error_;
  if (too_large_) return base::Errorf("response body larger than {} bytes", max_body_);
  // A transfer cut off by the end of the context reports the context's error.
  if (ctx_.Done()) return ctx_.Err();
  std::string text = curl_easy_strerror(rc);
  if (errbuf_[0] != '\0') text += std::string(": ") + errbuf_;
  return base::Error::New(text);
}

void BodyStream::Close() {
  if (added_) curl_multi_remove_handle(multi_.get(), easy_.get());
  added_ = false;
  easy_.reset();
  multi_.reset();
  headers_.reset();
}

namespace {

// Sends `req` and waits for the header fields of its response.
base::Result<std::unique_ptr<BodyStream, BodyStreamDeleter>> Perform(const base::Context& ctx, const Request& req,
                                                                     size_t max_body) {
  const std::string op = OpWord(req.method);
  auto fail = [&](base::Error cause) { return base::Wrapf("{} \"{}\": {}", op, req.url, cause); };
  if (ctx.Done()) return fail(ctx.Err());
  std::unique_ptr<BodyStream, BodyStreamDeleter> stream(new BodyStream(ctx, max_body));
  if (base::Error err = stream->Open(req)) return fail(err);
  if (base::Error err = stream->AwaitHeaders()) return fail(err);
  return stream;
}

}  // namespace

std::string Hostname(std::string_view url) { return HostnameOf(url); }

void Header::Add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

void Header::Set(std::string name, std::string value) {
  Del(name);
  Add(std::move(name), std::move(value));
}

void Header::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return EqualFold(f.first, name); });
}

std::string Header::Get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (EqualFold(n, name)) return v;
  }
  return "";
}

std::vector<std::string> Header::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : fields_) {
    if (EqualFold(n, name)) out.push_back(v);
  }
  return out;
}

bool Header::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const auto& f) { return EqualFold(f.first, name); });
}

base::Result<Request> NewRequest(std::string method, std::string url, std::string body) {
  GlobalInit();
  auto u = ParseUrl(url);
  if (!u.ok()) return u.error();
  std::string scheme = Lower(Part(u->get(), CURLUPART_SCHEME));
  if (scheme != "http" && scheme != "https") return base::Errorf("unsupported protocol scheme \"{}\"", scheme);
  if (Part(u->get(), CURLUPART_HOST).empty()) return base::Errorf("parse \"{}\": no host in request URL", url);
  Request r;
  r.method = method.empty() ? "GET" : std::move(method);
  r.url = std::move(url);
  r.body = std::move(body);
  return r;
}

ProxySettings ProxyFromEnvironment(std::string_view url, const std::function<const char*(const char*)>& getenv) {
  ProxySettings s;
  std::string scheme = SchemeOf(url);
  const char* proxy = nullptr;
  if (scheme == "https") {
    proxy = Env(getenv, "HTTPS_PROXY");
    if (!proxy) proxy = Env(getenv, "https_proxy");
  } else if (scheme == "http") {
    proxy = Env(getenv, "HTTP_PROXY");
    if (!proxy) proxy = Env(getenv, "http_proxy");
  }
  if (proxy == nullptr || IsLoopback(HostnameOf(url))) return s;
  s.proxy = proxy;
  const char* no_proxy = Env(getenv, "NO_PROXY");
  if (!no_proxy) no_proxy = Env(getenv, "no_proxy");
  if (no_proxy) s.no_proxy = no_proxy;
  return s;
}

base::Error Response::ReadBody() { return stream ? stream->ReadToEnd(body) : base::Error(); }

base::Error Response::ReadBodyTo(const std::function<base::Error(std::string_view)>& sink) {
  return stream ? stream->StreamTo(sink) : base::Error();
}

base::Error CheckRedirectLimit(const Request& next, const std::vector<Request>& via) {
  if (via.size() < kDefaultRedirectLimit) return {};
  return base::Errorf("{} \"{}\": stopped after {} redirects", OpWord(via.back().method), next.url,
                      kDefaultRedirectLimit);
}

RedirectHook RedirectWithinHostsOf(const std::vector<std::string>& urls) {
  // "Host.Example." and "host.example" are one host.
  auto plain = [](std::string host) {
    if (!host.empty() && host.back() == '.') host.pop_back();
    return host;
  };
  std::vector<std::string> hosts;
  for (const std::string& url : urls) {
    std::string host = plain(HostnameOf(url));
    if (!host.empty() && std::find(hosts.begin(), hosts.end(), host) == hosts.end()) hosts.push_back(std::move(host));
  }
  return [hosts = std::move(hosts), plain](const Request& next, const std::vector<Request>& via) -> base::Error {
    if (base::Error err = CheckRedirectLimit(next, via)) return err;
    const std::string host = plain(HostnameOf(next.url));
    if (std::find(hosts.begin(), hosts.end(), host) != hosts.end()) return {};
    return base::Errorf("{} \"{}\": refused redirect to host {}: not one of the allowed hosts {}",
                        OpWord(via.back().method), next.url, host, fmt::join(hosts, ", "));
  };
}

base::Result<Response> Client::Do(const base::Context& parent, Request req) const {
  GlobalInit();
  base::Clock& clock = options_.clock != nullptr ? *options_.clock : base::SystemClock();
  base::Context ctx = options_.timeout > base::Duration::zero()
                          ? base::Context::WithTimeout(parent, options_.timeout, clock)
                          : base::Context::WithCancel(parent);
  // The request's context ends here unless the response takes it over for its body.
  struct CancelAtEnd {
    base::Context c;
    bool armed = true;
    ~CancelAtEnd() {
      if (armed) c.Cancel();
    }
  } cancel_at_end{ctx};

  if (req.method.empty()) req.method = "GET";
  const std::string first_host = HostnameOf(req.url);
  std::vector<Request> via;
  for (;;) {
    auto hop = Perform(ctx, req, options_.max_body_size);
    if (!hop.ok()) return hop.error();
    const int code = (*hop)->status();
    const bool redirect = code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
    Header header = (*hop)->TakeHeader();
    std::string location = redirect ? ResolveLocation(req.url, header.Get("Location")) : "";
    if (location.empty()) {
      Response resp;
      resp.status_code = code;
      resp.header = std::move(header);
      resp.url = std::move(req.url);
      (*hop)->OwnContext();
      cancel_at_end.armed = false;
      resp.stream = std::move(*hop);
      return resp;
    }

    // The redirect's own body is dropped with its transfer.
    Request next;
    next.url = std::move(location);
    next.header = req.header;
    if (code == 307 || code == 308) {
      next.method = req.method;
      next.body = req.body;
    } else {
      next.method = req.method == "HEAD" ? "HEAD" : "GET";
      next.header.Del("Content-Type");
      next.header.Del("Content-Length");
    }
    if (SchemeOf(req.url) == "https" && SchemeOf(next.url) != "https") {
      return base::Errorf("{} \"{}\": refused redirect from https to {}", OpWord(req.method), next.url,
                          SchemeOf(next.url));
    }
    if (!IsDomainOrSubdomain(HostnameOf(next.url), first_host)) {
      for (const char* name : {"Authorization", "Www-Authenticate", "Cookie", "Cookie2"}) next.header.Del(name);
    }
    via.push_back(std::move(req));
    if (options_.check_redirect) {
      if (base::Error err = options_.check_redirect(next, via)) return err;
    } else if (base::Error err = CheckRedirectLimit(next, via)) {
      return err;
    }
    req = std::move(next);
  }
}

}  // namespace agent::webclient
