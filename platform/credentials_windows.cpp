/*
 * Passes generic credentials to the Windows credential manager, widening the target name for each
 * call and returning the system's last error on failure. The write works on its own copy of the
 * secret and wipes it on both ways out.
 */
#include "platform/credentials.h"

#include <windows.h>
#include <wincred.h>

#include <string>

#include "platform/wintext_windows.h"

namespace agent::platform {

using win::LastError;
using win::Widen;

base::Result<std::string> ReadGenericCredential(const std::string& target) {
  std::wstring name = Widen(target);
  PCREDENTIALW cred = nullptr;
  if (!CredReadW(name.c_str(), CRED_TYPE_GENERIC, 0, &cred)) return LastError();
  std::string blob;
  // The blob is copied by its size, so embedded NULs survive, and before CredFree releases the
  // memory it lies in.
  if (cred->CredentialBlob && cred->CredentialBlobSize > 0) {
    blob.assign(reinterpret_cast<const char*>(cred->CredentialBlob), cred->CredentialBlobSize);
  }
  CredFree(cred);
  return blob;
}

base::Error WriteGenericCredential(const std::string& target, std::string_view blob) {
  std::wstring name = Widen(target);
  std::string data(blob);
  CREDENTIALW cred = {};
  cred.Type = CRED_TYPE_GENERIC;
  cred.TargetName = name.data();
  cred.CredentialBlobSize = static_cast<DWORD>(data.size());
  // The structure wants a writable pointer, which the const view cannot give; an empty secret goes
  // as null with size 0.
  cred.CredentialBlob = data.empty() ? nullptr : reinterpret_cast<LPBYTE>(data.data());
  cred.Persist = CRED_PERSIST_LOCAL_MACHINE;
  if (!CredWriteW(&cred, 0)) {
    // The error is captured before any other call can change the thread's last error.
    base::Error err = LastError();
    SecureZeroMemory(data.data(), data.size());
    return err;
  }
  SecureZeroMemory(data.data(), data.size());
  return {};
}

base::Error DeleteGenericCredential(const std::string& target) {
  std::wstring name = Widen(target);
  if (!CredDeleteW(name.c_str(), CRED_TYPE_GENERIC, 0)) return LastError();
  return {};
}

}  // namespace agent::platform
