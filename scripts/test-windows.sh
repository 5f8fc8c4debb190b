#!/usr/bin/env bash
# The Windows leg of the tests, unattended: installs Wine, cross-builds the Windows tree
# (scripts/build-windows.sh, which builds or reuses the Windows libraries), prepares a fresh Wine
# prefix in the tree and runs the tests there under Wine through CTest (the toolchain's
# cross-compiling emulator is scripts/wine-run.sh); then the whole agent end to end under Wine
# (tests/winpack/wine_e2e.py: both programs as services, the cloud simulator, Windows Installer
# packages built with wixl), in a prefix of its own.
#
#   scripts/test-windows.sh [BUILD_DIR] [ctest arguments...]     (default BUILD_DIR: build-windows)
#
# The end-to-end run follows the whole CTest run; with ctest arguments (a selection) it runs only
# when AGENT_WINE_E2E=1, and AGENT_WINE_E2E=0 leaves it out.
#
# The prefix: headless (no display, no Mono or Gecko prompts), WINEDEBUG=-all, Windows 10
# reported, one persistent wineserver for the whole run, stopped with `wineserver -k` at the end.
# Wine's background processes (the service manager, the device and explorer processes) are started
# by wineboot before any test with their output in wine.log, so that none of them inherits and
# holds a pipe of CTest. AGENT_JOBS sets the parallel jobs (default: the number of cores).
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
dir="${1:-$top/build-windows}"
shift || true
jobs="${AGENT_JOBS:-$(nproc)}"

"$top/scripts/install-deps.sh" wine wine64 msitools wixl python3-cryptography python3-websockets libnss-myhostname

AGENT_JOBS="$jobs" "$top/scripts/build-windows.sh" "$dir"

export WINEPREFIX="$dir/wine"
export WINEDEBUG=-all WINEARCH=win64 WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
log="$dir/wine.log"
rm -rf "$WINEPREFIX"
mkdir -p "$WINEPREFIX"
: >"$log"
stop_wine() { wineserver -k >/dev/null 2>&1 || true; }
trap stop_wine EXIT
started=$SECONDS
wineserver -p </dev/null >>"$log" 2>&1
# The first Wine program in the empty prefix creates it (a `wineboot -i` on top would start a second
# service manager beside the first: each would hold its own services, and a service created through
# one would be missing in the other).
wineboot </dev/null >>"$log" 2>&1
winecfg -v win10 </dev/null >>"$log" 2>&1
# Booted once more on the prepared prefix: the service manager builds the environment of every
# service it starts once, when it starts the first one, and the one of the creating boot lacks the
# machine's variables (ProgramData, PATH, TEMP).
wineserver -k
wineserver -w
wineserver -p </dev/null >>"$log" 2>&1
wineboot </dev/null >>"$log" 2>&1
echo "Wine prefix ready in $((SECONDS - started)) s: $(wine cmd /c ver </dev/null 2>>"$log" | tr -d '\r' | grep -v '^$')"

# Left out: the unit tests that check the emulation's own forms (file modes, the credential and
# vault files, $PLATFORM_ROOT paths, /bin/sh fact commands), which Windows has in its own way and
# tests/windows checks there.
emulation_only='^(Files|CredentialsTest|OSVaultTest|SetupFixture|GetBasePathTest|Osinfo)\.'
ctest --test-dir "$dir" --output-on-failure -j"$jobs" --timeout 180 -E "$emulation_only" "$@"

e2e="${AGENT_WINE_E2E:-}"
[ -n "$e2e" ] || { [ $# -eq 0 ] && e2e=1 || e2e=0; }
if [ "$e2e" = 1 ]; then
  stop_wine
  echo "== the agent end to end under Wine (tests/winpack/wine_e2e.py)"
  timeout 900 /usr/bin/python3 "$top/tests/winpack/wine_e2e.py" "$dir"
fi
