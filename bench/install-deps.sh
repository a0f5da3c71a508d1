#!/usr/bin/env bash
# Installs what building Pellix needs and the peers and load of the benchmarks:
# nginx and HAProxy as the proxies beside it, wrk, ab, python3 and curl as the load,
# strace for bench/syscalls.sh, Google Benchmark for
# build-release/bench/hot_path_bench, and Debian's matplotlib for bench/chart.py
# (run with /usr/bin/python3, the interpreter it is installed for).
# python3-munkres is named beside matplotlib: it satisfies python3-fonttools
# without python3-scipy, whose python3-pythran pulls libboost-dev 1.74, which
# conflicts with the Boost 1.81 packages the build installed.
# Idempotent: packages already present are left alone. Run as root (or with sudo).
# With --check, installs nothing and fails when apt could not install them on top
# of what this machine has (scripts/test.sh --all checks that).
set -euo pipefail

here="$(dirname "${BASH_SOURCE[0]}")"
packages=(nginx-light haproxy wrk apache2-utils python3 python3-matplotlib python3-munkres curl strace libbenchmark-dev)
if [ "${1:-}" = --check ]; then
  bash "$here/../scripts/apt-install.sh" --simulate "${packages[@]}"
  exit 0
fi
bash "$here/../scripts/install-deps.sh"
bash "$here/../scripts/apt-install.sh" "${packages[@]}"
