#!/usr/bin/env bash
# Installs what building needs and is missing (scripts/install-deps.sh) and builds
# the Release binary into build/ruma-pellix-proxy, the binary scripts/run.sh
# starts.
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELLIX_TESTS=OFF -DPELLIX_BENCHMARKS=OFF >/dev/null
cmake --build build --target ruma-pellix-proxy
