#include <cstring>
#include <filesystem>
#include <fstream>

#include "internal/setup/setup.h"
#include "internal/zeromq/zeromq.h"
#include "platform/process.h"

namespace agent::zeromq {
namespace {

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
  if (Missing(path)) {
    // On a machine where nothing has made the common data directory yet, it is made here, as
    // the programs make their own data directories.
    if (base::Error err = setup::MakeDirs(commonContentDir, 0770)) return err;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return base::Errorf("open {}: {}", path, std::strerror(errno));
    std::error_code ec;
    std::filesystem::permissions(path,
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                     std::filesystem::perms::group_read,
                                 std::filesystem::perm_options::replace, ec);
    if (ec) return base::Errorf("chmod {}: {}", path, ec.message());
    out << entry << "\n";
    out.close();
    if (!out) return base::Errorf("write {}: {}", path, std::strerror(errno));
    return {};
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
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return base::Errorf("open {}: {}", path, std::strerror(errno));
  out << content;
  out.close();
  if (!out) return base::Errorf("write {}: {}", path, std::strerror(errno));
  return {};
}

}  // namespace agent::zeromq
