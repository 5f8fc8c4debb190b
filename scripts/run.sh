#!/usr/bin/env bash
# Runs the whole agent on this machine's emulation of Windows, against the cloud simulator of the
# tests, with nothing to configure: scripts/run.sh
#
# It builds what is missing, starts the simulator on the ports the programs have compiled in (API
# 18443, ingress 18444, packages 18445), creates and starts `shell` and `berthwick` as emulated
# Windows services through platform-sc, beside a stand-in for the log agent's service and with a
# BIOS serial number in the emulation's facts, as a real machine has them, and has the simulator
# hold a module version document that installs one signed test module (Sondrel). Everything lives
# under ./run-data: the emulated machine (platform/, ProgramData/), the simulator's state (cloud/:
# its CA, tenant, registered agent and published packages), so that a later run finds the same
# agent. Ctrl+C stops the services and the simulator.
#
# Settings (for tests): AGENT_RUN_DATA (the run-data folder), AGENT_RUN_BUILD (the build tree),
# AGENT_RUN_NO_BUILD=1 (take the build tree as it is: no package installation, no build),
# AGENT_RUN_BERTHWICK_ENV (below).
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
cd "$top"
build="${AGENT_RUN_BUILD:-$top/build}"
data="${AGENT_RUN_DATA:-$top/run-data}"
if [ "${AGENT_RUN_NO_BUILD:-}" != 1 ]; then
  echo "checking the Debian packages of the build (scripts/install-deps.sh)"
  scripts/install-deps.sh
  if [ -e "$build/build.ninja" ]; then
    echo "building what changed in $build"
  else
    echo "building the programs into $build (configure, then about 150 steps): the first build takes about 5 minutes on 2 cores"
  fi
  # A release tree without debug information (cmake/run.cmake). One line per finished step, with
  # the count and the seconds so far: a terminal's one status line names the step that ended last,
  # not the one still compiling.
  NINJA_STATUS="[%f/%t done, %es] " scripts/build.sh "$build" -C "$top/cmake/run.cmake" \
    -- shell berthwick platform-sc msipack platform-test-service | cat
fi
mkdir -p "$data/cloud" "$data/packages"
data="$(cd "$data" && pwd)"
export PLATFORM_ROOT="$data/platform"
export ProgramData="$data/ProgramData"
export PATH="$build/bin:$PATH"
unset PLATFORM_SERVICE_NAME

SHELL_SERVICE="Corvel Wayfield"
BERTHWICK_SERVICE="Corvel Berthwick Service"
LOG_AGENT_SERVICE="Corvel Loomfield"
MODULE_SERVICE="CorvelSondrel"
tenant="tenant-local-run"
site_secret="$(printf 'site secret of the local tenant' | base64 -w0)"
logs="$ProgramData/Corvel/logs"
shell_log="$logs/Wayfield/shell.log"
berthwick_log="$logs/BerthwickService/berthwick.log"

# The simulator, in a session of its own (Ctrl+C reaches it through the stop below, after the
# services), ends when its standard input, descriptor 3 here, closes.
rm -f "$data/cloud/ready"
exec 3> >(cd "$top/tests/e2e/cloud" && PYTHONDONTWRITEBYTECODE=1 exec setsid /usr/bin/python3 -m cloudsim \
  --state-dir "$data/cloud" --keep-state --port 18443 --ingress-port 18444 --package-port 18445 \
  --tenant "$tenant:$site_secret" >"$data/cloud/ready" 2>"$data/cloud/log")
