#!/usr/bin/env bash
# Cross-builds the Windows tree with mingw-w64: shell.exe, berthwick.exe and the unit-test
# programs. Builds the Windows libraries first when their cache lacks them (scripts/windows-deps.sh).
#
#   scripts/build-windows.sh [BUILD_DIR] [extra cmake arguments...]     (default BUILD_DIR: build-windows)
#
# AGENT_JOBS sets the parallel jobs (default 4). The tests are registered with CTest but listed
# only when they run (they are Windows programs), so the build never starts them.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
dir="${1:-$top/build-windows}"
shift || true
jobs="${AGENT_JOBS:-4}"

prefix="$(AGENT_WINDOWS_DEPS_JOBS="$jobs" "$top/scripts/windows-deps.sh" --print-prefix)"

# A tree configured against another build of the libraries (older versions) starts afresh: its
# cache holds the old library paths.
fresh=()
if [ -f "$dir/CMakeCache.txt" ] && ! grep -qxF "AGENT_WINDOWS_DEPS:PATH=$prefix" "$dir/CMakeCache.txt"; then
  fresh=(--fresh)
fi
# A release build (-O2, no debug information: static programs with it are several times larger and
# much slower to link), each target compiled as one (unity builds).
AGENT_JOBS="$jobs" "$top/scripts/build.sh" "$dir" "${fresh[@]}" \
  -DCMAKE_TOOLCHAIN_FILE="$top/cmake/mingw-w64.cmake" -DAGENT_WINDOWS_DEPS:PATH="$prefix" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
  -DAGENT_UNITY=ON -DAGENT_TESTS=ON -DAGENT_BENCH=OFF -DCMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE=PRE_TEST \
  "$@"
