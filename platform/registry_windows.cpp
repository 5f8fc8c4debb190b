/*
 * Reads, writes and deletes values and keys under HKEY_LOCAL_MACHINE, taking UTF-8 text and
 * converting it to UTF-16 for the Windows calls. Open and Create obtain a raw handle and hand it
 * to a shared Impl, which closes it when the last reference goes. The value methods work through
 * that Impl; once Close has dropped it, they answer kErrorFileNotFound without calling Windows.
 */
#include "platform/registry.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <vector>

#include <fmt/format.h>

#include "platform/syserror.h"
#include "platform/wintext_windows.h"

namespace agent::platform {

using win::Widen;

namespace {
// Registry calls return their error code directly and do not report it through GetLastError, so
// the returned code itself is what gets converted.
base::Error Rc(LONG rc) { return SystemError(static_cast<uint32_t>(rc)); }
}  // namespace

struct RegistryKey::Impl {
  HKEY key = nullptr;
  ~Impl() {
    if (key) RegCloseKey(key);
  }
};

base::Result<RegistryKey> RegistryKey::Open(const std::string& path) {
  HKEY key = nullptr;
  std::wstring p = Widen(path);
  LONG rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, p.c_str(), 0, KEY_READ | KEY_WRITE, &key);
  // A caller without write rights still gets a key it can read; its failure then shows up later,
  // when a Set method or DeleteValue is called.
  if (rc == ERROR_ACCESS_DENIED) rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, p.c_str(), 0, KEY_READ, &key);
  if (rc != ERROR_SUCCESS) return Rc(rc);
  auto impl = std::make_shared<Impl>();
  impl->key = key;
  return RegistryKey(impl);
}

namespace {

// Full access for SYSTEM and the Administrators group, handed down to subkeys; the list is
// protected, so nothing is inherited from the parent key.
constexpr wchar_t kAdministratorsOnly[] = L"D:P(A;OICI;KA;;;SY)(A;OICI;KA;;;BA)";

// Creates or opens the key with administrators-only protection: the protected access list is
// set on the key whether it is new or existed already, and handed on to its subkeys.
base::Result<HKEY> CreateProtected(const std::wstring& path) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kAdministratorsOnly, SDDL_REVISION_1, &sd, nullptr)) {
    return win::LastError();
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  HKEY key = nullptr;
  DWORD disposition = 0;
  // For a key that already exists this call merely opens it and ignores the security attributes,
  // so the access list has to be applied separately below. WRITE_DAC is requested because
  // SetSecurityInfo needs it on the handle.
  LONG rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                            KEY_READ | KEY_WRITE | WRITE_DAC, &sa, &key, &disposition);
  // Set on a new key as well: the list given at creation is not kept everywhere (Wine drops it).
  if (rc == ERROR_SUCCESS) {
    // Points into sd and is not a copy, so sd may be freed only after SetSecurityInfo has run.
    PACL dacl = nullptr;
    BOOL present = FALSE, defaulted = FALSE;
    if (!GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted)) {
      rc = static_cast<LONG>(GetLastError());
    } else {
      rc = static_cast<LONG>(SetSecurityInfo(key, SE_REGISTRY_KEY,
                                             DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                             nullptr, dacl, nullptr));
    }
    if (rc != ERROR_SUCCESS) RegCloseKey(key);
  }
  LocalFree(sd);
  if (rc != ERROR_SUCCESS) return Rc(rc);
  return key;
}

}  // namespace

// Opens the key if it exists. Without protection an existing key keeps its access list, and unlike
// Open there is no fallback to read-only access.
base::Result<RegistryKey> RegistryKey::Create(const std::string& path, KeyProtection protection) {
  std::wstring p = Widen(path);
  HKEY key = nullptr;
  if (protection == KeyProtection::kAdministratorsOnly) {
    // An empty path, or one of backslashes alone, names HKEY_LOCAL_MACHINE itself, whose own
    // access list would otherwise be replaced.
    if (path.find_first_not_of('\\') == std::string::npos) {
      return base::Error::New("the root of the hive cannot be protected");
    }
    auto created = CreateProtected(p);
    if (!created) return created.error();
    key = *created;
  } else {
    LONG rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, p.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_READ | KEY_WRITE,
                              nullptr, &key, nullptr);
    if (rc != ERROR_SUCCESS) return Rc(rc);
  }
  auto impl = std::make_shared<Impl>();
  impl->key = key;
  return RegistryKey(impl);
}

