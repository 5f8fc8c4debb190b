/*
 * Passes reports to the Windows event log through a registered handle, and keeps a source's
 * registration as a registry key under the Application log. Installing creates the key and then
 * fills in two values, taking the key away again if either cannot be written. Copies of a handle
 * share one Impl, whose mutex keeps Close from releasing the handle while a report is using it.
 */
#include "platform/eventlog.h"

#include <windows.h>

#include <mutex>

#include <fmt/format.h>

#include "platform/syserror.h"
#include "platform/wintext_windows.h"

namespace agent::platform {

using win::Widen;

namespace {
std::wstring SourceKey(const std::string& source) {
  return L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" + Widen(source);
}
}  // namespace

struct EventLog::Impl {
  std::mutex mu;
  HANDLE handle = nullptr;
  // Runs when the last copy goes; after Close the handle is null, so it is not released twice.
  ~Impl() {
    if (handle) DeregisterEventSource(handle);
  }
};

base::Result<EventLog> EventLog::Open(const std::string& source) {
  HANDLE h = RegisterEventSourceW(nullptr, Widen(source).c_str());
  if (!h) return win::LastError();
  auto impl = std::make_shared<Impl>();
  impl->handle = h;
  return EventLog(impl);
}

base::Error EventLog::Info(uint32_t id, const std::string& m) const { return Report(kEventTypeInformation, id, m); }
base::Error EventLog::Warning(uint32_t id, const std::string& m) const { return Report(kEventTypeWarning, id, m); }
base::Error EventLog::Error(uint32_t id, const std::string& m) const { return Report(kEventTypeError, id, m); }

void EventLog::Close() {
  if (!impl_) return;
  std::lock_guard lock(impl_->mu);
  if (impl_->handle) DeregisterEventSource(impl_->handle);
  // Null marks the log as closed: Report refuses it, and a second Close does nothing.
  impl_->handle = nullptr;
}

base::Error EventLog::Report(uint32_t type, uint32_t event_id, const std::string& message) const {
  if (!impl_) return base::Error::New("event log is not open");
  std::lock_guard lock(impl_->mu);
  if (!impl_->handle) return base::Error::New("event log is closed");
  // The type bits are Windows's own: EVENTLOG_ERROR_TYPE 1, WARNING 2, INFORMATION 4.
  std::wstring text = Widen(message);
  // Only points into text, which must therefore outlive the call below.
  LPCWSTR strings[] = {text.c_str()};
  if (!ReportEventW(impl_->handle, static_cast<WORD>(type), 0, event_id, nullptr, 1, 0, strings, nullptr)) {
    return win::LastError();
  }
  return {};
}

base::Error InstallEventLogSource(const std::string& source, const std::string& message_file, uint32_t types,
                                  bool expandable) {
  // Both texts are checked before the registry is touched, so a refused one leaves no key behind.
  if (base::Error err = CheckUtf8(source, fmt::format("event log source {:?}", source))) return err;
  if (base::Error err = CheckUtf8(message_file, "the message file")) return err;
  HKEY key = nullptr;
  DWORD disposition = 0;
  LONG rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, SourceKey(source).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                            KEY_SET_VALUE, nullptr, &key, &disposition);
  if (rc != ERROR_SUCCESS) return SystemError(static_cast<uint32_t>(rc));
  // The key belongs to an earlier registration, so it is closed with its values unchanged and not
  // deleted.
  if (disposition == REG_OPENED_EXISTING_KEY) {
    RegCloseKey(key);
    return base::Errorf("{} registry key already exists", source);
  }
  std::wstring file = Widen(message_file);
  // The size is in bytes and includes the terminating null: a path of 10 wide characters gives (10
  // + 1) * 2 = 22.
  rc = RegSetValueExW(key, L"EventMessageFile", 0, expandable ? REG_EXPAND_SZ : REG_SZ,
                      reinterpret_cast<const BYTE*>(file.c_str()), static_cast<DWORD>((file.size() + 1) * sizeof(wchar_t)));
  if (rc == ERROR_SUCCESS) {
    DWORD t = types;
    rc = RegSetValueExW(key, L"TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&t), sizeof t);
  }
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS) {
    // Only a key created by this call gets here, so an existing source is not deleted. The result
    // of the deletion is ignored, and the caller gets the error of the failed write.
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, SourceKey(source).c_str());
    return SystemError(static_cast<uint32_t>(rc));
  }
  return {};
}

base::Error RemoveEventLogSource(const std::string& source) {
  LONG rc = RegDeleteKeyW(HKEY_LOCAL_MACHINE, SourceKey(source).c_str());
  // Registry functions return their error code directly, so it is taken from rc and not from the
  // thread's last error.
  if (rc != ERROR_SUCCESS) return SystemError(static_cast<uint32_t>(rc));
  return {};
}

}  // namespace agent::platform
