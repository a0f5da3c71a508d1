#!/usr/bin/env bash
# Installs what is missing, builds everything with warnings as errors (into
# build-test/) and runs every test, then builds the Debian package and checks it
# installed (scripts/check-package.sh). Then the same sources again under sanitizers:
# every test built with AddressSanitizer and UndefinedBehaviorSanitizer (into
# build-asan/), and the tests that drive many connections and tunnels at once
# built with ThreadSanitizer (into build-tsan/). Exits non-zero when a build step
# or a test fails.
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."
bash scripts/install-test-deps.sh
cmake -S . -B build-test -G Ninja -DPELLIX_WERROR=ON
cmake --build build-test
ctest --test-dir build-test --output-on-failure

# The Debian package: its files and dependencies, installed with apt, the binary,
# its man page and the service units checked (this installs it on the machine).
bash scripts/check-package.sh

# A sanitizer report ends the process that made it. The tests hand these options
# on to every proxy they start, with log_path pointing at files they read once the
# proxy has ended, so a report in the proxy fails the test that drove it.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

# No -Werror in the sanitized trees: g++ warns falsely about instrumented code
# (-Wmaybe-uninitialized in Beast's parser, -Wtsan on Asio's fences); build-test
# holds the warnings to account.
cmake -S . -B build-asan -G Ninja -DPELLIX_SANITIZE=address,undefined -DPELLIX_BENCHMARKS=OFF
cmake --build build-asan
# The browser test is left out: node starts its proxy, outside the report capture
# of tests/support, and its requests reach nothing the process tests do not.
ctest --test-dir build-asan --output-on-failure --label-exclude browser

cmake -S . -B build-tsan -G Ninja -DPELLIX_SANITIZE=thread -DPELLIX_BENCHMARKS=OFF
cmake --build build-tsan --target process_test
ctest --test-dir build-tsan --output-on-failure --no-tests=error -R \
  '^process\.(healthEndpoint\.answersManyConcurrentConnections|handleUpgrade\.carriesAThousandConcurrentTunnelsWhileServingPlainRequests)$'

# Every fuzz target for a short, bounded time from its seed corpus; a crash, a
# leak or a sanitizer report fails the run (longer runs: scripts/fuzz.sh 600).
bash scripts/fuzz.sh 20
