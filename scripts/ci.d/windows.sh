#!/usr/bin/env bash
# The Windows leg: the cross build (libraries from their cache, or built once), then the Windows
# tests under Wine (scripts/test-windows.sh), in the tree build-windows.
set -euo pipefail
top="$(cd "$(dirname "$0")/../.." && pwd)"
exec "$top/scripts/test-windows.sh" "$top/build-windows"
