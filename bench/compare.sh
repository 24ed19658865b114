#!/usr/bin/env bash
# Pairs two commands, A B A B ... for N rounds, and reports the median wall
# time of each and the ratio A / B. Each command's output goes to /dev/null;
# both are started the same way (fork and exec from this shell), so what is
# compared is the commands themselves.
#
#   bench/compare.sh [--rounds N] [--warmup W] [--names "A name" "B name"] -- A ARGS... -- B ARGS...
#
# Prints one line per command and one for the ratio, e.g.
#   A  kelto list            median   12.31 ms
#   B  secret-tool search    median   20.02 ms
#   A/B 0.61
set -euo pipefail
rounds=21
warmup=2
name_a="" name_b=""
while [ $# -gt 0 ]; do
  case "$1" in
    --rounds) rounds="$2"; shift 2 ;;
    --warmup) warmup="$2"; shift 2 ;;
    --names) name_a="$2"; name_b="$3"; shift 3 ;;
    --) shift; break ;;
    *) echo "usage: $0 [--rounds N] [--warmup W] [--names A B] -- A... -- B..." >&2; exit 2 ;;
  esac
done
a=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do a+=("$1"); shift; done
[ "${1:-}" = "--" ] && shift
b=("$@")
[ ${#a[@]} -gt 0 ] && [ ${#b[@]} -gt 0 ] || { echo "$0: two commands, each after --" >&2; exit 2; }
[ -n "$name_a" ] || name_a="${a[*]}"
[ -n "$name_b" ] || name_b="${b[*]}"

# Microseconds of one run; a failing command ends the comparison.
time_us() {
  local start end
  start=$EPOCHREALTIME
  "$@" >/dev/null 2>&1 || { echo "$0: failed: $*" >&2; exit 1; }
  end=$EPOCHREALTIME
  echo $(( (${end/./} - ${start/./}) ))
}
median() { sort -n | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2}'; }

for _ in $(seq 1 "$warmup"); do time_us "${a[@]}" >/dev/null; time_us "${b[@]}" >/dev/null; done
ta=() tb=()
for _ in $(seq 1 "$rounds"); do
  ta+=("$(time_us "${a[@]}")")
  tb+=("$(time_us "${b[@]}")")
done
ma=$(printf '%s\n' "${ta[@]}" | median)
mb=$(printf '%s\n' "${tb[@]}" | median)
awk -v a="$ma" -v b="$mb" -v na="$name_a" -v nb="$name_b" -v n="$rounds" 'BEGIN {
  printf "A    %-58s median %9.2f ms  (%d rounds, paired)\n", na, a / 1000, n
  printf "B    %-58s median %9.2f ms\n", nb, b / 1000
  printf "A/B  %.2f\n", a / b
}'
