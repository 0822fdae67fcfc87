#!/usr/bin/env python3
"""Checks a container image written by scripts/release (an oci-archive):
its configuration as skopeo reads it, and the image run the way its
configuration says (entrypoint and arguments) from the root file system
umoci unpacks, next to a fake syslog-ng whose control socket sits in a
shared folder, as a sidecar would see it. Where podman can run containers,
the image also runs under podman.

    image_test.py --image build/dist/vantorel-1.0.0.linux-arm64.oci.tar

An image of another architecture runs behind $VANTOREL_RUNNER
(qemu-aarch64-static, copied into the root file system).
"""
import argparse
import ctypes
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request

ARGS = None
WORK = None
CONFIG = None  # the image's configuration, as skopeo reads it
BUNDLE = None
HEADER = "SourceName;SourceId;SourceInstance;State;Type;Number\n"
ROWS = "src.file;s_in#0;/var/log/in;a;processed;42\ndst.file;d_out#0;/var/log/out;a;written;7\n"
HEALTH = b'{"status":"ok","message":"vantorel is running normally."}\n'


def run(cmd, check=True, **kw):
    r = subprocess.run(cmd, capture_output=True, text=True, **kw)
    if check and r.returncode != 0:
        raise AssertionError(f"{cmd} exited {r.returncode}\n{r.stdout}\n{r.stderr}")
    return r