sim_pid=$!
for _ in $(seq 100); do [ -s "$data/cloud/ready" ] && break; sleep 0.1; done
[ -s "$data/cloud/ready" ] || { echo "the cloud simulator did not start (ports 18443-18445 taken?); see $data/cloud/log" >&2; exit 1; }
ready() { /usr/bin/python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])' "$data/cloud/ready" "$1"; }
export SSL_CERT_FILE="$(ready ca_file)"
control="http://127.0.0.1:$(ready control_port)"
# ctl METHOD PATH [JSON]: the simulator's control interface; prints the answer.
ctl() {
  /usr/bin/python3 - "$control" "$@" <<'EOF'
import sys, urllib.request
url, method, path = sys.argv[1:4]
data = sys.argv[4].encode() if len(sys.argv) > 4 else None
req = urllib.request.Request(url + path, data=data, method=method, headers={"Content-Type": "application/json"})
with urllib.request.urlopen(req, timeout=10) as r:
    print(r.read().decode())
EOF
}

# The first start of a fresh machine enrols from the install file.
wayfield="$ProgramData/Corvel/data/Wayfield"
if [ ! -e "$wayfield/kestle" ]; then
  mkdir -p "$wayfield"
  printf 'TENANT_ID=%s\nSITE_SECRET=%s\n' "$tenant" "$site_secret" >"$wayfield/creds"
  chmod 0600 "$wayfield/creds"
fi

# What a real machine has and the emulation does not: a BIOS serial number (one per machine, in the
# facts file that the emulation reads instead of the machine's), and the log agent that the shell
# hands its telemetry credentials and labels to, and berthwick supervises, with its two files; its
# stand-in is the tests' service program.
mkdir -p "$PLATFORM_ROOT"
facts="$PLATFORM_ROOT/facts.json"
if [ ! -s "$facts" ]; then
  printf '{"serial_number": "RUN-%s"}\n' "$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n' | tr a-f A-F)" >"$facts"
fi
loomfield="$ProgramData/Corvel/data/Loomfield"
if [ ! -e "$loomfield/data/aws_creds" ]; then
  mkdir -p "$loomfield/data" "$loomfield/config"
  printf 'tenant: TENANT_ID_LABEL\nendpoint: ENDPOINT_ID_LABEL\n' >"$loomfield/config/config.yaml"
  printf '[default]\naws_access_key_id = \naws_secret_access_key = \n' >"$loomfield/data/aws_creds"
  chmod 0600 "$loomfield/config/config.yaml" "$loomfield/data/aws_creds"
fi

# The module: Sondrel 1.0.0, signed with the test keys, its service program the test service.
version="$("$build/cmd/berthwick/berthwick" --version | awk '{print $NF}')"  # "binary version: 0.9.0"
package="$data/packages/CorvelSondrel-1.0.0.msi"
if [ ! -s "$package.sig" ]; then
  "$build/tests/msipack/msipack" build "$package" --product Sondrel --version 1.0.0 \
    --file "Sondrel/sondrel-worker=$build/tests/svchelper/platform-test-service" --exec Sondrel/sondrel-worker \
    --key 1 --service "$MODULE_SERVICE" -- Sondrel/sondrel-worker plain
fi
ctl POST /packages "{\"path\": \"sondrel/1.0.0/windows-amd64/CorvelSondrel.msi\", \"file\": \"$package\"}" >/dev/null
ctl POST /packages "{\"path\": \"sondrel/1.0.0/windows-amd64/CorvelSondrel.msi.sig\", \"file\": \"$package.sig\"}" >/dev/null
ctl POST /module-versions "$(/usr/bin/python3 - "$tenant" "$version" <<'EOF'
import json, sys
tenant, version = sys.argv[1:3]
berthwick = {"name": "Berthwick", "version": version, "ociRegistry": "registry.corvel.localhost",
             "ociRepository": "tarnway-berthwick", "windowsModuleInfo": {"installer": "CorvelAgent.msi"},
             "hasVersionSuffix": False}
sondrel = {"name": "Sondrel", "version": "1.0.0", "ociRegistry": "registry.corvel.localhost",
           "ociRepository": "sondrel-worker", "compressedArchive": "",
           "windowsModuleInfo": {"installer": "CorvelSondrel.msi", "upgrader": "", "uninstaller": "", "logPath": ""},
           "windowsServiceConfig": {"name": "CorvelSondrel", "display_name": "Corvel Sondrel"},
           "hasVersionSuffix": False}
