#include "platform/acl.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include "platform/wintext_windows.h"

namespace agent::platform {

namespace {

// The access lists in the security descriptor language: "P" protects the list from the parent's
// rules; folders hand each entry down to subfolders and files ("OICI"). 0x1200a9 is read, list
// and traverse (FILE_GENERIC_READ | FILE_GENERIC_EXECUTE).
const wchar_t* AccessList(PathProtection protection, bool folder) {
  switch (protection) {
    case PathProtection::kUsersRead:
      return folder ? L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)"
                    : L"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1200a9;;;BU)";
    case PathProtection::kAdministratorsOnly:
    default:
      return folder ? L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)" : L"D:P(A;;FA;;;SY)(A;;FA;;;BA)";
  }
}

}  // namespace

base::Error ProtectPath(const std::string& path, PathProtection protection) {
  std::wstring wide = win::Widen(path);
  DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return win::LastErrorf("protect {}", path);
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(
          AccessList(protection, (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0), SDDL_REVISION_1, &sd, nullptr)) {
    return win::LastErrorf("protect {}", path);
  }
  PACL dacl = nullptr;
  BOOL present = FALSE, defaulted = FALSE;
  DWORD rc = ERROR_SUCCESS;
  if (!GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted)) {
    rc = GetLastError();
  } else {
    rc = SetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                               nullptr, nullptr, dacl, nullptr);
  }
  LocalFree(sd);
  if (rc != ERROR_SUCCESS) return base::Wrapf("protect {}: {}", path, SystemError(rc));
  return {};
}

}  // namespace agent::platform
