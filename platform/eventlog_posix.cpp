/*
 * Keeps the emulated event log in files under EmulationRoot(): one JSON file for each registered
 * source, and one file of JSON lines shared by the reports. A source has to be installed before
 * Open accepts it, but Report does not look at the registration again, so a handle opened earlier
 * still reports after its source is removed. Copies of a handle share one Impl, so Close on one
 * copy closes them all.
 */
#include "platform/eventlog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "libs/base/text.h"
#include "platform/emulation_posix.h"
#include "platform/errno_posix.h"
#include "platform/fd_posix.h"
#include "platform/process.h"
#include "platform/syserror.h"

namespace agent::platform {

using namespace emulation;

namespace {

std::string SourcesDir() { return EmulationRoot() + "/eventlog/sources"; }

// A source name names a file and is written into each report: valid UTF-8 without a slash.
bool ValidSource(const std::string& s) {
  // The name becomes part of a path, so "a/b" is refused: it would point into another directory.
  // JSON output throws on invalid UTF-8, hence the last test.
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string::npos && base::IsValidUtf8(s);
}

const char* TypeName(uint32_t type) {
  switch (type) {
    case kEventTypeError: return "error";
    case kEventTypeWarning: return "warning";
    default: return "information";
  }
}

}  // namespace

struct EventLog::Impl {
  std::string source;
  std::mutex mu;
  // Read and written only with mu held.
  bool closed = false;
};

base::Result<EventLog> EventLog::Open(const std::string& source) {
  // The name is checked before it goes into a path; an invalid name and an unregistered one give
  // the same error.
  if (!ValidSource(source) || !Exists(SourcesDir() + "/" + source + ".json")) {
    return base::Wrapf("open event log source {}: {}", source, SystemError(kErrorFileNotFound));
  }
  auto impl = std::make_shared<Impl>();
  impl->source = source;
  return EventLog(impl);
}

base::Error EventLog::Info(uint32_t id, const std::string& m) const { return Report(kEventTypeInformation, id, m); }
base::Error EventLog::Warning(uint32_t id, const std::string& m) const { return Report(kEventTypeWarning, id, m); }
base::Error EventLog::Error(uint32_t id, const std::string& m) const { return Report(kEventTypeError, id, m); }

void EventLog::Close() {
  if (!impl_) return;
  // Waits for a report in progress on the same Impl, so no line is written for this handle once
  // Close has returned.
  std::lock_guard lock(impl_->mu);
  impl_->closed = true;
}

base::Error EventLog::Report(uint32_t type, uint32_t event_id, const std::string& message) const {
  if (!impl_) return base::Error::New("event log is not open");
  std::lock_guard lock(impl_->mu);
  if (impl_->closed) return base::Error::New("event log is closed");
  nlohmann::ordered_json j;
  j["time"] = base::FormatRFC3339Millis(base::SystemClock().Now());
  j["source"] = impl_->source;
  j["type"] = TypeName(type);
  j["id"] = event_id;
  // The source was checked in Open, but the message can hold any bytes, and dump() would throw on
  // invalid UTF-8.
  j["message"] = base::ToValidUtf8(message);
  std::string dir = EmulationRoot() + "/eventlog";
  if (base::Error err = MakeDirs(dir)) return err;
  // dump() escapes line breaks inside the message, so a two-line message still takes one line of
  // the file.
  std::string line = j.dump() + "\n";
  std::string path = dir + "/Application.jsonl";
  // Handles from separate Open calls do not share a mutex; O_APPEND puts each write at the current
  // end of the file, so they do not overwrite each other.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (!fd) return ErrnoErrorf(errno, "open {}", path);
  ssize_t n = ::write(fd.get(), line.data(), line.size());
  if (n != static_cast<ssize_t>(line.size())) return ErrnoErrorf(errno, "write {}", path);
  return {};
}

base::Error InstallEventLogSource(const std::string& source, const std::string& message_file, uint32_t types,
                                  bool expandable) {
  if (!ValidSource(source)) return base::Errorf("invalid event log source {:?}", source);
  std::string path = SourcesDir() + "/" + source + ".json";
  if (Exists(path)) return base::Errorf("{} registry key already exists", source);
  if (base::Error err = CheckUtf8(message_file, "the message file")) return err;
  nlohmann::ordered_json j;
  j["log"] = "Application";
  j["message_file"] = message_file;
  j["types"] = types;
  return WriteFileAtomic(path, j.dump() + "\n");
}

base::Error RemoveEventLogSource(const std::string& source) {
  if (!ValidSource(source)) return base::Errorf("invalid event log source {:?}", source);
  std::string path = SourcesDir() + "/" + source + ".json";
  // A second removal fails, as the file is gone by then.
  if (::unlink(path.c_str()) != 0) return base::Wrapf("remove event log source {}: {}", source, SystemError(kErrorFileNotFound));
  return {};
}

}  // namespace agent::platform