print(json.dumps({"document": {"modules": [berthwick, sondrel], "archType": "amd64", "osType": "windows",
                               "tenantId": tenant, "mvdType": "full"}}))
EOF
)" >/dev/null

# Both programs and the log agent's stand-in as services, defined anew on every run (the build tree
# may have moved).
service_env=(--env "PLATFORM_ROOT=$PLATFORM_ROOT" --env "ProgramData=$ProgramData" --env "SSL_CERT_FILE=$SSL_CERT_FILE"
             --env "PATH=$PATH" --env "PLATFORM_FACTS_FILE=$facts")
# AGENT_RUN_BERTHWICK_ENV: more variables of berthwick's service, "K=V K=V" (the soak's poll period).
berthwick_env=()
for kv in ${AGENT_RUN_BERTHWICK_ENV:-}; do berthwick_env+=(--env "$kv"); done
define() {
  local name="$1"
  shift
  platform-sc stop "$name" --wait 30 >/dev/null 2>&1 || true
  platform-sc delete "$name" >/dev/null 2>&1 || true
  platform-sc create "$name" "${service_env[@]}" "$@" >/dev/null
}
define "$SHELL_SERVICE" -- "$build/cmd/shell/shell"
define "$BERTHWICK_SERVICE" "${berthwick_env[@]}" -- "$build/cmd/berthwick/berthwick"
define "$LOG_AGENT_SERVICE" -- "$build/tests/svchelper/platform-test-service" plain

