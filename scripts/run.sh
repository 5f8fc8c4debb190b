#!/usr/bin/env bash
# Builds the programs (not the tests), then starts `shell` in this console with all of its data
# under ./run-data, against the cloud simulator of the tests (started beside it, on the built-in
# cloud hosts' port). A fresh run-data gets an install file for the simulator's tenant, so the shell
# enrols itself on its first start and keeps its identity afterwards. Ctrl+C stops both.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
cd "$top"
scripts/install-deps.sh
scripts/build.sh "$top/build" -- shell berthwick platform-sc
data="$top/run-data"
mkdir -p "$data/cloud"
export PLATFORM_ROOT="$data/platform"
export ProgramData="$data/ProgramData"
export PATH="$top/build/bin:$PATH"

tenant="tenant-local-run"
site_secret="$(printf 'site secret of the local tenant' | base64 -w0)"
exec 3> >(cd "$top/tests/e2e/cloud" && PYTHONDONTWRITEBYTECODE=1 exec /usr/bin/python3 -m cloudsim \
  --state-dir "$data/cloud" --port 18443 --tenant "$tenant:$site_secret" >"$data/cloud/ready" 2>"$data/cloud/log")
for _ in $(seq 100); do [ -s "$data/cloud/ready" ] && break; sleep 0.1; done
[ -s "$data/cloud/ready" ] || { echo "the cloud simulator did not start; see $data/cloud/log" >&2; exit 1; }
export SSL_CERT_FILE="$(/usr/bin/python3 -c 'import json,sys; print(json.load(sys.stdin)["ca_file"])' <"$data/cloud/ready")"

wayfield="$ProgramData/Corvel/data/Wayfield"
if [ ! -e "$wayfield/kestle" ]; then
  mkdir -p "$wayfield"
  printf 'TENANT_ID=%s\nSITE_SECRET=%s\n' "$tenant" "$site_secret" >"$wayfield/creds"
  chmod 0600 "$wayfield/creds"
fi
# The simulator ends when its standard input (descriptor 3) closes, that is when this script ends.
"$top/build/cmd/shell/shell" "$@"
