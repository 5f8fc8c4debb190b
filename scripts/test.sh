#!/usr/bin/env bash
# Every test: installs what is missing, builds one tree with AddressSanitizer and
# UndefinedBehaviorSanitizer (tests and benchmarks; -O1 with line tables keeps the reports readable
# at a fraction of the cost of -O2 -g), runs the unit and end-to-end tests in it, then the stages of
# scripts/ci.d (fuzzing and the like).
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
cd "$top"
scripts/install-deps.sh
jobs="$(nproc)"

scripts/build.sh "$top/build-asan" -DAGENT_SANITIZE=address,undefined -DAGENT_TESTS=ON -DAGENT_BENCH=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG"
ASAN_OPTIONS=detect_leaks=1 ctest --test-dir "$top/build-asan" --output-on-failure -j"$jobs" --timeout 900

for stage in scripts/ci.d/*.sh; do
  [ -e "$stage" ] || continue
  echo "== $stage"
  bash "$stage"
done
