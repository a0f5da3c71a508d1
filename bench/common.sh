# shellcheck shell=bash
# Sourced by the bench scripts, from the top of the tree, for what they share:
# building the binary, scratch space, free ports, the peers' configurations
# rendered from the templates in bench/conf/, starting a proxy (Pellix, nginx or
# HAProxy) pinned to a CPU, waiting for its port and stopping it, CPU and median
# figures, and record (bench/results.sh).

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

# The start of every script, once it has cd'ed to the top of the tree: the peers
# and load installed (or checked), and the Release binary in the build directory
# $1, built there when missing.
bench_prepare() {  # build-dir
  bash bench/install-deps.sh
  bench_binary "$1"
}

# A port that nothing listens on now.
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# Prints the template bench/conf/$1 with every @NAME@ replaced by the value of the
# NAME=value arguments that follow; a value may span lines. A line that holds
# nothing but a placeholder that is empty or not given is left out. Fails when
# any other placeholder is left.
bench_conf() {  # template NAME=value...
  local template=$1 text kv name
  text=$'\n'$(<"bench/conf/$template")$'\n'
  shift
  for kv; do
    name=${kv%%=*}
    if [ -n "${kv#*=}" ]; then text=${text//"@$name@"/"${kv#*=}"}; fi
  done
  while [[ $text =~ $'\n'[[:blank:]]*@[A-Z_]+@[[:blank:]]*$'\n' ]]; do
    text=${text/"${BASH_REMATCH[0]}"/$'\n'}
  done
  for kv; do
    name=${kv%%=*}
    text=${text//"@$name@"/}
  done
  if [[ $text =~ @[A-Z_]+@ ]]; then
    echo "bench_conf $template: no value for ${BASH_REMATCH[0]}" >&2
    return 1
  fi
  printf '%s' "${text#$'\n'}"
}

# The command prefix in the array on that pins to the CPU list $1: none when empty.
bench_on() {  # cpu
  on=()
  if [ -n "$1" ]; then on=(taskset -c "$1"); fi
}

# The start of a proxy or peer: each is started in the background pinned to the
# CPU $1 (unpinned when empty), added to pids, and started set to its pid.
#
# nginx on the config file $2, its folder the prefix; stderr in that folder.
bench_nginx() {  # cpu conf
  local dir
  dir=$(dirname "$2")
  bench_on "$1"
  "${on[@]}" nginx -p "$dir" -c "$2" -e "$dir/error.log" >/dev/null 2>"$dir/stderr" &
  started=$!
  pids+=("$started")
}

# HAProxy on the config file $2; its stderr beside it, in a .log.
bench_haproxy() {  # cpu conf
  bench_on "$1"
  "${on[@]}" haproxy -db -f "$2" >/dev/null 2>"${2%.*}.log" &
  started=$!
  pids+=("$started")
}

# Pellix from $build on the port $2, for the upstream ports $3 (comma-separated)
# under the domain suffix $4 (localhost when not given).
# shellcheck disable=SC2154  # build: set by the script that sources this
bench_pellix() {  # cpu port allowed-ports [domain-suffix]
  bench_on "$1"
  "${on[@]}" "$build/ruma-pellix-proxy" -port "$2" -domain-suffix "${4:-localhost}" -allowed-ports "$3" >/dev/null &
  started=$!
  pids+=("$started")
}

# Renders the template $2 into the file $3 and starts the proxy $1 (nginx or
# haproxy) on it, pinned to the CPU $4; the NAME=value arguments after are the
# template's. nginx gets a folder of its own: $3's.
bench_peer() {  # nginx|haproxy template file cpu NAME=value...
  mkdir -p "$(dirname "$3")"
  bench_conf "$2" "${@:5}" >"$3"
  "bench_$1" "$4" "$3"
}

# Stops the process $1 and waits for it.
bench_stop() {  # pid
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

# Whether something listens on the port $1 (it connects).
bench_listening() {  # port
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

# Waits up to 5 s for something to listen on each port; fails saying which not.
bench_wait_port() {  # port...
  local port
  for port; do
    for _ in $(seq 100); do
      bench_listening "$port" && continue 2
      sleep 0.05
    done
    echo "nothing listens on port $port" >&2
    return 1
  done
}

# Waits up to 30 s until a GET of the URL $1 with the Host $2 has a 2xx answer.
bench_wait_answer() {  # url host
  for _ in $(seq 300); do
    curl -fs -o /dev/null -H "Host: $2" "$1" && return 0
    sleep 0.1
  done
  echo "no answer from $1" >&2
  return 1
}

# The child processes of $1 (nginx's worker of its master), comma-separated,
# once there are any (up to 5 s); nothing when none come.
bench_children() {  # pid
  local children=
  for _ in $(seq 100); do
    children=$(tr -s ' ' ',' 2>/dev/null <"/proc/$1/task/$1/children" | sed 's/,$//')
    [ -n "$children" ] && break
    sleep 0.05
  done
  echo "$children"
}

# CPU figures. bench_cpu_ticks: the user and system clock ticks of the processes
# given, summed, on one line; bench_cpu_busy: the busy and total ticks of CPU $1
# so far; bench_tick_us: microseconds a clock tick.
bench_cpu_ticks() {  # pid...
  local p
  for p; do awk '{sub(/.*\) /, ""); print $12, $13}' "/proc/$p/stat"; done | awk '{u += $1; s += $2} END {print u + 0, s + 0}'
}
bench_cpu_busy() {  # cpu
  awk -v c="cpu$1" '$1 == c {t = 0; for (i = 2; i <= NF; i++) t += $i; print t - $5 - $6, t}' /proc/stat
}
bench_tick_us() { awk -v t="$(getconf CLK_TCK)" 'BEGIN {print 1e6 / t}'; }

# The median of the numbers on stdin, and that of the column $2 of the file $1.
median() { sort -g | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }
col() { awk -v c="$2" '{print $c}' "$1" | median; }

# With PROXY_QUOTA=N, lets the process $2 ($1 names it) use only N% of its CPU (a
# CPU bandwidth cgroup, 10 ms period), so that the proxy and not the load side
# sets the rate: on two cores wrk and the upstream can fill the second core
# before a proxy that has a whole core of its own does. Without it, nothing.
bench_limit_cpu() {  # name pid
  [ -n "${PROXY_QUOTA:-}" ] || return 0
  local g quota=$((PROXY_QUOTA * 100))
  if [ -w /sys/fs/cgroup/cpu ]; then  # cgroup v1
    g=/sys/fs/cgroup/cpu/pellix-bench-$1-$$
    mkdir "$g"; quota_groups+=("$g")
    echo 10000 >"$g/cpu.cfs_period_us"; echo "$quota" >"$g/cpu.cfs_quota_us"
  elif grep -qw cpu /sys/fs/cgroup/cgroup.subtree_control 2>/dev/null; then  # cgroup v2
    g=/sys/fs/cgroup/pellix-bench-$1-$$
    mkdir "$g"; quota_groups+=("$g")
    echo "$quota 10000" >"$g/cpu.max"
  else
    echo "PROXY_QUOTA needs a writable cgroup cpu controller" >&2; exit 1
  fi
  echo "$2" >"$g/cgroup.procs"
}

# Waits up to 5 s for the file $1 to have something in it.
bench_await_file() {  # file
  for _ in $(seq 100); do
    [ -s "$1" ] && return 0
    sleep 0.05
  done
  echo "nothing in $1" >&2
  return 1
}

# Waits up to 300 s for the load ($2) to create the file $1; fails when the load
# has ended first.
bench_await_mark() {  # file load-pid
  for _ in $(seq 6000); do
    [ -e "$1" ] && return 0
    if ! kill -0 "$2" 2>/dev/null; then
      wait "$2" || true
      echo "the load ended before $(basename "$1")" >&2
      return 1
    fi
    sleep 0.05
  done
  echo "no $(basename "$1") from the load in 300 s" >&2
  return 1
}

# The line that says which binary of which source and commit is measured.
bench_binary_line() {  # build-dir
  local source_dir commit
  source_dir=$(awk -F= '/^CMAKE_HOME_DIRECTORY:/ {print $2}' "$1/CMakeCache.txt" 2>/dev/null || true)
  commit=$(git -C "${source_dir:-.}" describe --always --dirty 2>/dev/null || echo unknown)
  echo "binary: $1/ruma-pellix-proxy (source ${source_dir:-unknown}, commit $commit)"
}

# The proxies to run beside Pellix: nginx and HAProxy where installed.
bench_installed_proxies() {
  names=(pellix)
  if command -v nginx >/dev/null; then names+=(nginx); fi
  if command -v haproxy >/dev/null; then names+=(haproxy); fi
}

. bench/results.sh
