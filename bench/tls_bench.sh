#!/usr/bin/env bash
# The exporter over TLS, three ways, all on the same cores:
#  1. /healthz keep-alive against nginx serving the same bytes with the same
#     certificate and key (an ECDSA P-256 one made here): wrk -t2 -c50,
#     alternating round by round, medians of requests/s and p99, ratios;
#  2. new handshakes per second against nginx's: openssl s_time -new
#     (handshake, then close; one client process), and wrk -t2 -c50 with
#     "Connection: close" (a handshake per /healthz), alternating, medians;
#  3. a 10k-row scrape over TLS against the same scrape in plain HTTP, two
#     exporters on one scripted control socket: curl's time_total for a
#     GET /metrics on a new connection and for a second one on the same
#     connection, alternating, medians.
#
# Usage: tls_bench.sh VANTOREL_BINARY STATS_PEER_BINARY [rounds] [seconds per run]
set -euo pipefail

binary=$1
peer_binary=$2
rounds=${3:-3}
seconds=${4:-5}
scrape_rounds=21
# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
bench_setup tls_bench nginx wrk curl openssl

# The certificate both servers present.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
  -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 \
  -keyout "$dir/server.key" -out "$dir/server.crt" 2>/dev/null
printf 'tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n' >"$dir/web.yml"

# The scripted control socket with a 10,000-row listing, every row published.
"$peer_binary" 10000 >"$dir/peer.path" &
pids+=($!)
for _ in $(seq 100); do [ -s "$dir/peer.path" ] && break; sleep 0.1; done
ctl=$(head -n1 "$dir/peer.path")
[ -S "$ctl" ] || { echo "tls_bench: stats_peer did not start" >&2; exit 1; }

tport=$(free_port)
start_exporter tls "$tport" "$ctl" "--web.config.file=$dir/web.yml"
wait_port "$tport" https
pport=$(free_port)
start_exporter plain "$pport" "$ctl"
wait_port "$pport" http

# nginx with its packaged defaults for ciphers, the same certificate and key.
nport=$(free_port)
start_nginx "$nport" "https://127.0.0.1:$tport/healthz" "\
    # nginx 1.22 leaves TLS 1.3 out by default; the exporter's defaults
    # (TLS 1.2 and up) pick it, so both speak the same protocol.
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_certificate $dir/server.crt;
    ssl_certificate_key $dir/server.key;"
wait_port "$nport" https

# What each server negotiates with a default client, to show the two
# handshakes are the same work.
negotiated() {
  openssl s_client -connect "127.0.0.1:$1" </dev/null 2>/dev/null | awk '
    /^New, / { proto = $2; cipher = $NF }
    /^Server Temp Key:/ { sub(/^Server Temp Key: /, ""); key = $0 }
    END { printf "%s %s, key exchange %s", proto, cipher, key }'
}
echo "tls_bench: vantorel negotiates $(negotiated "$tport"); nginx $(negotiated "$nport")"

# 1. One wrk run: wrk_run (lib.sh).
# 2. One s_time run: new handshakes per second of wall time, timed here
# (s_time's own "real seconds" are whole seconds).
handshakes() {
  local start end
  start=$(date +%s.%N)
  openssl s_time -new -connect "127.0.0.1:$1" -time "$seconds" >"$dir/s_time.out" 2>/dev/null
  end=$(date +%s.%N)
  awk -v t="$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')" \
    '/connections in [0-9.]+ real seconds/ { printf "%.1f\n", $1 / t; exit }' "$dir/s_time.out"
}
# And with wrk's 50 connections, each closed after one /healthz: requests/s.
closing_run() {
  wrk -t2 -c50 -d"${seconds}s" -H 'Connection: close' "https://127.0.0.1:$1/healthz" |
    awk '/^Requests\/sec:/ { print $2 }'
}

: >"$dir/v.txt"; : >"$dir/n.txt"; : >"$dir/vh.txt"; : >"$dir/nh.txt"; : >"$dir/vc.txt"; : >"$dir/nc.txt"
for _ in $(seq "$rounds"); do
  wrk_run https "$tport" >>"$dir/v.txt"
  wrk_run https "$nport" >>"$dir/n.txt"
done
for _ in $(seq "$rounds"); do
  handshakes "$tport" >>"$dir/vh.txt"
  handshakes "$nport" >>"$dir/nh.txt"
