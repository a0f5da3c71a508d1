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

# A scratch folder in $work, the list $pids of the processes the script starts
# and $quota_groups of the cgroups it makes: all ended and removed when the
# script exits.
# shellcheck disable=SC2034  # the scripts that source this use them
bench_scratch() {
  work=$(mktemp -d)
  pids=()
  quota_groups=()
  trap bench_cleanup EXIT
}

bench_cleanup() {
  local p g
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  for g in "${quota_groups[@]}"; do  # empty once the nginx worker has exited too
    for _ in $(seq 20); do rmdir "$g" 2>/dev/null && break; sleep 0.1; done
  done
  rm -rf "$work"
}

# proxy_on and load_on: what starts a command pinned to PROXY_CPU or LOAD_CPU
# when that is set, and nothing otherwise.
# shellcheck disable=SC2034  # the scripts that source this use them
bench_pinning() {
  proxy_on=()
  load_on=()
  if [ -n "${PROXY_CPU:-}" ]; then proxy_on=(taskset -c "$PROXY_CPU"); fi
  if [ -n "${LOAD_CPU:-}" ]; then load_on=(taskset -c "$LOAD_CPU"); fi
}
