#!/usr/bin/env bash
# Runs a Windows program of the Windows build tree under Wine: CMake's cross-compiling emulator
# (cmake/mingw-w64.cmake), so that CTest lists and runs the test programs through it.
#
#   scripts/wine-run.sh PREFIX PROGRAM [ARGUMENTS...]
#
# PREFIX is the Wine prefix that scripts/test-windows.sh prepares (a WINEPREFIX already set in the
# environment wins). Wine's own messages are off unless WINEDEBUG says otherwise. The program's exit
# status is Wine's, cut to 8 bits at the Unix boundary.
set -euo pipefail
prefix="$1"
shift
export WINEPREFIX="${WINEPREFIX:-$prefix}"
export WINEDEBUG="${WINEDEBUG:--all}"
# No Mono or Gecko installer prompts; no window.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
unset DISPLAY WAYLAND_DISPLAY
if [ ! -e "$WINEPREFIX/system.reg" ]; then
  echo "wine-run: no Wine prefix at $WINEPREFIX; scripts/test-windows.sh prepares it" >&2
  exit 127
fi
exec wine "$@"
