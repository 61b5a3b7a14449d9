#!/usr/bin/env bash
# Draws the Performance section's pictures from the benchmarks' own
# output, as SVG, with Debian's gnuplot (scripts/deps.sh, bench group):
#
#   bench/plot.sh scale PAIR_BENCH_OUTPUT SVG
#       time of list and get, cold and warm, and of one inih parse against
#       the number of clients, log-log, from the summary table that
#       build/bench/pair_bench prints last;
#   bench/plot.sh memory MEMORY_BENCH_DATA CLIENTS SVG
#       the host's peak and settled resident set against the number of
#       connections at CLIENTS clients, one line per server, from the file
#       that bench/memory_bench.sh --data writes.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if ! command -v gnuplot >/dev/null; then
  # shellcheck source=scripts/deps.sh
  . "$root/scripts/deps.sh"
  vorn_install_deps bench
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

case "${1:-}" in
  scale)
    [ $# -eq 3 ] || { sed -n '/^#   bench/,/^#$/p' "$0" >&2; exit 2; }
    # The summary's rows: the name, then ms and x inih per size.
    awk 'BEGIN { split("100 1000 10000 50000", n) }
         $1 ~ /^(inih_parse|list_cold|list_warm|get_cold|get_warm)$/ && NF >= 9 {
           for (i = 1; i <= 4; i++) print $1, n[i], $(2 * i) > ("'"$work"'/" $1 ".dat")
         }' "$2"
    gnuplot <<GP
set terminal svg size 720,460 dynamic font "sans,12"
set output "$3"
set logscale xy
set grid
set key top left
set xlabel "clients (10 shares each)"
set ylabel "ms per call (median)"
set title "list (all, by name, with shares) and get (100 IDs): cold, warm, and one inih parse"
plot "$work/list_cold.dat" using 2:3 with linespoints title "list cold", \
     "$work/list_warm.dat" using 2:3 with linespoints title "list warm", \
     "$work/get_cold.dat" using 2:3 with linespoints title "get cold", \
     "$work/get_warm.dat" using 2:3 with linespoints title "get warm", \
     "$work/inih_parse.dat" using 2:3 with linespoints dashtype 2 title "inih parse"
GP
    ;;
  memory)
    [ $# -eq 4 ] || { sed -n '/^#   bench/,/^#$/p' "$0" >&2; exit 2; }
    servers=$(awk -v c="$3" '$1 == c { print $2 }' "$2" | awk '!seen[$0]++')
    plot=""
    for s in $servers; do
      awk -v c="$3" -v s="$s" '$1 == c && $2 == s { print $3, $4, $5 }' "$2" | sort -n \
        >"$work/$s.dat"
      label=${s//_/ }
      [ "$label" != "--host" ] || label="before (--host)"
      plot+="\"$work/$s.dat\" using 1:2 with linespoints title \"$label: peak\", "
      plot+="\"$work/$s.dat\" using 1:3 with linespoints dashtype 2 title \"$label: 10 s after\", "
    done
    gnuplot <<GP
set terminal svg size 720,460 dynamic font "sans,12"
set output "$4"
set logscale x 2
set grid
set key top left
set xlabel "connections asking for the whole list"
set ylabel "host resident set (MiB)"
set title "webapi-host memory, $3 clients, whole list by name with shares"
plot ${plot%, }
GP
    ;;
  *)
    sed -n '/^#   bench/,/^#$/p' "$0" >&2
    exit 2
    ;;
esac
