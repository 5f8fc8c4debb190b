#!/usr/bin/env bash
# The Windows leg of CI: shell.exe, berthwick.exe and the Windows test program cross-built in
# build-windows against the libraries in their cache (scripts/test.sh has built the libraries beside
# the native tree and the programs beside the native tests; built here when missing), and the tests
# run under Wine (scripts/test-windows.sh).
set -euo pipefail
top="$(cd "$(dirname "$0")/../.." && pwd)"
AGENT_JOBS="${AGENT_JOBS:-$(nproc)}" exec "$top/scripts/test-windows.sh" "$top/build-windows" "$@"
