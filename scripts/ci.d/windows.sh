#!/usr/bin/env bash
# The Windows cross build in CI: shell.exe and berthwick.exe in build-windows, against the
# libraries in their cache (scripts/test.sh has built them beside the native tree; built here when
# missing). The Windows test program is built and run by scripts/test-windows.sh, apart (README,
# "Windows"): compiling it here would cost CI a quarter of its time on 2 cores.
set -euo pipefail
top="$(cd "$(dirname "$0")/../.." && pwd)"
AGENT_JOBS="${AGENT_JOBS:-$(nproc)}" exec "$top/scripts/build-windows.sh" "$top/build-windows" -DAGENT_TESTS=OFF "$@"
