#!/usr/bin/env python3
"""Runs the built kestrune-zip-repair-cli as users and scripts run it, on
real damaged archives made in a temporary folder.

    cli_test.py --version VERSION [--windows] -- COMMAND...

COMMAND runs the program: its path, or under Wine the emulator's command
line followed by the .exe. --windows runs the tests meant for that build (a
repair through non-ASCII Windows paths, JSON with escaped backslashes)
instead of the native ones.
"""

import argparse
import io
import json
import os
import pty
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile
import zlib

COMMAND = []
VERSION = None
ENV = dict(os.environ, LC_ALL="C.UTF-8")
TIMEOUT = 120

SUMMARY = "Rebuilt the central directory from {} file(s) found in the archive."
USAGE = "Usage: kestrune-zip-repair-cli [OPTIONS] -o DIR ARCHIVE|FOLDER..."


def run(args, **options):
    options.setdefault("stdin", subprocess.DEVNULL)
    return subprocess.run([*COMMAND, *args], env=ENV, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=TIMEOUT, check=False, **options)


def lines(data):
    return data.decode("utf-8").splitlines()


# --- archives ------------------------------------------------------------


FILES = {
    "hello.txt": "".join(f"line {k}: the quick brown fox\n" for k in range(2000)).encode(),
    "caf\u00e9/cr\u00e8me.txt": "caf\u00e9 cr\u00e8me\n".encode() * 300,
    "empty.txt": b"",
}


class Unseekable(io.RawIOBase):
    """A file written forward only, as a pipe: zipfile then writes every
    entry with a data descriptor."""

    def __init__(self, handle):
        super().__init__()
        self._handle = handle

    def writable(self):
        return True

    def write(self, data):
        return self._handle.write(data)


def zip_bytes(seekable=True):
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer if seekable else Unseekable(buffer), "w",
                         zipfile.ZIP_DEFLATED) as archive:
        for name, data in FILES.items():
            archive.writestr(name, data)
    return buffer.getvalue()


def without_directory(data):
    """The archive cut off where its central directory begins."""
    return data[:data.index(b"PK\x01\x02")]


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as handle:
        handle.write(data)
    return path


def make_archives(folder):
    """One damaged archive per kind of result, by file name."""
    cut = without_directory(zip_bytes())
    # One byte flipped inside the deflated data of hello.txt, the first entry.
    header = struct.unpack_from("<4sHHHHHIIIHH", cut, 0)
    data_start = 30 + header[9] + header[10]
    flipped = bytearray(cut)
    flipped[data_start + 40] ^= 0xFF
    # hello.txt under method 98 (PPMd), which is never decoded.
    other = bytearray(cut)
    struct.pack_into("<H", other, 8, 98)
    return {
        "cut": write(os.path.join(folder, "cut.zip"), cut),
        "junk": write(os.path.join(folder, "junk.zip"), b"no archive here\n" * 64),
        "streamed": write(os.path.join(folder, "streamed.zip"),
                          without_directory(zip_bytes(seekable=False))),
        "damaged": write(os.path.join(folder, "damaged.zip"), bytes(flipped)),
        "missing": os.path.join(folder, "missing.zip"),
        "other": write(os.path.join(folder, "other.zip"), bytes(other)),
    }


