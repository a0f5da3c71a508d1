#!/usr/bin/env bash
# Builds the Debian package of Pellix: a Release build for the prefix /usr in
# build-package/, then `cpack -G DEB`. Prints the path of the .deb it made.
#
# Also builds the portable binary: everything but glibc linked in
# (-DPELLIX_PORTABLE=ON, in build-portable/), for the prefix /usr/local, packed
# as build-package/ruma-pellix-proxy-<version>-linux-<arch>.tar.gz with its man
# page, service units, environment file and README. Built on the oldest release
# Pellix supports (Debian 12, glibc 2.36), it runs on every newer glibc Linux
# (scripts/test-distros.sh runs it on Debian 13 and unstable).
#
# Needs the packages of scripts/install-deps.sh and dpkg-dev (dpkg-shlibdeps).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

build=build-package
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DPELLIX_TESTS=OFF -DPELLIX_BENCHMARKS=OFF >/dev/null
cmake --build "$build" >/dev/null
(cd "$build" && cpack -G DEB >/dev/null)

portable=build-portable
cmake -S . -B "$portable" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr/local \
  -DPELLIX_PORTABLE=ON -DPELLIX_TESTS=OFF -DPELLIX_BENCHMARKS=OFF >/dev/null
cmake --build "$portable" >/dev/null
version=$(awk -F= '/^CMAKE_PROJECT_VERSION:/ {print $2}' "$portable/CMakeCache.txt")
name="ruma-pellix-proxy-$version-linux-$(uname -m)"
stage="$portable/stage"
rm -rf "$stage"
DESTDIR="$PWD/$stage" cmake --install "$portable" --strip >/dev/null
mkdir -p "$stage/$name"
mv "$stage/usr/local"/* "$stage/$name/"
cat >"$stage/$name/INSTALL" <<TEXT
Pellix $version, the portable binary: runs on any x86-64 Linux with glibc 2.36
or newer (Debian 12 and later, Ubuntu 23.04 and later, current Fedora and Arch).

Install under /usr/local (the paths the units and the environment file name):

  sudo tar -C /usr/local --strip-components=1 -xzf $name.tar.gz
  sudoedit /usr/local/etc/default/ruma-pellix-proxy   # set DEV_PROXY_DOMAIN_SUFFIX
  sudo systemctl daemon-reload
  sudo systemctl enable --now ruma-pellix-proxy

Or run it where it lies: bin/ruma-pellix-proxy -domain-suffix localhost
(man share/man/man1/ruma-pellix-proxy.1.gz; share/doc/ruma-pellix-proxy/README.md).
TEXT
tar -C "$stage" --owner=0 --group=0 --sort=name -czf "$build/$name.tar.gz" "$name"
ls "$PWD/$build"/ruma-pellix-proxy_*.deb
