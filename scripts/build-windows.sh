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

export CCACHE_DIR="${CCACHE_DIR:-/var/cache/agent-ccache}"
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$top}"
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
mkdir -p "$CCACHE_DIR"
# A tree configured against another build of the libraries (older versions) starts afresh: its
# cache holds the old library paths.
fresh=()
if [ -f "$dir/CMakeCache.txt" ] && ! grep -qxF "AGENT_WINDOWS_DEPS:PATH=$prefix" "$dir/CMakeCache.txt"; then
  fresh=(--fresh)
fi
cmake "${fresh[@]}" -S "$top" -B "$dir" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$top/cmake/mingw-w64.cmake" -DAGENT_WINDOWS_DEPS:PATH="$prefix" \
  -DAGENT_TESTS=ON -DAGENT_BENCH=OFF -DCMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE=PRE_TEST \
  "$@" >/dev/null
cmake --build "$dir" -j"$jobs"
