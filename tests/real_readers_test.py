#!/usr/bin/env python3
"""Repairs archives written by real archivers and damaged on purpose, then
reads the repaired copies with real readers.

    real_readers_test.py --tool PATH/zip_repair_tool [unittest options]

Every writer x damage pair is one test. Each checks the driver's result
against the intact archive's own central directory (entries with the
data-descriptor flag are left out and counted as skipped), that the copy
begins with the damaged bytes unchanged, and then that each reader lists
exactly the kept entries, in file order, and passes their CRCs.

A writer or reader that is not installed skips its test locally and fails
it when CI=true, so CI cannot pass without having run it.
"""

import argparse
import json
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import zipfile

TOOL = None
IN_CI = os.environ.get("CI", "").lower() in ("1", "true", "yes")
# Readers print names and archivers read them in the locale's encoding.
ENV = dict(os.environ, LC_ALL="C.UTF-8")

DESCRIPTOR_FLAG = 0x08
UTF8_FLAG = 0x800
EOCD_SIG = b"PK\x05\x06"
CENTRAL_SIG = b"PK\x01\x02"

M2 = ('Found local file header(s), but none with a usable recorded size -- they all use a '
      'trailing "data descriptor" instead (common for streamed/piped ZIP writers), which this '
      "technique can't safely recover a size for.")


def require(test, command):
    """The path of command, or a skip (a failure in CI) when it is missing."""
    path = shutil.which(command, path=ENV.get("PATH"))
    if path is None:
        message = f"{command} is not installed (Debian: see TEST_PACKAGES in scripts/packages.sh)"
        if IN_CI:
            test.fail(message)
        test.skipTest(message)
    return path


def run(args, cwd=None, stdout=subprocess.PIPE):
    return subprocess.run(args, cwd=cwd, env=ENV, stdout=stdout, stderr=subprocess.PIPE,
                          check=False)


# --- the files archived --------------------------------------------------


