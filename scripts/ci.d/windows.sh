#!/usr/bin/env bash
# The Windows cross build in CI: shell.exe, berthwick.exe and the test program in build-windows,
# against the libraries in their cache (scripts/test.sh has built them beside the native tree; built
# here when missing). The tests under Wine are scripts/test-windows.sh, run apart (README, "Windows").
set -euo pipefail
top="$(cd "$(dirname "$0")/../.." && pwd)"
AGENT_JOBS="${AGENT_JOBS:-$(nproc)}" exec "$top/scripts/build-windows.sh" "$top/build-windows" "$@"
