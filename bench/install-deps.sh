#!/usr/bin/env bash
# Installs what building Pellix needs and the peers and load of the benchmarks:
# nginx and HAProxy as the proxies beside it, wrk, python3 and curl as the load, and
# Google Benchmark for build-release/bench/hot_path_bench.
# Idempotent: packages already present are left alone. Run as root (or with sudo).
set -euo pipefail

here="$(dirname "${BASH_SOURCE[0]}")"
bash "$here/../scripts/install-deps.sh"
bash "$here/../scripts/apt-install.sh" nginx-light haproxy wrk python3 curl libbenchmark-dev