def make_tree(root, with_nested_zip):
    """A small tree: compressible text, incompressible bytes, an empty file,
    folders, non-ASCII names and, optionally, a stored ZIP whose bytes hold
    local header signatures that the scan must jump over."""
    rng = random.Random(20240601)
    files = {
        "hello.txt": "".join(f"line {k}: the quick brown fox\n" for k in range(3000)).encode(),
        "random.bin": rng.randbytes(64 * 1024),
        "empty.txt": b"",
        "sub/dir/nested.txt": b"nested\n",
        "gr\u00fc\u00dfe/na\u00efve caf\u00e9.txt": "caf\u00e9 cr\u00e8me\n".encode(),
        "\u65e5\u672c\u8a9e.txt": "\u3053\u3093\u306b\u3061\u306f\n".encode(),
    }
    if with_nested_zip:
        inner = os.path.join(root, "..", os.path.basename(root) + "-inner.zip")
        with zipfile.ZipFile(inner, "w", zipfile.ZIP_STORED) as archive:
            archive.writestr("inside-1.txt", b"first inner file\n")
            archive.writestr("inside-2.txt", b"second inner file\n")
        with open(inner, "rb") as handle:
            files["inner.zip"] = handle.read()
    for name, data in files.items():
        path = os.path.join(root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as handle:
            handle.write(data)
    return sorted(files)


# --- writers: (source folder, archive path) -> None ---------------------


def write_with_zip(*options):
    def write(test, src, archive):
        zip_path = require(test, "zip")
        result = run([zip_path, "-q", "-r", *options, archive, "."], cwd=src)
        test.assertEqual(result.returncode, 0, result.stderr)
    return write


def write_with_zip_to_pipe(*options):
    def write(test, src, archive):
        zip_path = require(test, "zip")
        # Through a real pipe: zip cannot seek back, so it writes data descriptors.
        with subprocess.Popen([zip_path, "-q", "-r", *options, "-", "."], cwd=src, env=ENV,
                              stdout=subprocess.PIPE) as proc:
            data = proc.stdout.read()
        test.assertEqual(proc.returncode, 0)
        with open(archive, "wb") as handle:
            handle.write(data)
    return write


def write_with_python(test, src, archive):
    del test
    with zipfile.ZipFile(archive, "w") as out:
        for folder, _, names in sorted(os.walk(src)):
            for name in sorted(names):
                path = os.path.join(folder, name)
                arcname = os.path.relpath(path, src)
                # Both methods in one archive: stored for what does not shrink.
                stored = name.endswith((".bin", ".zip"))
                out.write(path, arcname, zipfile.ZIP_STORED if stored else zipfile.ZIP_DEFLATED)


def write_with_7zz(test, src, archive):
    result = run([require(test, "7zz"), "a", "-tzip", "-bd", archive, "."], cwd=src)
    test.assertEqual(result.returncode, 0, result.stderr)


def write_with_bsdtar(test, src, archive):
    result = run([require(test, "bsdtar"), "-a", "-cf", archive, "."], cwd=src)
    test.assertEqual(result.returncode, 0, result.stderr)


def write_with_jar(test, src, archive):
    result = run([require(test, "jar"), "cf", archive, "-C", src, "."])
    test.assertEqual(result.returncode, 0, result.stderr)


# label, writer, whether it may be given the nested ZIP. Writers that use data
# descriptors may not: the scan searches through such an entry's data, so the
# stored inner archive's headers would be found (as designed, and tested in
# the engine's own tests) and the listings would no longer match.
WRITERS = [
    ("zip_deflate", write_with_zip(), True),
    ("zip_stored", write_with_zip("-0"), True),
    ("python_zipfile", write_with_python, True),
    ("7zz", write_with_7zz, True),
    ("bsdtar", write_with_bsdtar, False),
    ("jar", write_with_jar, False),
    # Every file entry has a descriptor: nothing can be repaired.
    ("zip_pipe_files_only", write_with_zip_to_pipe("-D"), False),
    # zip writes its folder entries without one: only those are recovered.
    ("zip_pipe_with_folders", write_with_zip_to_pipe(), False),
]


# --- damage ----------------------------------------------------------------


def end_record(data):
    """(position of the end record, central directory offset) of an intact
    archive without a comment."""
    at = data.rfind(EOCD_SIG)
    assert at >= 0 and at + 22 == len(data), "expected an end record without comment at the end"
    return at, struct.unpack_from("<I", data, at + 16)[0]


def cut_directory(data):
    return data[:end_record(data)[1]]


def drop_end_record(data):
    return data[:end_record(data)[0]]


def break_offsets(data):
    eocd, directory = end_record(data)
    broken = bytearray(data)
    struct.pack_into("<I", broken, eocd + 16, 0)
    at = directory
    while broken[at:at + 4] == CENTRAL_SIG:
        offset, = struct.unpack_from("<I", broken, at + 42)
        struct.pack_into("<I", broken, at + 42, offset + 3)
        n, m, k = struct.unpack_from("<HHH", broken, at + 28)
        at += 46 + n + m + k
    return bytes(broken)


def garbage(size):
    # No "PK" at all, so no signature the scan could take for a header.
    return random.Random(size).randbytes(size).replace(b"PK", b"pk")


def cut_then_garbage(data):
    return cut_directory(data) + garbage(4096)


def intact_then_garbage(data):
    # More than the 64 KiB that readers search back for an end record.
    return data + garbage(70_000)


DAMAGES = [
    ("directory_cut_off", cut_directory),
    ("end_record_removed", drop_end_record),
    ("offsets_wrong", break_offsets),
    ("cut_then_garbage", cut_then_garbage),
    ("intact_then_garbage", intact_then_garbage),
]


# --- readers: (test, copy path, expected names, entries skipped?) -> None --


def raw_name(info):
    """The name bytes as stored; zipfile decodes names without the UTF-8
    flag as code page 437."""
    if info.flag_bits & UTF8_FLAG:
        return info.filename.encode("utf-8")
    return info.filename.encode("cp437")


def read_with_unzip(test, path, expected, partial):
    del partial  # unzip reads the directory alone, complete or not
    result = run([require(test, "unzip"), "-t", path])
    out = result.stdout.decode("utf-8", "replace")
    test.assertEqual(result.returncode, 0, out + result.stderr.decode("utf-8", "replace"))
    lines = [line for line in out.splitlines() if line.startswith("    testing: ")]
    test.assertTrue(all(line.endswith(" OK") for line in lines), out)
    names = [line[len("    testing: "):-len(" OK")].rstrip() for line in lines]
    test.assertEqual(names, expected, out)


def read_with_7zz(test, path, expected, partial):
    result = run([require(test, "7zz"), "t", "-bb1", "-bd", path])
    out = result.stdout.decode("utf-8", "replace") + result.stderr.decode("utf-8", "replace")
    names = [line[2:] for line in out.splitlines() if line.startswith("T ")]
    if partial:
        # When local headers lie outside the directory (the skipped entries),
        # 7-Zip sets the directory aside and scans the local headers itself:
        # it then lists the skipped entries too, and may fail the archive
        # over them. The kept entries must still each be tested without error.
        test.assertEqual([name for name in names if name in expected], expected, out)
        errors = [line for line in out.splitlines() if line.startswith("ERROR")]
        test.assertFalse([e for e in errors if any(e.endswith(": " + n) for n in expected)], out)
        return
    test.assertEqual(result.returncode, 0, out)
    test.assertIn("Everything is Ok", out)
    test.assertNotIn("Warning", out)
    test.assertEqual(names, expected, out)


def read_with_bsdtar(test, path, expected, partial):
    del partial  # from a file, bsdtar reads the directory alone
    bsdtar = require(test, "bsdtar")
    listing = run([bsdtar, "-tf", path])
    test.assertEqual(listing.returncode, 0, listing.stderr)
    test.assertEqual(listing.stdout.decode("utf-8").splitlines(), expected)
    # Listing reads no data; extracting to stdout checks every CRC.
    extracted = run([bsdtar, "-xOf", path], stdout=subprocess.DEVNULL)
    test.assertEqual(extracted.returncode, 0, extracted.stderr)


def metadata(info):
    return (info.date_time, info.CRC, info.compress_type, info.compress_size, info.file_size,
            info.flag_bits)


def read_with_zipfile(test, path, expected, originals):
    """originals: raw name -> (intact archive's ZipInfo, content)."""
    with zipfile.ZipFile(path) as archive:
        infos = archive.infolist()
        test.assertEqual([raw_name(info).decode("utf-8") for info in infos], expected)
        test.assertIsNone(archive.testzip())
        for info in infos:
            original, content = originals[raw_name(info)]
            test.assertEqual(metadata(info), metadata(original), info.filename)
            test.assertEqual(archive.read(info), content, info.filename)


READERS = [
    ("unzip", read_with_unzip),
    ("7zz", read_with_7zz),
    ("bsdtar", read_with_bsdtar),
]


# --- the tests -------------------------------------------------------------


class RealReaders(unittest.TestCase):
    _archives = {}  # writer label -> intact archive bytes, made once

    @classmethod
    def setUpClass(cls):
        cls._work = tempfile.TemporaryDirectory(prefix="zip_repair_readers_")
        cls._sources = {}
        for nested in (True, False):
            src = os.path.join(cls._work.name, f"src-{int(nested)}")
            os.makedirs(src)
            make_tree(src, nested)
            cls._sources[nested] = src

    @classmethod
    def tearDownClass(cls):
        cls._work.cleanup()

    def intact_archive(self, label, writer, nested):
        if label not in self._archives:
            path = os.path.join(self._work.name, f"{label}.zip")
            writer(self, self._sources[nested], path)
            with open(path, "rb") as handle:
                self._archives[label] = handle.read()
        return self._archives[label]

    def check(self, label, writer, nested, damage):
        intact = self.intact_archive(label, writer, nested)
        with tempfile.TemporaryDirectory(prefix="zip_repair_case_") as work:
            intact_path = os.path.join(work, "intact.zip")
            with open(intact_path, "wb") as handle:
                handle.write(intact)
            with zipfile.ZipFile(intact_path) as archive:
                infos = sorted(archive.infolist(), key=lambda info: info.header_offset)
                originals = {raw_name(info): (info, archive.read(info)) for info in infos}
            kept = [raw_name(i).decode("utf-8") for i in infos
                    if not i.flag_bits & DESCRIPTOR_FLAG]
            skipped = sum(1 for i in infos if i.flag_bits & DESCRIPTOR_FLAG)

            damaged = damage(intact)
            damaged_path = os.path.join(work, "damaged.zip")
            with open(damaged_path, "wb") as handle:
                handle.write(damaged)
            copy_path = os.path.join(work, "out", "repaired.zip")
            tool = run([TOOL, damaged_path, copy_path])
            report = json.loads(tool.stdout)

            self.assertEqual(report["skipped"], skipped, report)
            if not kept:
                self.assertEqual(tool.returncode, 1, report)
                self.assertEqual(report, dict(report, repaired=False, output=None, found=0,
                                              notes=[M2], log=[]))
                self.assertFalse(os.path.exists(copy_path))
                return
            self.assertEqual(tool.returncode, 0, report)
            self.assertTrue(report["repaired"], report)
            self.assertEqual(report["output"], copy_path)
            self.assertEqual(report["found"], len(kept), report)
            self.assertEqual(len(report["notes"]), 2 if skipped else 1, report)
            with open(copy_path, "rb") as handle:
                self.assertTrue(handle.read().startswith(damaged), "input bytes changed")

            with self.subTest(reader="zipfile"):
                read_with_zipfile(self, copy_path, kept, originals)
            for reader_label, reader in READERS:
                with self.subTest(reader=reader_label):
                    reader(self, copy_path, kept, skipped > 0)


def _add_cases():
    for label, writer, nested in WRITERS:
        for damage_label, damage in DAMAGES:
            def case(self, label=label, writer=writer, nested=nested, damage=damage):
                self.check(label, writer, nested, damage)
            case.__name__ = f"test_{label}__{damage_label}"
            setattr(RealReaders, case.__name__, case)


_add_cases()


class Limits(unittest.TestCase):
    def test_65535_entries_are_read_as_a_count(self):
        # The end record's largest count, 0xFFFF, is also the value that
        # marks a ZIP64 archive (APPNOTE 4.4.1.4); without a ZIP64 record
        # readers must take it as the count.
        count = 0xFFFF
        with tempfile.TemporaryDirectory(prefix="zip_repair_limits_") as work:
            intact = os.path.join(work, "intact.zip")
            with zipfile.ZipFile(intact, "w", zipfile.ZIP_STORED) as archive:
                for k in range(count):
                    archive.writestr(f"{k:05d}", b"")
            damaged = os.path.join(work, "damaged.zip")
            with open(intact, "rb") as source, open(damaged, "wb") as out:
                out.write(cut_directory(source.read()))
            copy = os.path.join(work, "repaired.zip")
            tool = run([TOOL, damaged, copy])
            self.assertEqual(json.loads(tool.stdout)["found"], count, tool.stdout)
            expected = [f"{k:05d}" for k in range(count)]
            with self.subTest(reader="zipfile"):
                with zipfile.ZipFile(copy) as archive:
                    self.assertEqual(archive.namelist(), expected)
            for reader_label, reader in READERS:
                with self.subTest(reader=reader_label):
                    reader(self, copy, expected, False)


class Driver(unittest.TestCase):
    """The exit codes the cases above rely on."""

    def test_outcomes_have_distinct_exit_codes(self):
        with tempfile.TemporaryDirectory(prefix="zip_repair_driver_") as work:
            text = os.path.join(work, "notes.txt")
            with open(text, "wb") as handle:
                handle.write(b"not an archive")
            cases = [
                ("nothing recoverable", [text, os.path.join(work, "a.zip")], 1, "repaired"),
                ("unreadable input", [os.path.join(work, "missing.zip"),
                                      os.path.join(work, "b.zip")], 3, "error"),
                ("usage", [text], 2, None),
            ]
            for label, args, code, key in cases:
                with self.subTest(label):
                    result = run([TOOL, *args])
                    self.assertEqual(result.returncode, code, result)
                    if key:
                        self.assertIn(key, json.loads(result.stdout))


def main():
    global TOOL
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tool", required=True, help="path of zip_repair_tool")
    args, rest = parser.parse_known_args()
    TOOL = os.path.abspath(args.tool)
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
