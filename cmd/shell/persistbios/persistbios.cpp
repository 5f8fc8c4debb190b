/*
 * Sends the machine's BIOS serial number over the bus as one JSON command, from a task launched by
 * the application's start hook. The task reads the serial, encodes the body and sends it through a
 * client opened for that one message. A failed read or send is logged and not tried again, and it
 * does not fail the start.
 */
#include "cmd/shell/persistbios/persistbios.h"


#include "internal/jsontext/jsontext.h"
#include "internal/osinfo/osinfo.h"
#include "libs/base/waitgroup.h"

namespace shell::persistbios {

PersistBios::PersistBios(base::Context ctx, agent::fxlog::Logger log, std::shared_ptr<agent::zeromq::ZeroMq> zmq)
    : ctx(std::move(ctx)), log(std::move(log)), zmq(std::move(zmq)) {}

std::string endUserPersistBiosCommand(const std::string& serial) {
  using agent::jsontext::Value;
  return agent::jsontext::Encode(Value::Object({{"biosSerial", Value::String(serial)},
                                                {"endpointId", Value::String("CORVEL_TARNWAY_ID")},
                                                {"tenantId", Value::String("CORVEL_TENANT_ID")}}));
}

base::Error PersistBios::Send(const std::string& body) const {
  auto client = zmq->NewClient(log);
  if (!client) return client.error();
  // The frames go in the order command name, body, reply-to. The error is kept rather than
  // returned here, so that the client is closed after a failed send too.
  base::Error err = (*client)->Send("agent-shell-command-requests", {kPersistBiosCommand, body, "no-reply"});
  (void)(*client)->Close();  // a close failure changes nothing for the sent request
  return err;
}

void PersistBios::run() const {
  auto serial = agent::osinfo::GetSerialNumber();
  if (!serial) {
    log.Error("failed to get bios serial number", {{"error", serial.error()}});
    return;
  }
  if (base::Error err = Send(endUserPersistBiosCommand(*serial))) {
    log.Debug("Failed to send persistBios request", {{"error", err}});
  }
}

base::Error RunPersistBios(const base::Context& root, wirekit::fx::Lifecycle& lc, const agent::fxlog::Logger& logger,
                           std::shared_ptr<agent::zeromq::ZeroMq> zmq) {
  auto p = std::make_shared<PersistBios>(base::Context::WithCancel(root), logger, std::move(zmq));
  auto running = std::make_shared<base::WaitGroup>();
  lc.Append(wirekit::fx::Hook{
      "persistbios",
      [p, running](const base::Context&) -> base::Error {
        // Run off the hook, so that a slow lookup or send does not hold up the start; the task's
        // own copy of p keeps the report object alive until it ends.
        running->Go([p] { p->run(); });
        return {};
      },
      // Returns once the report has been sent (or its own time is up).
      [p, running](const base::Context& stop) -> base::Error {
        p->ctx.Cancel();
        if (!running->Wait(stop)) return base::Error::New("the BIOS report's task did not end in time");
        return {};
      },
  });
  return {};
}

}  // namespace shell::persistbios
