#!/usr/bin/env bash
# Builds the libraries of the Windows build (mingw-w64, static) from Debian's source packages of
# the same versions as the native ones, into a cache folder outside the checkout:
#
#   scripts/windows-deps.sh                 build what is missing; silent when the cache is complete
#   scripts/windows-deps.sh --print-prefix  the same, then print the prefix for AGENT_WINDOWS_DEPS
#
# The folder is $AGENT_WINDOWS_DEPS_CACHE/<key> (default /var/cache/agent-windows-deps), the key
# being a hash of this script, the toolchain file, the compiler and the native package versions; a
# complete folder is reused as it is. What it holds:
#   OpenSSL 3 (libcrypto, libssl), libzmq (TCP only), protobuf (libprotobuf; protoc stays the
#   native one), libcurl (HTTP and HTTPS over OpenSSL, proxies, zlib), fmt, GoogleTest/GoogleMock
#   (from Debian's googletest source in /usr/src/googletest), and links to the header-only
#   libraries of the native packages (Boost, nlohmann-json, cppzmq). zlib is Debian's
#   libz-mingw-w64-dev, found by the toolchain in /usr/x86_64-w64-mingw32.
# Only libraries are built: no tests, documents or programs of the dependencies. BUILD-TIMES in
# the folder has the wall and CPU seconds of each step. AGENT_WINDOWS_DEPS_JOBS: parallel jobs (4).
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
self="$top/scripts/windows-deps.sh"
toolchain="$top/cmake/mingw-w64.cmake"
jobs="${AGENT_WINDOWS_DEPS_JOBS:-4}"
triple=x86_64-w64-mingw32

print_prefix=0
case "${1:-}" in
  --print-prefix) print_prefix=1 ;;
  "") ;;
  *) echo "usage: $0 [--print-prefix]" >&2; exit 2 ;;
esac

# --- Debian packages: the cross compilers, the native packages whose versions the Windows
# libraries follow (and whose headers the header-only ones are), and the tools of the builds.
packages=(
  mingw-w64 gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-posix libz-mingw-w64-dev
  dpkg-dev cmake ninja-build make perl pkg-config
  libzmq3-dev cppzmq-dev libssl-dev libprotobuf-dev protobuf-compiler libcurl4-openssl-dev libfmt-dev
  googletest nlohmann-json3-dev libboost-dev
)
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}" >&2
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# --- The source packages, each following the native package of the same library.
#   <source package>:<native binary package>
sources=(zeromq3:libzmq3-dev openssl:libssl-dev protobuf:protobuf-compiler curl:libcurl4-openssl-dev
         fmtlib:libfmt-dev)
