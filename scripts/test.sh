#!/usr/bin/env bash
# Every test, in one tree built once (CI runs this): installs what is missing; starts the Windows
# cross build beside the rest; builds the CI tree (cmake/ci.cmake: clang with AddressSanitizer and
# UndefinedBehaviorSanitizer, the tests, the benchmarks and the fuzz target); runs the unit and
# end-to-end tests there; then the stages of scripts/ci.d (fuzzing and the like), which find that
# tree in CI_BUILD_DIR; and last waits for the Windows build.
#
# The Windows cross build (scripts/build-windows.sh: the Windows libraries when their cache lacks
# them, then shell.exe, berthwick.exe and the test program in build-windows) depends on nothing
# of the native tree. It runs at the lowest priority (SCHED_IDLE, idle I/O class), so it takes
# only the processor time that the native build and the tests leave unused, and it never delays a
# test's own timing; its output goes to build-windows/cross-build.log. AGENT_CI_WINDOWS=0 leaves it out.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
cd "$top"
scripts/install-deps.sh
jobs="$(nproc)"
tree="$top/build-ci"

windows_pid=""
windows_log="$top/build-windows/cross-build.log"
if [ "${AGENT_CI_WINDOWS:-1}" != 0 ]; then
  mkdir -p "$top/build-windows"
  # A session of its own, so that a failing native step ends the whole Windows build with the run.
  AGENT_JOBS="$jobs" setsid chrt --idle 0 ionice -c 3 scripts/build-windows.sh "$top/build-windows" \
    >"$windows_log" 2>&1 &
  windows_pid=$!
  trap '[ -z "$windows_pid" ] || kill -TERM -- "-$windows_pid" 2>/dev/null || true' EXIT
fi
started=$SECONDS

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

if [ -n "$windows_pid" ]; then
  echo "== Windows cross build (native part done after $((SECONDS - started)) s; waiting)"
  rc=0
  wait "$windows_pid" || rc=$?
  windows_pid=""
  if [ "$rc" -ne 0 ]; then
    echo "the Windows cross build failed ($rc); the end of $windows_log:" >&2
    tail -n 60 "$windows_log" >&2
    exit 1
  fi
  tail -n 3 "$windows_log"
  echo "Windows cross build done after $((SECONDS - started)) s"
fi
