#!/usr/bin/env bash
# Builds, then starts `shell` in this console with all of its data under ./run-data.
# Ctrl+C stops it.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
cd "$top"
scripts/install-deps.sh
scripts/build.sh "$top/build"
data="$top/run-data"
mkdir -p "$data"
export PLATFORM_ROOT="$data/platform"
export ProgramData="$data/ProgramData"
export PATH="$top/build/bin:$PATH"
exec "$top/build/cmd/shell/shell" "$@"
