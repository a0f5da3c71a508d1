#!/usr/bin/env bash
# usage: scripts/test.sh [--all]
#
# Installs what is missing, builds everything with warnings as errors (into
# build-test/: the binary, the tests and the micro-benchmark) and runs every test,
# two at a time. Exits non-zero when a build step or a test fails.
#
# --all adds what CI checks on top, with what those checks need installed: that
# the benchmarks' packages would install, the Debian package built and checked
# installed (scripts/check-package.sh), every test again built with
# AddressSanitizer and UndefinedBehaviorSanitizer and with assertions on
# (build-asan/), the tests that drive many connections and tunnels at once
# built with ThreadSanitizer (build-tsan/), and every fuzz target for a short
# time (scripts/fuzz.sh), and the build, a served request and the tests on
# Debian 13 and Debian unstable, each in a chroot (scripts/test-distros.sh).
set -euo pipefail

all=0
case "${1:-}" in
  "") ;;
  --all) all=1 ;;
  *) echo "usage: $0 [--all]" >&2; exit 2 ;;
esac

cd "$(dirname "${BASH_SOURCE[0]}")/.."
if [ $all = 1 ]; then
  bash scripts/install-test-deps.sh --all
else
  bash scripts/install-test-deps.sh
fi

# Line tables only (-g1) for the proxy and its libraries: reports and stacks keep
# file and line, and the tree builds in much less time than with -g. A tree
# for a debugger: cmake -S . -B build-debug -G Ninja -DCMAKE_BUILD_TYPE=Debug.
tree_flags=(-G Ninja "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG")

cmake -S . -B build-test "${tree_flags[@]}" -DPELLIX_WERROR=ON
cmake --build build-test
# PELLIX_CTEST_ARGS: more ctest arguments, such as a label left out where a
# browser cannot start (scripts/test-distros.sh).
# shellcheck disable=SC2086 # words of their own
ctest --test-dir build-test --output-on-failure -j 2 ${PELLIX_CTEST_ARGS:-}

if [ $all = 0 ]; then
  exit 0
fi

# The benchmarks install their own peers and load (bench/install-deps.sh); apt
# must be able to add them on top of the build packages.
bash bench/install-deps.sh --check

# The README's run command on this machine: scripts/run.sh builds and serves.
bash scripts/check-run.sh

# The Debian package: its files and dependencies, installed with apt, the binary,
# its man page and the service units checked (this installs it on the machine).
bash scripts/check-package.sh
# The portable binary scripts/package.sh made beside it, here (and in the chroots
# of scripts/test-distros.sh, below).
bash scripts/check-portable.sh build-portable/ruma-pellix-proxy

# The process tests once more, against the Release binary users run (Asio and
# Beast inline, as the package and scripts/run.sh build it, here the package's)
# rather than the test tree's (Asio and Beast compiled once, apart). The browser
# test and the count start their own binaries.
PELLIX_PROXY_BINARY="$PWD/build-package/ruma-pellix-proxy" ctest --test-dir build-test --output-on-failure -j 2 \
  --no-tests=error -R '^process\.' --label-exclude 'browser|count'

# A sanitizer report ends the process that made it. The tests hand these options
# on to every proxy they start, with log_path pointing at files they read once the
# proxy has ended, so a report in the proxy fails the test that drove it.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

# No -Werror in the sanitized trees: g++ warns falsely about instrumented code
# (-Wmaybe-uninitialized in Beast's parser, -Wtsan on Asio's fences); build-test
# holds the warnings to account.
# This tree also keeps assert() on (no -DNDEBUG): the checks of our own
# invariants, such as a connection half's verbs called in its phase, and the
# libraries' own, run under every test here.
# It also builds Asio's public reads (PELLIX_ASIO_INTERNALS=OFF, as with a Boost
# whose Asio was not checked), so that path runs the whole suite on every run.
cmake -S . -B build-asan -G Ninja "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1" -DPELLIX_SANITIZE=address,undefined \
  -DPELLIX_BENCHMARKS=OFF -DPELLIX_ASIO_INTERNALS=OFF
cmake --build build-asan
# The browser test is left out: node starts its proxy, outside the report capture
# of tests/support, and its requests reach nothing the process tests do not.
ctest --test-dir build-asan --output-on-failure -j 2 --label-exclude browser

cmake -S . -B build-tsan "${tree_flags[@]}" -DPELLIX_SANITIZE=thread -DPELLIX_BENCHMARKS=OFF
cmake --build build-tsan --target process_test
ctest --test-dir build-tsan --output-on-failure --no-tests=error -R \
  '^process\.(healthEndpoint\.answersManyConcurrentConnections|handleUpgrade\.carriesAThousandConcurrentTunnelsWhileServingPlainRequests|inspector\.recordsTheExchangesOfEveryWorkerThread)$'

# Every fuzz target for a short, bounded time from its seed corpus; a crash, a
# leak or a sanitizer report fails the run (longer runs: scripts/fuzz.sh 600).
bash scripts/fuzz.sh 20

# The newer Debian releases, each in a chroot: Debian 13 (g++ 14, Boost 1.83) and
# unstable (g++ 16, Boost 1.92): scripts/run.sh builds and serves there, and
# scripts/test.sh passes with warnings as errors.
bash scripts/test-distros.sh trixie sid