def write_big_archive(path, size):
    """One stored entry of size zero bytes, the file sparse, no directory."""
    crc = 0
    chunk = bytes(1 << 20)
    for _ in range(size // len(chunk)):
        crc = zlib.crc32(chunk, crc)
    name = b"zeros.bin"
    header = struct.pack("<4sHHHHHIIIHH", b"PK\x03\x04", 10, 0, 0, 0, 0x21, crc, size, size,
                         len(name), 0) + name
    with open(path, "wb") as handle:
        handle.write(header)
        handle.truncate(len(header) + size)
    return path


def run_on_terminal(args):
    """Runs the program with standard error on a terminal: its return code,
    what the terminal was sent and standard output."""
    terminal, pty_side = pty.openpty()
    with subprocess.Popen([*COMMAND, *args], env=ENV, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=pty_side) as process:
        os.close(pty_side)
        shown = b""
        while True:
            try:
                chunk = os.read(terminal, 4096)
            except OSError:  # the program's side is closed
                break
            if not chunk:
                break
            shown += chunk
        stdout = process.stdout.read()
    os.close(terminal)
    return process.returncode, shown, stdout


def temporary_copies(folder):
    return [name for name in os.listdir(folder) if name.endswith(".tmp")]


class CliTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="cli_test-")
        self.addCleanup(shutil.rmtree, self.root)
        self.archives = make_archives(os.path.join(self.root, "in"))
        self.out = os.path.join(self.root, "out")

    def repair(self, *args, **options):
        return run(["-o", self.out, *args], **options)

    def test_exit_status_of_each_result(self):
        a = self.archives
        cases = [
            ("repaired", [a["cut"]], 0),
            ("one not repaired", [a["cut"], a["junk"]], 1),
            ("descriptor entries left out", [a["streamed"]], 1),
            ("descriptor entries recovered", ["-d", a["streamed"]], 0),
            ("damaged data, not checked", [a["damaged"]], 0),
            ("damaged data found", ["-c", a["damaged"]], 1),
            ("intact data checked", ["-c", a["cut"]], 0),
            ("an error beats not repaired", [a["junk"], a["missing"], a["cut"]], 2),
        ]
        for label, args, status in cases:
            with self.subTest(label):
                shutil.rmtree(self.out, ignore_errors=True)
                result = self.repair(*args)
                self.assertEqual(result.returncode, status, result.stdout.decode())

    def test_json_lines_match_the_results(self):
        a = self.archives
        result = self.repair("--json", "-d", "-c", a["cut"], a["junk"], a["missing"],
                             a["damaged"], a["streamed"])
        self.assertEqual(result.returncode, 2)
        records = [json.loads(line) for line in lines(result.stdout)]
        self.assertEqual([record["input"] for record in records],
                         [a["cut"], a["junk"], a["missing"], a["damaged"], a["streamed"]])
        cut, junk, missing, damaged, streamed = records

        self.assertEqual(list(cut), ["input", "output", "repaired", "entries_found",
                                     "entries_skipped", "entries_from_descriptors",
                                     "entries_intact", "entries_unchecked", "damaged", "notes"])
        self.assertEqual(cut["output"], os.path.join(self.out, "cut.zip"))
        self.assertTrue(cut["repaired"])
        self.assertEqual((cut["entries_found"], cut["entries_skipped"],
                          cut["entries_from_descriptors"], cut["entries_intact"],
                          cut["entries_unchecked"], cut["damaged"]), (3, 0, 0, 3, 0, []))
        self.assertEqual(cut["notes"][0], SUMMARY.format(3))
        with zipfile.ZipFile(cut["output"]) as copy:
            self.assertIsNone(copy.testzip())
            self.assertEqual(copy.namelist(), list(FILES))

        self.assertFalse(junk["repaired"])
        self.assertIsNone(junk["output"])
        self.assertEqual(junk["entries_found"], 0)
        self.assertFalse(os.path.exists(os.path.join(self.out, "junk.zip")))

        self.assertEqual(list(missing), ["input", "error"])
        self.assertIn(a["missing"], missing["error"])

        self.assertTrue(damaged["repaired"])
        self.assertEqual(damaged["damaged"], ["hello.txt"])
        self.assertEqual(damaged["entries_intact"], 2)

        self.assertTrue(streamed["repaired"])
        self.assertEqual((streamed["entries_found"], streamed["entries_from_descriptors"]),
                         (3, 3))
        with zipfile.ZipFile(streamed["output"]) as copy:
            self.assertIsNone(copy.testzip())

        # The human-readable lines, the same verdicts, go to standard error.
        verdicts = [line for line in lines(result.stderr)
                    if line.startswith(("OK  ", "FAIL ", "ERROR: "))]
        self.assertEqual([line.split(" -- ")[0] for line in verdicts],
                         ["OK  cut.zip", "FAIL junk.zip", "ERROR: missing.zip",
                          "OK  damaged.zip", "OK  streamed.zip"])
        self.assertIn("Done. 3 of 5 file(s) repaired.", lines(result.stderr))

    def test_lines_without_json(self):
        a = self.archives
        args = ["-c", a["cut"], a["junk"], a["missing"], a["damaged"], a["other"]]
        verdicts = [
            "OK  cut.zip -- " + SUMMARY.format(3),
            "FAIL junk.zip -- ",
            "ERROR: missing.zip -- ",
            "OK  damaged.zip -- " + SUMMARY.format(3),
            "     Damaged data in 1 file(s): hello.txt (",
            "OK  other.zip -- " + SUMMARY.format(3),
            "     1 file(s) could not be checked: hello.txt, method 98 (PPMd).",
        ]
        for quiet in (False, True):
            with self.subTest(quiet=quiet):
                result = self.repair(*(["-q"] if quiet else []), *args)
                self.assertEqual(result.returncode, 2)
                # Not a terminal: no progress line.
                self.assertEqual(result.stderr, b"")
                out = lines(result.stdout)
                shown = [line for line in out
                         if any(line.startswith(verdict) for verdict in verdicts)]
                self.assertEqual(len(shown), len(verdicts), out)
                for line, verdict in zip(shown, verdicts):
                    self.assertTrue(line.startswith(verdict), (line, verdict))
                if quiet:
                    self.assertEqual(out, shown)
                else:
                    self.assertIn("Repairing cut.zip...", out)
                    self.assertIn("Checked 3 file(s): 2 intact, 1 damaged, 0 not checked.", out)
                    self.assertEqual(out[-1], "Done. 3 of 5 file(s) repaired.")

    def test_evidence_beyond_the_headers_is_named_under_the_verdict(self):
        # Every LF made a CR LF by a text-mode transfer: the copy holds the
        # bytes converted back, which the lines for people say too.
        path = write(os.path.join(self.root, "in", "text-mode.zip"),
                     zip_bytes().replace(b"\n", b"\r\n"))
        for quiet in (False, True):
            with self.subTest(quiet=quiet):
                result = self.repair(*(["-q"] if quiet else []), path)
                self.assertEqual(result.returncode, 0, result.stdout)
                out = lines(result.stdout)
                verdict = out.index("OK  text-mode.zip -- " + SUMMARY.format(3))
                self.assertIn("CR LF", out[verdict + 1])

    def test_salvage(self):
        a = self.archives
        result = self.repair("--json", "-s", a["damaged"], a["cut"])
        self.assertEqual(result.returncode, 1, "a damaged file stays damaged, salvaged or not")
        damaged, cut = [json.loads(line) for line in lines(result.stdout)]
        self.assertEqual(list(damaged), ["input", "output", "repaired", "entries_found",
                                         "entries_skipped", "entries_from_descriptors",
                                         "entries_intact", "entries_unchecked", "damaged",
                                         "entries_salvaged", "entries_corrected",
                                         "bytes_recovered", "bytes_lost", "bytes_guessed",
                                         "bytes_unverified", "notes"])
        self.assertEqual(damaged["damaged"], ["hello.txt"])
        self.assertEqual((damaged["entries_salvaged"], cut["entries_salvaged"]), (1, 0))
        self.assertLessEqual(damaged["bytes_recovered"] + damaged["bytes_guessed"] +
                             damaged["bytes_unverified"] + damaged["bytes_lost"],
                             len(FILES["hello.txt"]))
        with zipfile.ZipFile(damaged["output"]) as copy:
            self.assertIsNone(copy.testzip())
            self.assertEqual(copy.namelist(), list(FILES))
            self.assertEqual(copy.read("empty.txt"), b"")
        # -s implies -c; both notes follow the verdict.
        err = lines(result.stderr)
        self.assertIn("Checked 3 file(s): 2 intact, 1 damaged, 0 not checked.", err)
        verdict = err.index("OK  damaged.zip -- " + SUMMARY.format(3))
        self.assertTrue(err[verdict + 1].startswith(
            "     Damaged data in 1 file(s): hello.txt ("), err)
        self.assertTrue(err[verdict + 2].startswith(
            "     Salvaged 1 damaged file(s): hello.txt ("), err)
        self.assertTrue(err[verdict - 1].startswith("Salvaged 1 damaged file(s): "), err)

        # With --list the salvaged entry says what its bytes are, and its
        # recovered ranges hold the original's bytes; the others keep
        # their keys.
        listed = self.repair("--json", "--list", "-s", a["damaged"])
        [record] = [json.loads(line) for line in lines(listed.stdout)]
        salvaged, *others = record["entries"]
        self.assertEqual(list(salvaged)[-5:], ["bytes_recovered", "bytes_guessed",
                                               "bytes_unverified", "bytes_lost",
                                               "recovered_ranges"])
        self.assertTrue(all("bytes_recovered" not in e for e in others))
        with zipfile.ZipFile(record["output"]) as copy:
            written = copy.read("hello.txt")
        self.assertEqual(sum(salvaged[k] for k in ("bytes_recovered", "bytes_guessed",
                                                    "bytes_unverified", "bytes_lost")),
                         len(written))
        self.assertEqual(sum(end - start for start, end in salvaged["recovered_ranges"]),
                         salvaged["bytes_recovered"])
        for start, end in salvaged["recovered_ranges"]:
            self.assertEqual(written[start:end], FILES["hello.txt"][start:end])

    def test_list_shows_every_entry_after_its_verdict(self):
        a = self.archives
        result = self.repair("-q", "--list", a["cut"], a["streamed"])
        self.assertEqual(result.returncode, 1)
        sizes = [len(data) for data in FILES.values()]

        # The sizes line up within each archive.
        def entry(state, size, name, reason="", width=len(str(max(sizes)))):
            return (f"    {state:<11}  {size:>{width}}  {name}"
                    + (f" -- {reason}" if reason else ""))

        self.assertEqual(lines(result.stdout), [
            "OK  cut.zip -- " + SUMMARY.format(3),
            *[entry("not_checked", size, name) for name, size in zip(FILES, sizes)],
            "FAIL streamed.zip -- " + lines(result.stdout)[4].split(" -- ", 1)[1],
            # A streamed header records no sizes: 0.
            *[entry("left_out", 0, name, "sizes in a data descriptor", 1) for name in FILES],
        ])

    def test_json_list_gives_each_archive_its_entries(self):
        a = self.archives
        with zipfile.ZipFile(io.BytesIO(zip_bytes())) as intact:
            infos = intact.infolist()
        for label, args, states, reasons in [
            ("checked", ["-c", a["damaged"]], ["damaged", "intact", "intact"], None),
            ("streamed, left out", [a["streamed"]], ["left_out"] * 3,
             ["sizes in a data descriptor"] * 3),
            ("streamed, recovered", ["-d", "-c", a["streamed"]], ["intact"] * 3, [""] * 3),
        ]:
            with self.subTest(label):
                result = self.repair("--json", "--list", *args)
                [record] = [json.loads(line) for line in lines(result.stdout)]
                entries = record["entries"]
                self.assertEqual([list(e) for e in entries], [[
                    "name", "header_offset", "compressed_size", "uncompressed_size", "method",
                    "encrypted", "from_descriptor", "state", "reason"]] * 3)
                self.assertEqual([e["name"] for e in entries], list(FILES))
                self.assertEqual([e["state"] for e in entries], states)
                if reasons is not None:
                    self.assertEqual([e["reason"] for e in entries], reasons)
                else:
                    self.assertNotEqual(entries[0]["reason"], "", "a damaged entry says why")
                self.assertEqual({e["method"] for e in entries}, {8})
                self.assertFalse(any(e["encrypted"] for e in entries))
                streamed = "streamed" in label
                self.assertEqual([e["from_descriptor"] for e in entries],
                                 [label == "streamed, recovered"] * 3)
                if not streamed:
                    self.assertEqual([(e["header_offset"], e["compressed_size"],
                                       e["uncompressed_size"]) for e in entries],
                                     [(i.header_offset, i.compress_size, i.file_size)
                                      for i in infos])
                elif label == "streamed, recovered":
                    self.assertEqual([e["uncompressed_size"] for e in entries],
                                     [len(data) for data in FILES.values()])

    def test_dry_run_writes_nothing_and_exits_as_the_repair(self):
        a = self.archives
        cases = [
            ("repaired", [a["cut"]], 0),
            ("not repaired", [a["cut"], a["junk"]], 1),
            ("damaged data found", ["-c", a["damaged"]], 1),
            ("descriptor entries recovered", ["-d", a["streamed"]], 0),
            ("an error", [a["missing"], a["cut"]], 2),
        ]
        before = sorted(os.listdir(os.path.join(self.root, "in")))
        for label, args, status in cases:
            for output in ([], ["-o", self.out]):
                with self.subTest(label, output=bool(output)):
                    result = run(["-n", *output, *args], cwd=self.root)
                    self.assertEqual(result.returncode, status, result.stdout.decode())
                    self.assertEqual(sorted(os.listdir(self.root)), ["in"])
                    self.assertEqual(sorted(os.listdir(os.path.join(self.root, "in"))), before)
                    out = lines(result.stdout)
                    verdicts = [line for line in out if line.startswith(
                        ("OK  ", "FAIL ", "ERROR: ", "(dry run) "))]
                    self.assertEqual(len(verdicts), len([x for x in args if x[0] != "-"]))
                    self.assertTrue(all(v.startswith("(dry run) ") for v in verdicts), out)
                    repaired = sum(v.startswith("(dry run) OK  ") for v in verdicts)
                    self.assertEqual(out[-1], f"Done. {repaired} of {len(verdicts)} "
                                              "file(s) would be repaired.")
        # The verdicts are the repair's, and so are the JSON objects, but for the copy.
        dry = run(["-n", "--json", "-c", a["cut"], a["damaged"], a["junk"]])
        real = self.repair("--json", "-c", a["cut"], a["damaged"], a["junk"])
        self.assertEqual(dry.returncode, real.returncode)
        for inspected, repaired in zip(map(json.loads, lines(dry.stdout)),
                                       map(json.loads, lines(real.stdout))):
            self.assertIsNone(inspected["output"])
            self.assertEqual(inspected, dict(repaired, output=None))
        self.assertEqual(
            [line for line in lines(dry.stderr) if line.startswith("(dry run) ")],
            ["(dry run) " + line for line in lines(real.stderr)
             if line.startswith(("OK  ", "FAIL "))])

    def test_a_file_that_is_no_zip_is_named(self):
        folder = os.path.join(self.root, "kinds")
        kinds = {
            "page.zip": (b"<!DOCTYPE html>\n<html><body>Not Found</body></html>\n",
                         "     The file is an HTML page"),
            "empty.zip": (b"", "     The file is empty"),
            "lfs.zip": (b"version https://git-lfs.github.com/v1\noid sha256:" + b"ab" * 32
                        + b"\nsize 1234\n", "     The file is a Git LFS pointer"),
        }
        for name, (data, _) in kinds.items():
            write(os.path.join(folder, name), data)
        result = self.repair("-q", *[os.path.join(folder, name) for name in kinds])
        self.assertEqual(result.returncode, 1)
        out = lines(result.stdout)
        for name, (_, note) in kinds.items():
            verdict = next(k for k, line in enumerate(out) if line.startswith(f"FAIL {name} -- "))
            self.assertTrue(out[verdict + 1].startswith(note), out)
        self.assertIn("`git lfs pull`", result.stdout.decode())

        # Sets: what the joined parts are, and never a note on the parts in its place.
        write(os.path.join(folder, "zeros.z01"), bytes(70000))
        write(os.path.join(folder, "zeros.zip"), bytes(1000))
        write(os.path.join(folder, "noise.z01"), b"\x11" * 70000)
        write(os.path.join(folder, "noise.zip"), b"\x11" * 1000)
        result = self.repair("-q", os.path.join(folder, "zeros.zip"),
                             os.path.join(folder, "noise.zip"))
        self.assertEqual(result.returncode, 1)
        out = lines(result.stdout)
        self.assertTrue(out[0].startswith("FAIL zeros.zip -- "), out)
        self.assertTrue(out[1].startswith("     The file holds nothing but zero bytes"), out)
        self.assertTrue(out[2].startswith("FAIL noise.zip -- "), out)
        self.assertEqual(out[3:], [], "the parts' notes were logged as the set was opened")

    def test_folder_arguments(self):
        folder = os.path.join(self.root, "folder")
        cut = open(self.archives["cut"], "rb").read()
        for name in ["b.zip", "A.ZIP", "\u00e9t\u00e9.Zip", "nested/c.zip", "r.docx"]:
            write(os.path.join(folder, name), cut)
        write(os.path.join(folder, "notes.txt"), b"not an archive\n")
        os.mkdir(os.path.join(folder, "sub.zip"))
        result = self.repair("--json", folder, self.archives["cut"])
        self.assertEqual(result.returncode, 2)
        records = [json.loads(line) for line in lines(result.stdout)]
        # Code point order, that folder only, a subfolder named like an archive as an error.
        self.assertEqual([record["input"] for record in records],
                         [os.path.join(folder, name)
                          for name in ["A.ZIP", "b.zip", "r.docx", "sub.zip", "\u00e9t\u00e9.Zip"]]
                         + [self.archives["cut"]])
        self.assertEqual(["error" in record for record in records],
                         [False, False, False, True, False, False])
        self.assertEqual(sorted(os.listdir(self.out)),
                         ["A.ZIP", "b.zip", "cut.zip", "r.docx", "\u00e9t\u00e9.Zip"])

        empty = os.path.join(self.root, "empty")
        os.mkdir(empty)
        result = self.repair(empty, empty)
        self.assertEqual(result.returncode, 2)
        self.assertEqual(result.stdout, b"")
        self.assertIn(b"no archives to repair", result.stderr)

    def test_sets_given_by_any_part(self):
        # Random data, so each file fills the parts it spans.
        buffer = io.BytesIO()
        with zipfile.ZipFile(buffer, "w", zipfile.ZIP_STORED) as archive:
            for k in range(6):
                archive.writestr(f"f{k}.bin", os.urandom(30000))
        data = without_directory(buffer.getvalue())
        folder = os.path.join(self.root, "sets")
        # A split set as zip -s cuts it (the marker first, big.zip last) and
        # byte slices of the same archive, their second slice missing.
        split = b"PK\x07\x08" + data
        pieces = [split[k:k + 65536] for k in range(0, len(split), 65536)]
        big = [write(os.path.join(folder, f"big.z{k + 1:02d}"), piece)
               for k, piece in enumerate(pieces[:-1])]
        big.append(write(os.path.join(folder, "big.zip"), pieces[-1]))
        for k in range(0, len(data), 65536):
            if k != 65536:
                write(os.path.join(folder, f"sl.zip.{k // 65536 + 1:03d}"), data[k:k + 65536])

        result = self.repair("--json", big[1], folder)
        # The sliced set misses a part: what lay in it is not in its copy.
        self.assertEqual(result.returncode, 1, result.stderr.decode())
        whole, sliced = [json.loads(line) for line in lines(result.stdout)]
        self.assertEqual(whole["input"], big[1])
        self.assertEqual(whole["output"], os.path.join(self.out, "big.zip"))
        self.assertEqual(whole["parts"], big)
        self.assertEqual(whole["missing_parts"], [])
        self.assertEqual(whole["notes"], [SUMMARY.format(6), "Joined 3 parts into one archive."])
        self.assertEqual(sliced["input"], os.path.join(folder, "sl.zip.001"))
        self.assertEqual(sliced["output"], os.path.join(self.out, "sl.zip"))
        self.assertEqual(sliced["missing_parts"], ["sl.zip.002"])
        self.assertEqual(len(sliced["parts"]), 2)
        with zipfile.ZipFile(whole["output"]) as copy:
            self.assertIsNone(copy.testzip())
            self.assertEqual(len(copy.namelist()), 6)
        with zipfile.ZipFile(sliced["output"]) as copy:
            self.assertIsNone(copy.testzip())
        self.assertEqual(sorted(os.listdir(self.out)), ["big.zip", "sl.zip"])

        # The verdict says what was written, and under it which part is missing, with -q too.
        for args in (["-q"], []):
            with self.subTest(args=args):
                result = self.repair(*args, os.path.join(folder, "sl.zip.003"))
                self.assertEqual(result.returncode, 1)
                out = lines(result.stdout)
                verdict = next(k for k, line in enumerate(out) if line.startswith("OK  "))
                self.assertEqual(out[verdict].split(" -- ")[0], "OK  sl.zip.003")
                self.assertIn("sl.zip.002", out[verdict + 1])
                self.assertTrue(out[verdict + 1].startswith("     "), out)

    def test_never_writes_over_an_input(self):
        # The output folder holds an archive of the run; another input has its name.
        kept = write(os.path.join(self.out, "cut.zip"), open(self.archives["cut"], "rb").read())
        result = self.repair("--json", self.archives["cut"], kept)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual([json.loads(line)["output"] for line in lines(result.stdout)],
                         [os.path.join(self.out, "cut_repaired.zip")] * 2)
        self.assertEqual(open(kept, "rb").read(), open(self.archives["cut"], "rb").read())

    def test_unreadable_input_among_readable_ones(self):
        unreadable = {
            "missing": self.archives["missing"],
            "a socket": os.path.join(self.root, "in", "socket.zip"),
            "no read permission": os.path.join(self.root, "in", "locked.zip"),
        }
        # Not even root can open a socket as a file.
        listener = socket.socket(socket.AF_UNIX)
        self.addCleanup(listener.close)
        listener.bind(unreadable["a socket"])
        write(unreadable["no read permission"], open(self.archives["cut"], "rb").read())
        os.chmod(unreadable["no read permission"], 0)
        first = os.path.join(self.root, "in", "first.zip")
        shutil.copy(self.archives["cut"], first)
        for label, path in unreadable.items():
            with self.subTest(label):
                if label == "no read permission" and os.geteuid() == 0:
                    self.skipTest("root reads any file")
                shutil.rmtree(self.out, ignore_errors=True)
                result = self.repair("--json", first, path, self.archives["cut"])
                self.assertEqual(result.returncode, 2)
                records = [json.loads(line) for line in lines(result.stdout)]
                self.assertEqual([record.get("repaired") for record in records],
                                 [True, None, True])
                self.assertIn("error", records[1])
                self.assertEqual(sorted(os.listdir(self.out)), ["cut.zip", "first.zip"])

    def test_usage_errors(self):
        cut = self.archives["cut"]
        cases = [
            ("unknown option", ["-o", self.out, "--frobnicate", cut]),
            ("no output folder", [cut]),
            ("no path", ["-o", self.out]),
            ("output without a value", [cut, "-o"]),
        ]
        for label, args in cases:
            with self.subTest(label):
                result = run(args)
                self.assertEqual(result.returncode, 2)
                self.assertEqual(result.stdout, b"")
                self.assertIn(USAGE, lines(result.stderr))
                self.assertIn(b"--help", result.stderr)
                self.assertFalse(os.path.exists(self.out))

        with self.subTest("output folder is a file"):
            result = run(["-o", cut, cut])
            self.assertEqual((result.returncode, result.stdout), (2, b""))
            self.assertIn(b"cannot create the output folder", result.stderr)

        result = run(["--help"])
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        self.assertEqual(lines(result.stdout)[0], USAGE)
        result = run(["--version"])
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        self.assertEqual(lines(result.stdout), [f"kestrune-zip-repair-cli {VERSION}"])

    def test_never_reads_standard_input(self):
        cut = self.archives["cut"]
        # An open pipe nobody writes to would block a read; a closed
        # descriptor 0 must not be taken by the archive it opens.
        with self.subTest("a pipe never written"):
            reader, writer = os.pipe()
            self.addCleanup(os.close, writer)
            with os.fdopen(reader) as stdin:
                result = self.repair("--json", cut, stdin=stdin)
            self.assertEqual(result.returncode, 0, result.stderr)
        with self.subTest("closed"):
            shutil.rmtree(self.out)
            result = self.repair("--json", cut, stdin=None, preexec_fn=lambda: os.close(0))
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertTrue(json.loads(result.stdout)["repaired"])
            with zipfile.ZipFile(os.path.join(self.out, "cut.zip")) as copy:
                self.assertIsNone(copy.testzip())

    def test_progress_line_on_a_terminal(self):
        returncode, shown, stdout = run_on_terminal(
            ["--json", "-o", self.out, self.archives["cut"], self.archives["junk"]])
        self.assertEqual(returncode, 1)
        # Drawn over itself, and erased before the next line.
        self.assertIn(b"Archive 1 of 2: cut.zip", shown)
        self.assertIn(b"\rArchive 2 of 2: junk.zip", shown)
        last = b"Archive 2 of 2: junk.zip"
        after = shown[shown.rindex(last) + len(last):]
        self.assertTrue(after.startswith(b"\r" + b" " * len(last) + b"\r"), shown)
        self.assertTrue(after.endswith(b"\nDone. 1 of 2 file(s) repaired.\r\n"), shown)
        # Standard output holds the results alone.
        self.assertEqual([json.loads(line)["repaired"] for line in lines(stdout)],
                         [True, False])


    def test_control_characters_in_names_reach_the_terminal_as_escapes(self):
        entry = "a\x1b[2J\x9b.txt"
        buffer = io.BytesIO()
        with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as archive:
            archive.writestr(entry, FILES["hello.txt"])
            archive.writestr("b.txt", b"b")
        data = bytearray(without_directory(buffer.getvalue()))
        data[60] ^= 0xFF  # inside the first entry's data: its name goes into the notes
        hostile = write(os.path.join(self.root, "in", "t\x1b]0;owned\x07\n\u202egpj.zip"),
                        bytes(data))
        shown = "t\\x1b]0;owned\\x07\\x0a\\xe2\\x80\\xaegpj.zip"
        returncode, terminal, stdout = run_on_terminal(
            ["-c", "-l", "--json", "-o", self.out, hostile])
        self.assertEqual(returncode, 1)
        text = terminal.decode("utf-8")
        for raw in ("\x1b", "\x07", "\x9b", "\u202e"):
            self.assertNotIn(raw, text)
        self.assertIn("\rRepairing " + shown + "...\r\n", text)
        self.assertIn("\rOK  " + shown + " -- " + SUMMARY.format(2) + "\r\n", text)
        self.assertIn("Damaged data in 1 file(s): a\\x1b[2J\\xc2\\x9b.txt (", text)
        self.assertIn("  a\\x1b[2J\\xc2\\x9b.txt -- ", text)
        # The data keeps the names exactly.
        [record] = [json.loads(line) for line in lines(stdout)]
        self.assertEqual(record["input"], hostile)
        self.assertEqual(record["damaged"], [entry])
        self.assertEqual([e["name"] for e in record["entries"]], [entry, "b.txt"])
        self.assertTrue(os.path.exists(os.path.join(self.out, os.path.basename(hostile))))

    def test_progress_line_shows_a_large_archives_share(self):
        big = write_big_archive(os.path.join(self.root, "in", "big.zip"), 256 << 20)
        for label, args, sizes in [("repair", ["-o", self.out], b" of 268.4 MB)"),
                                   ("dry run and check", ["-n", "-c"], b" of 268.4 MB)")]:
            with self.subTest(label):
                returncode, shown, _ = run_on_terminal([*args, big])
                self.assertEqual(returncode, 0)
                shares = re.findall(rb"Archive 1 of 1: big\.zip (\d+) % \(([\d.]+)" +
                                    re.escape(sizes), shown)
                self.assertGreater(len(shares), 2, shown)
                percents = [int(share[0]) for share in shares]
                self.assertEqual(percents, sorted(percents))
                self.assertEqual(percents[-1], 100)


