// Small functions about the cloud's host names and tokens, and the agent's install base path.
//
// Cloud host names are either general hosts (service.environment.domain.tld) or cluster hosts
// (service.cluster.environment.domain.tld). The service labels (the API's and the ingress's
// first labels), the production environment label and the domain and top-level labels come from
// the hosts the program is built with; "daily" and "stage" are the other environments.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/fxlog/logger.h"
#include "libs/base/clock.h"
#include "libs/base/error.h"

namespace agent::util {

struct HostLabels;

// The host to use for `cluster`: a general host gets the cluster inserted after its first label,
// a cluster host gets its cluster replaced; any other host, and any host for an empty cluster,
// is returned unchanged. A ":port" part is kept.
std::string GetCorvelHostWithCluster(const std::string& host, const std::string& cluster);
// As above, with the label rules given.
std::string GetCorvelHostWithCluster(const std::string& host, const std::string& cluster, const HostLabels& labels);

// The URL with its host put through GetCorvelHostWithCluster. A URL that does not parse is
// logged (warn) and returned unchanged.
std::string GetCorvelURLWithCluster(const fxlog::Logger& logger, const std::string& url, const std::string& cluster);

// The cluster label of a five-label API cluster host (no port), else the empty text.
std::string FetchClusterFromCorvelHostname(const std::string& host);
std::string FetchClusterFromCorvelHostname(const std::string& host, const HostLabels& labels);

// True when `host` (no port; any letter case; a final dot allowed) lies in one of the cloud's
// environments: its last labels are an environment label, the maker's domain label and the
// top-level label or labels, as the label rules below give them.
bool IsCorvelHostname(std::string_view host);
bool IsCorvelHostname(std::string_view host, const HostLabels& labels);

// A JWT read without checking its signature or any claim.
struct Token {
  nlohmann::json Header;  // the protected header (an object; empty when there is none)
  nlohmann::json Claims;  // the payload's claims (an object)
};
// Parses the compact form (three base64url parts) or the JSON form; failures are
// "failed to parse jwt. error : %w".
base::Result<Token> ParseJWT(const std::string& token);

// The token's "exp" claim (seconds since the Unix epoch, a whole or fractional number) as a time;
// none when the claim is absent or not a number. An expiry past either end of the clock's range
// (the year 9999, 1e300, 2^64-1) saturates to TimePoint::max() or TimePoint::min().
std::optional<base::TimePoint> ExpiryOf(const Token& token);

// `text` fit to stand as one segment of a URL's path: every byte outside the unreserved
// characters (A-Z, a-z, 0-9, "-", ".", "_", "~") percent-encoded, so that "/", "?", "#", blanks
// and line breaks cannot end the segment or the path.
std::string EscapePathSegment(std::string_view text);

// %PROGRAMFILES%\Corvel\ (with a trailing separator). An empty PROGRAMFILES logs (warn)
// "unable to get PROGRAMFILES env variable; assuming 'C:\Program Files'" and uses the host's
// default folder.
std::string GetBasePath(const fxlog::Logger& logger);

// The label rules of the cloud hosts, derived from the build settings.
struct HostLabels {
  std::string api_service;      // e.g. "kestle"
  std::string ingress_service;  // e.g. "tarnway"
  std::string production;       // e.g. "prod"
  std::string domain;           // e.g. "corvel"
  std::string top_level;        // e.g. "localhost", or "co.uk": one label or more
};
const HostLabels& CloudHostLabels();

// The label rules that an API host and an ingress host give, as the build settings hold them (a
// scheme, a port and a path may go with the host): the API host is service.production.domain.top
// level, read from the front, the top level being the rest of it (one label or more); the ingress
// host's first label is its service. An API host of fewer than four labels gives no API labels.
HostLabels DeriveHostLabels(std::string_view apiHost, std::string_view ingressHost);

}  // namespace agent::util
