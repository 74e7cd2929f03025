#!/usr/bin/env bash
# install-deps.sh - installs those of the Debian packages that the build, the
# tests and CI use which this machine lacks (with sudo when not root); does
# nothing, and needs no network, when every one is there.
set -euo pipefail

packages=(g++ cmake ninja-build googletest libgtest-dev libgmock-dev libbenchmark-dev
          libcfitsio-dev pkg-config valgrind clang libclang-rt-14-dev hyperfine time man-db
          dpkg-dev util-linux groff-base binutils python3 python3-astropy
          python3-dev python3-numpy python3-pandas pybind11-dev python3-pytest python3-pyvo
          libcairo2-dev libpng-dev liberfa-dev libcpp-httplib-dev libmicrohttpd-dev libchealpix-dev python3-lxml libexpat1-dev
          stilts starlink-ecsv-java python3-regions saods9 xvfb xpa-tools
          wcstools fitsverify poppler-utils librsvg2-bin wrk curl)

fail() { echo "install-deps: $*" >&2; exit 1; }
command -v dpkg-query >/dev/null || fail "not a Debian system: install the equivalents of ${packages[*]}"

have() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }
need=()
for pkg in "${packages[@]}"; do
    have "$pkg" || need+=("$pkg")
done
[ ${#need[@]} -eq 0 ] && exit 0

as_root=()
if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || fail "not root and no sudo: install ${need[*]}"
    as_root=(sudo)
fi
echo "install-deps: installing ${need[*]}"
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y -qq --no-install-recommends "${need[@]}"
