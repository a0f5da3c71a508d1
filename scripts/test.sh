#!/usr/bin/env bash
# Installs what is missing, builds everything with warnings as errors (into
# build-test/) and runs every test. Exits non-zero when a build step or a test fails.
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."
bash scripts/install-deps.sh
cmake -S . -B build-test -G Ninja -DPELLIX_WERROR=ON
cmake --build build-test
ctest --test-dir build-test --output-on-failure
