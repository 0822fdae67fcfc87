#!/usr/bin/env python3
"""Builds the Debian package from a build tree (or takes a ready one) and
checks it the way an operator's machine would meet it: its metadata and
conffiles, the files a throwaway root gets from it, the manual page, the
shell completions, the unit as systemd reads it there, and lintian.

    package_test.py --build-dir build/test       # packs that tree with cpack
    package_test.py --deb build/release/vantorel_1.0.0_amd64.deb

A package of another architecture (the arm64 one on an amd64 machine) runs
its binary behind the words of $VANTOREL_RUNNER (qemu-aarch64-static);
without it, the checks that run the binary are skipped.
"""
import argparse
import datetime
import email.utils
import glob
import gzip
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
ARGS = None
DEB = None
ROOT = None
WORK = None
RUNNER = []  # in front of the package's binary when it is of another architecture

EXPECTED_FILES = {
    "/usr/bin/vantorel": 0o755,
    "/lib/systemd/system/vantorel.service": 0o644,
    "/etc/orvik-exporter/vantorel.yaml": 0o644,
    "/etc/orvik-exporter/web-config.yml": 0o644,
    "/etc/default/vantorel": 0o644,
    "/usr/share/man/man1/vantorel.1.gz": 0o644,
    "/usr/share/bash-completion/completions/vantorel": 0o644,
    "/usr/share/zsh/vendor-completions/_vantorel": 0o644,
    "/usr/share/doc/vantorel/copyright": 0o644,
    "/usr/share/doc/vantorel/changelog.gz": 0o644,
}
CONFFILES = {"/etc/default/vantorel", "/etc/orvik-exporter/vantorel.yaml",
             "/etc/orvik-exporter/web-config.yml"}


def run(cmd, check=True, **kw):
    r = subprocess.run(cmd, capture_output=True, text=True, **kw)
    if check and r.returncode != 0:
        raise AssertionError(f"{cmd} exited {r.returncode}\n{r.stdout}\n{r.stderr}")
    return r


def env_with(**extra):
    env = dict(os.environ, LC_ALL="C.UTF-8")
    env.update(extra)
    return env


def setUpModule():
    global DEB, ROOT, WORK
    WORK = tempfile.mkdtemp(prefix="vantorel-pkg-")
    if ARGS.deb:
        DEB = os.path.abspath(ARGS.deb)
    else:
        out = os.path.join(WORK, "out")
        config = os.path.join(ARGS.build_dir, "CPackConfig.cmake")
        run(["cpack", "-G", "DEB", "--config", config, "-B", out])
        debs = glob.glob(os.path.join(out, "*.deb"))
        assert len(debs) == 1, debs
        DEB = debs[0]
    ROOT = os.path.join(WORK, "root")
    run(["dpkg-deb", "-x", DEB, ROOT])
    global FOREIGN, RUNNER
    FOREIGN = deb_arch() != run(["dpkg", "--print-architecture"]).stdout.strip()
    if FOREIGN:
        RUNNER = os.environ.get("VANTOREL_RUNNER", "").split()


FOREIGN = False


def deb_arch():
    return run(["dpkg-deb", "-f", DEB, "Architecture"]).stdout.strip()


def binary(test):
    """The command that runs the package's binary here."""
    if FOREIGN and not RUNNER:
        test.skipTest(f"a {deb_arch()} binary and no VANTOREL_RUNNER")
    return RUNNER + [ROOT + "/usr/bin/vantorel"]


def tearDownModule():
    if WORK:
        shutil.rmtree(WORK, ignore_errors=True)


def field(info, name):
    m = re.search(rf"^ {name}: (.*)$", info, re.M)
    return m.group(1) if m else None


def changelog_version():
    with gzip.open(os.path.join(ROOT, "usr/share/doc/vantorel/changelog.gz"), "rt") as f:
        first = f.readline()
    m = re.match(r"vantorel \(([^)]+)\) \S+; urgency=\w+$", first.strip())
    assert m, first
    return m.group(1)


