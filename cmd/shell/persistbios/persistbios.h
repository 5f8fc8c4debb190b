// The BIOS report: the machine's BIOS serial number sent once per start as a command to the
// relay's command service, with reply-to "no-reply".
#pragma once

#include <memory>
#include <string>

#include "internal/fxlog/logger.h"
#include "internal/zeromq/zeromq.h"
#include "libs/base/context.h"
#include "libs/base/error.h"
#include "libs/wirekit/fx/app.h"

namespace shell::persistbios {

inline constexpr const char* kPersistBiosCommand = "corvel.tarnway.persist.bios";

class PersistBios {
 public:
  PersistBios(base::Context ctx, agent::fxlog::Logger log, std::shared_ptr<agent::zeromq::ZeroMq> zmq);
  // One send of the body, without retry or acknowledgement wait.
  base::Error Send(const std::string& body) const;
  // The one-shot task: reads the serial number and sends it.
  void run() const;

  base::Context ctx;

 private:
  agent::fxlog::Logger log;
  std::shared_ptr<agent::zeromq::ZeroMq> zmq;
};

// {"biosSerial", "endpointId", "tenantId"} with the placeholder identities.
std::string endUserPersistBiosCommand(const std::string& serial);

// Registers the hooks (start: the one-shot task; stop: the end of its context, derived from
// `root`). Never fails.
base::Error RunPersistBios(const base::Context& root, wirekit::fx::Lifecycle& lc, const agent::fxlog::Logger& logger,
                           std::shared_ptr<agent::zeromq::ZeroMq> zmq);

}  // namespace shell::persistbios
