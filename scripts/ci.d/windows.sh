#!/usr/bin/env bash
# The Windows cross build in CI: the libraries from their cache (built once when missing), then
# shell.exe, berthwick.exe and the test program in build-windows. The tests under Wine are
# scripts/test-windows.sh, run apart (README, "Windows").
set -euo pipefail
top="$(cd "$(dirname "$0")/../.." && pwd)"
AGENT_JOBS="${AGENT_JOBS:-$(nproc)}" exec "$top/scripts/build-windows.sh" "$top/build-windows"
