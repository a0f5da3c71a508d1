#!/usr/bin/env bash
# The system calls of a kept-alive request through the built binary, counted at
# full speed: bench/syscalls.sh --check runs one client connection of 3,000
# requests after a warm-up, through the proxy to a python upstream, with
# `perf trace` counting every thread's calls on the kernel's tracepoints (the
# proxy is never stopped, so the reads that find nothing are counted as they
# happen), and fails when the calls per request besides epoll_wait rise above
# MAX-CALLS or the epoll_ctl calls per request above MAX-EPOLL-CTL.
#
# Where perf cannot trace here (not installed, or not allowed), strace counts
# instead and the output says so: strace stops the proxy at every call, which
# lets the next request arrive before each read, so it hides the reads that find
# nothing and could not tell a build whose reads try first from one whose reads
# wait. Exits 77 (skipped, for ctest) when neither may attach to a running process.
#
# usage: tests/process/syscall_count.sh build-dir max-calls max-epoll-ctl
set -euo pipefail
if [ $# -ne 3 ]; then
  echo "usage: $0 build-dir max-calls max-epoll-ctl" >&2
  exit 2
fi
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
command -v python3 >/dev/null || { echo "python3 is not installed: the check's upstream and load need it" >&2; exit 1; }

# Whether tracer $1 attaches to a running process here: tried on a sleeping one.
attaches() {  # perf | strace
  command -v "$1" >/dev/null || return 1
  local log target tracer ok=1
  log=$(mktemp)
  sleep 30 &
  target=$!
  if [ "$1" = perf ]; then
    perf trace -s -p "$target" -o /dev/null 2>"$log" &
  else
    strace -qq -o /dev/null -p "$target" 2>"$log" &
  fi
  tracer=$!
  for _ in $(seq 100); do
    if [ "$1" = perf ]; then
      find "/proc/$tracer/fd" -lname 'anon_inode:*perf_event*' 2>/dev/null | grep -q . && { ok=0; break; }
    else
      [ "$(awk '/^TracerPid:/ {print $2}' "/proc/$target/status")" = "$tracer" ] && { ok=0; break; }
    fi
    kill -0 "$tracer" 2>/dev/null || break
    sleep 0.05
  done
  kill -INT "$tracer" 2>/dev/null || true
  wait "$tracer" 2>/dev/null || true
  kill "$target" 2>/dev/null || true
  wait "$target" 2>/dev/null || true
  if [ $ok != 0 ]; then
    echo "$1 may not attach to a running process here: $(head -c 300 "$log")" >&2
  fi
  rm -f "$log"
  return $ok
}

if attaches perf; then
  export TRACER=perf
elif attaches strace; then
  echo "counting with strace, which hides the reads that find nothing (linux-perf: scripts/install-test-deps.sh)" >&2
  export TRACER=strace
else
  echo "skipped: neither perf nor strace may attach to a running process here" >&2
  exit 77
fi

# Reads that find nothing rise when the machine is busy and the client falls
# behind; a change that adds calls adds them to every run, so the count passes
# when one of three runs is within the limits.
for run in 1 2 3; do
  if bash "$here/../../bench/syscalls.sh" --check "$2" --max-epoll-ctl "$3" "$1"; then
    exit 0
  fi
  echo "run $run above the limits" >&2
done
exit 1
