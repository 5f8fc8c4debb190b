/*
 * Recognises and rewrites the cloud's host names, reads tokens without verifying them, and builds
 * the install base path. The host functions cut a name into labels and match its end against the
 * domain and top level; the count of labels left in front then tells a general host from a cluster
 * host. Their label rules come from the build settings, derived once and shared read-only, or from
 * the caller. URLs are cut into parts so that the host alone is replaced. Tokens go from text to
 * JSON in ParseJWT, and ExpiryOf reads the expiry from that result.
 */
#include "internal/util/util.h"

#include <agent/build_settings.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "libs/base/cut.h"
#include "libs/base/percent.h"
#include "platform/install_paths.h"
#include "platform/process.h"

namespace agent::util {

namespace {

// Empty pieces are kept, so "a..b" gives three labels, and empty input gives one empty piece. The
// result thus has at least one element, which callers rely on when they read element 0.
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

std::string Join(const std::vector<std::string>& parts, char sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// The host name of a build-setting address: scheme, port and path removed.
std::vector<std::string> HostLabelsOf(std::string_view address) {
  // The scheme goes first, because its own colon would otherwise be taken for the start of the
  // port.
  if (size_t p = address.find("://"); p != std::string_view::npos) address.remove_prefix(p + 3);
  address = address.substr(0, address.find_first_of("/?#"));
  address = address.substr(0, address.find(':'));
  return Split(address, '.');
}

bool IsServiceLabel(const std::string& l, const HostLabels& h) { return l == h.api_service || l == h.ingress_service; }

bool IsEnvironment(const std::string& l, const HostLabels& h) { return l == "daily" || l == "stage" || l == h.production; }

// How many labels come before the maker's domain and top level (which may be several labels) when
// labels end with them.
std::optional<size_t> LabelsBeforeDomain(const std::vector<std::string>& labels, const HostLabels& h) {
  // Without this test, empty rules would make a suffix of two empty labels, and a name such as
  // "a.." would match it.
  if (h.domain.empty() || h.top_level.empty()) return std::nullopt;
  const std::vector<std::string> suffix = Split(h.domain + "." + h.top_level, '.');
  // The size test must come first: for a shorter name labels.end() - suffix.size() would lie
  // before the start. With "corvel" and "co.uk", "kestle.c1.prod.corvel.co.uk" has six labels
  // against a suffix of three, so 3 is returned.
  if (labels.size() < suffix.size() || !std::equal(suffix.begin(), suffix.end(), labels.end() - suffix.size())) {
    return std::nullopt;
  }
  return labels.size() - suffix.size();
}

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The parts of an absolute URL that the host replacement touches; the rest is kept as written.
struct UrlParts {
  std::string head;  // "scheme://userinfo@"
  std::string host;  // host with its port
  std::string tail;  // path, query and fragment
  bool has_authority = false;
};

base::Error ParseError(const std::string& url, const std::string& why) {
  return base::Errorf("parse {:?}: {}", base::CutText(url), why);
}

// Cuts the URL so that head + host + tail is the input again, which lets a caller swap the host
// and leave the other bytes as they were. Control characters and broken escapes are refused
// anywhere in the text, before the cutting starts.
base::Result<UrlParts> ParseUrl(const std::string& url) {
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) return ParseError(url, "net/url: invalid control character in URL");
  }
  for (size_t i = 0; i < url.size(); ++i) {
    if (url[i] == '%') {
      if (i + 2 >= url.size() || !IsHex(url[i + 1]) || !IsHex(url[i + 2])) {
        return ParseError(url, fmt::format("invalid URL escape {:?}", url.substr(i, 3)));
      }
    }
  }
  UrlParts p;
  size_t colon = url.find(':');
  size_t scheme_end = 0;
  if (colon != std::string::npos && colon > 0) {
    bool scheme = std::isalpha(static_cast<unsigned char>(url[0])) != 0;
    for (size_t i = 1; i < colon && scheme; ++i) {
      char c = url[i];
      scheme = std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
    }
    if (scheme) scheme_end = colon + 1;
  } else if (colon == 0) {
    return ParseError(url, "missing protocol scheme");
  }
  std::string rest = url.substr(scheme_end);
  // Without "//" there is no host to replace, so the whole URL goes into tail and has_authority
  // stays false.
  if (rest.rfind("//", 0) != 0) {
    p.tail = url;
    return p;
  }
  size_t auth_end = rest.find_first_of("/?#", 2);
  if (auth_end == std::string::npos) auth_end = rest.size();
  std::string authority = rest.substr(2, auth_end - 2);
  size_t at = authority.rfind('@');
  std::string userinfo = at == std::string::npos ? "" : authority.substr(0, at + 1);
  std::string host = at == std::string::npos ? authority : authority.substr(at + 1);
  // The port: digits after the last colon that is not inside an IPv6 literal.
  size_t close = host.rfind(']');
  size_t port_colon = host.rfind(':');
  // In "[::1]" the last colon lies before the bracket and is part of the address; in "[::1]:443"
  // it lies after it and starts the port. An empty port, as in "host:", passes.
  if (port_colon != std::string::npos && (close == std::string::npos || port_colon > close)) {
    std::string port = host.substr(port_colon + 1);
    for (char c : port) {
      if (c < '0' || c > '9') return ParseError(url, fmt::format("invalid port {:?} after host", ":" + port));
    }
  }
  // Characters a host name may hold (besides letters, digits and escapes).
  for (unsigned char c : host) {
    if (c < 0x80 && !std::isalnum(c) && std::string_view("-._~!$&'()*+,;=:[]<>\"%").find(static_cast<char>(c)) ==
                                          std::string_view::npos) {
      return ParseError(url, fmt::format("invalid character {:?} in host name", std::string(1, static_cast<char>(c))));
    }
  }
  p.head = url.substr(0, scheme_end) + "//" + userinfo;
  p.host = host;
  p.tail = rest.substr(auth_end);
  p.has_authority = true;
  return p;
}

int Base64UrlValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-' || c == '+') return 62;
  if (c == '_' || c == '/') return 63;
  return -1;
}

