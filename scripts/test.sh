#!/usr/bin/env bash
# Every test: installs what is missing, builds, runs the unit and end-to-end tests, then the unit
# tests again under AddressSanitizer and UndefinedBehaviorSanitizer, then the stages of
# scripts/ci.d (fuzzing and the like).
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
cd "$top"
scripts/install-deps.sh
jobs="$(nproc)"

scripts/build.sh "$top/build" -DAGENT_TESTS=ON -DAGENT_BENCH=ON
ctest --test-dir "$top/build" --output-on-failure -j"$jobs" --timeout 600

scripts/build.sh "$top/build-asan" -DAGENT_SANITIZE=address,undefined -DAGENT_TESTS=ON -DAGENT_BENCH=OFF
ASAN_OPTIONS=detect_leaks=1 ctest --test-dir "$top/build-asan" --output-on-failure -j"$jobs" --timeout 900 -LE e2e

for stage in scripts/ci.d/*.sh; do
  [ -e "$stage" ] || continue
  echo "== $stage"
  bash "$stage"
done