class FakeSyslogNg:
    """A control socket that answers every query with a fixed listing."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.bind(path)
        os.chmod(path, 0o600)
        self.sock.listen(16)
        self.queries = 0
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self.answer, args=(conn,), daemon=True).start()

    def answer(self, conn):
        with conn:
            data = b""
            while not data.endswith(b"\n"):
                chunk = conn.recv(4096)
                if not chunk:
                    return
                data += chunk
            self.queries += 1
            conn.sendall((HEADER + ROWS + ".\n").encode())
            conn.settimeout(5)
            try:
                while conn.recv(4096):
                    pass
            except OSError:
                pass

    def close(self):
        self.sock.close()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def get(port, path):
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=30) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()


def wait_for_port(port, proc, seconds=30):
    end = time.monotonic() + seconds
    while time.monotonic() < end and proc.poll() is None:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.1)
    return False


def setUpModule():
    global WORK, CONFIG, BUNDLE
    WORK = tempfile.mkdtemp(prefix="vantorel-image-")
    image = os.path.abspath(ARGS.image)
    CONFIG = json.loads(run(["skopeo", "inspect", "--config", "oci-archive:" + image]).stdout)
    layout = os.path.join(WORK, "layout")
    os.mkdir(layout)
    run(["tar", "-xf", image, "-C", layout])
    with open(os.path.join(layout, "index.json")) as f:
        tag = json.load(f)["manifests"][0]["annotations"]["org.opencontainers.image.ref.name"]
    BUNDLE = os.path.join(WORK, "bundle")
    rootless = [] if os.geteuid() == 0 else ["--rootless"]
    run(["umoci", "unpack", *rootless, "--image", f"{layout}:{tag}", BUNDLE])


def tearDownModule():
    if WORK:
        shutil.rmtree(WORK, ignore_errors=True)


def native_arch():
    return run(["dpkg", "--print-architecture"]).stdout.strip()


class Configuration(unittest.TestCase):
    def test_entrypoint_port_and_labels(self):
        self.assertEqual(CONFIG["os"], "linux")
        self.assertIn(CONFIG["architecture"], ("amd64", "arm64"))
        c = CONFIG["config"]
        self.assertEqual(c["Entrypoint"], ["/bin/vantorel"])
        self.assertEqual(c["ExposedPorts"], {"9068/tcp": {}})
        labels = c["Labels"]
        self.assertEqual(labels["org.opencontainers.image.licenses"], "Apache-2.0")
        self.assertEqual(labels["org.opencontainers.image.description"],
                         "Prometheus exporter for syslog-ng statistics")
        self.assertRegex(labels["org.opencontainers.image.version"], r"^\d+\.\d+\.\d+$")
        self.assertTrue(labels["org.opencontainers.image.source"].startswith("https://"))

    def test_root_holds_only_the_binary_and_its_notices(self):
        rootfs = os.path.join(BUNDLE, "rootfs")
        files = sorted(os.path.relpath(os.path.join(d, f), rootfs)
                       for d, _, fs in os.walk(rootfs) for f in fs)
        self.assertEqual(files, ["bin/vantorel", "usr/share/doc/vantorel/LICENSE",
                                 "usr/share/doc/vantorel/NOTICE"])
        machine = run(["file", "-b", os.path.join(rootfs, "bin/vantorel")]).stdout
        self.assertIn("static-pie linked", machine)  # position independent, no loader
        self.assertIn({"amd64": "x86-64", "arm64": "ARM aarch64"}[CONFIG["architecture"]], machine)


def confined_exec(rootfs, writable, argv):
    """Runs argv inside rootfs as a container engine given --read-only,
    --cap-drop=ALL and no-new-privileges would: a mount namespace of its
    own in which rootfs is mounted read-only and made the root, the folders
    of writable ((host folder, path inside) pairs) mounted over it, and no
    capability left, nor any to gain at exec (as root: an empty bounding
    set and inheritable set give the program none)."""
    libc = ctypes.CDLL(None, use_errno=True)

    def check(rc, what):
        if rc != 0:
            err = ctypes.get_errno()
            raise OSError(err, f"{what}: {os.strerror(err)}")

    clone_newns = 0x20000
    ms_rdonly, ms_remount, ms_bind, ms_rec, ms_private = 1, 32, 4096, 16384, 1 << 18
    root = rootfs.encode()
    check(libc.unshare(clone_newns), "unshare")
    check(libc.mount(b"none", b"/", None, ms_rec | ms_private, None), "private mounts")
    check(libc.mount(root, root, None, ms_bind | ms_rec, None), "bind root")
    check(libc.mount(None, root, None, ms_remount | ms_bind | ms_rdonly, None), "read-only root")
    for host, inside in writable:
        check(libc.mount(host.encode(), root + inside.encode(), None, ms_bind, None), "bind " + inside)
    os.chroot(rootfs)
    os.chdir("/")
    pr_capbset_drop, pr_set_no_new_privs, pr_cap_ambient, pr_cap_ambient_clear_all = 24, 38, 47, 4
    for cap in range(64):
        if libc.prctl(pr_capbset_drop, cap, 0, 0, 0) != 0:
            break  # past the last capability the kernel knows
    check(libc.prctl(pr_cap_ambient, pr_cap_ambient_clear_all, 0, 0, 0), "ambient set")
    check(libc.prctl(pr_set_no_new_privs, 1, 0, 0, 0), "no_new_privs")
    header = (ctypes.c_uint32 * 2)(0x20080522, 0)  # _LINUX_CAPABILITY_VERSION_3, this process
    data = (ctypes.c_uint32 * 6)()  # effective, permitted, inheritable: twice 32 bits, all clear
    check(libc.capset(header, data), "capset")
    os.execv(argv[0], argv)


def status_fields(pid):
    with open(f"/proc/{pid}/status") as f:
        return dict(line.rstrip("\n").split(":\t", 1) for line in f if ":\t" in line)


class Unpacked(unittest.TestCase):
    """The root file system umoci unpacked and the process arguments of the
    bundle umoci wrote from the image's configuration. As root, the root
    file system is entered read-only with no capability at all (the
    README's podman line), so that nothing from this machine is in reach;
    the shared socket folder and the log folder are the writable mounts."""

    def start(self, extra_args, writable=()):
        rootfs = os.path.join(BUNDLE, "rootfs")
        with open(os.path.join(BUNDLE, "config.json")) as f:
            args = json.load(f)["process"]["args"]
        self.assertEqual(args[0], "/bin/vantorel")
        prefix = []
        if CONFIG["architecture"] != native_arch():
            runner = os.environ.get("VANTOREL_RUNNER", "").split()
            if not runner:
                self.skipTest(f"a {CONFIG['architecture']} image and no VANTOREL_RUNNER")
            # The emulator is static: a copy inside the root runs there.
            shutil.copy(shutil.which(runner[0]), os.path.join(rootfs, "runner"))
            self.addCleanup(os.remove, os.path.join(rootfs, "runner"))
            prefix = ["/runner"] + runner[1:]
        if os.geteuid() == 0:
            cmd = [sys.executable, os.path.abspath(__file__), "--confined", rootfs,
                   json.dumps(list(writable)), "--"] + prefix + args + extra_args
        else:
            # Without chroot the paths of the arguments are this machine's.
            cmd = [p if p != "/runner" else shutil.which(runner[0]) for p in prefix] + \
                  [rootfs + args[0]] + args[1:] + extra_args
        proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        return proc

    def test_scrape_and_health_next_to_a_shared_control_socket(self):
        rootfs = os.path.join(BUNDLE, "rootfs")
        confined = os.geteuid() == 0
        inside = "/" if confined else rootfs + "/"
        # The shared volume, the mounted configuration and the log folder
        # (a tmpfs in the README's run; a folder here, to read it after).
        shared = os.path.join(WORK, "shared")
        logs = os.path.join(WORK, "logs")
        for d in (shared, logs, os.path.join(rootfs, "run/syslog-ng"), os.path.join(rootfs, "etc/vantorel")):
            os.makedirs(d, exist_ok=True)
        if not confined:
            shared, logs = os.path.join(rootfs, "run/syslog-ng"), os.path.join(rootfs, "var/log/orvik-exporter")
        peer = FakeSyslogNg(os.path.join(shared, "syslog-ng.ctl"))
        self.addCleanup(peer.close)
        port = free_port()
        with open(os.path.join(rootfs, "etc/vantorel/vantorel.yaml"), "w") as f:
            f.write(f'address: "127.0.0.1"\nport: {port}\n')
        proc = self.start(["--config", inside + "etc/vantorel/vantorel.yaml",
                           "--socket.path", inside + "run/syslog-ng/syslog-ng.ctl"],
                          [(shared, "/run/syslog-ng"), (logs, "/var/log/orvik-exporter")])
        self.assertTrue(wait_for_port(port, proc), proc.stderr.read() if proc.poll() is not None else "")
        if confined:
            # Serving with no capability in any set, none to gain, and a
            # root it cannot write to.
            fields = status_fields(proc.pid)
            for name in ("CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"):
                self.assertEqual(int(fields[name], 16), 0, name)
            self.assertEqual(fields["NoNewPrivs"], "1")
            with open(f"/proc/{proc.pid}/mountinfo") as f:
                mounts = [line.split() for line in f]
            root_options = [m[5] for m in mounts if m[4] == "/"]
            self.assertEqual(len(root_options), 1, mounts)
            self.assertIn("ro", root_options[0].split(","))

        status, body = get(port, "/metrics")
        self.assertEqual(status, 200)
        text = body.decode()
        self.assertIn("\nsyslog_ng_up 1\n", text)
        self.assertIn('syslog_ng_source_messages_processed_total{id="s_in#0",source="/var/log/in",'
                      'type="src.file"} 42\n', text)
        self.assertGreaterEqual(peer.queries, 1)
        self.assertEqual(get(port, "/healthz"), (200, HEALTH))

        proc.send_signal(signal.SIGTERM)
        out, err = proc.communicate(timeout=30)
        self.assertEqual(proc.returncode, 0, err)
        self.assertEqual(out, f"Listening and serving vantorel on [http://127.0.0.1:{port}]\n"
                              "Shutting down server...")
        # The default log file, in the image's log folder.
        with open(os.path.join(logs, "vantorel.log")) as f:
            self.assertIn("Server gracefully stopped", f.read())


class Podman(unittest.TestCase):
    def test_podman_run(self):
        if not shutil.which("podman"):
            self.skipTest("podman is not installed")
        if CONFIG["architecture"] != native_arch():
            self.skipTest("podman runs images of this machine's architecture only (no binfmt)")
        store = os.path.join(WORK, "podman")
        podman = ["podman", "--root", store + "/root", "--runroot", store + "/run",
                  "--tmpdir", store + "/tmp"]
        loaded = run(podman + ["load", "-q", "-i", os.path.abspath(ARGS.image)], check=False)
        if loaded.returncode != 0:
            self.skipTest("podman cannot load images here: " + loaded.stderr.strip()[-200:])
        image = loaded.stdout.strip().rsplit(" ", 1)[-1]
        # The documented sidecar run: the control socket's folder shared,
        # the configuration mounted.
        shared = os.path.join(WORK, "shared")
        config = os.path.join(WORK, "podman-config")
        os.makedirs(shared)
        os.makedirs(config)
        peer = FakeSyslogNg(os.path.join(shared, "syslog-ng.ctl"))
        self.addCleanup(peer.close)
        port = free_port()
        with open(os.path.join(config, "vantorel.yaml"), "w") as f:
            f.write(f'address: "127.0.0.1"\nport: {port}\n')
        name = f"vantorel-test-{os.getpid()}"
        proc = subprocess.Popen(
            podman + ["run", "--rm", "--name", name, "--network", "host",
                      "-v", shared + ":/run/syslog-ng", "-v", config + ":/etc/vantorel:ro", image,
                      "--config", "/etc/vantorel/vantorel.yaml",
                      "--socket.path", "/run/syslog-ng/syslog-ng.ctl"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        if not wait_for_port(port, proc, 60):
            proc.kill()
            _, err = proc.communicate()
            self.skipTest("podman cannot run containers here: " + err.strip()[-300:])
        status, body = get(port, "/metrics")
        self.assertEqual(status, 200)
        self.assertIn("\nsyslog_ng_up 1\n", body.decode())
        self.assertEqual(get(port, "/healthz"), (200, HEALTH))
        run(podman + ["stop", "-t", "10", name])
        proc.communicate(timeout=30)
        self.assertEqual(proc.returncode, 0)


if __name__ == "__main__":
    if sys.argv[1:2] == ["--confined"]:
        # image_test.py --confined ROOTFS WRITABLE_JSON -- PROGRAM ARGS...
        confined_exec(sys.argv[2], json.loads(sys.argv[3]), sys.argv[5:])
    p = argparse.ArgumentParser()
    p.add_argument("--image", required=True)
    ARGS, rest = p.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
