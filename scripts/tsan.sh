#!/usr/bin/env bash
# The unit tests under ThreadSanitizer, in their own tree: scripts/tsan.sh [ctest arguments...]
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
"$top/scripts/install-deps.sh"
"$top/scripts/build.sh" "$top/build-tsan" -DAGENT_SANITIZE=thread -DAGENT_BENCH=OFF
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --test-dir "$top/build-tsan" --output-on-failure -j"$(nproc)" -LE e2e "$@"
