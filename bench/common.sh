# shellcheck shell=bash
# Sourced by the bench scripts for what each needs before it starts.

# The Release binary in the build directory $1, built there when missing.
bench_binary() {  # build-dir
  if [ ! -x "$1/ruma-pellix-proxy" ]; then
    cmake -S . -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELLIX_TESTS=OFF -DPELLIX_BENCHMARKS=OFF >/dev/null
    ninja -C "$1" ruma-pellix-proxy >/dev/null
  fi
}

# Raises this shell's descriptor limit to at least $1, which every process the
# script starts afterwards inherits; exits when it cannot. $2 says what needs it.
bench_descriptor_limit() {  # count what
  if [ "$(ulimit -n)" != unlimited ] && [ "$(ulimit -n)" -lt "$1" ]; then
    ulimit -n "$1" || { echo "ulimit -n $(ulimit -n) is below the $1 that $2 need" >&2; exit 1; }
  fi
}