base::Result<std::string> DecodeBase64Url(std::string_view in) {
  while (!in.empty() && in.back() == '=') in.remove_suffix(1);
  // One character left over after groups of four carries six bits, too few for a byte.
  if (in.size() % 4 == 1) return base::Error::New("illegal base64 data: bad length");
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v = Base64UrlValue(c);
    if (v < 0) return base::Errorf("illegal base64 data: unexpected character {:?}", std::string(1, c));
    // acc is not cleared between bytes: old bits run out at the top of the unsigned value, and the
    // 0xff mask hides the rest. The pending bits go 6, 12 to 4, 10 to 2, 8 to 0, so four
    // characters give three bytes.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

base::Result<nlohmann::json> DecodeJsonPart(std::string_view part, const char* what) {
  auto raw = DecodeBase64Url(part);
  if (!raw) return base::Errorf("failed to decode {}: {}", what, raw.error());
  // With exceptions off, bad JSON comes back as a discarded value instead of being thrown.
  nlohmann::json j = nlohmann::json::parse(*raw, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return base::Errorf("failed to parse {}: not a JSON object", what);
  return j;
}

base::Result<Token> ParseToken(const std::string& text) {
  Token t;
  t.Header = nlohmann::json::object();
  std::string_view s = text;
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  // No base64url text can start with a brace, so this character tells the two forms apart.
  if (!s.empty() && s.front() == '{') {
    // The JSON form: {"payload", "protected", "signature"} or with "signatures".
    nlohmann::json j = nlohmann::json::parse(s, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return base::Error::New("invalid JSON message");
    auto payload = j.find("payload");
    if (payload == j.end() || !payload->is_string()) return base::Error::New("missing payload");
    std::string prot;
    if (auto it = j.find("protected"); it != j.end() && it->is_string()) {
      // A flat "protected" string wins; otherwise the first entry of "signatures" supplies the
      // header, and later entries are not read.
      prot = it->get<std::string>();
    } else if (auto sigs = j.find("signatures"); sigs != j.end() && sigs->is_array() && !sigs->empty()) {
      const nlohmann::json& first = (*sigs)[0];
      if (first.is_object() && first.contains("protected") && first["protected"].is_string()) {
        prot = first["protected"].get<std::string>();
      }
    }
    if (!prot.empty()) {
      auto h = DecodeJsonPart(prot, "protected header");
      if (!h) return h.error();
      t.Header = *h;
    }
    auto c = DecodeJsonPart(payload->get<std::string>(), "payload");
    if (!c) return c.error();
    t.Claims = *c;
    return t;
  }
  std::vector<std::string> parts = Split(s, '.');
  if (parts.size() != 3) return base::Errorf("invalid number of segments: {}", parts.size());
  auto h = DecodeJsonPart(parts[0], "protected header");
  if (!h) return h.error();
  auto c = DecodeJsonPart(parts[1], "payload");
  if (!c) return c.error();
  // Decoded just to refuse text that is not base64; the bytes are dropped and nothing is verified,
  // so success says nothing about who issued the token.
  if (!DecodeBase64Url(parts[2])) return base::Error::New("failed to decode signature");
  t.Header = *h;
  t.Claims = *c;
  return t;
}

}  // namespace

HostLabels DeriveHostLabels(std::string_view apiHost, std::string_view ingressHost) {
  HostLabels h;
  std::vector<std::string> api = HostLabelsOf(apiHost);
  std::vector<std::string> ingress = HostLabelsOf(ingressHost);
  // Four labels are the least that name a service, an environment, a domain and one top-level
  // label. With fewer, domain stays empty and LabelsBeforeDomain then matches no host.
  if (api.size() >= 4) {
    h.api_service = api[0];
    h.production = api[1];
    h.domain = api[2];
    h.top_level = Join(std::vector<std::string>(api.begin() + 3, api.end()), '.');
  }
  if (!ingress.empty()) h.ingress_service = ingress.front();
  return h;
}

const HostLabels& CloudHostLabels() {
  static const HostLabels labels = DeriveHostLabels(build_settings::kAgentApiHost, build_settings::kAgentIngressHost);
  return labels;
}

std::string GetCorvelHostWithCluster(const std::string& host, const std::string& cluster) {
  return GetCorvelHostWithCluster(host, cluster, CloudHostLabels());
}

std::string GetCorvelHostWithCluster(const std::string& host, const std::string& cluster, const HostLabels& h) {
  if (cluster.empty()) return host;
  std::vector<std::string> host_port = Split(host, ':');
  std::vector<std::string> labels = Split(host_port[0], '.');
  const std::optional<size_t> before = LabelsBeforeDomain(labels, h);
  // An empty optional equals neither number, so the labels are read only when the name is long
  // enough. "kestle.prod.corvel.co.uk" has two labels in front and gets the cluster at index 1;
  // "kestle.c1.prod.corvel.co.uk" has three, with the environment at index 2, and has index 1
  // replaced.
  if (before == 2u && IsServiceLabel(labels[0], h) && IsEnvironment(labels[1], h)) {
    labels.insert(labels.begin() + 1, cluster);
  } else if (before == 3u && IsServiceLabel(labels[0], h) && IsEnvironment(labels[2], h)) {
    labels[1] = cluster;
  } else {
    // The original text, not the joined labels, so that a foreign host keeps all that followed its
    // first colon.
    return host;
  }
  std::string out = Join(labels, '.');
  if (host_port.size() > 1) out += ":" + host_port[1];
  return out;
}

std::string GetCorvelURLWithCluster(const fxlog::Logger& logger, const std::string& url, const std::string& cluster) {
  if (cluster.empty()) return url;
  auto parts = ParseUrl(url);
  if (!parts) {
    logger.Warnf("failed to parse url '{}': {}", base::CutText(url), parts.error());
    return url;
  }
  if (!parts->has_authority) return url;
  return parts->head + GetCorvelHostWithCluster(parts->host, cluster) + parts->tail;
}

std::string FetchClusterFromCorvelHostname(const std::string& host) {
  return FetchClusterFromCorvelHostname(host, CloudHostLabels());
}

std::string FetchClusterFromCorvelHostname(const std::string& host, const HostLabels& h) {
  if (host.empty()) return {};
  std::vector<std::string> labels = Split(host, '.');
  // The service must be the API's: an ingress cluster host gives the empty text. So does a host
  // with a port, whose last label then no longer matches.
  if (LabelsBeforeDomain(labels, h) == 3u && labels[0] == h.api_service && IsEnvironment(labels[2], h)) {
    return labels[1];
  }
  return {};
}

bool IsCorvelHostname(std::string_view host) { return IsCorvelHostname(host, CloudHostLabels()); }

bool IsCorvelHostname(std::string_view host, const HostLabels& h) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  std::string lower(host);
  // The label rules are not lowered here, so they have to be in lower case themselves.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::vector<std::string> labels = Split(lower, '.');
  const std::optional<size_t> before = LabelsBeforeDomain(labels, h);
  // The domain alone leaves 0 labels in front, where *before - 1 would wrap round. Unlike the
  // cluster functions, this accepts any number of labels before the environment.
  return before.has_value() && *before >= 1 && IsEnvironment(labels[*before - 1], h);
}

base::Result<Token> ParseJWT(const std::string& token) {
  auto t = ParseToken(token);
  if (!t) return base::Wrapf("failed to parse jwt. error : {}", t.error());
  return t;
}

std::optional<base::TimePoint> ExpiryOf(const Token& token) {
  if (!token.Claims.is_object()) return std::nullopt;
  auto exp = token.Claims.find("exp");
  if (exp == token.Claims.end() || !exp->is_number()) return std::nullopt;
  // The clock counts nanoseconds in 64 bits: whole seconds up to this many either side of 1970.
  constexpr int64_t kLimit = std::chrono::duration_cast<std::chrono::seconds>(base::Duration::max()).count();
  // Unsigned goes first: is_number_integer is true for unsigned values as well, and 2^64-1 read as
  // int64_t would come out as -1.
  if (exp->is_number_unsigned()) {
    const uint64_t secs = exp->get<uint64_t>();
    if (secs > static_cast<uint64_t>(kLimit)) return base::TimePoint::max();
    return base::TimePoint(std::chrono::seconds(static_cast<int64_t>(secs)));
  }
  if (exp->is_number_integer()) {
    const int64_t secs = exp->get<int64_t>();
    if (secs > kLimit) return base::TimePoint::max();
    if (secs < -kLimit) return base::TimePoint::min();
    return base::TimePoint(std::chrono::seconds(secs));
  }
  const double secs = exp->get<double>();
  // NaN compares false with both limits and would reach the cast, which has no defined result for
  // it.
  if (std::isnan(secs)) return std::nullopt;
  if (secs > static_cast<double>(kLimit)) return base::TimePoint::max();
  if (secs < -static_cast<double>(kLimit)) return base::TimePoint::min();
  return base::TimePoint(std::chrono::duration_cast<base::Duration>(std::chrono::duration<double>(secs)));
}

std::string EscapePathSegment(std::string_view text) { return base::PercentEncode(text); }

std::string GetBasePath(const fxlog::Logger& logger) {
  const char* env = std::getenv("PROGRAMFILES");
  std::string base = env ? env : "";
  // Unset and empty count the same. Nothing is remembered, so each call without the variable logs
  // again.
  if (base.empty()) {
    logger.Warn("unable to get PROGRAMFILES env variable; assuming 'C:\\Program Files'");
    base = platform::DefaultProgramFiles();
  }
  return platform::JoinPath({base, "Corvel"}) + platform::kPathSeparator;
}

}  // namespace agent::util
