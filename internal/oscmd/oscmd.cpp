#include "internal/oscmd/oscmd.h"

#include <algorithm>

#include "libs/base/cut.h"
#include "platform/exec.h"

namespace agent::oscmd {

namespace {

// A stream as its log line shows it: NUL bytes removed (so UTF-16 output reads as text), cut, with
// the length of the whole stream (less the NULs removed from what was kept of it).
std::string Shown(const std::string& kept, size_t size) {
  std::string text = kept;
  text.erase(std::remove(text.begin(), text.end(), '\0'), text.end());
  if (text.size() <= base::kShownTextBytes) return base::CutText(text);
  return base::CutText(text, base::kShownTextBytes, std::max(size, kept.size()) - (kept.size() - text.size()));
}

// The detail of the error for a command that ended with a non-zero status or was ended.
struct CommandEnd {
  platform::ExecResult end;  // its status only, without the output
};

}  // namespace

base::Error RunOsCommand(const base::Context& parent, const fxlog::Logger& logger, const std::string& command,
                         const std::vector<std::string>& args, base::Duration limit) {
  base::Context ctx = base::Context::WithTimeout(parent, limit, base::SystemClock());
  std::string list;
  for (size_t i = 0; i < args.size(); ++i) list += (i ? " " : "") + args[i];
  logger.Infof("Running Command: {} [{}]", command, list);
  auto r = platform::Exec(ctx, command, args);
  ctx.Cancel();
  if (!r) return base::Wrapf("error running command {}: {}", command, r.error());
  if (!r->stderr_text.empty()) logger.Errorf("stderr: {}", Shown(r->stderr_text, r->stderr_size));
  if (!r->stdout_text.empty()) logger.Infof("stdout: {}", Shown(r->stdout_text, r->stdout_size));
  if (std::string wait = r->WaitError(); !wait.empty()) {
    CommandEnd detail{{.exit_code = r->exit_code, .killed = r->killed}};
    return base::Wrapf("error waiting for command {}: {}", command, base::Error::WithDetail(wait, detail));
  }
  return {};
}

bool EndedWithCode(const base::Error& err, uint32_t code) {
  const CommandEnd* detail = base::As<CommandEnd>(err);
  return detail != nullptr && detail->end.EndedWith(code);
}

}  // namespace agent::oscmd
