// Values fixed when the shell is built.
#pragma once

#include <string>

namespace shell::build {

struct Variables {
  // The cloud API base address: "https://" and the API host, no path, no trailing slash.
  std::string KestleAPIHost;
  // The cloud ingress host, without scheme or path.
  std::string WsHandlerIngressURL;
  // The base address of the API that hands out telemetry credentials.
  std::string CredentialHandoutHost;
};

Variables Get();

}  // namespace shell::build
