#include "internal/osinfo/osinfo.h"

#include <strings.h>

#include <mutex>

#include "libs/base/context.h"
#include "platform/exec.h"

namespace agent::osinfo {

namespace {

std::mutex table_mu;
FactTable& Table() {
  static FactTable table = HostFacts();
  return table;
}

base::Result<std::string> Call(std::function<base::Result<std::string>()> FactTable::*entry, const char* what) {
  std::function<base::Result<std::string>()> fn;
  {
    std::lock_guard lock(table_mu);
    fn = Table().*entry;
  }
  if (!fn) return base::Errorf("osinfo: unsupported platform for {}", what);
  return fn();
}

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n\v\f");
  size_t e = s.find_last_not_of(" \t\r\n\v\f");
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

}  // namespace

base::Result<std::string> GetOsVersion() { return Call(&FactTable::osVersion, "OS Version"); }
base::Result<std::string> GetOsEditionName() { return Call(&FactTable::osEditionName, "OS Edition Name"); }
base::Result<std::string> GetSerialNumber() { return Call(&FactTable::serialNumber, "Serial Number"); }
base::Result<std::string> GetCPUArchitecture() { return Call(&FactTable::cpuArchitecture, "CPU Architecture"); }

base::Result<std::string> FactCommandOutput(const std::string& command, const std::vector<std::string>& args,
                                            base::Duration limit) {
  base::Context ctx = base::Context::WithTimeout(base::Context::Background(), limit, base::SystemClock());
  auto r = platform::Exec(ctx, command, args);
  ctx.Cancel();
  if (!r) return r.error();
  if (std::string w = r->WaitError(); !w.empty()) return base::Error::New(w);
  return r->stdout_text;
}

FactTable SetFactTable(FactTable t) {
  std::lock_guard lock(table_mu);
  std::swap(Table(), t);
  return t;
}

std::string EditionFromWmic(const std::string& output) {
  std::string t = Trim(output);
  if (t.rfind("Caption=", 0) == 0) return t.substr(8);
  return t;
}

std::string SerialFromWmic(const std::string& output) {
  std::string s = output;
  if (s.rfind("SerialNumber", 0) == 0) s = s.substr(12);
  return Trim(s);
}

std::string SerialFromPowershell(const std::string& output) {
  std::string t = Trim(output);
  if (t.size() >= 15 && strncasecmp(t.c_str(), "SerialNumber : ", 15) == 0) return t.substr(15);
  return t;
}

}  // namespace agent::osinfo
