#!/usr/bin/env bash
# Installs what building Pellix needs (scripts/install-deps.sh) and what its tests
# need besides: GoogleTest, Google Benchmark (the micro-benchmark is built with the
# tests so it keeps compiling), perf (strace where perf cannot trace) and python3
# for the system call count test,
# and Chromium with Node.js and the npm packages that drive it. With --all, also
# what the checks of `scripts/test.sh --all` need: clang with its sanitizer
# runtime for the fuzz targets, and dpkg-dev and systemd for checking the Debian
# package and the service units.
# Idempotent: packages already present are left alone. Run as root (or with sudo).
set -euo pipefail

here="$(dirname "${BASH_SOURCE[0]}")"
bash "$here/install-deps.sh"

packages=(
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  linux-perf strace python3               # the system call count (tests/process/syscall_count.sh)
  chromium                                # the browser test of the access demo page
)
if [ "${1:-}" = --all ]; then
  packages+=(
    clang-14 libclang-rt-14-dev llvm-14   # scripts/fuzz.sh: libFuzzer with its sanitizers, stack symbols
    dpkg-dev file                         # cpack's dependency lookup (dpkg-shlibdeps)
    systemd                               # systemd-analyze verify of the service units
    mmdebstrap                            # scripts/test-distros.sh: Debian 13 and unstable chroots
  )
fi
# Node.js and npm drive that browser; a machine that already has a node keeps it.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  packages+=(nodejs npm)
fi
bash "$here/apt-install.sh" "${packages[@]}"

# The browser test's npm packages, pinned by its package-lock.json.
bash "$here/install-browser-deps.sh"
