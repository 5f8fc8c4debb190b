#include "cmd/shell/wshandler/proxy.h"

#include <algorithm>
#include <cctype>

#include "cmd/shell/wshandler/dialer.h"
#include "cmd/shell/wshandler/url.h"
#include "internal/webclient/webclient.h"

namespace shell::wshandler {

namespace {

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Standard Base64 with padding.
std::string Base64(const std::string& in) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  if (i + 1 == in.size()) {
    unsigned v = (unsigned char)in[i] << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

}  // namespace

std::optional<Proxy> ParseProxy(const std::string& text, base::Error& err) {
  std::string full = text.find("://") == std::string::npos ? "http://" + text : text;
  auto u = ParseURL(full);
  if (!u || u->Scheme != "http") {
    err = base::Errorf("proxy: unsupported proxy address {}", text);
    return std::nullopt;
  }
  Proxy p;
  p.host = u->Hostname();
  p.port = u->Port.empty() ? "80" : u->Port;
  auto sep = full.find("://") + 3;
  auto end = full.find_first_of("/?#", sep);
  std::string auth = full.substr(sep, end == std::string::npos ? std::string::npos : end - sep);
  if (auto at = auth.rfind('@'); at != std::string::npos) p.authorization = "Basic " + Base64(auth.substr(0, at));
  return p;
}

bool NoProxyMatches(const std::string& noProxy, const std::string& host, const std::string& port) {
  std::string h = Lower(host);
  size_t start = 0;
  while (start <= noProxy.size()) {
    size_t end = noProxy.find(',', start);
    if (end == std::string::npos) end = noProxy.size();
    std::string entry = noProxy.substr(start, end - start);
    start = end + 1;
    entry.erase(0, entry.find_first_not_of(" \t"));
    entry.erase(entry.find_last_not_of(" \t") + 1);
    entry = Lower(entry);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    std::string entryPort;
    if (entry[0] == '[') {
      auto close = entry.find(']');
      if (close != std::string::npos) {
        if (close + 1 < entry.size() && entry[close + 1] == ':') entryPort = entry.substr(close + 2);
        entry = entry.substr(1, close - 1);
      }
    } else if (auto colon = entry.rfind(':'); colon != std::string::npos && entry.find(':') == colon) {
      entryPort = entry.substr(colon + 1);
      entry.resize(colon);
    }
    if (!entryPort.empty() && entryPort != port) continue;
    if (entry[0] == '.') entry.erase(0, 1);
    if (entry.rfind("*.", 0) == 0) entry.erase(0, 2);
    if (h == entry) return true;
    if (h.size() > entry.size() && h.compare(h.size() - entry.size(), entry.size(), entry) == 0 &&
        h[h.size() - entry.size() - 1] == '.')
      return true;
  }
  return false;
}

std::string ProxyForURL(const std::string& url, const std::function<const char*(const char*)>& getenv) {
  auto u = ParseURL(url);
  if (!u) return "";
  std::string httpScheme = u->Scheme == "wss" ? "https" : u->Scheme == "ws" ? "http" : u->Scheme;
  std::string asHTTP = httpScheme + url.substr(url.find("://"));
  agent::webclient::ProxySettings s = agent::webclient::ProxyFromEnvironment(asHTTP, getenv);
  if (s.proxy.empty()) return "";
  std::string port = !u->Port.empty() ? u->Port : (u->Scheme == "wss" ? "443" : "80");
  if (NoProxyMatches(s.no_proxy, u->Hostname(), port)) return "";
  return s.proxy;
}

}  // namespace shell::wshandler
