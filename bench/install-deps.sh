#!/usr/bin/env bash
# Installs what building Pellix needs and the peers and load of the benchmarks:
# nginx and HAProxy as the proxies beside it, wrk, ab, python3 and curl as the load,
# Google Benchmark for build-release/bench/hot_path_bench, and Debian's matplotlib for
# bench/chart.py (run with /usr/bin/python3, the interpreter it is installed for).
# Idempotent: packages already present are left alone. Run as root (or with sudo).
set -euo pipefail

here="$(dirname "${BASH_SOURCE[0]}")"
bash "$here/../scripts/install-deps.sh"
bash "$here/../scripts/apt-install.sh" nginx-light haproxy wrk apache2-utils python3 python3-matplotlib curl libbenchmark-dev
