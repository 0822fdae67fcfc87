#!/usr/bin/env python3
"""Peak resident memory of the exporter scraping a large statistics listing.

A scripted control socket answers "STATS CSV" with a generated listing of
--rows rows (every row one the exporter publishes), the exporter scrapes it
once, then --concurrent scrapes at a time for three waves in the text,
gzip and protobuf formats, and the script prints VmHWM after each step.
The unit's MemoryMax= is sized from these figures.

Usage: bench/peak_rss.py [--binary build/release/vantorel] [--rows 100000]
                         [--concurrent 20]
                         [--format mixed|text|gzip|protobuf|protobuf-text]
"""
import argparse
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

HEADER = b"SourceName;SourceId;SourceInstance;State;Type;Number\n"
DST_TYPES = ("processed", "dropped", "queued", "written", "memory_usage")


def listing(rows):
    """Rows as syslog-ng prints them: sources and file destinations."""
    out = []
    i = 0
    while len(out) < rows:
        if i % 6 == 0:
            out.append(f"src.file;s_app_{i:06d}#0;/var/log/app/{i:06d}.log;a;processed;{i * 7}\n")
        for t in DST_TYPES:
            if len(out) == rows:
                break
            out.append(f"dst.file;d_app_{i:06d}#0;/var/log/out/{i:06d}.log;a;{t};{i * 13}\n")
        i += 1
    return HEADER + "".join(out[:rows]).encode() + b".\n"


def serve(path, answer, stop):
    srv = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    srv.bind(path)
    srv.listen(256)
    srv.settimeout(0.2)

    def one(conn):
        with conn:
            conn.settimeout(5)
            req = b""
            try:
                while not req.endswith(b"\n"):
                    chunk = conn.recv(64)
                    if not chunk:
                        return
                    req += chunk
                if req.startswith(b"STATS"):
                    conn.sendall(answer)
                # syslog-ng keeps the connection until the client closes it.
                while conn.recv(64):
                    pass
            except OSError:
                pass

    while not stop.is_set():
        try:
            conn, _ = srv.accept()
        except socket.timeout:
            continue
        threading.Thread(target=one, args=(conn,), daemon=True).start()
    srv.close()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def status_kb(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return -1


ACCEPT = {
    "text": {},
    "gzip": {"Accept-Encoding": "gzip"},
    "protobuf": {
        "Accept": "application/vnd.google.protobuf;"
        "proto=io.prometheus.client.MetricFamily;encoding=delimited"
    },
    # The largest answer per sample; only asked for by name (not in "mixed").
    "protobuf-text": {
        "Accept": "application/vnd.google.protobuf;"
        "proto=io.prometheus.client.MetricFamily;encoding=text"
    },
}
MIXED = ("text", "gzip", "protobuf")


def scrape(port, headers):
    req = urllib.request.Request(f"http://127.0.0.1:{port}/metrics", headers=headers)
    with urllib.request.urlopen(req, timeout=120) as r:
        return r.status, len(r.read())


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", default="build/release/vantorel")
    ap.add_argument("--rows", type=int, default=100000)
    ap.add_argument("--concurrent", type=int, default=20)
    ap.add_argument("--format", choices=["mixed", *ACCEPT], default="mixed",
                    help="what the concurrent scrapes ask for")
    args = ap.parse_args()

    tmp = tempfile.mkdtemp(prefix="vantorel-rss-")
    sock = os.path.join(tmp, "syslog-ng.ctl")
    stop = threading.Event()
    answer = listing(args.rows)
    threading.Thread(target=serve, args=(sock, answer, stop), daemon=True).start()
    while not os.path.exists(sock):
        time.sleep(0.01)

    port = free_port()
    cfg = os.path.join(tmp, "vantorel.yaml")
    with open(cfg, "w") as f:
        f.write(f'address: "127.0.0.1"\nport: {port}\nlog:\n  level: "info"\n'
                f'  log_path: "{tmp}/vantorel.log"\n')
    proc = subprocess.Popen([args.binary, "--config", cfg, "--socket.path", sock],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for _ in range(300):
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.1)
        print(f"listing: {args.rows} rows, {len(answer) / 1e6:.1f} MB")
        print(f"idle:                  VmRSS {status_kb(proc.pid, 'VmRSS') / 1024:7.1f} MB")

        status, size = scrape(port, {})
        assert status == 200, status
        print(f"one scrape ({size / 1e6:.1f} MB):  VmHWM {status_kb(proc.pid, 'VmHWM') / 1024:7.1f} MB")
        for name in MIXED:
            scrape(port, ACCEPT[name])
        print(f"one of each format:    VmHWM {status_kb(proc.pid, 'VmHWM') / 1024:7.1f} MB")

        failed = 0
        for wave in range(3):
            results = []
            fmts = [ACCEPT[n] for n in MIXED] if args.format == "mixed" else [ACCEPT[args.format]]

            def run(i):
                try:
                    results.append(scrape(port, fmts[i % len(fmts)])[0])
                except OSError as e:
                    results.append(str(e))

            threads = [threading.Thread(target=run, args=(i,)) for i in range(args.concurrent)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            failed += sum(1 for r in results if r != 200)
        print(f"{args.concurrent} at once x3 waves:   VmHWM "
              f"{status_kb(proc.pid, 'VmHWM') / 1024:7.1f} MB"
              + (f"  ({failed} failed)" if failed else ""))
        print(f"afterwards:            VmRSS {status_kb(proc.pid, 'VmRSS') / 1024:7.1f} MB")
        return 1 if failed else 0
    finally:
        proc.terminate()
        proc.wait(timeout=30)
        stop.set()


if __name__ == "__main__":
    sys.exit(main())