base::Result<std::string> RegistryKey::GetString(const std::string& name) const {
  if (!impl_) return SystemError(kErrorFileNotFound);
  std::wstring n = Widen(name);
  // Both string types are accepted, and an expandable one comes back with its %NAME% parts as
  // stored. Another type is an error.
  const DWORD flags = RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND;
  // The size query and the read are separate calls, so the value can grow between them; each retry
  // asks for the size afresh, and after four the ERROR_MORE_DATA is returned.
  for (int attempt = 0; attempt < 4; ++attempt) {
    DWORD size = 0;
    LONG rc = RegGetValueW(impl_->key, nullptr, n.c_str(), flags, nullptr, nullptr, &size);
    if (rc != ERROR_SUCCESS) return Rc(rc);
    // Sizes are in bytes, the buffer in characters, with one spare for a terminator: "abc" reports
    // 8 bytes, giving 5 characters and a capacity of 10 bytes.
    std::vector<wchar_t> buf(size / sizeof(wchar_t) + 1, L'\0');
    DWORD got = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
    rc = RegGetValueW(impl_->key, nullptr, n.c_str(), flags, nullptr, buf.data(), &got);
    if (rc == ERROR_MORE_DATA) continue;  // changed in between
    if (rc != ERROR_SUCCESS) return Rc(rc);
    return win::Narrow(buf.data());
  }
  return Rc(ERROR_MORE_DATA);
}

base::Result<uint32_t> RegistryKey::GetDWord(const std::string& name) const {
  if (!impl_) return SystemError(kErrorFileNotFound);
  DWORD value = 0, size = sizeof value;
  LONG rc = RegGetValueW(impl_->key, nullptr, Widen(name).c_str(), RRF_RT_REG_DWORD, nullptr, &value, &size);
  if (rc != ERROR_SUCCESS) return Rc(rc);
  return static_cast<uint32_t>(value);
}

namespace {
// Names and texts that are not valid UTF-8 would not read back unchanged.
base::Error CheckName(const std::string& name) { return CheckUtf8(name, "the registry value name"); }

base::Error SetText(HKEY key, const std::string& name, const std::string& value, DWORD type) {
  if (base::Error err = CheckName(name)) return err;
  if (base::Error err = CheckUtf8(value, fmt::format("the registry value {:?}", name))) return err;
  std::wstring v = Widen(value);
  // The byte count includes the terminating null, as string values require: "abc" is stored as 8
  // bytes, an empty text as 2.
  LONG rc = RegSetValueExW(key, Widen(name).c_str(), 0, type, reinterpret_cast<const BYTE*>(v.c_str()),
                           static_cast<DWORD>((v.size() + 1) * sizeof(wchar_t)));
  return rc == ERROR_SUCCESS ? base::Error() : Rc(rc);
}
}  // namespace

base::Error RegistryKey::SetString(const std::string& name, const std::string& value) {
  if (!impl_) return SystemError(kErrorFileNotFound);
  return SetText(impl_->key, name, value, REG_SZ);
}

base::Error RegistryKey::SetExpandString(const std::string& name, const std::string& value) {
  if (!impl_) return SystemError(kErrorFileNotFound);
  return SetText(impl_->key, name, value, REG_EXPAND_SZ);
}

base::Error RegistryKey::SetDWord(const std::string& name, uint32_t value) {
  if (!impl_) return SystemError(kErrorFileNotFound);
  if (base::Error err = CheckName(name)) return err;
  DWORD v = value;
  LONG rc = RegSetValueExW(impl_->key, Widen(name).c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
  return rc == ERROR_SUCCESS ? base::Error() : Rc(rc);
}

// Deleting a value that does not exist is reported as an error, not as success.
base::Error RegistryKey::DeleteValue(const std::string& name) {
  if (!impl_) return SystemError(kErrorFileNotFound);
  LONG rc = RegDeleteValueW(impl_->key, Widen(name).c_str());
  return rc == ERROR_SUCCESS ? base::Error() : Rc(rc);
}

void RegistryKey::Close() { impl_.reset(); }

base::Error RegistryDeleteKey(const std::string& path) {
  // RegDeleteKeyW refuses a key that still has subkeys, so a tree must be deleted from its leaves
  // upward.
  LONG rc = RegDeleteKeyW(HKEY_LOCAL_MACHINE, Widen(path).c_str());
  return rc == ERROR_SUCCESS ? base::Error() : Rc(rc);
}

}  // namespace agent::platform
