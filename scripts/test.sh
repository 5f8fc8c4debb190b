#!/usr/bin/env bash
# Every test, in one tree built once (CI runs this): installs what is missing; builds the CI tree
# (cmake/ci.cmake: clang with AddressSanitizer and UndefinedBehaviorSanitizer, the tests, the
# benchmarks and the fuzz target) while the Windows tree builds beside it; runs the unit and
# end-to-end tests there; then the stages of scripts/ci.d (fuzzing, the Windows leg: the tests under
# Wine), which find that tree in CI_BUILD_DIR.
#
# The Windows tree (scripts/build-windows.sh: the Windows libraries when their cache lacks them,
# then both programs and the Windows test program) depends on nothing of the native tree: building
# both at once fills the processors that either build alone leaves idle (configure steps, links,
# serial parts), and the native tests, which mostly wait on their peers, leave them idle again. It
# builds at a lower priority, with its output in build-windows/build.log.
# AGENT_CI_WINDOWS=0 leaves the Windows part out; AGENT_JOBS limits the parallel jobs of both builds.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
cd "$top"
scripts/install-deps.sh
jobs="$(nproc)"
tree="$top/build-ci"

windows="${AGENT_CI_WINDOWS:-1}"
bg_pid=""
# The Windows step running beside the native work, in a session of its own, so that a failing step
# of the run ends the whole of it. A new session is also a scheduling group of its own (Linux's
# autogroup), which shares the processors with the run's group whatever the nice values inside
# it: the group itself is lowered, else the Windows step takes half of them from the native build.
trap '[ -z "$bg_pid" ] || kill -TERM -- "-$bg_pid" 2>/dev/null || true' EXIT
beside() {
  local log="$1"
  shift
  setsid bash -c 'echo 10 >/proc/self/autogroup 2>/dev/null || true; exec nice -n 10 "$@"' beside "$@" >"$log" 2>&1 &
  bg_pid=$!
}
# Waits for the step beside; on its failure shows what it did and stops the run.
finish_beside() {
  local what="$1" log="$2" rc=0
  [ -n "$bg_pid" ] || return 0
  wait "$bg_pid" || rc=$?
  bg_pid=""
  if [ "$rc" -ne 0 ]; then
    echo "$what failed ($rc); the end of $log:" >&2
    tail -n 60 "$log" >&2
    exit 1
  fi
}

if [ "$windows" != 0 ]; then
  mkdir -p "$top/build-windows"
  AGENT_JOBS="${AGENT_JOBS:-$jobs}" beside "$top/build-windows/build.log" scripts/build-windows.sh "$top/build-windows"
fi

scripts/build.sh "$tree" -C "$top/cmake/ci.cmake"

# Each test ends within 180 s, or within the limit of its own (TIMEOUT: the few end-to-end tests that
# need longer) that its CMakeLists.txt gives it. One slot more than processors: the five-minute
# bus-outage test holds one while it mostly sleeps.
ASAN_OPTIONS=detect_leaks=1 ctest --test-dir "$tree" --output-on-failure -j"$((jobs + 1))" --timeout 180

# The other stages while the Windows cross build goes on beside them; the Windows leg once it is done.
export CI_BUILD_DIR="$tree"
for stage in scripts/ci.d/*.sh; do
  [ -e "$stage" ] || continue
  case "$stage" in */windows.sh) continue ;; esac
  echo "== $stage"
  bash "$stage"
done
finish_beside "the Windows cross build" "$top/build-windows/build.log"
if [ "$windows" != 0 ]; then
  echo "== scripts/ci.d/windows.sh"
  bash scripts/ci.d/windows.sh
fi
