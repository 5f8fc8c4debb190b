#include "platform/facts.h"

#include <windows.h>

#include <string>

namespace agent::platform {

std::string OsVersion() {
  using RtlGetNtVersionNumbersFn = void(WINAPI*)(DWORD*, DWORD*, DWORD*);
  DWORD major = 0, minor = 0, build = 0;
  if (HMODULE ntdll = GetModuleHandleW(L"ntdll.dll")) {
    if (auto fn = reinterpret_cast<RtlGetNtVersionNumbersFn>(GetProcAddress(ntdll, "RtlGetNtVersionNumbers"))) {
      fn(&major, &minor, &build);
    }
  }
  std::string v = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(build & 0xFFFF);
  if (major != 10) return v;
  HKEY key;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", 0,
                    KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS) {
    return v;
  }
  DWORD type = 0, ubr = 0, size = sizeof ubr;
  if (RegQueryValueExW(key, L"UBR", nullptr, &type, reinterpret_cast<BYTE*>(&ubr), &size) == ERROR_SUCCESS &&
      type == REG_DWORD) {
    v += "." + std::to_string(ubr);
  }
  RegCloseKey(key);
  return v;
}

}  // namespace agent::platform
