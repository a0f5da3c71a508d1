#!/usr/bin/env bash
# Installs the Debian packages that building and running Pellix need, and nothing
# else: the compiler, CMake, Ninja, Boost 1.81, utf8proc and RE2. The tests and the
# benchmarks add their own (scripts/install-test-deps.sh, bench/install-deps.sh).
# Idempotent: packages already present are left alone. Run as root (or with sudo).
set -euo pipefail

bash "$(dirname "${BASH_SOURCE[0]}")/apt-install.sh" \
  build-essential cmake ninja-build pkg-config \
  libboost1.81-dev libboost-url1.81-dev libboost-json1.81-dev \
  libutf8proc-dev libre2-dev
