#include "internal/webclient/webclient.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

#include <fmt/format.h>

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
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct Transfer {
  const base::Context* ctx = nullptr;
  Response response;
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  static_cast<Transfer*>(user)->response.body.append(data, size * n);
  return size * n;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new response begins (an interim one, or a proxy's answer to CONNECT, came before).
    t->response.header = Header();
    return size * n;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    t->response.header.Add(std::string(Trim(line.substr(0, colon))), std::string(Trim(line.substr(colon + 1))));
  }
  return size * n;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->ctx->Done() ? 1 : 0;
}

const char* Env(const std::function<const char*(const char*)>& getenv, const char* name) {
  const char* v = getenv ? getenv(name) : std::getenv(name);
  return v != nullptr && *v != '\0' ? v : nullptr;
}

struct Hop {
  Response response;
  std::string location;
};

base::Result<Hop> Perform(const base::Context& ctx, const Request& req) {
  const std::string op = OpWord(req.method);
  auto fail = [&](base::Error cause) { return base::Wrapf("{} \"{}\": {}", op, req.url, cause); };
  if (ctx.Done()) return fail(ctx.Err());

  std::unique_ptr<CURL, EasyDeleter> h(curl_easy_init());
  if (!h) return fail(base::Errorf("cannot start a transfer"));
  CURL* c = h.get();
  Transfer t;
  t.ctx = &ctx;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);

  std::optional<base::TimePoint> deadline = ctx.Deadline();
  if (deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - base::SystemClock().Now());
    if (left <= std::chrono::milliseconds::zero()) return fail(base::kErrDeadlineExceeded);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  }

  // Proxy and trust store, from the environment.
  ProxySettings proxy = ProxyFromEnvironment(req.url);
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

  bool has_content_type = req.header.Has("Content-Type");
  if (req.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    if (req.method == "POST") {
      curl_easy_setopt(c, CURLOPT_POST, 1L);
    } else {
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
  }

  curl_slist* raw = nullptr;
  for (const auto& [name, value] : req.header.Fields()) {
    // "Name;" sends a header with an empty value; "Name: value" any other.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    raw = curl_slist_append(raw, line.c_str());
  }
  // libcurl's own additions that the request did not ask for.
  if (!has_content_type) raw = curl_slist_append(raw, "Content-Type:");
  raw = curl_slist_append(raw, "Expect:");
  std::unique_ptr<curl_slist, ListDeleter> headers(raw);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    if (rc == CURLE_ABORTED_BY_CALLBACK) return fail(ctx.Err() ? ctx.Err() : base::kErrCanceled);
    // The only time limit given to libcurl is the deadline.
    if (rc == CURLE_OPERATION_TIMEDOUT && deadline) {
      return fail(base::kErrDeadlineExceeded);
    }
    if (ctx.Done()) return fail(ctx.Err());
    std::string text = curl_easy_strerror(rc);
    if (errbuf[0] != '\0') text += std::string(": ") + errbuf;
    return fail(base::Error::New(text));
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  char* location = nullptr;
  curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location);
  Hop hop;
  hop.response = std::move(t.response);
  hop.response.status_code = static_cast<int>(status);
  hop.response.url = req.url;
  if (location != nullptr) hop.location = location;
  return hop;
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

base::Result<Response> Client::Do(const base::Context& parent, Request req) const {
  GlobalInit();
  base::Context ctx = options_.timeout > base::Duration::zero() ? base::Context::WithTimeout(parent, options_.timeout)
                                                                 : base::Context::WithCancel(parent);
  struct CancelAtEnd {
    base::Context c;
    ~CancelAtEnd() { c.Cancel(); }
  } cancel_at_end{ctx};

  if (req.method.empty()) req.method = "GET";
  const std::string first_host = HostnameOf(req.url);
  std::vector<Request> via;
  for (;;) {
    auto hop = Perform(ctx, req);
    if (!hop.ok()) return hop.error();
    const int code = hop->response.status_code;
    const bool redirect = code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
    if (!redirect || hop->location.empty()) return std::move(hop->response);

    Request next;
    next.url = hop->location;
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
    } else if (via.size() >= kDefaultRedirectLimit) {
      return base::Errorf("{} \"{}\": stopped after {} redirects", OpWord(via.back().method), next.url,
                          kDefaultRedirectLimit);
    }
    req = std::move(next);
  }
}

}  // namespace agent::webclient
