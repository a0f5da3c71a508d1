#!/usr/bin/env bash
# Builds the Debian package of Pellix: a Release build for the prefix /usr in
# build-package/, then `cpack -G DEB`. Prints the path of the .deb it made.
# Needs the packages of scripts/install-deps.sh and dpkg-dev (dpkg-shlibdeps).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

build=build-package
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DPELLIX_TESTS=OFF -DPELLIX_BENCHMARKS=OFF >/dev/null
cmake --build "$build" >/dev/null
(cd "$build" && cpack -G DEB >/dev/null)
ls "$PWD/$build"/ruma-pellix-proxy_*.deb
