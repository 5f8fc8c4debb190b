/*
 * Compares host names label by label with those of the API and ingress hosts set at build time,
 * and reads, inserts or replaces the cluster label by position. GetCorvelURLWithCluster takes an
 * address apart with curl, lets GetCorvelHostWithCluster decide on its "host:port" and rebuilds
 * the address only when that changed. The reference labels are parsed once, on first use, and
 * shared by the checks. A name that does not fit is not an error: it comes back as it was, or
 * gives an empty cluster.
 */
#include "internal/ocra/cluster_host.h"

#include <agent/build_settings.h>
#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

namespace agent::ocra::cluster {

namespace {

// Keeps empty parts ("a..b" gives "a", "", "b"), and empty input gives one empty part. The result
// therefore has at least one element, which the callers' front() and [0] rely on.
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  for (;;) {
    size_t at = s.find(sep);
    if (at == std::string_view::npos) {
      out.emplace_back(s);
      return out;
    }
    out.emplace_back(s.substr(0, at));
    s.remove_prefix(at + 1);
  }
}

// The labels of a build-setting host: scheme, port and path removed.
std::vector<std::string> LabelsOf(std::string_view address) {
  // The scheme has to go first: its "://" holds both characters that the next two cuts look for. A
  // missing '/' or ':' gives npos, and substr then keeps the whole rest.
  if (size_t at = address.find("://"); at != std::string_view::npos) address.remove_prefix(at + 3);
  address = address.substr(0, address.find('/'));
  address = address.substr(0, address.find(':'));
  return Split(address, '.');
}

struct Labels {
  std::string api;         // first label of the API host
  std::string ingress;     // first label of the ingress host
  std::string production;  // the environment label of the production hosts
  std::string domain;      // the maker's domain label
  std::string top;         // the top-level label
  std::array<std::string, 3> environments;
};

const Labels& CloudLabels() {
  static const Labels labels = [] {
    Labels l;
    std::vector<std::string> api = LabelsOf(agent::build_settings::kAgentApiHost);
    std::vector<std::string> ingress = LabelsOf(agent::build_settings::kAgentIngressHost);
    l.api = api.front();
    l.ingress = ingress.front();
    // "kestle.prod.corvel.localhost" gives production "prod", domain "corvel" and top "localhost".
    // With fewer labels the three stay empty.
    if (api.size() >= 4) {
      l.production = api[1];
      l.domain = api[api.size() - 2];
      l.top = api.back();
    }
    l.environments = {"daily", "stage", l.production};
    return l;
  }();
  return labels;
}

bool IsEnvironment(const std::string& label) {
  const auto& envs = CloudLabels().environments;
  // The production entry may be empty, so without the first test an empty label would pass as an
  // environment.
  return !label.empty() && std::find(envs.begin(), envs.end(), label) != envs.end();
}

bool IsService(const std::string& label) { return label == CloudLabels().api || label == CloudLabels().ingress; }

bool IsDomain(const std::string& domain, const std::string& top) {
  return domain == CloudLabels().domain && top == CloudLabels().top;
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// curl allocates the text, so it is copied and released here. A part that the URL lacks, such as a
// port, gives "".
std::string Get(CURLU* u, CURLUPart part) {
  char* out = nullptr;
  if (curl_url_get(u, part, &out, 0) != CURLUE_OK || out == nullptr) return "";
  std::string s(out);
  curl_free(out);
  return s;
}

}  // namespace

std::string FetchClusterFromCorvelHostname(std::string_view host) {
  if (host.empty()) return "";
  std::vector<std::string> l = Split(host, '.');
  // Expects a bare host: a port would stick to the last label and fail the domain check.
  if (l.size() != 5) return "";
  if (l[0] != CloudLabels().api || !IsEnvironment(l[2]) || !IsDomain(l[3], l[4])) return "";
  return l[1];
}

std::string GetCorvelHostWithCluster(std::string_view host, std::string_view cluster) {
  if (cluster.empty()) return std::string(host);
  std::vector<std::string> parts = Split(host, ':');
  const std::string& name = parts[0];
  bool has_port = parts.size() > 1;
  std::vector<std::string> l = Split(name, '.');
  // The environment's position tells the two forms apart: second label in a general host, third
  // once a cluster stands before it.
  if (l.size() == 4 && IsService(l[0]) && IsEnvironment(l[1]) && IsDomain(l[2], l[3])) {
    l.insert(l.begin() + 1, std::string(cluster));
  } else if (l.size() == 5 && IsService(l[0]) && IsEnvironment(l[2]) && IsDomain(l[3], l[4])) {
    l[1] = std::string(cluster);
  } else {
    return std::string(host);
  }
  std::string out;
  for (size_t i = 0; i < l.size(); ++i) {
    if (i > 0) out += '.';
    out += l[i];
  }
  if (has_port) out += ":" + parts[1];
  return out;
}

std::string GetCorvelURLWithCluster(const fxlog::Logger& logger, std::string_view url, std::string_view cluster) {
  if (cluster.empty()) return std::string(url);
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, std::string(url).c_str(), 0);
  if (rc != CURLUE_OK) {
    logger.Warnf("failed to parse url '{}': {}", url, curl_url_strerror(rc));
    return std::string(url);
  }
  std::string host = Get(u.get(), CURLUPART_HOST);
  std::string port = Get(u.get(), CURLUPART_PORT);
  std::string original = port.empty() ? host : host + ":" + port;
  std::string moved = GetCorvelHostWithCluster(original, cluster);
  // Returning the caller's own text keeps curl from respelling an address that does not move.
  if (moved == original) return std::string(url);
  std::vector<std::string> parts = Split(moved, ':');
  // Only the host changes in the handle; path and query stay there and come back with the rebuilt
  // URL.
  curl_url_set(u.get(), CURLUPART_HOST, parts[0].c_str(), 0);
  if (parts.size() > 1) curl_url_set(u.get(), CURLUPART_PORT, parts[1].c_str(), 0);
  return Get(u.get(), CURLUPART_URL);
}

}  // namespace agent::ocra::cluster
