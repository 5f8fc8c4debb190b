#!/usr/bin/env bash
# Fuzzes the frame decoder for a bounded time: a clang tree of its own (libFuzzer with
# AddressSanitizer and UndefinedBehaviorSanitizer) that builds only the fuzz target, then 60 s of
# fuzzing from the committed seed corpus. A crash, a leak or a hang (10 s for one input) fails CI.
set -euo pipefail
top="$(cd "$(dirname "$0")/../.." && pwd)"
dir="${FUZZ_BUILD_DIR:-$top/build-fuzz}"
seconds="${FUZZ_SECONDS:-60}"
export CCACHE_DIR="${CCACHE_DIR:-/var/cache/agent-ccache}"
# Paths under the checkout are hashed relative to it, so a fresh clone elsewhere still hits the cache.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$top}"
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
mkdir -p "$CCACHE_DIR"

CC=clang CXX=clang++ cmake -S "$top" -B "$dir" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DAGENT_TESTS=OFF -DAGENT_BENCH=OFF -DAGENT_FUZZ=ON \
  -DAGENT_SANITIZE=address,undefined \
  -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link >/dev/null
cmake --build "$dir" --target wsproto_fuzz

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/corpus" "$work/artifacts"
cd "$work"
# New inputs go to the scratch corpus; the committed seeds stay as they are.
set +e
"$dir/tests/fuzz/wsproto/wsproto_fuzz" \
  -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2560 -print_final_stats=1 \
  -artifact_prefix="$work/artifacts/" \
  "$work/corpus" "$top/tests/fuzz/wsproto/corpus" 2>&1 | tail -n 40
status=${PIPESTATUS[0]}
set -e
if [ "$status" -ne 0 ]; then
  echo "wsproto fuzzing failed (exit $status); inputs:" >&2
  for f in "$work"/artifacts/*; do [ -e "$f" ] && { echo "$f" >&2; od -A x -t x1z "$f" | head -20 >&2; }; done
  exit 1
fi
