#!/usr/bin/env bash
# /healthz against nginx serving the same bytes: wrk -t2 -c50 on the same
# cores, alternating the two servers round by round, then the medians of
# requests/s and of the 99th percentile latency and their ratios.
#
# Usage: healthz_bench.sh VANTOREL_BINARY [rounds] [seconds per run]
set -euo pipefail

binary=$1
rounds=${2:-3}
seconds=${3:-5}
# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
bench_setup healthz_bench nginx wrk curl

# The exporter, logging as a user would configure it; /healthz never asks
# syslog-ng anything, so no control socket is needed.
vport=$(free_port)
start_exporter vantorel "$vport" "$dir/none.ctl"
wait_port "$vport"

# nginx serving the same bytes.
nport=$(free_port)
start_nginx "$nport" "http://127.0.0.1:$vport/healthz"
wait_port "$nport"

: >"$dir/v.txt"
: >"$dir/n.txt"
for _ in $(seq "$rounds"); do
  wrk_run http "$vport" >>"$dir/v.txt"
  wrk_run http "$nport" >>"$dir/n.txt"
done
v_rps=$(cut -d' ' -f1 "$dir/v.txt" | median)
n_rps=$(cut -d' ' -f1 "$dir/n.txt" | median)
v_p99=$(cut -d' ' -f2 "$dir/v.txt" | median)
n_p99=$(cut -d' ' -f2 "$dir/n.txt" | median)

echo "healthz_bench: wrk -t2 -c50 -d${seconds}s, median of $rounds alternating rounds"
printf '%-10s %12s %10s\n' server "requests/s" "p99_ms"
printf '%-10s %12.0f %10.2f\n' vantorel "$v_rps" "$v_p99" nginx "$n_rps" "$n_p99"
echo "figures:"
ratio "/healthz requests/s / nginx serving the same bytes" "$v_rps" "$n_rps"
ratio "/healthz p99 latency / nginx p99 latency" "$v_p99" "$n_p99"
