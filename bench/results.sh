# shellcheck shell=bash
# Sourced by the bench scripts: `record WORKLOAD PROXY METRIC VALUE` appends the
# line "WORKLOAD<TAB>PROXY<TAB>METRIC<TAB>VALUE" to the file named by RESULTS, and
# does nothing when RESULTS is unset or empty, so a script run by hand prints its
# table only. bench/all.sh collects one such file from every script, and
# bench/chart.py draws it.
#
# PROXY is one of direct, nginx, haproxy, pellix. A METRIC names its unit, and
# bench/chart.py reads which way is better from it: one that ends in "/s" is a
# rate (higher is better); any other is a cost, such as CPU time or memory (lower
# is better). Throughputs are in MB/s and are set against the direct line; other
# rates and every cost are set against nginx.

record() {  # workload proxy metric value
  [ -n "${RESULTS:-}" ] || return 0
  case $2 in
    direct | nginx | haproxy | pellix) ;;
    *) echo "record: unknown proxy '$2'" >&2; return 1 ;;
  esac
  printf '%s\t%s\t%s\t%s\n' "$1" "$2" "$3" "$4" >>"$RESULTS"
}
