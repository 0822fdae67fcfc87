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
for tool in nginx wrk curl; do
  command -v "$tool" >/dev/null || { echo "healthz_bench: $tool is missing (scripts/install-deps)" >&2; exit 1; }
done

dir=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
wait_port() {
  for _ in $(seq 100); do
    curl -sf -o /dev/null "http://127.0.0.1:$1/healthz" && return 0
    sleep 0.1
  done
  echo "healthz_bench: nothing answers on port $1" >&2
  tail -n 5 "$dir"/*.out "$dir"/nginx/error.log >&2 2>/dev/null || true
  exit 1
}

# The exporter, logging as a user would configure it; /healthz never asks
# syslog-ng anything, so no control socket is needed.
vport=$(free_port)
printf 'address: 127.0.0.1\nport: %s\nlog:\n  level: info\n  log_path: %s/vantorel.log\n' \
  "$vport" "$dir" >"$dir/vantorel.yaml"
"$binary" --config "$dir/vantorel.yaml" --socket.path "$dir/none.ctl" >"$dir/vantorel.out" 2>&1 &
pids+=($!)
wait_port "$vport"

# nginx with its packaged defaults for workers, serving the exporter's
# exact body and content type from a file.
nport=$(free_port)
mkdir -p "$dir/www" "$dir/nginx"
curl -sf "http://127.0.0.1:$vport/healthz" >"$dir/www/healthz"
# Started as root, nginx's workers run as an unprivileged user.
chmod 755 "$dir" "$dir/www"
chmod 644 "$dir/www/healthz"
cat >"$dir/nginx.conf" <<EOF
worker_processes auto;
pid $dir/nginx/nginx.pid;
error_log $dir/nginx/error.log;
daemon off;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $dir/nginx;
  proxy_temp_path $dir/nginx;
  fastcgi_temp_path $dir/nginx;
  uwsgi_temp_path $dir/nginx;
  scgi_temp_path $dir/nginx;
  server {
    listen 127.0.0.1:$nport;
    root $dir/www;
    location = /healthz { default_type application/json; }
  }
}
EOF
nginx -c "$dir/nginx.conf" -p "$dir/nginx" &
pids+=($!)
wait_port "$nport"

# One wrk run: "requests/s p99_ms".
run() {
  wrk -t2 -c50 -d"${seconds}s" --latency "http://127.0.0.1:$1/healthz" | awk '
    function ms(v) {
      if (v ~ /us$/) return substr(v, 1, length(v) - 2) / 1000
      if (v ~ /ms$/) return substr(v, 1, length(v) - 2) + 0
      if (v ~ /s$/) return substr(v, 1, length(v) - 1) * 1000
      return v
    }
    /^ +99%/ { p99 = ms($2) }
    /^Requests\/sec:/ { rps = $2 }
    END { printf "%s %s\n", rps, p99 }'
}
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

: >"$dir/v.txt"
: >"$dir/n.txt"
for _ in $(seq "$rounds"); do
  run "$vport" >>"$dir/v.txt"
  run "$nport" >>"$dir/n.txt"
done
v_rps=$(cut -d' ' -f1 "$dir/v.txt" | median)
n_rps=$(cut -d' ' -f1 "$dir/n.txt" | median)
v_p99=$(cut -d' ' -f2 "$dir/v.txt" | median)
n_p99=$(cut -d' ' -f2 "$dir/n.txt" | median)

echo "healthz_bench: wrk -t2 -c50 -d${seconds}s, median of $rounds alternating rounds"
printf '%-10s %12s %10s\n' server "requests/s" "p99_ms"
printf '%-10s %12.0f %10.2f\n' vantorel "$v_rps" "$v_p99" nginx "$n_rps" "$n_p99"
echo "figures:"
awk -v a="$v_rps" -v b="$n_rps" 'BEGIN { printf "%-62s %.3fx\n", "/healthz requests/s / nginx serving the same bytes", a / b }'
awk -v a="$v_p99" -v b="$n_p99" 'BEGIN { printf "%-62s %.3fx\n", "/healthz p99 latency / nginx p99 latency", a / b }'
