# shellcheck shell=bash
# shellcheck disable=SC2154  # the variables bench/syscalls.sh sets
# Sourced by bench/syscalls.sh: the figures of the counts files and the tables
# of calls per request.

# A figure of the counts file $1, divided by $2, with $4 decimals (2 when not
# given): the calls of the name $3, or with $3 "@total" every call but
# epoll_wait, "@empty" the reads that found nothing. "-" when there is no file.
figure() {  # counts divisor name [decimals]
  if [ ! -f "$1" ]; then
    printf '%s' -
    return
  fi
  awk -v n="$3" -v d="${4:-2}" -v r="$2" '
    n == "@total" && $1 != "epoll_wait" {s += $2}
    n == "@empty" {s += $3}
    $1 == n {s += $2}
    END {printf "%.*f", d, s / r}' "$1"
}

# The table: calls per request by name, the names of the list first, a column
# per "label counts-file divisor" triple. With apart=1 epoll_wait has its row
# after the total instead of among the names.
order=(recv recvfrom recvmsg send sendto sendmsg writev write read readv epoll_ctl epoll_wait accept accept4 socket
  connect close ioctl fcntl setsockopt getsockopt getsockname shutdown)
table() {  # apart label counts divisor [label counts divisor ...]
  local apart=$1 n i seen
  shift
  local -a labels=() files=() divisors=() names=()
  while [ $# -gt 0 ]; do
    labels+=("$1"); files+=("$2"); divisors+=("$3")
    shift 3
  done
  seen=$(for f in "${files[@]}"; do if [ -f "$f" ]; then awk '{print $1}' "$f"; fi; done | sort -u)
  for n in "${order[@]}"; do
    if grep -qx "$n" <<<"$seen"; then names+=("$n"); fi
  done
  for n in $seen; do
    case " ${order[*]} " in *" $n "*) ;; *) names+=("$n") ;; esac
  done
  printf '%-24s' ""
  for i in "${!labels[@]}"; do printf ' %10s' "${labels[$i]}"; done
  echo
  for n in "${names[@]}"; do
    if [ "$apart" = 1 ] && [ "$n" = epoll_wait ]; then continue; fi
    printf '%-24s' "$n"
    for i in "${!files[@]}"; do printf ' %10s' "$(figure "${files[$i]}" "${divisors[$i]}" "$n")"; done
    echo
  done
  printf '%-24s' "total w/o epoll_wait"
  for i in "${!files[@]}"; do printf ' %10s' "$(figure "${files[$i]}" "${divisors[$i]}" @total)"; done
  echo
  if [ "$apart" = 1 ]; then
    printf '%-24s' "epoll_wait"
    for i in "${!files[@]}"; do printf ' %10s' "$(figure "${files[$i]}" "${divisors[$i]}" epoll_wait)"; done
    echo
  fi
  printf '%-24s' "reads that found nothing"
  for i in "${!files[@]}"; do printf ' %10s' "$(figure "${files[$i]}" "${divisors[$i]}" @empty)"; done
  echo
}
