#!/usr/bin/env bash
# Runs the tests of a built tree many times in a row on a loaded machine, and prints how often each
# test failed: the way to find tests that depend on timing. Not part of CI.
#
#   scripts/repeat-tests.sh [BUILD_DIR] [ctest arguments...]     (default BUILD_DIR: build-ci)
#
#   REPEAT_ROUNDS   rounds (default 20)
#   REPEAT_JOBS     CTest's parallel jobs (default: the number of cores)
#   REPEAT_CPUS     a CPU list (taskset -c) that the tests and the load are pinned to, e.g. 0,1
#                   (default: none, every core)
#   REPEAT_LOAD     processes of CPU load (stress-ng --cpu) beside the tests (default: the number of
#                   cores the tests may use; 0: no load)
#   REPEAT_LOG_DIR  where each round's CTest log goes (default BUILD_DIR/repeat)
#
# ctest arguments select the tests as usual: -L e2e, -LE e2e, -R <regex>. The end-to-end tests use
# fixed loopback ports: on a shared machine run the script in a network namespace of its own.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
dir="${1:-$top/build-ci}"
shift || true
[ -f "$dir/CTestTestfile.cmake" ] || { echo "no CTest tree in $dir (build it first: scripts/build.sh)" >&2; exit 2; }
rounds="${REPEAT_ROUNDS:-20}"
cpus="${REPEAT_CPUS:-}"
pin=()
ncpu="$(nproc)"
if [ -n "$cpus" ]; then
  pin=(taskset -c "$cpus")
  ncpu="$("${pin[@]}" nproc)"
fi
jobs="${REPEAT_JOBS:-$ncpu}"
load="${REPEAT_LOAD:-$ncpu}"
logs="${REPEAT_LOG_DIR:-$dir/repeat}"
mkdir -p "$logs"

load_pid=""
stop_load() { [ -z "$load_pid" ] || kill -TERM "$load_pid" 2>/dev/null || true; }
trap stop_load EXIT
if [ "$load" -gt 0 ]; then
  "$top/scripts/install-deps.sh" stress-ng
  "${pin[@]}" stress-ng --cpu "$load" --quiet &
  load_pid=$!
fi

declare -A failures=()
failed_rounds=0
for ((round = 1; round <= rounds; round++)); do
  started=$SECONDS
  rc=0
  ASAN_OPTIONS=detect_leaks=1 "${pin[@]}" ctest --test-dir "$dir" -j"$jobs" --timeout 180 \
    --output-on-failure --output-log "$logs/round-$round.log" "$@" >/dev/null 2>&1 || rc=$?
  names=()
  if [ "$rc" -ne 0 ]; then
    failed_rounds=$((failed_rounds + 1))
    # CTest lists the failed tests of its last run as "<index>:<name>".
    if [ -f "$dir/Testing/Temporary/LastTestsFailed.log" ]; then
      while IFS= read -r line; do
        names+=("${line#*:}")
      done <"$dir/Testing/Temporary/LastTestsFailed.log"
    fi
    [ ${#names[@]} -gt 0 ] || names=("(ctest exit $rc, no test named)")
    for n in "${names[@]}"; do failures["$n"]=$((${failures["$n"]:-0} + 1)); done
  fi
  echo "round $round/$rounds: $((SECONDS - started)) s, ${#names[@]} failed${names:+: ${names[*]}}"
done

echo "== $rounds rounds, $failed_rounds with failures (logs in $logs)"
for n in "${!failures[@]}"; do
  echo "${failures[$n]} of $rounds  $n"
done | sort -rn
[ "$failed_rounds" -eq 0 ]