done
for _ in $(seq "$rounds"); do
  closing_run "$tport" >>"$dir/vc.txt"
  closing_run "$nport" >>"$dir/nc.txt"
done
v_rps=$(cut -d' ' -f1 "$dir/v.txt" | median)
n_rps=$(cut -d' ' -f1 "$dir/n.txt" | median)
v_p99=$(cut -d' ' -f2 "$dir/v.txt" | median)
n_p99=$(cut -d' ' -f2 "$dir/n.txt" | median)
v_hs=$(median <"$dir/vh.txt")
n_hs=$(median <"$dir/nh.txt")
v_close=$(median <"$dir/vc.txt")
n_close=$(median <"$dir/nc.txt")

# 3. One pair of scrapes in one curl: the first on a new connection (the
# handshake included over TLS), the second on the same connection.
# Prints "new_ms reused_ms handshake_ms".
scrape() {
  local url=$1://127.0.0.1:$2/metrics
  curl -skf ${3:+--compressed} -o /dev/null -o /dev/null \
    -w '%{time_total} %{time_connect} %{time_appconnect}\n' "$url" "$url" |
    awk '{ t[NR] = $1 * 1000; if (NR == 1) hs = $3 > 0 ? ($3 - $2) * 1000 : 0 }
      END { printf "%.3f %.3f %.3f\n", t[1], t[2], hs }'
}
for enc in identity gzip; do
  gz=
  [ "$enc" = gzip ] && gz=1
  : >"$dir/st_$enc.txt"; : >"$dir/sp_$enc.txt"
  for i in $(seq "$scrape_rounds"); do
    # Flip the order every pair so neither side always goes first.
    if ((i % 2)); then
      scrape https "$tport" "$gz" >>"$dir/st_$enc.txt"
      scrape http "$pport" "$gz" >>"$dir/sp_$enc.txt"
    else
      scrape http "$pport" "$gz" >>"$dir/sp_$enc.txt"
      scrape https "$tport" "$gz" >>"$dir/st_$enc.txt"
    fi
  done
done
body=$(curl -skf "https://127.0.0.1:$tport/metrics" | wc -c)

echo "tls_bench: wrk -t2 -c50 -d${seconds}s and s_time -new -time $seconds, median of $rounds alternating rounds"
printf '%-10s %12s %10s %14s %16s\n' server "requests/s" "p99_ms" "s_time_new/s" "close_each_req/s"
printf '%-10s %12.0f %10.2f %14.0f %16.0f\n' vantorel "$v_rps" "$v_p99" "$v_hs" "$v_close" \
  nginx "$n_rps" "$n_p99" "$n_hs" "$n_close"
echo "tls_bench: 10,000-row scrape (body $body bytes identity), median of $scrape_rounds alternating pairs"
printf '%-10s %-9s %12s %14s %12s\n' scheme encoding "new_conn_ms" "of_it_tls_ms" "reused_ms"
for enc in identity gzip; do
  for s in t p; do
    name=https
    [ "$s" = p ] && name=http
    printf '%-10s %-9s %12.2f %14.2f %12.2f\n' "$name" "$enc" \
      "$(cut -d' ' -f1 "$dir/s${s}_$enc.txt" | median)" "$(cut -d' ' -f3 "$dir/s${s}_$enc.txt" | median)" \
      "$(cut -d' ' -f2 "$dir/s${s}_$enc.txt" | median)"
  done
done
echo "figures:"
ratio "/healthz over TLS requests/s / nginx over TLS" "$v_rps" "$n_rps"
ratio "/healthz over TLS p99 latency / nginx p99 latency" "$v_p99" "$n_p99"
ratio "new TLS handshakes/s (s_time -new) / nginx's" "$v_hs" "$n_hs"
ratio "/healthz, a TLS connection each (wrk -c50) / nginx" "$v_close" "$n_close"
for enc in identity gzip; do
  ratio "10k-row scrape, new connection, TLS / plain, $enc" \
    "$(cut -d' ' -f1 "$dir/st_$enc.txt" | median)" "$(cut -d' ' -f1 "$dir/sp_$enc.txt" | median)"
  ratio "10k-row scrape, same connection, TLS / plain, $enc" \
    "$(cut -d' ' -f2 "$dir/st_$enc.txt" | median)" "$(cut -d' ' -f2 "$dir/sp_$enc.txt" | median)"
done
