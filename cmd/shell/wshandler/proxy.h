// The proxy of the dial: its address as the environment gives it, and the tunnel's credentials.
// ProxyForURL and NoProxyMatches, the environment's side, are in dialer.h.
#pragma once

#include <optional>
#include <string>

#include "libs/base/error.h"

namespace shell::wshandler {

// The proxy's "host:port" (http only) and its Proxy-Authorization value.
struct Proxy {
  std::string host;
  std::string port;
  std::string authorization;
};

// A proxy address ("http://user:password@host:port", the scheme optional); err is set when it is
// not one the dial can use.
std::optional<Proxy> ParseProxy(const std::string& text, base::Error& err);

}  // namespace shell::wshandler
