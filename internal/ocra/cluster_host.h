// The cluster rules of the cloud's host names that the handshake needs: which label of a host
// names the cluster, and the host or address to use once the cluster is known. The labels
// (service, environment, domain, top level) are those of the API and ingress hosts the program is
// built with.
#pragma once

#include <string>
#include <string_view>

#include "internal/fxlog/logger.h"

namespace agent::ocra::cluster {

// The cluster label of a five-label API host ("kestle.c1.prod.corvel.localhost" gives "c1");
// empty for any other name.
std::string FetchClusterFromCorvelHostname(std::string_view host);
// `host` (with an optional ":port") moved to `cluster`: a general host gets the label after its
// first one, a cluster host has its cluster label replaced, any other host stays as it is.
std::string GetCorvelHostWithCluster(std::string_view host, std::string_view cluster);
// `url` with its host moved to `cluster`; unchanged (with a warning) when it does not parse.
std::string GetCorvelURLWithCluster(const fxlog::Logger& logger, std::string_view url, std::string_view cluster);

}  // namespace agent::ocra::cluster
