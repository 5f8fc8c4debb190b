#!/usr/bin/env bash
# Fuzzes the frame decoder for a bounded time: libFuzzer with AddressSanitizer and
# UndefinedBehaviorSanitizer, 60 s of fuzzing from the committed seed corpus. A crash, a leak or a
# hang (10 s for one input) fails CI. The fuzz target comes from the CI tree when scripts/test.sh
# runs this (CI_BUILD_DIR), otherwise from a clang tree of its own (FUZZ_BUILD_DIR, default
# build-fuzz) that builds only the fuzz target.
set -euo pipefail
top="$(cd "$(dirname "$0")/../.." && pwd)"
seconds="${FUZZ_SECONDS:-60}"
if [ -n "${CI_BUILD_DIR:-}" ] && [ -z "${FUZZ_BUILD_DIR:-}" ]; then
  dir="$CI_BUILD_DIR"
  "$top/scripts/build.sh" "$dir" -- wsproto_fuzz
else
  dir="${FUZZ_BUILD_DIR:-$top/build-fuzz}"
  CC=clang CXX=clang++ "$top/scripts/build.sh" "$dir" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DAGENT_TESTS=OFF -DAGENT_BENCH=OFF -DAGENT_FUZZ=ON \
    -DAGENT_SANITIZE=address,undefined -- wsproto_fuzz
fi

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
