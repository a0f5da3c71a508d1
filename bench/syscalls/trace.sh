# shellcheck shell=bash
# shellcheck disable=SC2154  # the variables bench/syscalls.sh sets
# Sourced by bench/syscalls.sh: attaching strace or perf to a proxy, running one
# scenario's load under it and counting the calls it saw.

# Whether strace ($1) traces every thread of the process $2.
strace_attached() {  # strace-pid traced-pid
  local task
  for task in /proc/"$2"/task/*; do
    [ "$(awk '/^TracerPid:/ {print $2}' "$task/status" 2>/dev/null)" = "$1" ] || return 1
  done
}

# Whether perf ($1) has its events open on the proxy. perf says nothing when it
# starts counting: the events open, and a second more is left for the rest.
perf_attached() {  # perf-pid traced-pid
  find "/proc/$1/fd" -lname 'anon_inode:*perf_event*' 2>/dev/null | grep -q . || return 1
  sleep 1
}

# Waits until the tracer ($2, named $1) has attached to the process $3 ($4 names
# it), as ${1}_attached sees it; fails with the tracer's log $5 when it has not.
await_tracer() {  # strace|perf tracer-pid traced-pid who log
  for _ in $(seq 200); do
    "${1}_attached" "$2" "$3" && return 0
    kill -0 "$2" 2>/dev/null || break
    sleep 0.05
  done
  if [ "$1" = perf ]; then echo "perf trace could not attach to $4:" >&2; else echo "strace could not attach to $4:" >&2; fi
  cat "$5" >&2
  return 1
}

# Counts the calls of the trace $1: prints "name calls empty-reads" per call.
count_calls() {  # trace
  if [ "$tracer_kind" = perf ]; then
    # The summary's rows, one table per thread: name, calls, errors, times.
    awk 'NF >= 8 && $1 ~ /^[a-z0-9_]+$/ && $2 ~ /^[0-9]+$/ && $3 ~ /^[0-9]+$/ {
        calls[$1] += $2
        if ($1 ~ /^(recv|recvfrom|recvmsg|read|readv)$/) empty[$1] += $3
      }
      END {for (n in calls) print n, calls[n], empty[n] + 0}' "$1"
    return
  fi
  awk '{
    sub(/^[0-9]+ +/, "")
    if (match($0, /^<\.\.\. [a-z0-9_]+ resumed>/)) {
      name = substr($0, 6, RLENGTH - 14)  # counted where it started; only the result is here
    } else if (match($0, /^[a-z0-9_]+\(/)) {
      name = substr($0, 1, RLENGTH - 1)
      calls[name]++
    } else {
      next
    }
    if (name ~ /^(recv|recvfrom|recvmsg|read|readv)$/ && $0 ~ /= -1 EAGAIN/) empty[name]++
  }
  END {for (n in calls) print n, calls[n], empty[n] + 0}' "$1"
}

# Attaches the tracer to the process $1 ($2 names it), writing into the directory
# $3; sets tracer to its pid, and fails when it could not attach.
start_tracer() {  # traced-pid who dir
  if [ "$tracer_kind" = perf ]; then
    perf trace -s -p "$1" -o "$3/trace" 2>"$3/tracer.log" &
  else
    strace -f -qq -s 0 -o "$3/trace" -p "$1" 2>"$3/tracer.log" &
  fi
  tracer=$!
  pids+=("$tracer")
  await_tracer "$tracer_kind" "$tracer" "$1" "$2" "$3/tracer.log"
}

# Runs one scenario through one proxy: the load warms up, the tracer attaches,
# the counted part runs, the tracer detaches, the load closes. Writes the counts
# to $work/<proxy>-<scenario>.counts; fails, having stopped the load and the
# tracer, when the load or the tracer did.
run_scenario() {  # proxy scenario counted-requests port host
  local dir="$work/$1-$2" load tracer='' who=$1 ok=1
  if [ "$1" = pellix ]; then who="the proxy"; elif [ "$1" = nginx ]; then who="nginx's worker"; fi
  mkdir "$dir"
  "${load_on[@]}" timeout 900 python3 bench/load/syscalls.py "$2" --port "$4" --host "$5" \
    --marks "$dir" --warmup "$warmup" --count "$3" --connections "$connections" --message-bytes "$message_bytes" &
  load=$!
  pids+=("$load")
  if ! bench_await_mark "$dir/ready" "$load" || ! start_tracer "${traced_of[$1]}" "$who" "$dir"; then
    ok=0
  else
    touch "$dir/go"
    if bench_await_mark "$dir/done" "$load"; then
      sleep 0.3  # the proxy's work after the last answer: its log line, closing the last connection
    else
      ok=0
    fi
  fi
  if [ -n "$tracer" ]; then
    kill -INT "$tracer" 2>/dev/null || true
    wait "$tracer" || true  # the tracer ends with the signal's status
  fi
  touch "$dir/end"
  if [ $ok = 1 ]; then
    wait "$load" || ok=0
  else
    kill "$load" 2>/dev/null || true
    wait "$load" 2>/dev/null || true
  fi
  [ $ok = 1 ] || return 1
  count_calls "$dir/trace" >"$work/$1-$2.counts"
}
