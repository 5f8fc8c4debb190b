#!/usr/bin/env bash
# Every test, in one tree built once (CI runs this): installs what is missing; builds the CI tree
# (cmake/ci.cmake: clang with AddressSanitizer and UndefinedBehaviorSanitizer, the tests, the
# benchmarks and the fuzz target); runs the unit and end-to-end tests there; then the stages of
# scripts/ci.d (fuzzing and the like), which find that tree in CI_BUILD_DIR.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
cd "$top"
scripts/install-deps.sh
jobs="$(nproc)"
tree="$top/build-ci"

# Precompiled headers are cacheable only when ccache may ignore their defines and time stamps.
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}"
scripts/build.sh "$tree" -C "$top/cmake/ci.cmake"
ASAN_OPTIONS=detect_leaks=1 ctest --test-dir "$tree" --output-on-failure -j"$jobs" --timeout 900

export CI_BUILD_DIR="$tree"
for stage in scripts/ci.d/*.sh; do
  [ -e "$stage" ] || continue
  echo "== $stage"
  bash "$stage"
done
