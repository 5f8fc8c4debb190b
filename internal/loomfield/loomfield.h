// The log agent's side of the shell: its telemetry credentials file, its configuration labels
// and the restart of its service "Corvel Loomfield".
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/fxlog/logger.h"
#include "libs/base/clock.h"
#include "libs/base/context.h"
#include "libs/base/error.h"
#include "libs/base/waitgroup.h"

namespace agent::loomfield {

inline constexpr const char* kServiceName = "Corvel Loomfield";
// The bound of one restart: stop, half of it waiting, then start.
inline constexpr base::Duration restartTimeout = std::chrono::seconds(60);

// <commonContentDir>/Loomfield/data/aws_creds; the shell never creates it.
std::string CredentialsFilePath(const std::string& commonContentDir);

// Writes the two values into their lines of the credentials file, leaving every other byte as it
// is; when a value changed, the file is rewritten and `notify` called, by default
// HandleLoomfieldConfigChange: the service restarted on a task of its own. A value outside its
// key alphabet (access key IDs: A-Z, a-z, 0-9; secret access keys: those and "+", "/", "=", "-",
// "_"; at most kMaxCredentialLength bytes each) is refused before the file is read, without the
// value in the error: a line break in it would write lines of its own into the file.
inline constexpr size_t kMaxCredentialLength = 256;
base::Error UpdateCredentials(const base::Context& ctx, const fxlog::Logger& logger, const std::string& commonContentDir,
                              const std::string& accessKeyID, const std::string& secretAccessKey, base::Clock& clock,
                              const std::function<void()>& notify = nullptr);

// Writes `data` over the existing file at `path` so that a crash leaves either the old content
// or the whole new one: a flushed temporary file beside it takes its place, keeping its access
// rules (platform::ReplaceExistingFile). When that fails, the file is written in place.
base::Error ReplaceFileContent(const fxlog::Logger& logger, const std::string& path, std::string_view data,
                               unsigned mode);

// One left-to-right pass replacing each label by its value ("unknown-tenant" and
// "unknown-endpoint" for empty IDs); at one place the tenant label wins; an empty label matches
// nothing.
std::string ReplaceLabelWithValue(const std::string& tenantID, const std::string& agentID, const std::string& tenantLabel,
                                  const std::string& endpointLabel, const std::string& content);

// Stops and starts the log agent's service through the command interpreter within
// restartTimeout; the wait between the two is `pause` (half of restartTimeout) on `clock`. Asked
// for while another restart has not yet begun its start, it is that restart and returns at once.
base::Error restart(const base::Context& ctx, const fxlog::Logger& logger,
                    base::Duration pause, base::Clock& clock);

// Runs restart (pausing half of restartTimeout on `clock`) on a task of its own, counted in `tasks`
// when given, and logs its failure.
void HandleLoomfieldConfigChange(const base::Context& ctx, const fxlog::Logger& logger, base::Clock& clock,
                                 const std::shared_ptr<base::WaitGroup>& tasks = nullptr);

}  // namespace agent::loomfield