class InterruptTest(unittest.TestCase):
    """Ctrl+C while a large archive is being copied."""

    SIZE = 768 << 20

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="cli_test-")
        self.addCleanup(shutil.rmtree, self.root)
        self.small = make_archives(os.path.join(self.root, "in"))["cut"]
        self.big = write_big_archive(os.path.join(self.root, "in", "big.zip"), self.SIZE)
        self.out = os.path.join(self.root, "out")

    def start(self):
        # Unbuffered: communicate() reads the pipe itself, so lines that a
        # buffered readline() had read ahead would be lost to it.
        process = subprocess.Popen([*COMMAND, "-o", self.out, self.big, self.small], env=ENV,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, bufsize=0)
        self.addCleanup(process.kill)
        self.assertEqual(process.stdout.readline(), b"Repairing big.zip...\n")
        return process

    def wait_for_temporary_copy(self, process):
        deadline = time.monotonic() + TIMEOUT
        while not (os.path.isdir(self.out) and temporary_copies(self.out)):
            self.assertIsNone(process.poll(), "ended before it wrote a temporary copy")
            self.assertLess(time.monotonic(), deadline)

    def test_first_interrupt_ends_after_the_running_archive(self):
        process = self.start()
        process.send_signal(signal.SIGINT)
        stdout, stderr = process.communicate(timeout=TIMEOUT)
        self.assertEqual(process.returncode, 130, stderr)
        self.assertIn(b"Stopping after the running archive", stderr)
        self.assertIn(b"\nOK  big.zip -- ", stdout)
        # The archive not started is named, and still counted.
        self.assertTrue(stdout.endswith(b"\nStopped: 1 archive(s) not repaired: cut.zip\n"
                                        b"Done. 1 of 2 file(s) repaired.\n"), stdout)
        # The running archive's copy is complete; the next one was not begun.
        self.assertEqual(os.listdir(self.out), ["big.zip"])
        with zipfile.ZipFile(os.path.join(self.out, "big.zip")) as copy:
            self.assertEqual([(info.filename, info.file_size) for info in copy.infolist()],
                             [("zeros.bin", self.SIZE)])

    def test_second_interrupt_ends_at_once_without_a_temporary_copy(self):
        process = self.start()
        self.wait_for_temporary_copy(process)
        process.send_signal(signal.SIGINT)
        # Signals of one kind do not queue: the second only once the first is taken.
        self.assertIn(b"Stopping after the running archive", process.stderr.readline())
        process.send_signal(signal.SIGINT)
        process.communicate(timeout=TIMEOUT)
        self.assertEqual(process.returncode, 130)
        self.assertEqual(os.listdir(self.out), [])


