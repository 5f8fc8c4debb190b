// The dial's name lookup: the system's resolver, or the one a test gives, bounded by a context.
#pragma once

#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "cmd/shell/wshandler/dialer.h"
#include "libs/base/context.h"
#include "libs/base/error.h"

namespace shell::wshandler {

// The system's resolver: every address it gives for the name.
base::Result<std::vector<std::string>> SystemLookup(const std::string& host, const std::string& port);

// The addresses of host, each with port, as `lookup` gives them. The wait ends with `until`; then
// `*ended` is set and the lookup, which cannot be interrupted, is left to finish alone on its
// thread.
base::Result<std::vector<boost::asio::ip::tcp::endpoint>> LookupHost(const NameLookup& lookup, const std::string& host,
                                                                     const std::string& port,
                                                                     const base::Context& until, bool* ended);

}  // namespace shell::wshandler
