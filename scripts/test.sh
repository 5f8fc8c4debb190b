#!/usr/bin/env bash
# Every test, in one tree built once (CI runs this): installs what is missing; builds the CI tree
# (cmake/ci.cmake: clang with AddressSanitizer and UndefinedBehaviorSanitizer, the tests, the
# benchmarks and the fuzz target) while the Windows libraries build beside it; runs the unit and
# end-to-end tests there, alone on the machine; then the stages of scripts/ci.d (fuzzing, the
# Windows leg: the cross build and the tests under Wine), which find that tree in CI_BUILD_DIR.
#
# The Windows libraries (scripts/windows-deps.sh, when their cache lacks them) depend on nothing of
# the native tree: building both at once fills the processors that either build alone leaves idle
# (configure steps, links, serial parts). They build at a lower priority, with their output in
# build-windows/deps.log. AGENT_CI_WINDOWS=0 leaves the Windows part out.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
cd "$top"
scripts/install-deps.sh
jobs="$(nproc)"
tree="$top/build-ci"

deps_pid=""
deps_log="$top/build-windows/deps.log"
if [ "${AGENT_CI_WINDOWS:-1}" != 0 ]; then
  mkdir -p "$top/build-windows"
  # A session of its own, so that a failing step of the run ends the whole library build with it.
  AGENT_WINDOWS_DEPS_JOBS="$jobs" setsid nice -n 10 scripts/windows-deps.sh >"$deps_log" 2>&1 &
  deps_pid=$!
  trap '[ -z "$deps_pid" ] || kill -TERM -- "-$deps_pid" 2>/dev/null || true' EXIT
fi

scripts/build.sh "$tree" -C "$top/cmake/ci.cmake"

if [ -n "$deps_pid" ]; then
  rc=0
  wait "$deps_pid" || rc=$?
  deps_pid=""
  if [ "$rc" -ne 0 ]; then
    echo "the Windows libraries failed to build ($rc); the end of $deps_log:" >&2
    tail -n 60 "$deps_log" >&2
    exit 1
  fi
fi

# Each test ends within 180 s, or within the limit of its own (TIMEOUT: the few end-to-end tests that
# need longer) that its CMakeLists.txt gives it.
ASAN_OPTIONS=detect_leaks=1 ctest --test-dir "$tree" --output-on-failure -j"$jobs" --timeout 180

export CI_BUILD_DIR="$tree"
for stage in scripts/ci.d/*.sh; do
  [ -e "$stage" ] || continue
  case "$stage" in */windows.sh) [ "${AGENT_CI_WINDOWS:-1}" != 0 ] || continue ;; esac
  echo "== $stage"
  bash "$stage"
done
