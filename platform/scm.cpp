#include "platform/scm.h"

namespace agent::platform {

namespace {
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

}  // namespace agent::platform
