#!/usr/bin/env python3
"""Checks that every shipped binary carries the compiler and linker
hardening of cmake/hardening.cmake, read from the artefacts themselves
(stripped, as they ship) with readelf and objdump:

    hardening_test.py --deb build/dist/vantorel_1.0.0_amd64.deb \\
                      --tarball build/dist/vantorel-1.0.0.linux-amd64.tar.gz \\
                      --image build/dist/vantorel-1.0.0.linux-amd64.oci.tar

Each option may be given any number of times; scripts/release passes every
artefact it wrote. For each binary:
  - position independent (ELF type DYN, PIE flag), every relocation
    resolved at start (BIND_NOW) and made read-only after (GNU_RELRO);
  - stack canaries: the packaged binary (dynamically linked to glibc)
    calls the canary's failure function from thousands of places, not only
    from the hundred or so of the static third-party libraries; the
    image's binary (amd64) reads the canary (%fs:0x28) in thousands of
    places, not only in glibc's own functions;
  - fortification: the packaged binary imports glibc's checked (_chk)
    variants of the calls _FORTIFY_SOURCE rewrites. The image's binary
    holds those inside and, stripped, shows no names: it is linked from
    the very objects of the packaged one, in the same build;
  - the image's binary is static-pie: no interpreter, no library;
  - branch protection: Debian 12's glibc start files carry no CET (amd64)
    or BTI/PAC (arm64) property note, so the linker drops the binary's
    note whatever the project's objects say. The check is instead that
    most function entries are landing pads: endbr64 on amd64; bti or
    paciasp (return-address signing, itself a landing pad) on arm64.
"""
import argparse
import gzip
import io
import json
import os
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
import unittest

ARGS = None
WORK = None

# The checked calls the exporter's code makes once fortified (string and
# formatting calls whose buffer size the compiler knows); a few suffice to
# tell that _FORTIFY_SOURCE was on.
MIN_CHK_IMPORTS = 1
# Canary sites (see above): with -fstack-protector-strong about 570 failure
# calls in the packaged binary (amd64 and arm64) and 1,960 canary reads in
# the image's (amd64); without it about 100 and 920.
MIN_CANARY_CALLS = 300
MIN_CANARY_READS = 1400
# The share of function entries (from the unwind tables, which a stripped
# binary keeps) that are landing pads, by architecture and for the packaged
# and the image's binary. With the flags every function whose address may
# be taken gets one (on arm64 also every one that signs its return
# address): 0.67 and 0.45 on amd64, 0.45 and 0.31 on arm64 before OpenSSL
# was linked in. Without them, on amd64 only the static C++ runtime's (built
# with CET) do, 0.35 and 0.24; on arm64 none (no Debian 12 library is built
# with branch protection). The static libcrypto and libssl bring thousands
# of arm64 functions without pads, which brings the arm64 shares down to
# 0.13 and 0.11: still far from the 0 of a build without the flags.
MIN_LANDING_PAD_SHARE = {("amd64", "packaged"): 0.5, ("amd64", "image"): 0.35,
                         ("arm64", "packaged"): 0.07, ("arm64", "image"): 0.06}


def run(cmd, **kw):
    r = subprocess.run(cmd, capture_output=True, check=False, **kw)
    if r.returncode != 0:
        raise AssertionError(f"{cmd} exited {r.returncode}\n{r.stderr.decode(errors='replace')}")
    return r.stdout


def text(cmd):
    return run(cmd).decode()


def from_deb(path):
    return run(["sh", "-c", 'dpkg-deb --fsys-tarfile "$1" | tar -xO ./usr/bin/vantorel', "sh", path])


def from_tarball(path):
    with tarfile.open(path) as tar:
        members = [m for m in tar.getmembers() if m.isfile() and m.name.endswith("/vantorel")]
        assert len(members) == 1, [m.name for m in members]
        return tar.extractfile(members[0]).read()


def from_image(path):
    with tarfile.open(path) as tar:
        def blob(digest):
            return tar.extractfile("blobs/sha256/" + digest.split(":", 1)[1]).read()
        index = json.loads(tar.extractfile("index.json").read())
        manifest = json.loads(blob(index["manifests"][0]["digest"]))
        layer = blob(manifest["layers"][0]["digest"])
    with tarfile.open(fileobj=io.BytesIO(gzip.decompress(layer))) as tar:
        return tar.extractfile("bin/vantorel").read()


class Binary:
    def __init__(self, label, data, static):
        self.label = label
        self.static = static  # the image's: static-pie
        self.path = os.path.join(WORK, re.sub(r"[^\w.-]", "_", label))
        with open(self.path, "wb") as f:
            f.write(data)
        self.header = text(["readelf", "-hW", self.path])
        self.program = text(["readelf", "-lW", self.path])
        self.dynamic = text(["readelf", "-dW", self.path])
        self.machine = re.search(r"Machine:\s+(.*)", self.header).group(1)
        self.arm64 = "AArch64" in self.machine
        self._disassembly = None

    def disassembly(self):
        if self._disassembly is None:
            objdump = "aarch64-linux-gnu-objdump" if self.arm64 else "objdump"
            self._disassembly = text([objdump, "-d", "--no-show-raw-insn", self.path])
        return self._disassembly