versions=""
for s in "${sources[@]}" googletest:googletest nlohmann-json3:nlohmann-json3-dev boost-defaults:libboost-dev \
         cppzmq:cppzmq-dev libz-mingw-w64:libz-mingw-w64-dev; do
  versions+="${s%%:*} $(dpkg-query -W -f='${Version}' "${s#*:}")"$'\n'
done
compiler="$("$triple-g++-posix" --version | head -n1)"
key="$( { cat "$self" "$toolchain"; echo "$versions"; echo "$compiler"; } | sha256sum | cut -c1-16)"
cache_root="${AGENT_WINDOWS_DEPS_CACHE:-/var/cache/agent-windows-deps}"
prefix="$cache_root/$key"

finish() {
  [ "$print_prefix" -eq 1 ] && echo "$prefix"
  exit 0
}
[ -e "$prefix/.complete" ] && finish

mkdir -p "$cache_root"
exec 9>"$cache_root/.lock"
flock 9
[ -e "$prefix/.complete" ] && finish

started=$SECONDS
work="$cache_root/work"
rm -rf "$work" "$prefix"
mkdir -p "$work/src" "$work/logs" "$prefix"
log="$work/logs"
echo "building the Windows libraries into $prefix" >&2

# Runs a step quietly, adding its wall and CPU seconds to BUILD-TIMES; on failure shows the end
# of its log and stops.
step() {
  local name="$1" rc=0 TIMEFORMAT="$1 real %R user %U sys %S"
  shift
  { time "$@" >"$log/$name.log" 2>&1 || rc=$?; } 2>>"$log/times"
  if [ "$rc" -ne 0 ]; then
    echo "windows-deps: $name failed; the end of $log/$name.log:" >&2
    tail -n 40 "$log/$name.log" >&2
    exit 1
  fi
}

# --- Sources: apt-get source with deb-src lines derived from this machine's apt sources, in a
# private apt configuration (own lists and caches), so that the machine's apt state stays as it is.
apt_dir="$work/apt"
mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
for f in /etc/apt/sources.list.d/*.sources; do
  [ -e "$f" ] || continue
  sed -E 's/^Types:.*/Types: deb-src/' "$f" >"$apt_dir/sources.list.d/$(basename "$f")"
done
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
  [ -e "$f" ] || continue
  sed -nE 's/^[[:space:]]*deb([[:space:]])/deb-src\1/p' "$f" >"$apt_dir/sources.list.d/$(basename "$f")"
done
cat >"$apt_dir/apt.conf" <<EOF
Dir::Etc::SourceList "/dev/null";
Dir::Etc::SourceParts "$apt_dir/sources.list.d";
Dir::State::Lists "$apt_dir/lists";
Dir::Cache "$apt_dir/cache";
APT::Sandbox::User "root";
EOF
export APT_CONFIG="$apt_dir/apt.conf"
step apt-update apt-get update

# The source versions to try, best first: the native package's own version, then the others of
# the same upstream major.minor series, newest first (an archive may have moved on, or miss a
# file of a version it lists).
candidates() {
  local src="$1" native="$2" upstream series
  upstream="${native#*:}"
  upstream="${upstream%-*}"
  series="$(echo "$upstream" | cut -d. -f1-2)"
  echo "$native"
  apt-cache showsrc "$src" 2>/dev/null | awk -v p="$src" '/^Package: /{pkg=$2} /^Version: /{if (pkg==p) print $2}' |
    while read -r v; do
      u="${v#*:}"
      u="${u%-*}"
      case "$u" in "$series" | "$series".*) echo "$v" ;; esac
    done | sort -u | sort -r -V | grep -vxF "$native" || true
}