class Metadata(unittest.TestCase):
    def test_control_fields(self):
        info = run(["dpkg-deb", "-I", DEB]).stdout
        self.assertEqual(field(info, "Package"), "vantorel")
        self.assertEqual(field(info, "Section"), "net")
        self.assertEqual(field(info, "Maintainer"), "vantorel developers <vantorel@vantorel.invalid>")
        self.assertEqual(field(info, "Version"), changelog_version())
        # The architecture the binary was built for, not the build machine's.
        machine = run(["file", "-b", ROOT + "/usr/bin/vantorel"]).stdout
        want = {"amd64": "x86-64", "arm64": "ARM aarch64"}[field(info, "Architecture")]
        self.assertIn(want, machine)
        depends = field(info, "Depends") or ""
        # Filled in by dpkg-shlibdeps from the binary's libraries.
        self.assertRegex(depends, r"\blibc6 \(>= ")
        self.assertIn("init-system-helpers", depends)

    def test_conffiles_are_exactly_the_files_in_etc(self):
        control = os.path.join(WORK, "control")
        run(["dpkg-deb", "-e", DEB, control])
        with open(os.path.join(control, "conffiles")) as f:
            listed = set(f.read().split())
        self.assertEqual(listed, CONFFILES)
        in_etc = {p for p in EXPECTED_FILES if p.startswith("/etc/")}
        self.assertEqual(in_etc, CONFFILES)

    def test_contents_owners_and_modes(self):
        listing = run(["dpkg-deb", "-c", DEB]).stdout.splitlines()
        files, dirs = {}, set()
        for line in listing:
            mode, owner, _size, _date, _time, path = line.split(None, 5)
            path = path[1:]  # "./usr/..." -> "/usr/..."
            self.assertEqual(owner, "root/root", line)
            if mode.startswith("d"):
                self.assertEqual(mode, "drwxr-xr-x", line)
                dirs.add(path.rstrip("/"))
            else:
                files[path] = mode
        self.assertEqual(set(files), set(EXPECTED_FILES))
        for path, want in EXPECTED_FILES.items():
            self.assertEqual(stat.S_IMODE(os.lstat(ROOT + path).st_mode), want, path)
        # The log folder exists from installation on: the unit makes it
        # writable and the exporter writes there by default.
        self.assertIn("/var/log/orvik-exporter", dirs)

    def test_every_entry_carries_the_changelog_date(self):
        # Not the build's time: two builds of one tree give the same package.
        with gzip.open(os.path.join(ROOT, "usr/share/doc/vantorel/changelog.gz"), "rt") as f:
            trailer = next(l for l in f if l.startswith(" -- "))
        when = email.utils.parsedate_to_datetime(trailer.split(">  ", 1)[1].strip())
        want = when.astimezone(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M")
        listing = run(["dpkg-deb", "-c", DEB], env=env_with(TZ="UTC")).stdout.splitlines()
        for line in listing:
            _mode, _owner, _size, date, time, _path = line.split(None, 5)
            self.assertEqual(f"{date} {time}", want, line)
        members = run(["ar", "tv", DEB], env=env_with(TZ="UTC")).stdout.splitlines()
        stamp = when.astimezone(datetime.timezone.utc).strftime("%b %d %H:%M %Y")
        for line in members:
            self.assertIn(stamp, line)

    def test_installed_files_match_the_sources(self):
        for installed, source in [
            ("/etc/orvik-exporter/vantorel.yaml", "packaging/vantorel.yaml"),
            ("/etc/orvik-exporter/web-config.yml", "packaging/web-config.yml"),
            ("/etc/default/vantorel", "packaging/vantorel.default"),
            ("/lib/systemd/system/vantorel.service", "packaging/vantorel.service"),
        ]:
            with open(ROOT + installed, "rb") as a, open(os.path.join(SOURCE, source), "rb") as b:
                self.assertEqual(a.read(), b.read(), installed)

    def test_maintainer_scripts_parse(self):
        control = os.path.join(WORK, "control-scripts")
        run(["dpkg-deb", "-e", DEB, control])
        for script in ("postinst", "prerm", "postrm"):
            path = os.path.join(control, script)
            self.assertTrue(os.access(path, os.X_OK), script)
            run(["sh", "-n", path])


class Install(unittest.TestCase):
    """dpkg itself, on an empty root of its own: the maintainer scripts run
    outside a chroot with DPKG_ROOT set, which deb-systemd-helper follows,
    so nothing of this machine's /etc or /var is touched."""

    def dpkg(self, root, *args):
        # A package of another architecture installs into the empty root as
        # well: nothing here runs its binary.
        arch = ["--force-architecture"] if FOREIGN else []
        return run(["dpkg", "--root=" + root, "--force-script-chrootless", "--force-depends",
                    "--force-confold", *arch, *args], env=env_with(DEBIAN_FRONTEND="noninteractive"))

    def test_install_upgrade_and_purge(self):
        if os.geteuid() != 0:
            self.skipTest("dpkg needs root to set file owners")
        if not shutil.which("deb-systemd-helper"):
            self.skipTest("init-system-helpers is not installed")
        root = os.path.join(WORK, "dpkg-root")
        admin = os.path.join(root, "var/lib/dpkg")
        os.makedirs(os.path.join(admin, "updates"))
        os.makedirs(os.path.join(admin, "info"))
        for name in ("status", "available"):
            open(os.path.join(admin, name), "w").close()
        wants = os.path.join(root, "etc/systemd/system/multi-user.target.wants/vantorel.service")
        config = os.path.join(root, "etc/orvik-exporter/vantorel.yaml")

        self.dpkg(root, "-i", DEB)
        self.assertTrue(os.path.islink(wants), "not enabled on installation")
        self.assertTrue(os.path.isdir(os.path.join(root, "var/log/orvik-exporter")))

        # The operator's edit survives an upgrade that ships the same file.
        with open(config) as f:
            edited = f.read().replace("port: 9068", "port: 9100")
        self.assertIn("port: 9100", edited)
        with open(config, "w") as f:
            f.write(edited)
        tree = os.path.join(WORK, "repack")
        run(["dpkg-deb", "-R", DEB, tree])
        control = os.path.join(tree, "DEBIAN/control")
        with open(control) as f:
            fields = re.sub(r"^Version: (.*)$", r"Version: \1+upgrade", f.read(), flags=re.M)
        with open(control, "w") as f:
            f.write(fields)
        newer = os.path.join(WORK, "newer.deb")
        run(["dpkg-deb", "--root-owner-group", "-b", tree, newer])
        self.dpkg(root, "-i", newer)
        with open(config) as f:
            self.assertEqual(f.read(), edited)
        self.assertTrue(os.path.islink(wants))

        # A log file written meanwhile goes with the purge, as do the
        # conffiles and the unit's enablement.
        log = os.path.join(root, "var/log/orvik-exporter/vantorel.log")
        open(log, "w").close()
        self.dpkg(root, "--purge", "vantorel")
        for gone in (config, os.path.join(root, "etc/default/vantorel"), wants, log):
            self.assertFalse(os.path.lexists(gone), gone)


class Files(unittest.TestCase):
    def test_binary_runs_from_the_package(self):
        r = run(binary(self) + ["--help"])
        self.assertIn("usage: vantorel [<flags>]", r.stderr)

    def test_default_file_gives_empty_args(self):
        r = run(["sh", "-c", '. "$1"; printf "[%s]" "$ARGS"', "sh", ROOT + "/etc/default/vantorel"])
        self.assertEqual(r.stdout, "[]")

    def test_man_page_renders_cleanly(self):
        page = ROOT + "/usr/share/man/man1/vantorel.1.gz"
        command = binary(self)
        r = run(["man", "--warnings", "-l", page], env=env_with(MANWIDTH="80", MAN_KEEP_FORMATTING=""))
        self.assertEqual(r.stderr, "")
        text = r.stdout
        for needle in ("NAME", "vantorel", "--socket.path", "--config", "--use_ratelimit"):
            self.assertIn(needle, text)
        # Generated from the binary at build time, so the help and the page agree.
        with gzip.open(page, "rt") as f:
            self.assertEqual(f.read(), run(command + ["--help-man"]).stdout)

    def test_bash_completion_completes_options(self):
        script = ROOT + "/usr/share/bash-completion/completions/vantorel"
        # The completion asks the program found on PATH for its words.
        command = binary(self)
        bindir = os.path.join(WORK, "bin")
        os.makedirs(bindir, exist_ok=True)
        with open(os.path.join(bindir, "vantorel"), "w") as f:
            f.write("#!/bin/sh\nexec " + " ".join(command) + ' "$@"\n')
        os.chmod(os.path.join(bindir, "vantorel"), 0o755)
        r = run(["bash", "-c",
                 'source "$1"; spec=$(complete -p vantorel); fn=${spec##*-F }; fn=${fn%% *}; '
                 'COMP_WORDS=(vantorel --soc); COMP_CWORD=1; "$fn"; printf "%s\\n" "${COMPREPLY[@]}"',
                 "bash", script],
                env=env_with(PATH=bindir + ":" + os.environ["PATH"]))
        self.assertEqual(r.stdout.split(), ["--socket.path"])

    def test_zsh_finds_the_completion_in_its_vendor_folder(self):
        if not shutil.which("zsh"):
            self.skipTest("zsh is not installed")
        folder = ROOT + "/usr/share/zsh/vendor-completions"
        r = run(["zsh", "-f", "-c",
                 'fpath=("$1" $fpath); autoload -Uz compinit; compinit -u -D; print -r -- "${_comps[vantorel]}"',
                 "zsh", folder], env=env_with(HOME=WORK))
        self.assertEqual(r.stdout.strip(), "_vantorel")

    def test_unit_verifies_inside_the_package_root(self):
        if not shutil.which("systemd-analyze"):
            self.skipTest("systemd is not installed")
        with open(ROOT + "/lib/systemd/system/vantorel.service") as f:
            text = f.read()
        unit = os.path.join(WORK, "vantorel.service")
        with open(unit, "w") as f:
            f.write(text.replace("ExecStart=/usr/bin/vantorel", f"ExecStart={ROOT}/usr/bin/vantorel"))
        # With the package's manual folder on MANPATH, Documentation=man:...
        # is checked against the page the package ships.
        r = run(["systemd-analyze", "verify", unit], check=False,
                env=env_with(MANPATH=ROOT + "/usr/share/man"))
        self.assertEqual((r.returncode, r.stdout + r.stderr), (0, ""))


class Lintian(unittest.TestCase):
    def test_no_errors(self):
        if not shutil.which("lintian"):
            self.skipTest("lintian is not installed")
        r = run(["lintian", "--fail-on", "error", "--display-info", DEB], check=False)
        print(r.stdout, end="", file=sys.stderr)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)


if __name__ == "__main__":
    p = argparse.ArgumentParser()
    g = p.add_mutually_exclusive_group(required=True)
    g.add_argument("--build-dir")
    g.add_argument("--deb")
    ARGS, rest = p.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