state() { platform-sc query "$1" 2>/dev/null | /usr/bin/python3 -c 'import json,sys; print(json.load(sys.stdin)["state"])' 2>/dev/null || echo ABSENT; }
running_services() { platform-sc list 2>/dev/null | awk -F'\t' '$2 != "STOPPED" {print $1}'; }
# The services whose supervisor still runs (it holds its lock while it does), stopped or not.
supervised() {
  local lock
  for lock in "$PLATFORM_ROOT"/services/*/supervisor.lock; do
    [ -e "$lock" ] || continue
    flock -n "$lock" true 2>/dev/null || basename "$(dirname "$lock")"
  done
}
# Whether a Windows Installer run of this machine still goes on: one that installs a module creates
# and starts its service when it ends, after the services may all have been stopped.
installer_running() {
  /usr/bin/python3 - "PLATFORM_ROOT=$PLATFORM_ROOT" <<'EOF'
import os, sys
want = sys.argv[1].encode()
for pid in filter(str.isdigit, os.listdir("/proc")):
    try:
        with open("/proc/%s/cmdline" % pid, "rb") as f:
            if os.path.basename(f.read().split(b"\0")[0]) != b"msiexec":
                continue
        with open("/proc/%s/environ" % pid, "rb") as f:
            if want in f.read().split(b"\0"):
                sys.exit(0)
    except OSError:
        pass
sys.exit(1)
EOF
}
# Stops every service of the emulated machine, in rounds until none runs, no supervisor is left
# and no installer run goes on (each program starts the other when it finds it stopped, and an
# installer run creates its module's service), within 2 minutes; then the simulator. The run's
# status is the argument (0 by default), or 1 when something is left.
stop_all() {
  local status="${1:-0}"
  trap - INT TERM EXIT
  echo "stopping..."
  local deadline=$((SECONDS + 120))
  while [ $SECONDS -lt $deadline ]; do
    mapfile -t names < <({ running_services; supervised; } | sort -u)
    if [ ${#names[@]} -eq 0 ]; then
      installer_running || break
      sleep 0.5
      continue
    fi
    pids=()
    for n in "${names[@]}"; do
      platform-sc stop "$n" --wait 25 >/dev/null 2>&1 &
      pids+=($!)
    done
    wait "${pids[@]}" || true
    sleep 0.2  # a supervisor that outlives its stopped service ends in a moment
  done
  exec 3>&-
  for _ in $(seq 100); do kill -0 "$sim_pid" 2>/dev/null || break; sleep 0.1; done
  kill "$sim_pid" 2>/dev/null || true
  mapfile -t names < <({ running_services; supervised; } | sort -u)
  if [ ${#names[@]} -gt 0 ]; then echo "still running: ${names[*]}" >&2; exit 1; fi
  echo "stopped."
  exit "$status"
}
trap stop_all INT TERM EXIT

# A service of the run that stays stopped for 20 s (nothing starts it again): which one, the last
# lines of its log, and the run ends with status 1.
declare -A stopped_since=()
check_stopped() {  # SERVICE LOG
  if [ "$(state "$1")" != STOPPED ]; then
    unset "stopped_since[$1]"
    return 0
  fi
  : "${stopped_since[$1]:=$SECONDS}"
  [ $((SECONDS - stopped_since[$1])) -ge 20 ] || return 0
  {
    echo "service \"$1\" stopped and did not start again; the last lines of $2:"
    if [ -s "$2" ]; then tail -n 15 "$2" | sed 's/^/  /'; else echo "  (nothing logged)"; fi
  } >&2
  stop_all 1
}

platform-sc start "$LOG_AGENT_SERVICE" >/dev/null
platform-sc start "$SHELL_SERVICE" >/dev/null
cat <<EOF
The agent runs on the emulation, with all of its data under $data:
  cloud simulator   API https://kestle.prod.corvel.localhost:18443, ingress :18444, packages :18445
                    log $data/cloud/log
  shell             service "$SHELL_SERVICE", log $shell_log
  berthwick         service "$BERTHWICK_SERVICE", log $berthwick_log
  module Sondrel    service "$MODULE_SERVICE", installed by berthwick from the simulator's module version document
  log agent         service "$LOG_AGENT_SERVICE", a stand-in; its files (credentials, labels) in $loomfield
  services          platform-sc list (with PLATFORM_ROOT=$PLATFORM_ROOT); the event log $PLATFORM_ROOT/eventlog/Application.jsonl
Ctrl+C stops it all.
EOF

# What the run shows, each once, as it happens.
linked="" berthwick_up="" module_up="" patched=""
while :; do
  if [ -z "$linked" ] && [ "$(ctl GET /ingress | /usr/bin/python3 -c 'import json,sys; print(json.load(sys.stdin)["open"])')" -gt 0 ]; then
    agent="$(ctl GET /tokens | /usr/bin/python3 -c 'import json,sys; t=[t for t in json.load(sys.stdin) if t.get("use")=="agent"]; print(t[-1]["sub"] if t else "?")')"
    echo "shell linked to the cloud as agent $agent"
    linked=1
    platform-sc start "$BERTHWICK_SERVICE" >/dev/null 2>&1 || true
  fi
  if [ -n "$linked" ] && [ -z "$berthwick_up" ] && [ "$(state "$BERTHWICK_SERVICE")" = RUNNING ]; then
    echo "berthwick running"
    berthwick_up=1
  fi
  check_stopped "$SHELL_SERVICE" "$shell_log"
  [ -z "$berthwick_up" ] || check_stopped "$BERTHWICK_SERVICE" "$berthwick_log"
  if [ -n "$berthwick_up" ] && [ -z "$module_up" ] && [ "$(state "$MODULE_SERVICE")" = RUNNING ]; then
    echo "module Sondrel 1.0.0 installed and running (supervised by berthwick)"
    module_up=1
  fi
  if [ -n "$module_up" ] && [ -z "$patched" ] && ctl GET /collections | grep -q installationState; then
    echo "module state patches reached the cloud"
    patched=1
  fi
  sleep 1 &
  wait $! || true
done
