#include "platform/msiexecute.h"

#include <windows.h>

#include "platform/wintext_windows.h"

namespace agent::platform {

bool WindowsInstallerBusy() {
  // The mutex exists while the installer service runs; it is owned only while an installation
  // executes. Owning it for an instant tells the two apart, and it is let go at once.
  win::Handle mutex(OpenMutexW(SYNCHRONIZE, FALSE, L"Global\\_MSIExecute"));
  if (!mutex) return GetLastError() == ERROR_ACCESS_DENIED;  // there, but not to be opened: taken as busy
  DWORD w = WaitForSingleObject(mutex.get(), 0);
  if (w == WAIT_OBJECT_0 || w == WAIT_ABANDONED) {
    ReleaseMutex(mutex.get());
    return false;
  }
  return w == WAIT_TIMEOUT;
}

}  // namespace agent::platform
