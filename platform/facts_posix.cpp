/*
 * Answers a fact from the JSON facts file when that holds a string for it, and otherwise from
 * uname, gethostname, /etc/os-release or /sys. The file is looked up and parsed anew on every
 * call, so nothing is cached between the functions. A string found there is returned as it stands,
 * even an empty one, without the trimming or renaming applied to the machine's own values.
 */
#include "platform/facts.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/files.h"

namespace agent::platform {

namespace {

std::optional<std::string> Override(const char* member) {
  const char* path = std::getenv("PLATFORM_FACTS_FILE");
  if (!path || !*path) return std::nullopt;
  auto text = ReadFile(path);
  if (!text) return std::nullopt;
  // With exceptions turned off, malformed text yields a discarded value, and the caller falls back
  // to the machine's own source.
  nlohmann::json j = nlohmann::json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto it = j.find(member);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string Trim(std::string s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  size_t e = s.find_last_not_of(" \t\r\n");
  // " AB\n" gives b = 1 and e = 2, so substr(1, 2) is "AB"; blank text has no such positions and
  // gives an empty string.
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

}  // namespace

std::string OsVersion() {
  if (auto v = Override("os_version")) return *v;
  utsname u{};
  if (::uname(&u) != 0) return "";
  return u.release;
}

base::Result<std::string> HostName() {
  if (auto v = Override("host_name")) return *v;
  char buf[256] = {};
  // The last byte stays zero, so even a cut-off name is terminated.
  if (::gethostname(buf, sizeof(buf) - 1) != 0) return base::Error::New("gethostname failed");
  return std::string(buf);
}

base::Result<std::string> OsEditionName() {
  if (auto v = Override("os_edition")) return *v;
  auto text = ReadFile("/etc/os-release");
  if (!text) return base::Error::New("open /etc/os-release: no such file");
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
    std::string v = line.substr(12);
    // The size check keeps a lone quote from counting as both ends; "My OS" with its quotes has 7
    // characters, and substr(1, 5) drops them.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
    return v;
  }
  return base::Error::New("no PRETTY_NAME in /etc/os-release");
}

base::Result<std::string> SerialNumber() {
  if (auto v = Override("serial_number")) return *v;
  auto text = ReadFile("/sys/class/dmi/id/product_serial");
  if (!text) return base::Error::New("open /sys/class/dmi/id/product_serial: not readable");
  return Trim(*text);
}

base::Result<std::string> CpuArchitecture() {
  if (auto v = Override("cpu_architecture")) return *v;
  utsname u{};
  if (::uname(&u) != 0) return base::Error::New("uname failed");
  std::string m = u.machine;
  if (m == "x86_64" || m == "amd64") return std::string("AMD64");
  if (m == "aarch64" || m == "arm64") return std::string("ARM64");
  if (m == "i386" || m == "i686") return std::string("x86");
  return m;
}

}  // namespace agent::platform
