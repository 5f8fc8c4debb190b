#include "internal/service/service.h"

namespace agent::service {

int runService(const std::string& name, wirekit::fx::App* app, const fxlog::Logger& logger) {
  logger.Errorf("{} cannot run as a service in this build", name);
  return 1;
}

}  // namespace agent::service
