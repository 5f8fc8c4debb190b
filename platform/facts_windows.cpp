#include "platform/facts.h"

#include <windows.h>

#include <string>

#include "platform/wintext_windows.h"

namespace agent::platform {

base::Result<std::string> HostName() {
  wchar_t buf[256] = {};
  DWORD size = sizeof(buf) / sizeof(buf[0]);
  if (!GetComputerNameExW(ComputerNamePhysicalDnsHostname, buf, &size)) return win::LastErrorf("GetComputerNameExW");
  return win::Narrow(buf, size);
}

std::string OsVersion() {
  // RtlGetVersion reports the version Windows really is, whatever the program's manifest says
  // (GetVersionEx would answer for the compatibility mode).
  using RtlGetVersionFn = LONG(WINAPI*)(RTL_OSVERSIONINFOW*);
  RTL_OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = sizeof info;
  if (HMODULE ntdll = GetModuleHandleW(L"ntdll.dll")) {
    // Through void(*)(): the one function type that converts to any other without a warning.
    auto proc = reinterpret_cast<void (*)()>(GetProcAddress(ntdll, "RtlGetVersion"));
    if (auto fn = reinterpret_cast<RtlGetVersionFn>(proc)) fn(&info);
  }
  std::string v = std::to_string(info.dwMajorVersion) + "." + std::to_string(info.dwMinorVersion) + "." +
                  std::to_string(info.dwBuildNumber);
  if (info.dwMajorVersion < 10) return v;
  // The update build revision.
  DWORD ubr = 0, size = sizeof ubr;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", L"UBR",
                   RRF_RT_REG_DWORD | RRF_SUBKEY_WOW6464KEY, nullptr, &ubr, &size) == ERROR_SUCCESS) {
    v += "." + std::to_string(ubr);
  }
  return v;
}

}  // namespace agent::platform