class Hardening(unittest.TestCase):
    binaries = []

    def test_position_independent_and_read_only_relocations(self):
        for b in self.binaries:
            with self.subTest(b.label):
                self.assertRegex(b.header, r"Type:\s+DYN ")
                self.assertRegex(b.dynamic, r"\(FLAGS_1\)\s+Flags:.*\bNOW\b.*\bPIE\b")
                self.assertRegex(b.dynamic, r"\(FLAGS\)\s+.*\bBIND_NOW\b")
                self.assertRegex(b.program, r"\n\s+GNU_RELRO\s")

    def test_stack_canaries(self):
        for b in self.binaries:
            with self.subTest(b.label):
                if not b.static:
                    calls = len(re.findall(r"\t(?:call|bl)\s.*<__stack_chk_fail@plt>", b.disassembly()))
                    self.assertGreaterEqual(calls, MIN_CANARY_CALLS)
                elif not b.arm64:
                    reads = b.disassembly().count("%fs:0x28")
                    self.assertGreaterEqual(reads, MIN_CANARY_READS)

    def test_packaged_binary_has_fortified_calls(self):
        for b in self.binaries:
            if b.static:
                continue
            with self.subTest(b.label):
                syms = text(["readelf", "--dyn-syms", "-W", b.path])
                imported = set(re.findall(r"\sUND\s+(\w+)", syms))
                checked = sorted(s for s in imported if re.fullmatch(r"__\w+_chk", s))
                self.assertGreaterEqual(len(checked), MIN_CHK_IMPORTS, checked)

    def test_image_binary_is_static_pie(self):
        for b in self.binaries:
            if not b.static:
                continue
            with self.subTest(b.label):
                self.assertNotIn("INTERP", b.program)
                self.assertNotIn("(NEEDED)", b.dynamic)
                # It relocates itself at start (its relative relocations packed).
                self.assertRegex(b.dynamic, r"\((RELA|RELR)\)")

    def test_branch_protection(self):
        for b in self.binaries:
            with self.subTest(b.label):
                share = landing_pad_share(b.path, b.arm64)
                want = MIN_LANDING_PAD_SHARE["arm64" if b.arm64 else "amd64", "image" if b.static else "packaged"]
                self.assertGreaterEqual(share, want, f"{share:.2f} of function entries")


# endbr64; bti c, bti j, bti jc, paciasp, pacibsp (little-endian words).
AMD64_PADS = {b"\xf3\x0f\x1e\xfa"}
ARM64_PADS = {w.to_bytes(4, "little") for w in (0xD503245F, 0xD503249F, 0xD50324DF, 0xD503233F, 0xD503237F)}


def landing_pad_share(path, arm64):
    """The share of the function entries listed in .eh_frame whose first
    instruction is a landing pad."""
    pads = ARM64_PADS if arm64 else AMD64_PADS
    frames = text(["readelf", "--debug-dump=frames", "-W", path])
    starts = {int(m, 16) for m in re.findall(r" FDE cie=\w+ pc=([0-9a-f]+)\.\.", frames)}
    assert len(starts) > 1000, len(starts)
    sections = text(["readelf", "-SW", path])
    m = re.search(r"\]\s+\.text\s+PROGBITS\s+([0-9a-f]+)\s+([0-9a-f]+)\s+([0-9a-f]+)", sections)
    addr, offset, size = (int(x, 16) for x in m.groups())
    with open(path, "rb") as f:
        f.seek(offset)
        body = f.read(size)
    inside = [s for s in starts if addr <= s < addr + size]
    hits = sum(1 for s in inside if body[s - addr:s - addr + 4] in pads)
    return hits / len(inside)


def setUpModule():
    global WORK
    WORK = tempfile.mkdtemp(prefix="vantorel-hardening-")
    for kind, paths, read in (("deb", ARGS.deb, from_deb), ("tarball", ARGS.tarball, from_tarball),
                              ("image", ARGS.image, from_image)):
        for p in paths:
            Hardening.binaries.append(Binary(f"{kind} {os.path.basename(p)}", read(p), kind == "image"))
    assert Hardening.binaries, "no artefact given"


def tearDownModule():
    if WORK:
        shutil.rmtree(WORK, ignore_errors=True)


if __name__ == "__main__":
    p = argparse.ArgumentParser()
    p.add_argument("--deb", action="append", default=[])
    p.add_argument("--tarball", action="append", default=[])
    p.add_argument("--image", action="append", default=[])
    ARGS, rest = p.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
