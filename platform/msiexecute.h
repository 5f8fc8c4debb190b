// Whether a Windows Installer run is under way on the machine.
#pragma once

namespace agent::platform {

// True while an installation executes: on Windows the installer service owns the mutex
// Global\_MSIExecute meanwhile; on the emulation every running msiexec holds a lock on
// $PLATFORM_ROOT/installer/_MSIExecute. Asking never holds up a run that starts.
bool WindowsInstallerBusy();

}  // namespace agent::platform
