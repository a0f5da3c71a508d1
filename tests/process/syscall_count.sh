#!/usr/bin/env bash
# The system calls of a kept-alive request through the built binary, counted:
# bench/syscalls.sh --check runs one client connection of 3,000 requests after a
# warm-up, through the proxy to a python upstream, with strace attached to every
# thread of the proxy, and fails when the calls per request besides epoll_wait
# rise above MAX-CALLS or the epoll_ctl calls per request above MAX-EPOLL-CTL.
# Exits 77 (skipped, for ctest) when strace is not installed or may not attach
# to a running process here (ptrace restricted, as in some containers).
#
# usage: tests/process/syscall_count.sh build-dir max-calls max-epoll-ctl
set -euo pipefail
if [ $# -ne 3 ]; then
  echo "usage: $0 build-dir max-calls max-epoll-ctl" >&2
  exit 2
fi
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

if ! command -v strace >/dev/null; then
  echo "skipped: strace is not installed (scripts/install-test-deps.sh installs it)" >&2
  exit 77
fi
command -v python3 >/dev/null || { echo "python3 is not installed: the check's upstream and load need it" >&2; exit 1; }

# The check attaches to a proxy it did not start; try that on a sleeping process.
log=$(mktemp)
sleep 30 &
target=$!
tracer=
cleanup() {
  if [ -n "$tracer" ]; then kill -INT "$tracer" 2>/dev/null || true; wait "$tracer" 2>/dev/null || true; fi
  kill "$target" 2>/dev/null || true
  wait "$target" 2>/dev/null || true
  rm -f "$log"
}
trap cleanup EXIT
strace -qq -o /dev/null -p "$target" 2>"$log" &
tracer=$!
attached=0
for _ in $(seq 100); do
  if [ "$(awk '/^TracerPid:/ {print $2}' "/proc/$target/status")" = "$tracer" ]; then
    attached=1
    break
  fi
  kill -0 "$tracer" 2>/dev/null || break
  sleep 0.05
done
if [ $attached = 0 ]; then
  echo "skipped: strace may not attach to a running process here:" >&2
  cat "$log" >&2
  exit 77
fi
cleanup
trap - EXIT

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
