// The telemetry credentials of the log agent, fetched with the bearer token at start and then
// every KESTLE_CREDS_POLLING_INTERVAL, and written into the log agent's credentials file.
#pragma once

#include <memory>
#include <string>

#include "cmd/shell/build/build.h"
#include "cmd/shell/kestle/kestle.h"
#include "internal/fxlog/logger.h"
#include "internal/webclient/webclient.h"
#include "libs/base/clock.h"
#include "libs/base/context.h"
#include "libs/base/error.h"

namespace shell::kestle {

struct AwsCreds {
  std::string AccessKeyID;      // "accessKeyId"
  std::string SecretAccessKey;  // "secretAccessKey"
};

class CredentialPoller {
 public:
  virtual ~CredentialPoller() = default;
  virtual base::Result<AwsCreds> PollForCredentials(const base::Context& ctx, const std::string& token) = 0;
};

// A client whose whole-request limit is KESTLE_CREDS_REQUEST_TIMEOUT, kept on `clock`.
std::shared_ptr<agent::webclient::Client> NewHTTPClient(const Config& cfg, base::Clock& clock);

std::shared_ptr<CredentialPoller> NewCredentialPoller(const Config& cfg, const shell::build::Variables& variables,
                                                      const agent::fxlog::Logger& logger,
                                                      std::shared_ptr<agent::webclient::Client> client);

}  // namespace shell::kestle