class WindowsTest(unittest.TestCase):
    """The Windows build under Wine: paths outside ASCII in both directions."""

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="cli_test-")
        self.addCleanup(shutil.rmtree, self.root)

    @staticmethod
    def windows_path(path):
        return "Z:" + path.replace("/", "\\")

    def test_repair_through_non_ascii_paths(self):
        folder = os.path.join(self.root, "gr\u00fc\u00dfe \u65e5\u672c")
        cut = write(os.path.join(folder, "caf\u00e9 \u0430\u0440\u0445\u0438\u0432.zip"),
                    without_directory(zip_bytes()))
        out = os.path.join(self.root, "\u00e9t\u00e9 out")
        given = self.windows_path(cut)
        missing = self.windows_path(os.path.join(folder, "\u00e0 missing.zip"))
        result = run(["--json", "-c", "-o", self.windows_path(out), given, missing])
        self.assertEqual(result.returncode, 2, result.stderr)
        # JSON escapes every backslash of a Windows path.
        self.assertIn(given.replace("\\", "\\\\").encode("utf-8"), result.stdout)
        repaired, failed = [json.loads(line) for line in lines(result.stdout)]
        self.assertEqual(repaired["input"], given)
        self.assertTrue(repaired["repaired"])
        self.assertEqual(repaired["entries_intact"], 3)
        self.assertEqual(os.listdir(out), [os.path.basename(cut)])
        with zipfile.ZipFile(os.path.join(out, os.path.basename(cut))) as copy:
            self.assertIsNone(copy.testzip())
        self.assertEqual(list(failed), ["input", "error"])
        self.assertEqual(failed["input"], missing)
        self.assertIn("OK  " + os.path.basename(cut), result.stderr.decode("utf-8"))


def main():
    global COMMAND, VERSION
    parser = argparse.ArgumentParser()
    parser.add_argument("--version", required=True)
    parser.add_argument("--windows", action="store_true")
    parser.add_argument("command", nargs="+")
    args = parser.parse_args()
    COMMAND, VERSION = args.command, args.version
    loader = unittest.TestLoader()
    if args.windows:
        suite = loader.loadTestsFromTestCase(WindowsTest)
    else:
        suite = unittest.TestSuite(loader.loadTestsFromTestCase(case)
                                   for case in (CliTest, InterruptTest))
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
