#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the benchmarks need, or only the
# packages named as arguments (scripts/install-deps.sh wine wine64).
# Idempotent: asks apt only for what is missing, and says nothing when all is present.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build ccache pkg-config clang libclang-rt-14-dev lld
  # libraries
  libfmt-dev nlohmann-json3-dev libzmq3-dev cppzmq-dev libprotobuf-dev protobuf-compiler
  zlib1g-dev libssl-dev libcurl4-openssl-dev libboost-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-zmq python3-protobuf python3-websockets python3-cryptography
  openssl tinyproxy libnss-myhostname procps faketime
)
[ $# -gt 0 ] && packages=("$@")

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
