#include "cmd/shell/wshandler/url.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace shell::wshandler {

namespace {

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

bool ValidScheme(const std::string& s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isalnum(c) || c == '+' || c == '-' || c == '.'; });
}

// Splits "path?query#fragment" into path and query.
void SplitPathQuery(std::string rest, URL& u) {
  if (auto hash = rest.find('#'); hash != std::string::npos) rest.resize(hash);
  if (auto q = rest.find('?'); q != std::string::npos) {
    u.RawQuery = rest.substr(q + 1);
    rest.resize(q);
  } else {
    u.RawQuery.clear();
  }
  u.Path = rest;
}

bool ParseAuthority(const std::string& auth, URL& u) {
  std::string hostport = auth;
  if (auto at = hostport.rfind('@'); at != std::string::npos) hostport = hostport.substr(at + 1);
  if (hostport.empty()) return false;
  if (hostport[0] == '[') {
    auto close = hostport.find(']');
    if (close == std::string::npos) return false;
    u.Host = hostport.substr(0, close + 1);
    std::string rest = hostport.substr(close + 1);
    if (!rest.empty() && rest[0] != ':') return false;
    u.Port = rest.empty() ? "" : rest.substr(1);
  } else {
    auto colon = hostport.rfind(':');
    u.Host = hostport.substr(0, colon);
    u.Port = colon == std::string::npos ? "" : hostport.substr(colon + 1);
  }
  if (u.Host.empty()) return false;
  if (!std::all_of(u.Port.begin(), u.Port.end(), [](unsigned char c) { return std::isdigit(c); })) return false;
  u.Host = Lower(u.Host);
  return true;
}

// RFC 3986 section 5.2.4.
std::string RemoveDotSegments(const std::string& path) {
  std::vector<std::string> out;
  size_t i = 0;
  bool absolute = !path.empty() && path[0] == '/';
  if (absolute) i = 1;
  std::string seg;
  bool trailing = false;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    seg = path.substr(i, j - i);
    trailing = false;
    if (seg == "..") {
      if (!out.empty()) out.pop_back();
      trailing = true;
    } else if (seg == ".") {
      trailing = true;
    } else {
      out.push_back(seg);
    }
    i = j + 1;
  }
  std::string r = absolute ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k) r += "/";
    r += out[k];
  }
  if (trailing && (r.empty() || r.back() != '/')) r += "/";
  return r;
}

}  // namespace

std::string URL::Hostname() const {
  if (Host.size() >= 2 && Host.front() == '[' && Host.back() == ']') return Host.substr(1, Host.size() - 2);
  return Host;
}

std::string URL::String() const {
  std::string s = Scheme + "://" + HostPort() + Path;
  if (!RawQuery.empty()) s += "?" + RawQuery;
  return s;
}

std::optional<URL> ParseURL(const std::string& text) {
  auto sep = text.find("://");
  if (sep == std::string::npos) return std::nullopt;
  URL u;
  u.Scheme = Lower(text.substr(0, sep));
  if (!ValidScheme(u.Scheme)) return std::nullopt;
  std::string rest = text.substr(sep + 3);
  size_t end = rest.find_first_of("/?#");
  if (!ParseAuthority(rest.substr(0, end), u)) return std::nullopt;
  SplitPathQuery(end == std::string::npos ? "" : rest.substr(end), u);
  return u;
}

std::optional<URL> ResolveReference(const URL& base, const std::string& ref) {
  if (ref.empty()) return std::nullopt;
  if (auto colon = ref.find(':'); colon != std::string::npos && ref.find_first_of("/?#") > colon &&
                                  ValidScheme(ref.substr(0, colon))) {
    if (ref.compare(colon, 3, "://") != 0) return std::nullopt;
    auto u = ParseURL(ref);
    if (u) u->Path = RemoveDotSegments(u->Path);
    return u;
  }
  if (ref.rfind("//", 0) == 0) return ParseURL(base.Scheme + ":" + ref);
  URL u = base;
  if (ref[0] == '?') {
    SplitPathQuery(base.Path + ref, u);
    return u;
  }
  std::string path = ref;
  if (ref[0] != '/') {
    auto slash = base.Path.rfind('/');
    path = (slash == std::string::npos ? "/" : base.Path.substr(0, slash + 1)) + ref;
  }
  SplitPathQuery(path, u);
  u.Path = RemoveDotSegments(u.Path);
  return u;
}

}  // namespace shell::wshandler