fetched=""
for s in "${sources[@]}"; do
  src="${s%%:*}"
  native="$(dpkg-query -W -f='${Version}' "${s#*:}")"
  got=""
  for v in $(candidates "$src" "$native"); do
    if (cd "$work/src" && apt-get source -qq "$src=$v") >>"$log/apt-source-$src.log" 2>&1; then
      got="$v"
      break
    fi
  done
  if [ -z "$got" ]; then
    echo "windows-deps: no source of $src in the series of $native could be fetched; see $log/apt-source-$src.log" >&2
    exit 1
  fi
  fetched+="$src $got (native $native)"$'\n'
done
srcdir() { find "$work/src" -mindepth 1 -maxdepth 1 -type d -name "$1-*" | head -n1; }

export AGENT_WINDOWS_DEPS="$prefix"
cflags="-O2 -pipe -D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00"
# The compiler cache serves a rebuild after a change of this script or of the toolchain file
# (a new key); the build folders lie under one fixed path, so that its entries match.
launcher=()
ossl_cc="$triple-gcc-posix"
if command -v ccache >/dev/null; then
  export CCACHE_DIR="${CCACHE_DIR:-/var/cache/agent-ccache}"
  export CCACHE_BASEDIR="$work" CCACHE_NOHASHDIR=1
  # The compilers' dependency output (-MD, -MMD) in place of a second preprocessor run: a miss
  # costs about the compile alone.
  export CCACHE_DEPEND=1
  mkdir -p "$CCACHE_DIR"
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  ossl_cc="ccache $ossl_cc"
fi
cmake_common=(-G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DAGENT_WINDOWS_DEPS="$prefix" "${launcher[@]}"
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG"
  -DCMAKE_C_FLAGS="-pipe" -DCMAKE_CXX_FLAGS="-pipe"
  -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib -DBUILD_SHARED_LIBS=OFF)

# --- OpenSSL: libcrypto and libssl only, providers built in; protocols, algorithms and formats
# that neither TLS clients of today nor the agent's own cryptography (AES-256-CBC, SHA-1/256/512,
# HMAC) use are left out.
ossl="$(srcdir openssl)"
(
  cd "$ossl"
  step openssl-configure env CC="$ossl_cc" CFLAGS="$cflags" AR="$triple-ar" RANLIB="$triple-ranlib" \
    RC="$triple-windres" ./Configure mingw64 \
    --prefix="$prefix" --libdir=lib --openssldir="$prefix/ssl" \
    no-shared no-module no-tests no-engine no-dso no-legacy no-comp no-ssl3 no-dtls no-srp no-srtp \
    no-sctp no-gost no-idea no-seed no-camellia no-rc2 no-rc4 no-rc5 no-md2 no-mdc2 no-whirlpool no-bf no-cast \
    no-sm2 no-sm3 no-sm4 no-aria no-ts no-cmp no-cms no-ct no-dsa no-ec2m no-siphash no-ocb no-scrypt \
    no-rmd160 no-ssl-trace no-ui-console no-autoload-config no-async no-psk no-nextprotoneg
  step openssl-build make -j"$jobs" build_libs
  step openssl-install make install_dev
)

# --- libzmq: static, TCP only (no IPC over AF_UNIX), no draft API, no CURVE, select as poller.
# Built as unity sources: each of its files parses windows.h and the C++ library again, which is
# most of the work (this cuts its CPU time from about 410 s to 55 s).
zmq="$(srcdir zeromq3)"
step zmq-configure cmake -S "$zmq" -B "$work/build-zmq" "${cmake_common[@]}" \
  -DBUILD_SHARED=OFF -DBUILD_STATIC=ON -DBUILD_TESTS=OFF -DZMQ_BUILD_TESTS=OFF -DENABLE_DRAFTS=OFF \
  -DWITH_DOCS=OFF -DWITH_PERF_TOOL=OFF -DWITH_LIBSODIUM=OFF -DENABLE_CURVE=OFF -DWITH_LIBBSD=OFF \
  -DWITH_TLS=OFF -DENABLE_WS=OFF -DENABLE_CPACK=OFF -DENABLE_PRECOMPILED=OFF \
  -DPOLLER=select -DZMQ_WIN32_WINNT=0x0A00 -DZMQ_HAVE_IPC=OFF -DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=16
step zmq-build cmake --build "$work/build-zmq" -j"$jobs" --target libzmq-static
step zmq-install cmake --install "$work/build-zmq"

# --- protobuf: libprotobuf only (lite comes with it), no protoc, no zlib, no tests. (Its sources
# do not build as unity sources: two of them define functions of the same name.)
pb="$(srcdir protobuf)"
step protobuf-configure cmake -S "$pb" -B "$work/build-protobuf" "${cmake_common[@]}" \
  -Dprotobuf_BUILD_TESTS=OFF -Dprotobuf_BUILD_CONFORMANCE=OFF -Dprotobuf_BUILD_EXAMPLES=OFF \
  -Dprotobuf_BUILD_PROTOC_BINARIES=OFF -Dprotobuf_BUILD_LIBPROTOC=OFF -Dprotobuf_WITH_ZLIB=OFF \
  -Dprotobuf_BUILD_SHARED_LIBS=OFF
step protobuf-build cmake --build "$work/build-protobuf" -j"$jobs" --target libprotobuf
for c in libprotobuf protobuf-headers protobuf-protos; do
  step "protobuf-install-$c" cmake --install "$work/build-protobuf" --component "$c"
done

# --- libcurl: HTTP and HTTPS with OpenSSL (one TLS stack with the rest of the agent, and the CA
# file of SSL_CERT_FILE), proxies, zlib; no other protocol and no optional library.
curl_src="$(srcdir curl)"
step curl-configure cmake -S "$curl_src" -B "$work/build-curl" "${cmake_common[@]}" \
  -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF -DHTTP_ONLY=ON -DCURL_ENABLE_SSL=ON \
  -DCURL_USE_OPENSSL=ON -DCURL_USE_SCHANNEL=OFF -DOPENSSL_ROOT_DIR="$prefix" -DOPENSSL_USE_STATIC_LIBS=ON \
  -DCURL_ZLIB=ON -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=OFF \
  -DCURL_USE_LIBPSL=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DCURL_USE_GSSAPI=OFF \
  -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON -DENABLE_UNIX_SOCKETS=OFF -DCURL_CA_BUNDLE=none \
  -DCURL_CA_PATH=none -DPICKY_COMPILER=OFF
step curl-build cmake --build "$work/build-curl" -j"$jobs"
step curl-install cmake --install "$work/build-curl"

# --- fmt: the compiled library, as natively.
fmt_src="$(srcdir fmtlib)"
step fmt-configure cmake -S "$fmt_src" -B "$work/build-fmt" "${cmake_common[@]}" \
  -DFMT_DOC=OFF -DFMT_TEST=OFF -DFMT_FUZZ=OFF -DFMT_INSTALL=ON
step fmt-build cmake --build "$work/build-fmt" -j"$jobs"
step fmt-install cmake --install "$work/build-fmt"

# --- GoogleTest and GoogleMock from Debian's googletest source (Windows threads, as MinGW has).
step gtest-configure cmake -S /usr/src/googletest -B "$work/build-gtest" "${cmake_common[@]}" \
  -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON -Dgtest_disable_pthreads=ON -Dgtest_build_tests=OFF \
  -Dgtest_build_samples=OFF
step gtest-build cmake --build "$work/build-gtest" -j"$jobs"
step gtest-install cmake --install "$work/build-gtest"

# --- libzmq's pkg-config file for a static library: ZMQ_STATIC for its users and the Windows
# libraries it needs.
zmq_version="$(sed -nE 's/^Version: (.*)/\1/p' "$prefix/lib/pkgconfig/libzmq.pc")"
zmq_lib="$(basename "$(ls "$prefix"/lib/libzmq*.a | head -n1)" .a)"
cat >"$prefix/lib/pkgconfig/libzmq.pc" <<EOF
prefix=$prefix
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: libzmq
Description: ZeroMQ, static, for Windows
Version: $zmq_version
Libs: -L\${libdir} -l${zmq_lib#lib} -lws2_32 -liphlpapi -lrpcrt4
Cflags: -I\${includedir} -DZMQ_STATIC
EOF

# --- Header-only libraries: the native packages' headers, which do not depend on the platform.
ln -s /usr/include/boost "$prefix/include/boost"
ln -s /usr/include/nlohmann "$prefix/include/nlohmann"
ln -s /usr/include/zmq.hpp "$prefix/include/zmq.hpp"
ln -s /usr/include/zmq_addon.hpp "$prefix/include/zmq_addon.hpp"
mkdir -p "$prefix/lib/cmake/nlohmann_json"
cat >"$prefix/lib/cmake/nlohmann_json/nlohmann_jsonConfig.cmake" <<EOF
# nlohmann-json $(dpkg-query -W -f='${Version}' nlohmann-json3-dev), header-only.
if(NOT TARGET nlohmann_json::nlohmann_json)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "\${CMAKE_CURRENT_LIST_DIR}/../../../include")
endif()
set(nlohmann_json_FOUND TRUE)
EOF

{
  echo "key $key"
  echo "compiler $compiler"
  echo "sources:"
  printf '%s' "$fetched"
  echo "native versions:"
  printf '%s' "$versions"
} >"$prefix/MANIFEST"
cp "$log/times" "$prefix/BUILD-TIMES"
rm -rf "$work"
touch "$prefix/.complete"
echo "Windows libraries built in $((SECONDS - started)) s (steps: $prefix/BUILD-TIMES)" >&2
finish
