/*
 * Converts service states between numbers and names through one table, and vets a definition's
 * texts before they are written to service.json.
 */
#include "platform/scm.h"

#include <fmt/format.h>

#include "platform/syserror.h"

namespace agent::platform {

namespace {
// Indexed by state number, so the order must match the kService constants; the empty entry 0 keeps
// STOPPED at 1.
constexpr const char* kStateNames[] = {"", "STOPPED", "START_PENDING", "STOP_PENDING", "RUNNING",
                                       "CONTINUE_PENDING", "PAUSE_PENDING", "PAUSED"};
}  // namespace

std::string ServiceStateName(uint32_t state) {
  if (state >= 1 && state <= 7) return kStateNames[state];
  return "UNKNOWN";
}

uint32_t ServiceStateFromName(const std::string& name) {
  for (uint32_t i = 1; i <= 7; ++i) {
    if (name == kStateNames[i]) return i;
  }
  return 0;
}

// Stops at the first bad text. Callers run it before the JSON dump, which throws on invalid UTF-8.
base::Error CheckServiceDefinitionText(const ServiceDefinition& def) {
  if (base::Error err = CheckUtf8(def.name, fmt::format("service name {:?}", def.name))) return err;
  std::string of = fmt::format(" of service {:?}", def.name);
  if (base::Error err = CheckUtf8(def.display_name, "the display name" + of)) return err;
  if (base::Error err = CheckUtf8(def.description, "the description" + of)) return err;
  for (const std::string& arg : def.command) {
    if (base::Error err = CheckUtf8(arg, "the command" + of)) return err;
  }
  // Keys are checked like values, since both become JSON strings.
  for (const auto& [key, value] : def.env) {
    for (const std::string* text : {&key, &value}) {
      if (base::Error err = CheckUtf8(*text, "the environment" + of)) return err;
    }
  }
  return {};
}

}  // namespace agent::platform
