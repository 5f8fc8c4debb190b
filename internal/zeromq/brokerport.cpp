#include <filesystem>

#include <fmt/format.h>

#include "internal/setup/setup.h"
#include "internal/zeromq/zeromq.h"
#include "libs/base/random.h"
#include "platform/files.h"
#include "platform/process.h"

namespace agent::zeromq {
namespace {

constexpr unsigned kFileMode = 0640;

std::string_view Trim(std::string_view s) {
  const char* ws = " \t\n\r\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

std::string ConfigFile(const std::string& dir) { return platform::JoinPath({dir, fileconfig::kFileName}); }

bool Missing(const std::string& path) {
  std::error_code ec;
  return !std::filesystem::exists(path, ec) && !ec;
}

// Writes `content` to a fresh file beside `path` and renames it over `path`: a reader sees the old
// file or the whole new one, and a link at `path` is replaced, never followed. The temporary name
// is random, so that nobody can plant a link there in advance.
base::Error ReplaceFile(const std::string& path, const std::string& content, unsigned mode,
                        const fxlog::Logger& logger) {
  std::string temp = fmt::format("{}.{:016x}.tmp", path, base::RandomEngine()());
  if (base::Error err = platform::WriteFileSynced(temp, content, mode)) {
    (void)platform::RemoveFile(temp);
    return err;
  }
  base::Error err = platform::RenameReplacing(temp, path);
  if (err && base::Is(err, platform::kErrFolderNotSynced)) {
    // The rename happened; only its flush to the disk is in doubt.
    logger.Warnf("failed to flush the folder of the config file: {}", err);
    return {};
  }
  if (err) (void)platform::RemoveFile(temp);
  return err;
}

}  // namespace

base::Result<std::string> loadBrokerPort(const std::string& commonContentDir, const fxlog::Logger& logger) {
  std::string path = ConfigFile(commonContentDir);
  if (Missing(path)) {
    logger.Warnf("couldn't load broker port: config file at {} does not exist: {}", path,
                 base::Errorf("open {}: no such file or directory", path));
    return std::string();
  }
  auto text = fileconfig::ReadFile(path);
  if (!text.ok()) return text.error();
  auto lines = fileconfig::ScanLines(*text);
  if (!lines.ok()) return lines.error();
  for (const std::string& raw : *lines) {
    std::string_view line = Trim(raw);
    if (line.empty() || line.front() == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (Trim(line.substr(0, eq)) == fileconfig::kBrokerPortKey) return std::string(Trim(line.substr(eq + 1)));
  }
  logger.Warn("couldn't load broker port: key not found");
  return std::string();
}

base::Error storeBrokerPort(const std::string& commonContentDir, const std::string& port, const fxlog::Logger& logger) {
  std::string path = ConfigFile(commonContentDir);
  std::string entry = std::string(fileconfig::kBrokerPortKey) + "=" + port;
  std::error_code ec;
  std::filesystem::file_status st = std::filesystem::symlink_status(path, ec);
  if (st.type() == std::filesystem::file_type::not_found) {
    // On a machine where nothing has made the common data directory yet, it is made here, as
    // the programs make their own data directories.
    if (base::Error err = setup::MakeDirs(commonContentDir, 0770)) return err;
    return ReplaceFile(path, entry + "\n", kFileMode, logger);
  }
  if (ec) return base::Errorf("stat {}: {}", path, ec.message());
  if (st.type() != std::filesystem::file_type::regular) {
    // A link (or anything else) at the file's name is not read through: the new file takes its
    // place with the one line.
    logger.Warnf("config file at {} is not a regular file; replacing it", path);
    return ReplaceFile(path, entry + "\n", kFileMode, logger);
  }
  auto text = fileconfig::ReadFile(path);
  if (!text.ok()) return text.error();
  auto lines = fileconfig::ScanLines(*text);
  if (!lines.ok()) return lines.error();
  bool replaced = false;
  std::string content;
  for (const std::string& line : *lines) {
    std::string_view t = Trim(line);
    if (!t.empty() && t.front() != '#') {
      size_t eq = line.find('=');
      if (eq != std::string::npos && Trim(std::string_view(line).substr(0, eq)) == fileconfig::kBrokerPortKey) {
        content += entry + "\n";
        replaced = true;
        continue;
      }
    }
    content += line + "\n";
  }
  if (!replaced) content += entry + "\n";
  // The new file keeps the permission bits of the one it replaces.
  auto mode = static_cast<unsigned>(st.permissions() & std::filesystem::perms::all);
  return ReplaceFile(path, content, mode, logger);
}

}  // namespace agent::zeromq
