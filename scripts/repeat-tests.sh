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
#   REPEAT_PARALLEL rounds run at once (default 1), each in a network namespace of its own (needs
#                   root), so that the end-to-end tests' fixed loopback ports do not meet, and with
#                   a folder of its own for the state a scenario keeps between its test programs
#                   (E2E_STATE_ROOT)
#
# ctest arguments select the tests as usual: -L e2e, -LE e2e, -R <regex>. The end-to-end tests use
# fixed loopback ports: on a shared machine run the script in a network namespace of its own (or
# with REPEAT_PARALLEL, which gives each round one).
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

parallel="${REPEAT_PARALLEL:-1}"
# One round: CTest's run with its output in the round's log; prints the names of the tests that
# failed, as CTest lists them at the end ("<index> - <name> (<why>)").
run_round() {
  local round=$1 ns=$2
  local wrap=()
  if [ -n "$ns" ]; then
    ip netns add "$ns" 2>/dev/null || true
    ip netns exec "$ns" ip link set lo up
    wrap=(ip netns exec "$ns")
  fi
  local rc=0
  local state="$logs/round-$round.state"
  rm -rf "$state"
  mkdir -p "$state"
  E2E_STATE_ROOT="$state" ASAN_OPTIONS=detect_leaks=1 "${wrap[@]}" "${pin[@]}" ctest --test-dir "$dir" -j"$jobs" --timeout 180 \
    --output-on-failure "${ctest_args[@]}" >"$logs/round-$round.log" 2>&1 || rc=$?
  [ -z "$ns" ] || ip netns delete "$ns" 2>/dev/null || true
  sed -n 's/^[[:space:]]*[0-9]* - \(.*\) (.*)$/\1/p' "$logs/round-$round.log"
  [ "$rc" -eq 0 ] || grep -q '^[[:space:]]*[0-9]* - ' "$logs/round-$round.log" || echo "(ctest exit $rc, no test named)"
}
ctest_args=("$@")
declare -A failures=()
failed_rounds=0
report() {
  local round=$1 seconds=$2 file=$3
  local names=()
  while IFS= read -r n; do [ -z "$n" ] || names+=("$n"); done <"$file"
  if [ ${#names[@]} -gt 0 ]; then
    failed_rounds=$((failed_rounds + 1))
    for n in "${names[@]}"; do failures["$n"]=$((${failures["$n"]:-0} + 1)); done
  fi
  echo "round $round/$rounds: $seconds s, ${#names[@]} failed${names:+: ${names[*]}}"
}
for ((first = 1; first <= rounds; first += parallel)); do
  started=$SECONDS
  pids=()
  last=$((first + parallel - 1))
  [ "$last" -le "$rounds" ] || last=$rounds
  for ((round = first; round <= last; round++)); do
    ns=""
    [ "$parallel" -le 1 ] || ns="repeat-$$-$round"
    run_round "$round" "$ns" >"$logs/round-$round.failed" &
    pids+=($!)
  done
  for pid in "${pids[@]}"; do wait "$pid" || true; done
  for ((round = first; round <= last; round++)); do
    report "$round" "$((SECONDS - started))" "$logs/round-$round.failed"
  done
done

echo "== $rounds rounds, $failed_rounds with failures (logs in $logs)"
for n in "${!failures[@]}"; do
  echo "${failures[$n]} of $rounds  $n"
done | sort -rn
[ "$failed_rounds" -eq 0 ]
