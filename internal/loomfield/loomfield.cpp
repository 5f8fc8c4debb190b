#include "internal/loomfield/loomfield.h"

#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "internal/oscmd/oscmd.h"
#include "libs/base/random.h"
#include "libs/base/thread.h"
#include "libs/base/timer.h"
#include "platform/files.h"

namespace agent::loomfield {

namespace {

// The credential lines' prefixes, in the order of the values.
constexpr const char* credFields[] = {"aws_access_key_id = ", "aws_secret_access_key = "};
constexpr size_t kMaxLine = 64 * 1024;

base::Error net(const base::Context& ctx, const fxlog::Logger& logger, const char* verb) {
  // The service name is quoted on the command line because of its blank.
  return oscmd::RunOsCommand(ctx, logger, "cmd", {"/C", "net", verb, std::string("\"") + kServiceName + "\""});
}

// Whether `value` keeps to its key's alphabet; "+", "/" and "=" of Base64, "-" and "_" of its URL
// form are for secrets only.
bool inAlphabet(std::string_view value, bool secret) {
  if (value.size() > kMaxCredentialLength) return false;
  for (char c : value) {
    const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    const bool extra = secret && (c == '+' || c == '/' || c == '=' || c == '-' || c == '_');
    if (!alnum && !extra) return false;
  }
  return true;
}

}  // namespace

base::Error ReplaceFileContent(const fxlog::Logger& logger, const std::string& path, std::string_view data,
                               unsigned mode) {
  // A fresh random name, so that nobody can plant a link there in advance.
  const std::string temp = fmt::format("{}.{:016x}.tmp", path, base::RandomEngine()());
  base::Error err = platform::WriteFileSynced(temp, data, mode);
  if (!err) {
    err = platform::ReplaceExistingFile(temp, path);
    if (err && base::Is(err, platform::kErrFolderNotSynced)) {
      // The replacement happened; only its flush to the disk is in doubt.
      logger.Warnf("failed to flush the folder of {}: {}", path, err);
      return {};
    }
  }
  if (!err) return {};
  (void)platform::RemoveFile(temp);
  logger.Warnf("failed to replace {} by a new file, writing it in place: {}", path, err);
  return platform::WriteFileSynced(path, data, mode);
}

std::string CredentialsFilePath(const std::string& commonContentDir) {
  return (std::filesystem::path(commonContentDir) / "Loomfield" / "data" / "aws_creds").string();
}

base::Error UpdateCredentials(const base::Context& ctx, const fxlog::Logger& logger, const std::string& commonContentDir,
                              const std::string& accessKeyID, const std::string& secretAccessKey, base::Clock& clock,
                              const std::function<void()>& notify) {
  if (!inAlphabet(accessKeyID, false)) {
    return base::Errorf("refused the access key ID of {} bytes: not an access key ID", accessKeyID.size());
  }
  if (!inAlphabet(secretAccessKey, true)) {
    return base::Errorf("refused the secret access key of {} bytes: not a secret access key", secretAccessKey.size());
  }
  const std::string path = CredentialsFilePath(commonContentDir);
  auto text = platform::ReadFile(path);
  if (!text) return base::Wrapf("error opening credential file {}", text.error());
  const std::string values[] = {accessKeyID, secretAccessKey};
  std::string out;
  out.reserve(text->size());
  bool changed = false;
  size_t pos = 0;
  bool stopped = false;
  while (pos < text->size()) {
    size_t nl = text->find('\n', pos);
    const size_t end = nl == std::string::npos ? text->size() : nl;
    if (end - pos + (nl == std::string::npos ? 0 : 1) > kMaxLine) stopped = true;
    if (stopped) {
      out.append(*text, pos, std::string::npos);
      break;
    }
    size_t lineEnd = end;
    if (lineEnd > pos && (*text)[lineEnd - 1] == '\r') --lineEnd;
    std::string line = text->substr(pos, lineEnd - pos);
    for (size_t i = 0; i < 2; ++i) {
      const size_t at = line.find(credFields[i]);
      if (at == std::string::npos) continue;
      const size_t valueAt = at + std::char_traits<char>::length(credFields[i]);
      if (line.compare(valueAt, std::string::npos, values[i]) != 0) {
        line = line.substr(0, valueAt) + values[i];
        changed = true;
      }
    }
    out += line;
    out.append(*text, lineEnd, end - lineEnd + (nl == std::string::npos ? 0 : 1));
    pos = end + 1;
  }
  if (!changed) return {};
  if (base::Error err = ReplaceFileContent(logger, path, out, 0660)) {
    logger.Errorf("failed to write the new secret to aws_cred file: {}", err);
    return err;
  }
  logger.Info("Updated new credentials and going to notify log agent");
  if (notify) {
    notify();
  } else {
    HandleLoomfieldConfigChange(ctx, logger, clock);
  }
  return {};
}

std::string ReplaceLabelWithValue(const std::string& tenantID, const std::string& agentID, const std::string& tenantLabel,
                                  const std::string& endpointLabel, const std::string& content) {
  const std::string tenant = tenantID.empty() ? "unknown-tenant" : tenantID;
  const std::string endpoint = agentID.empty() ? "unknown-endpoint" : agentID;
  std::string out;
  size_t i = 0;
  while (i < content.size()) {
    if (!tenantLabel.empty() && content.compare(i, tenantLabel.size(), tenantLabel) == 0) {
      out += tenant;
      i += tenantLabel.size();
    } else if (!endpointLabel.empty() && content.compare(i, endpointLabel.size(), endpointLabel) == 0) {
      out += endpoint;
      i += endpointLabel.size();
    } else {
      out += content[i++];
    }
  }
  return out;
}

base::Error restart(const base::Context& ctx, const fxlog::Logger& logger, base::Duration pause, base::Clock& clock) {
  // One machine, one log agent service: a restart asked for while another one has not yet begun
  // to start the service again is that one, whose start comes after every file written so far.
  // Two at once (the credentials and the labels of a new agent's first start) would each stop
  // the service, and the second stop fails on the stopped service.
  static std::mutex mu;
  static bool stopping = false;
  {
    std::lock_guard lock(mu);
    if (stopping) {
      logger.Info("a restart of the log agent service is under way");
      return {};
    }
    stopping = true;
  }
  struct startPhase {
    bool done = false;
    void begin() {
      if (done) return;
      done = true;
      std::lock_guard lock(mu);
      stopping = false;
    }
    ~startPhase() { begin(); }
  } phase;
  const base::Context limited = base::Context::WithTimeout(ctx, restartTimeout, clock);
  struct cancelAtEnd {
    base::Context c;
    ~cancelAtEnd() { c.Cancel(); }
  } guard{limited};
  if (base::Error err = net(limited, logger, "stop")) {
    logger.Errorf("error stopping log agent service {}", err);
    return err;
  }
  // The service gets its time to stop; an end of the context ends the wait, and the start that
  // would follow could not run under it anyway.
  (void)base::Sleep(limited, pause, clock);
  phase.begin();
  if (base::Error err = net(limited, logger, "start")) {
    logger.Errorf("error starting log agent service {}", err);
    return err;
  }
  return {};
}

void HandleLoomfieldConfigChange(const base::Context& ctx, const fxlog::Logger& logger, base::Clock& clock,
                                 const std::shared_ptr<base::WaitGroup>& tasks) {
  auto task = [ctx, logger, &clock] {
    if (base::Error err = restart(ctx, logger, restartTimeout / 2, clock)) {
      logger.Errorf("failed to restart log agent: {}", err);
    }
  };
  if (tasks) {
    tasks->Go(task);
  } else {
    base::StartDetached(task);
  }
}

}  // namespace agent::loomfield
