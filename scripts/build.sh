#!/usr/bin/env bash
# Configures and builds one tree: scripts/build.sh [BUILD_DIR] [extra cmake arguments...] [-- targets...]
# Without targets it builds everything the tree is configured for. AGENT_JOBS: parallel jobs
# (default: the build tool's).
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
dir="${1:-$top/build}"
shift || true
args=()
targets=()
while [ $# -gt 0 ]; do
  if [ "$1" = "--" ]; then
    shift
    targets=("$@")
    break
  fi
  args+=("$1")
  shift
done
export CCACHE_DIR="${CCACHE_DIR:-/var/cache/agent-ccache}"
# Paths under the checkout are hashed relative to it, so a fresh clone elsewhere still hits the cache.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$top}"
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
# The compiler's own dependency output (-MD) stands in for a second preprocessor run: a miss costs
# about the compile alone (with the preprocessor run, a cold cache made a build 20 to 40 % dearer).
export CCACHE_DEPEND="${CCACHE_DEPEND:-1}"
# Headers that the build has only just written (the generated ones) are cacheable only when ccache
# may ignore their time stamps.
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-time_macros,include_file_mtime,include_file_ctime}"
mkdir -p "$CCACHE_DIR"
cmake -S "$top" -B "$dir" -G Ninja "${args[@]}" >/dev/null
if [ ${#targets[@]} -gt 0 ]; then
  cmake --build "$dir" ${AGENT_JOBS:+-j"$AGENT_JOBS"} --target "${targets[@]}"
else
  cmake --build "$dir" ${AGENT_JOBS:+-j"$AGENT_JOBS"}
fi
