#!/usr/bin/env bash
# Installs what building Pellix needs and the peers and load of the benchmarks:
# nginx and HAProxy as the proxies beside it, wrk, ab, python3 and curl as the load,
# strace for bench/syscalls.sh, Google Benchmark for
# build-release/bench/hot_path_bench, Debian's matplotlib for bench/chart.py
# (run with /usr/bin/python3, the interpreter it is installed for), and for
# bench/pageload.sh Debian's Chromium with Node.js, playwright-core (as the
# browser tests pin it) and Vite (as bench/pageload/package-lock.json pins it).
# python3-munkres is named beside matplotlib: it satisfies python3-fonttools
# without python3-scipy, whose python3-pythran pulls libboost-dev 1.74, which
# conflicts with the Boost 1.81 packages the build installed.
# Idempotent: packages already present are left alone. Run as root (or with sudo).
# With --check, installs nothing and fails when apt could not install them on top
# of what this machine has (scripts/test.sh --all checks that).
set -euo pipefail

here="$(dirname "${BASH_SOURCE[0]}")"
packages=(nginx-light haproxy wrk apache2-utils python3 python3-matplotlib python3-munkres curl strace libbenchmark-dev
  chromium)
# A machine that already has a node keeps it.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  packages+=(nodejs npm)
fi
if [ "${1:-}" = --check ]; then
  bash "$here/../scripts/apt-install.sh" --simulate "${packages[@]}"
  exit 0
fi
bash "$here/../scripts/install-deps.sh"
bash "$here/../scripts/apt-install.sh" "${packages[@]}"
bash "$here/../scripts/install-browser-deps.sh"
# Vite for bench/pageload.sh; a tree that already matches the lock file is left alone.
if ! { [ -d "$here/pageload/node_modules" ] && (cd "$here/pageload" && npm ls --all >/dev/null 2>&1); }; then
  (cd "$here/pageload" && npm ci --no-audit --no-fund --loglevel=error)
fi
