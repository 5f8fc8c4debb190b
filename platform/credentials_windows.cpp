#include "platform/credentials.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <wincred.h>

#include <string>

namespace agent::platform {

namespace {

std::wstring Wide(std::string_view s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

// The system's text for a Windows error number, e.g. "Element not found." for 1168.
base::Error LastError() {
  DWORD code = GetLastError();
  char* buf = nullptr;
  DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<char*>(&buf), 0,
                           nullptr);
  std::string text = n && buf ? std::string(buf, n) : "error " + std::to_string(code);
  if (buf) LocalFree(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return base::Error::WithDetail(std::move(text), static_cast<uint32_t>(code));
}

}  // namespace

base::Result<std::string> ReadGenericCredential(const std::string& target) {
  std::wstring name = Wide(target);
  PCREDENTIALW cred = nullptr;
  if (!CredReadW(name.c_str(), CRED_TYPE_GENERIC, 0, &cred)) return LastError();
  std::string blob;
  if (cred->CredentialBlob && cred->CredentialBlobSize > 0) {
    blob.assign(reinterpret_cast<const char*>(cred->CredentialBlob), cred->CredentialBlobSize);
  }
  CredFree(cred);
  return blob;
}

base::Error WriteGenericCredential(const std::string& target, std::string_view blob) {
  std::wstring name = Wide(target);
  std::string data(blob);
  CREDENTIALW cred = {};
  cred.Type = CRED_TYPE_GENERIC;
  cred.TargetName = name.data();
  cred.CredentialBlobSize = static_cast<DWORD>(data.size());
  cred.CredentialBlob = data.empty() ? nullptr : reinterpret_cast<LPBYTE>(data.data());
  cred.Persist = CRED_PERSIST_LOCAL_MACHINE;
  if (!CredWriteW(&cred, 0)) {
    base::Error err = LastError();
    SecureZeroMemory(data.data(), data.size());
    return err;
  }
  SecureZeroMemory(data.data(), data.size());
  return {};
}

base::Error DeleteGenericCredential(const std::string& target) {
  std::wstring name = Wide(target);
  if (!CredDeleteW(name.c_str(), CRED_TYPE_GENERIC, 0)) return LastError();
  return {};
}

}  // namespace agent::platform
