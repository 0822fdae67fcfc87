# shellcheck shell=bash
# What the benchmark scripts share, sourced by them (bash, set -euo pipefail).
# bench_setup first: the other functions use the $bench, $dir and $pids it
# sets, and the script's own $binary (the exporter) and $seconds (per run).

# bench_setup NAME TOOL...: every tool there or exit 1; a temp folder $dir
# and the list $pids of background processes, both cleaned up at exit.
bench_setup() {
  bench=$1
  shift
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "$bench: $tool is missing (scripts/install-deps)" >&2; exit 1; }
  done
  dir=$(mktemp -d)
  pids=()
  trap bench_cleanup EXIT
}
bench_cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$dir"
}

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# wait_port PORT [SCHEME]: until /healthz answers (any certificate), else
# exit 1 with the last lines of what the servers wrote.
wait_port() {
  for _ in $(seq 100); do
    curl -skf -o /dev/null "${2:-http}://127.0.0.1:$1/healthz" && return 0
    sleep 0.1
  done
  echo "$bench: nothing answers${2:+ $2} on port $1" >&2
  tail -n 5 "$dir"/*.out "$dir"/*.log "$dir"/nginx/error.log >&2 2>/dev/null || true
  exit 1
}

# start_exporter NAME PORT SOCKET [option]: logging as a user would
# configure it, into $dir/NAME.log; its output in $dir/NAME.out.
# shellcheck disable=SC2154 # $binary: the script's own
start_exporter() {
  printf 'address: 127.0.0.1\nport: %s\nlog:\n  level: info\n  log_path: %s/%s.log\n' \
    "$2" "$dir" "$1" >"$dir/$1.yaml"
  "$binary" --config "$dir/$1.yaml" --socket.path "$3" ${4:+"$4"} >"$dir/$1.out" 2>&1 &
  pids+=($!)
}

# start_nginx PORT BODY_URL [SERVER_LINES]: nginx with its packaged defaults
# for workers, serving the exporter's exact /healthz body (fetched from
# BODY_URL) and content type from a file; SERVER_LINES go into its server
# block (TLS).
start_nginx() {
  mkdir -p "$dir/www" "$dir/nginx"
  curl -skf "$2" >"$dir/www/healthz"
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
    listen 127.0.0.1:$1${3:+ ssl};
${3:-}
    root $dir/www;
    location = /healthz { default_type application/json; }
  }
}
EOF
  nginx -c "$dir/nginx.conf" -p "$dir/nginx" &
  pids+=($!)
}

# wrk_run SCHEME PORT: one wrk -t2 -c50 run on /healthz, "requests/s p99_ms".
# shellcheck disable=SC2154 # $seconds: the script's own
wrk_run() {
  wrk -t2 -c50 -d"${seconds}s" --latency "$1://127.0.0.1:$2/healthz" | awk '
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
# ratio LABEL A B: one line of the figures, A / B.
ratio() { awk -v a="$2" -v b="$3" -v l="$1" 'BEGIN { printf "%-62s %.3fx\n", l, a / b }'; }
