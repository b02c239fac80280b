#!/usr/bin/env python3
"""Repairs archives written by real archivers and damaged on purpose, then
reads the repaired copies with real readers.

    real_readers_test.py --tool PATH/zip_repair_tool [--large] [unittest options]

Every writer x damage pair is one test. Each checks the driver's result
against the intact archive's own central directory (entries with the
data-descriptor flag are left out and counted as skipped), that the copy is
the damaged bytes followed by the directory built from their local headers,
and then that each reader lists exactly the kept entries, in file order,
and passes their CRCs. With --descriptors, the streaming writers' archives
must come back whole; with --check, the verdicts on flipped bytes, cut
entries, encryption and other methods are checked; with --salvage, copies of
damaged archives open in every reader with every entry; ZIP64 archives (local
headers with 0xFFFFFFFF sizes, 70,000 entries) come back with ZIP64 records
exactly where a value needs them.

--large runs only the archive over 4 GiB (about 10 GiB of free disk, half
a minute, most of it unzip's); without it, that case is left out.

A writer or reader that is not installed skips its test locally and fails
it when CI=true, so CI cannot pass without having run it.
"""

import argparse
import io
import json
import os
import random
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import zipfile

TOOL = None
SKIPPED = 77  # the exit code when every test run was skipped
LARGE = False  # --large: the archive over 4 GiB alone
IN_CI = os.environ.get("CI", "").lower() in ("1", "true", "yes")
# Readers print names and archivers read them in the locale's encoding.
ENV = dict(os.environ, LC_ALL="C.UTF-8")

DESCRIPTOR_FLAG = 0x08
UTF8_FLAG = 0x800
ENCRYPTED_FLAG = 0x01
LOCAL_SIG = b"PK\x03\x04"
DESCRIPTOR_SIG = b"PK\x07\x08"
EOCD_SIG = b"PK\x05\x06"
CENTRAL_SIG = b"PK\x01\x02"
U16_MAX = 0xFFFF
U32_MAX = 0xFFFFFFFF
ZIP64_FIELD = 0x0001

M2 = ('Found local file header(s), but none with a usable recorded size -- they all use a '
      'trailing "data descriptor" instead (common for streamed/piped ZIP writers); tick '
      "'Also recover files written with a data descriptor' (`-d` on the command line) to "
      "recover them.")
REASONS = ("CRC-32 mismatch", "size mismatch", "not valid deflate data",
           "cut off by the end of the file")


def summary_note(found):
    return f"Rebuilt the central directory from {found:,} file(s) found in the archive."


def found_line(found, from_descriptors=0, left_out=0):
    """The Found line with descriptor recovery on."""
    line = f"Found {found:,} recoverable file(s)"
    if from_descriptors:
        line += f", {from_descriptors:,} of them through a data descriptor"
    if left_out:
        line += f", left out {left_out:,} whose data descriptor is missing (the file ends first)"
    return line + "."


def checked_line(intact, damaged, unchecked):
    return (f"Checked {intact + damaged + unchecked:,} file(s): {intact:,} intact, "
            f"{damaged:,} damaged, {unchecked:,} not checked.")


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


def python_files(src):
    """(path, name in the archive, method) of each file, in folder order;
    stored for what does not shrink."""
    for folder, _, names in sorted(os.walk(src)):
        for name in sorted(names):
            path = os.path.join(folder, name)
            stored = name.endswith((".bin", ".zip"))
            yield (path, os.path.relpath(path, src),
                   zipfile.ZIP_STORED if stored else zipfile.ZIP_DEFLATED)


def write_with_python(test, src, archive):
    del test
    with zipfile.ZipFile(archive, "w") as out:
        # Both methods in one archive.
        for path, arcname, method in python_files(src):
            out.write(path, arcname, method)


class Unseekable(io.RawIOBase):
    """A file that can only be written forward, as a pipe or a socket."""

    def __init__(self, handle):
        super().__init__()
        self._handle = handle

    def writable(self):
        return True

    def seekable(self):
        return False  # and tell() raises, as RawIOBase's does then

    def write(self, data):
        return self._handle.write(data)


def write_with_python_unseekable(zip64=False):
    def write(test, src, archive):
        del test
        # zipfile cannot go back to fill in a header: every file gets a data
        # descriptor, 64-bit where the header holds a ZIP64 field. Folders
        # have no data and need none.
        with open(archive, "wb") as handle, zipfile.ZipFile(Unseekable(handle), "w") as out:
            for folder, _, _ in sorted(os.walk(src)):
                if folder != src:
                    out.write(folder, os.path.relpath(folder, src))
            for path, arcname, method in python_files(src):
                info = zipfile.ZipInfo.from_file(path, arcname)
                info.compress_type = method
                with open(path, "rb") as data, out.open(info, "w", force_zip64=zip64) as entry:
                    shutil.copyfileobj(data, entry)
    return write


def write_with_python_zip64(test, src, archive):
    del test
    # Seekable, so the sizes go back into each header's ZIP64 field, beside
    # 0xFFFFFFFF in the 32-bit fields.
    with zipfile.ZipFile(archive, "w") as out:
        for path, arcname, method in python_files(src):
            info = zipfile.ZipInfo.from_file(path, arcname)
            info.compress_type = method
            with open(path, "rb") as data, out.open(info, "w", force_zip64=True) as entry:
                shutil.copyfileobj(data, entry)


def write_with_zip_stdin(test, src, archive):
    zip_path = require(test, "zip")
    # An entry read from standard input: zip cannot know its size, so its
    # local header holds 0xFFFFFFFF and a ZIP64 field with the sizes. Files
    # before and after it.
    with open(os.path.join(src, "hello.txt"), "rb") as stdin:
        first = subprocess.run([zip_path, "-q", archive, "empty.txt", "-"], cwd=src, env=ENV,
                               stdin=stdin, stderr=subprocess.PIPE, check=False)
    test.assertEqual(first.returncode, 0, first.stderr)
    rest = run([zip_path, "-q", "-r", archive, "."], cwd=src)
    test.assertEqual(rest.returncode, 0, rest.stderr)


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
    ("python_unseekable", write_with_python_unseekable(), False),
    # ZIP64 fields in local headers, sizes in them rather than in the 32-bit fields.
    ("zip_stdin", write_with_zip_stdin, True),
    ("python_zip64", write_with_python_zip64, True),
]

# The writers whose entries carry data descriptors, recovered with
# --descriptors. Here a stored nested ZIP ends with the entry holding it, at
# its descriptor, so the inner headers are never taken for entries.
DESCRIPTOR_WRITERS = [
    ("bsdtar", write_with_bsdtar, False),
    ("jar", write_with_jar, False),
    ("zip_pipe_files_only", write_with_zip_to_pipe("-D"), False),
    ("zip_pipe_with_folders", write_with_zip_to_pipe(), False),
    ("zip_pipe_stored_nested", write_with_zip_to_pipe("-0"), True),
    ("python_unseekable", write_with_python_unseekable(), False),
    ("python_unseekable_nested", write_with_python_unseekable(), True),
    # A ZIP64 field in every file's header: 64-bit descriptors.
    ("python_unseekable_zip64", write_with_python_unseekable(zip64=True), True),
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


def data_start(data, info, data_offset=0):
    """Where an entry's data begins, behind its local header; data holds
    the file from data_offset on."""
    at = info.header_offset
    name_length, extra_length = struct.unpack_from("<HH", data, at - data_offset + 26)
    return at + 30 + name_length + extra_length


def flip_byte(data, info):
    """data with one byte in the middle of the entry's data inverted."""
    at = data_start(data, info) + info.compress_size // 2
    flipped = bytearray(data)
    flipped[at] ^= 0xFF
    return bytes(flipped)


def cut_inside(data, info):
    """data up to the middle of the entry's data."""
    return data[:data_start(data, info) + info.compress_size // 2]


# --- the directory a repair appends --------------------------------------


def zip64_fields(extra):
    """(the ZIP64 field's values, extra without any ZIP64 field)."""
    values, rest, at = b"", b"", 0
    while at + 4 <= len(extra):
        header_id, size = struct.unpack_from("<HH", extra, at)
        field = extra[at:at + 4 + size]
        if header_id == ZIP64_FIELD:
            values = field[4:]
        else:
            rest += field
        at += 4 + size
    return values, rest + extra[at:]


def rebuilt_directory(handle, offsets, input_size):
    """The central directory and end records that repairing a file of
    input_size bytes appends for the local headers at offsets (none with a
    data descriptor), read through handle: each record copied from its
    header, with ZIP64 fields and records only where a value needs them
    (APPNOTE 4.5.3, 4.3.14)."""
    records = []
    for at in offsets:
        handle.seek(at)
        header = handle.read(30)
        version, flags, method, time, date, crc, compressed, uncompressed, name_length, \
            extra_length = struct.unpack_from("<HHHHHIIIHH", header, 4)
        name = handle.read(name_length)
        extra = handle.read(extra_length)
        wide, rest = zip64_fields(extra)
        marked = [size == U32_MAX for size in (uncompressed, compressed)]
        if any(marked) and len(wide) >= 8 * sum(marked):
            # The marked sizes come from the ZIP64 field, uncompressed first.
            wide_sizes = iter(struct.unpack_from(f"<{sum(marked)}Q", wide))
            uncompressed, compressed = (next(wide_sizes) if mark else size for size, mark
                                        in zip((uncompressed, compressed), marked))
            extra = rest
        large = [value for value in (uncompressed, compressed, at) if value >= U32_MAX]
        if large:
            extra = struct.pack(f"<HH{len(large)}Q", ZIP64_FIELD, 8 * len(large), *large) + rest
            version = max(version, 45)
        records += [struct.pack("<4s6H3I5H2I", CENTRAL_SIG, 0x0314, version, flags, method, time,
                                date, crc, min(compressed, U32_MAX), min(uncompressed, U32_MAX),
                                name_length, len(extra), 0, 0, 0, 0, min(at, U32_MAX)),
                    name, extra]
    directory = b"".join(records)
    count, size = len(offsets), len(directory)
    ends = b""
    if count > U16_MAX or max(size, input_size) >= U32_MAX:
        ends = (struct.pack("<4sQ2H2I4Q", b"PK\x06\x06", 44, 0x032D, 45, 0, 0, count, count,
                            size, input_size)
                + struct.pack("<4sIQI", b"PK\x06\x07", 0, input_size + size, 1))
    return directory + ends + struct.pack("<4s4H2IH", EOCD_SIG, 0, 0, min(count, U16_MAX),
                                          min(count, U16_MAX), min(size, U32_MAX),
                                          min(input_size, U32_MAX), 0)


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


def read_with_7zz(test, path, expected, partial, fitting_zip64=False):
    """fitting_zip64: the copy keeps local headers' ZIP64 fields that hold
    values which fit, as a repair keeps every extra it need not change."""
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
    if fitting_zip64:
        # 7-Zip's word for a record's ZIP64 field beside values that fit.
        lines = out.splitlines()
        warnings = {lines[k + 1] for k, line in enumerate(lines[:-1]) if line == "WARNINGS:"}
        test.assertLessEqual(warnings, {"Headers Error"}, out)
    else:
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
            info.flag_bits, info.header_offset)


def read_with_zipfile(test, path, expected, originals):
    """originals: raw name -> (intact archive's ZipInfo, content, or None
    where it is too large to hold)."""
    with zipfile.ZipFile(path) as archive:
        infos = archive.infolist()
        test.assertEqual([raw_name(info).decode("utf-8") for info in infos], expected)
        test.assertIsNone(archive.testzip())
        for info in infos:
            original, content = originals[raw_name(info)]
            test.assertEqual(metadata(info), metadata(original), info.filename)
            if content is not None:
                test.assertEqual(archive.read(info), content, info.filename)


READERS = [
    ("unzip", read_with_unzip),
    ("7zz", read_with_7zz),
    ("bsdtar", read_with_bsdtar),
]


# --- the tests -------------------------------------------------------------


def write_file(folder, name, data):
    path = os.path.join(folder, name)
    with open(path, "wb") as handle:
        handle.write(data)
    return path


def read_file(path):
    with open(path, "rb") as handle:
        return handle.read()


def entries(path):
    """The archive's entries in file order."""
    with zipfile.ZipFile(path) as archive:
        return sorted(archive.infolist(), key=lambda info: info.header_offset)


def listing(path):
    """The archive's entries in file order, and raw name -> (info, content)."""
    with zipfile.ZipFile(path) as archive:
        infos = sorted(archive.infolist(), key=lambda info: info.header_offset)
        return infos, {raw_name(info): (info, archive.read(info)) for info in infos}


def names(infos):
    return [raw_name(info).decode("utf-8") for info in infos]


def repair(test, options, damaged_path, copy_path):
    """The driver's exit code and report."""
    tool = run([TOOL, *options, damaged_path, copy_path])
    try:
        return tool.returncode, json.loads(tool.stdout)
    except json.JSONDecodeError:
        test.fail(f"exit {tool.returncode}: {tool.stdout!r} {tool.stderr!r}")


def read_with_all(test, path, expected, originals, partial, fitting_zip64=False):
    with test.subTest(reader="zipfile"):
        read_with_zipfile(test, path, expected, originals)
    for reader_label, reader in READERS:
        with test.subTest(reader=reader_label):
            if reader is read_with_7zz:
                reader(test, path, expected, partial, fitting_zip64)
            else:
                reader(test, path, expected, partial)


def has_fitting_zip64(data, infos):
    """Whether a local header holds a ZIP64 field beside 32-bit sizes that
    are not 0xFFFFFFFF. zipfile before Python 3.11.4 writes such headers
    with force_zip64=True (CPython issue 103861), Debian 12's among them."""
    for info in infos:
        at = info.header_offset
        sizes = struct.unpack_from("<II", data, at + 18)
        name_length, extra_length = struct.unpack_from("<HH", data, at + 26)
        extra = data[at + 30 + name_length:at + 30 + name_length + extra_length]
        if U32_MAX not in sizes and zip64_fields(extra)[0]:
            return True
    return False


class Archives(unittest.TestCase):
    """Intact archives from each writer, made once for all the tests."""
    _archives = {}  # writer label -> intact archive bytes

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
            self._archives[label] = read_file(path)
        return self._archives[label]

    def assert_rebuilt(self, copy_path, damaged, infos):
        """The copy is the damaged bytes and the directory of infos' headers."""
        copy = read_file(copy_path)
        self.assertTrue(copy.startswith(damaged), "input bytes changed")
        expected = rebuilt_directory(io.BytesIO(damaged), [i.header_offset for i in infos],
                                     len(damaged))
        self.assertEqual(copy[len(damaged):], expected, "not the directory of the headers")


class RealReaders(Archives):
    """Both options off: the repair these archives have always had."""

    def check(self, label, writer, nested, damage):
        intact = self.intact_archive(label, writer, nested)
        with tempfile.TemporaryDirectory(prefix="zip_repair_case_") as work:
            infos, originals = listing(write_file(work, "intact.zip", intact))
            kept_infos = [i for i in infos if not i.flag_bits & DESCRIPTOR_FLAG]
            kept = names(kept_infos)
            skipped = len(infos) - len(kept)

            damaged = damage(intact)
            damaged_path = write_file(work, "damaged.zip", damaged)
            copy_path = os.path.join(work, "out", "repaired.zip")
            code, report = repair(self, [], damaged_path, copy_path)

            self.assertEqual(report["skipped"], skipped, report)
            if not kept:
                self.assertEqual(code, 1, report)
                self.assertEqual(report, dict(report, repaired=False, output=None, found=0,
                                              notes=[M2], log=[]))
                self.assertFalse(os.path.exists(copy_path))
                return
            self.assertEqual(code, 0, report)
            self.assertTrue(report["repaired"], report)
            self.assertEqual(report["output"], copy_path)
            self.assertEqual(report["found"], len(kept), report)
            self.assertEqual(len(report["notes"]), 2 if skipped else 1, report)
            self.assert_rebuilt(copy_path, damaged, kept_infos)
            read_with_all(self, copy_path, kept, originals, skipped > 0,
                          has_fitting_zip64(intact, kept_infos))


class Descriptors(Archives):
    """--descriptors: streamed archives come back whole."""

    def recover(self, label, writer, nested, damage):
        intact = self.intact_archive(label, writer, nested)
        with tempfile.TemporaryDirectory(prefix="zip_repair_case_") as work:
            infos, originals = listing(write_file(work, "intact.zip", intact))
            streamed = sum(1 for i in infos if i.flag_bits & DESCRIPTOR_FLAG)
            damaged = damage(intact)
            damaged_path = write_file(work, "damaged.zip", damaged)
            found = len(infos)
            expected = {"repaired": True, "found": found, "skipped": 0,
                        "from_descriptors": streamed, "log": [found_line(found, streamed)],
                        "intact": 0, "unchecked": 0, "damaged": []}
            copy_path = os.path.join(work, "plain", "repaired.zip")
            code, report = repair(self, ["--descriptors"], damaged_path, copy_path)
            self.assertEqual((code, report), (0, dict(report, **expected, output=copy_path)))
            self.assertEqual(report["notes"][0], summary_note(found))
            plain_notes = report["notes"]
            # The check reads the data and leaves the copy as it is.
            checked_path = os.path.join(work, "checked", "repaired.zip")
            code, report = repair(self, ["--descriptors", "--check"], damaged_path, checked_path)
            self.assertEqual((code, report), (0, dict(
                expected, output=checked_path, intact=found, notes=plain_notes,
                log=[found_line(found, streamed), checked_line(found, 0, 0)])))
            copy = read_file(copy_path)
            self.assertEqual(read_file(checked_path), copy)
            self.assertTrue(copy.startswith(damaged), "input bytes changed")
            read_with_all(self, copy_path, names(infos), originals, False)

    def cut_in_last(self, label, writer, nested):
        """The file ends inside the last streamed entry's data, before its
        descriptor: that entry is left out, all before it recovered."""
        intact = self.intact_archive(label, writer, nested)
        with tempfile.TemporaryDirectory(prefix="zip_repair_case_") as work:
            infos, originals = listing(write_file(work, "intact.zip", intact))
            victim = [i for i in infos if i.flag_bits & DESCRIPTOR_FLAG and i.compress_size > 1][-1]
            kept = [i for i in infos if i.header_offset < victim.header_offset]
            streamed = sum(1 for i in kept if i.flag_bits & DESCRIPTOR_FLAG)
            damaged_path = write_file(work, "damaged.zip", cut_inside(intact, victim))
            copy_path = os.path.join(work, "out", "repaired.zip")
            code, report = repair(self, ["--descriptors", "--check"], damaged_path, copy_path)
            self.assertEqual(code, 0, report)
            self.assertEqual(report, dict(
                report, repaired=True, found=len(kept), skipped=1, from_descriptors=streamed,
                intact=len(kept), unchecked=0, damaged=[],
                log=[found_line(len(kept), streamed, 1), checked_line(len(kept), 0, 0)]))
            self.assertEqual(report["notes"][0], summary_note(len(kept)))
            read_with_all(self, copy_path, names(kept), originals, True)


def with_empty_extra_block(stream):
    """A split set's stream without its marker as the copy holds it: the
    first local header's extra field one empty 4-byte block longer, so that
    every byte after it keeps its offset in its part."""
    name_length, extra_length = struct.unpack_from("<HH", stream, 26)
    end = 30 + name_length + extra_length
    return (stream[:28] + struct.pack("<H", extra_length + 4) + stream[30:end] + bytes(4)
            + stream[end:])


class Sets(unittest.TestCase):
    """Split sets by zip -s and byte slices by 7zz -v, every part present or
    one missing or cut: the copy of the parts present is one archive that
    every reader accepts, holding each entry that lies wholly in them."""

    PART = 64 * 1024

    @classmethod
    def setUpClass(cls):
        cls._work = tempfile.TemporaryDirectory(prefix="zip_repair_sets_")
        rng = random.Random(20240615)
        cls.src = os.path.join(cls._work.name, "src")
        os.makedirs(cls.src)
        cls.files = {f"f{k:02d}.bin": rng.randbytes(rng.randint(15000, 40000)) for k in range(10)}
        cls.files["words.txt"] = b"lorem ipsum dolor sit amet\n" * 6000
        for name, data in cls.files.items():
            write_file(cls.src, name, data)

    @classmethod
    def tearDownClass(cls):
        cls._work.cleanup()

    def parts(self, kind, folder):
        """The set's part names, in order, written into folder."""
        os.makedirs(folder)
        if kind == "split":
            run([require(self, "zip"), "-q", "-r", "-D", "-s", "64k",
                 os.path.join(folder, "t.zip"), "."], cwd=self.src)
            names = sorted(n for n in os.listdir(folder) if n != "t.zip") + ["t.zip"]
        else:
            run([require(self, "7zz"), "a", "-tzip", "-v64k", os.path.join(folder, "t.zip"),
                 "."], cwd=self.src)
            names = sorted(os.listdir(folder))
        self.assertGreaterEqual(len(names), 4, names)
        return names

    def spans(self, stream):
        """(name, start, end) of each entry in the parts' stream, whose
        entries follow one another with their sizes in their headers."""
        spans = []
        at = 0
        while stream[at:at + 4] == LOCAL_SIG:
            flags, = struct.unpack_from("<H", stream, at + 6)
            self.assertFalse(flags & DESCRIPTOR_FLAG)
            size, = struct.unpack_from("<I", stream, at + 18)
            name_length, extra_length = struct.unpack_from("<HH", stream, at + 26)
            name = stream[at + 30:at + 30 + name_length].decode()
            end = at + 30 + name_length + extra_length + size
            spans.append((name, at, end))
            at = end
        return spans

    def check(self, kind, given, change, salvage=False, moved=()):
        """change(folder, names) removes, cuts or damages parts and returns
        the stream range [lost_from, lost_to) whose bytes are gone; moved
        entries are written again behind the parts' bytes."""
        with tempfile.TemporaryDirectory(prefix="zip_repair_set_") as work:
            folder = os.path.join(work, "in")
            names = self.parts(kind, folder)
            stream = b"".join(read_file(os.path.join(folder, name)) for name in names)
            marker = 4 if kind == "split" else 0
            self.assertEqual(stream[:marker], DESCRIPTOR_SIG[:marker])
            spans = self.spans(stream[marker:])
            lost_from, lost_to = change(folder, names)
            lost_from, lost_to = max(lost_from - marker, 0), max(lost_to - marker, 0)
            # Entries before the loss that reach into it are left out, or
            # rewritten by salvage; those after it are found again.
            expected = [name for name, start, end in spans
                        if end <= lost_from or start >= lost_to
                        or (salvage and start < lost_from)]
            copy_path = os.path.join(work, "out", "t.zip")
            options = ["--salvage"] if salvage else []
            code, report = repair(self, options, os.path.join(folder, given(names)), copy_path)
            self.assertEqual(code, 0, report)
            self.assertEqual(report["found"], len(expected), report)
            present = b"".join(read_file(os.path.join(folder, name)) for name in names
                               if os.path.exists(os.path.join(folder, name)))
            if os.path.exists(os.path.join(folder, names[0])) and marker:
                present = with_empty_extra_block(present[marker:])
            self.assertTrue(read_file(copy_path).startswith(present), "parts' bytes changed")
            with self.subTest(reader="unzip"):
                read_with_unzip(self, copy_path, expected, False)
            with self.subTest(reader="bsdtar"):
                # bsdtar lists entries in the order they lie in the copy.
                read_with_bsdtar(self, copy_path, [name for name in expected
                                                   if name not in moved] + list(moved), False)
            with self.subTest(reader="7zz"):
                if not lost_from == 0 < lost_to:
                    read_with_7zz(self, copy_path, expected, False)
                else:
                    # The copy starts with the end of an entry whose start
                    # was in the missing first part: 7-Zip names those bytes.
                    result = run([require(self, "7zz"), "t", "-bb1", "-bd", copy_path])
                    out = result.stdout.decode("utf-8", "replace")
                    self.assertEqual(result.returncode, 0, out)
                    self.assertIn("Everything is Ok", out)
                    self.assertEqual([line[2:] for line in out.splitlines()
                                      if line.startswith("T ")], expected, out)
                    self.assertEqual({line for line in out.splitlines()
                                      if line.startswith("Warning")},
                                     {"Warning: The archive is open with offset"}, out)
            with zipfile.ZipFile(copy_path) as archive:
                self.assertEqual(archive.namelist(), expected)
                self.assertIsNone(archive.testzip())
                for name, start, end in spans:
                    if name in expected and (end <= lost_from or start >= lost_to):
                        self.assertEqual(archive.read(name), self.files[name], name)
            return report

    def part_range(self, folder, names, k):
        start = sum(os.path.getsize(os.path.join(folder, n)) for n in names[:k])
        return start, start + os.path.getsize(os.path.join(folder, names[k]))

    def removed(self, k):
        def change(folder, names):
            lost = self.part_range(folder, names, k)
            os.remove(os.path.join(folder, names[k]))
            return lost
        return change

    def test_every_part_present(self):
        for kind in ("split", "sliced"):
            with self.subTest(kind):
                report = self.check(kind, lambda names: names[1], lambda *_: (0, 0))
                self.assertEqual(report["missing_parts"], [])

    def test_a_middle_part_missing(self):
        for kind in ("split", "sliced"):
            with self.subTest(kind):
                report = self.check(kind, lambda names: names[-1], self.removed(1))
                self.assertEqual(report["missing_parts"], ["t.z02" if kind == "split"
                                                           else "t.zip.002"])

    def test_the_first_part_missing(self):
        for kind in ("split", "sliced"):
            with self.subTest(kind):
                self.check(kind, lambda names: names[2], self.removed(0))

    def test_the_directory_part_missing(self):
        # The entry cut off at the end of the parts present is salvaged.
        report = self.check("split", lambda names: names[0], self.removed(-1), salvage=True)
        self.assertEqual(report["missing_parts"], ["t.zip"])

    def test_a_part_cut_short(self):
        def cut(folder, names):
            start, end = self.part_range(folder, names, 1)
            os.truncate(os.path.join(folder, names[1]), 30000)
            return start + 30000, end
        for kind in ("split", "sliced"):
            with self.subTest(kind):
                self.check(kind, lambda names: names[0], cut)

    def test_a_damaged_header_taken_from_its_witnesses(self):
        # The first header in the third part, which its record names by
        # that part's disk number and an offset from the part's start; with
        # the directory's part missing, the headers around it witness it
        # (and salvage rewrites the entry cut off where the parts end).
        def damaged(field, value, without_directory):
            def change(folder, names):
                path = os.path.join(folder, names[2])
                data = bytearray(read_file(path))
                at = data.find(LOCAL_SIG)
                self.assertTrue(0 <= at and at + 30 + data[at + 26] <= len(data))
                data[at + field:at + field + len(value)] = value
                with open(path, "wb") as handle:
                    handle.write(data)
                victim.append(data[at + 30:at + 30 + data[at + 26]].decode())
                if not without_directory:
                    return 0, 0
                lost = self.part_range(folder, names, len(names) - 1)
                os.remove(os.path.join(folder, names[-1]))
                return lost
            return change
        from_directory = ("Took 1 file(s) from the old central directory, where their own "
                          "headers are damaged or their sizes cannot be right: ")
        from_neighbours = ("Recovered 1 file(s) whose headers are damaged or whose sizes ran "
                           "over the next header, from the data and the headers around them: ")
        cases = [(kind, label, field, value, False, from_directory)
                 for kind in ("split", "sliced")
                 for label, field, value in (("signature", 0, b"XX"),
                                             ("size_too_large", 18, b"\xff\xff\x0f"))]
        cases.append(("split", "signature, the directory's part missing", 0, b"XX", True,
                      from_neighbours))
        for kind, label, field, value, without_directory, note in cases:
            with self.subTest(kind=kind, damage=label):
                victim = []
                report = self.check(kind, lambda names: names[0],
                                    damaged(field, value, without_directory),
                                    salvage=without_directory, moved=victim)
                self.assertIn(f"{note}{victim[0]}.", report["notes"])

    def test_a_lone_part_is_a_plain_archive(self):
        def alone(folder, names):
            lost = self.part_range(folder, names, 1)[0], 1 << 40
            for name in names[1:]:
                os.remove(os.path.join(folder, name))
            return lost
        report = self.check("sliced", lambda names: names[0], alone, salvage=True)
        self.assertNotIn("missing_parts", report)


def _add_case(cls, name, method, *args):
    def case(self):
        getattr(self, method)(*args)
    case.__name__ = f"test_{name}"
    setattr(cls, case.__name__, case)


def _add_cases():
    for label, writer, nested in WRITERS:
        for damage_label, damage in DAMAGES:
            _add_case(RealReaders, f"{label}__{damage_label}", "check", label, writer, nested,
                      damage)
    for label, writer, nested in DESCRIPTOR_WRITERS:
        for damage_label, damage in DAMAGES:
            _add_case(Descriptors, f"{label}__{damage_label}", "recover", label, writer, nested,
                      damage)
        _add_case(Descriptors, f"{label}__cut_in_last_entry", "cut_in_last", label, writer,
                  nested)


_add_cases()


def write_words(path, size):
    """Text of a few hundred made-up words: compressible, but not so much
    that an archiver would take it for trivial."""
    rng = random.Random(size)
    words = [bytes(rng.choices(b"abcdefghijklmnop", k=rng.randint(2, 9))) for _ in range(400)]
    text = b""
    while len(text) < size:
        text += b" ".join(rng.choices(words, k=50)) + b"\n"
    with open(path, "wb") as handle:
        handle.write(text[:size])


def write_encrypted(test, src, archive):
    zip_path = require(test, "zip")
    # zip -P sets the descriptor flag on every encrypted entry, even in a file.
    for args in (["-P", "secret", archive, "hello.txt", "random.bin"],
                 [archive, "sub/dir/nested.txt"]):
        result = run([zip_path, "-q", *args], cwd=src)
        test.assertEqual(result.returncode, 0, result.stderr)


def write_ppmd(test, src, archive):
    # 7-Zip stores what is too small to shrink, whatever the method asked.
    write_words(os.path.join(src, "words.txt"), 20_000)
    for method, name in (("PPMd", "words.txt"), ("Deflate", "hello.txt")):
        result = run([require(test, "7zz"), "a", "-tzip", "-bd", f"-mm={method}", archive, name],
                     cwd=src)
        test.assertEqual(result.returncode, 0, result.stderr)


PPMD_METHOD = 98
ZSTANDARD_METHOD = 93


def write_with_7zz_method(method):
    def write(test, src, archive):
        result = run([require(test, "7zz"), "a", "-tzip", "-bd", f"-mm={method}", archive,
                      "intact.txt", "victim.txt"], cwd=src)
        test.assertEqual(result.returncode, 0, result.stderr)
    return write


def write_with_zipfile_method(method, level=None):
    def write(test, src, archive):
        del test
        with zipfile.ZipFile(archive, "w", method, compresslevel=level) as out:
            for name in ("intact.txt", "victim.txt"):
                out.write(os.path.join(src, name), name)
    return write


XZ_METHOD = 95


def write_by_hand(method, pack):
    """An archive of method by hand, each entry's data pack(test, path), for
    the methods no writer here puts in a ZIP archive."""
    def write(test, src, archive):
        locals_, centrals = b"", b""
        for name in ("intact.txt", "victim.txt"):
            data = read_file(os.path.join(src, name))
            packed = pack(test, os.path.join(src, name))
            fields = struct.pack("<HHHHHIIIHH", 63, 0, method, 0, 0x21,
                                 zipfile.crc32(data), len(packed), len(data), len(name), 0)
            centrals += (CENTRAL_SIG + struct.pack("<H", 63) + fields +
                         struct.pack("<HHHII", 0, 0, 0, 0, len(locals_)) + name.encode())
            locals_ += LOCAL_SIG + fields + name.encode() + packed
        end = EOCD_SIG + struct.pack("<HHHHIIH", 0, 0, 2, 2, len(centrals), len(locals_), 0)
        write_file(os.path.dirname(archive), os.path.basename(archive), locals_ + centrals + end)
    return write


def zstd_frames(test, path, frame_size=None):
    """The zstd command's output, or with frame_size one frame per that
    many bytes, as concatenating its outputs makes."""
    zstd = require(test, "zstd")
    if frame_size is None:
        return run([zstd, "-q", "-c", path]).stdout
    data = read_file(path)
    return b"".join(subprocess.run([zstd, "-q", "-c"], input=data[at:at + frame_size],
                                   stdout=subprocess.PIPE, check=True).stdout
                    for at in range(0, len(data), frame_size))


write_zstandard = write_by_hand(ZSTANDARD_METHOD, zstd_frames)
write_zstandard_frames = write_by_hand(
    ZSTANDARD_METHOD, lambda test, path: zstd_frames(test, path, 100_000))
write_xz_blocks = write_by_hand(
    XZ_METHOD, lambda test, path: run([require(test, "xz"), "-q", "-c", "--block-size=100KB",
                                       path]).stdout)


def two_entry_archive(test, work, writer, victim_size):
    """intact.txt (200 kB of words) and victim.txt in work/src, and the
    archive writer makes of them; their paths."""
    src = os.path.join(work, "src")
    os.makedirs(src)
    write_words(os.path.join(src, "intact.txt"), 200_000)
    write_words(os.path.join(src, "victim.txt"), victim_size)
    archive = os.path.join(work, "intact.zip")
    writer(test, src, archive)
    return src, archive


class DataCheck(Archives):
    """--check: which entries' data is damaged, and which cannot be checked."""

    def damaged_report(self, damaged, options, expected_kept):
        """Repairs damaged with --check and returns the report, after the
        checks that hold whatever the verdicts: the copy as without --check
        (where the plain rebuild applies), counts that add up."""
        with tempfile.TemporaryDirectory(prefix="zip_repair_case_") as work:
            damaged_path = write_file(work, "damaged.zip", damaged)
            copy_path = os.path.join(work, "out", "repaired.zip")
            code, report = repair(self, [*options, "--check"], damaged_path, copy_path)
            self.assertEqual(code, 0, report)
            self.assertEqual(report["found"], len(expected_kept), report)
            self.assertEqual(report["intact"] + report["unchecked"] + len(report["damaged"]),
                             report["found"], report)
            if "--descriptors" not in options:
                self.assert_rebuilt(copy_path, damaged, expected_kept)
            return report

    def test_real_writers_data_is_intact(self):
        for label, writer, nested in WRITERS:
            with self.subTest(writer=label):
                intact = self.intact_archive(label, writer, nested)
                infos = entries(io.BytesIO(intact))
                kept = [i for i in infos if not i.flag_bits & DESCRIPTOR_FLAG]
                if not kept:
                    continue
                report = self.damaged_report(cut_directory(intact), [], kept)
                self.assertEqual((report["intact"], report["unchecked"], report["damaged"]),
                                 (len(kept), 0, []), report)

    def test_flipped_bytes_name_exactly_those_entries(self):
        # writer, options, a deflated victim, a stored victim
        cases = [
            ("python_zipfile", write_with_python, True, [], "\u65e5\u672c\u8a9e.txt",
             "random.bin"),
            # Info-ZIP marks no UTF-8 name as such; zip stores what does not shrink.
            ("zip_deflate", write_with_zip(), True, [], "hello.txt",
             "gr\u00fc\u00dfe/na\u00efve caf\u00e9.txt"),
            ("python_unseekable", write_with_python_unseekable(), False, ["--descriptors"],
             "hello.txt", "random.bin"),
        ]
        for label, writer, nested, options, deflated, stored in cases:
            with self.subTest(writer=label):
                intact = self.intact_archive(label, writer, nested)
                infos = entries(io.BytesIO(intact))
                by_name = {name: info for name, info in zip(names(infos), infos)}
                self.assertEqual(by_name[deflated].compress_type, zipfile.ZIP_DEFLATED)
                self.assertEqual(by_name[stored].compress_type, zipfile.ZIP_STORED)
                damaged = cut_directory(flip_byte(flip_byte(intact, by_name[deflated]),
                                                  by_name[stored]))
                for signature in (LOCAL_SIG, DESCRIPTOR_SIG):
                    self.assertEqual(damaged.count(signature), intact.count(signature))
                victims = [name for name in names(infos) if name in (deflated, stored)]
                report = self.damaged_report(damaged, options, infos)
                self.assertEqual(report["damaged"], victims, report)
                self.assertEqual((report["intact"], report["unchecked"]), (len(infos) - 2, 0))
                self.assertEqual(report["log"][-1], checked_line(len(infos) - 2, 2, 0))
                # A stored entry's sizes agree; only its CRC can tell.
                reasons = {deflated: "|".join(map(re.escape, REASONS[:3])),
                           stored: re.escape("CRC-32 mismatch")}
                listed = "; ".join(f"{re.escape(name)} \\(({reasons[name]})\\)" for name in victims)
                self.assertRegex(report["notes"][-1],
                                 f"^Damaged data in 2 file\\(s\\): {listed}\\.$")

    def test_cut_last_entry_is_damaged(self):
        for label, writer, nested in WRITERS:
            intact = self.intact_archive(label, writer, nested)
            infos = entries(io.BytesIO(intact))
            if any(i.flag_bits & DESCRIPTOR_FLAG for i in infos):
                continue  # such an entry is left out instead (Descriptors)
            with self.subTest(writer=label):
                victim = [i for i in infos if i.compress_size > 1][-1]
                kept = [i for i in infos if i.header_offset <= victim.header_offset]
                report = self.damaged_report(cut_inside(intact, victim), [], kept)
                name = raw_name(victim).decode("utf-8")
                self.assertEqual(report["damaged"], [name], report)
                self.assertEqual(report["notes"][-1],
                                 f"Damaged data in 1 file(s): {name} (cut off by the end of the "
                                 "file).")
                self.assertEqual(report["log"][-1], checked_line(len(kept) - 1, 1, 0))

    def test_encrypted_and_other_methods_are_not_checked(self):
        # writer, options, what each entry must be: (encrypted or PPMd, checked),
        # and why the note gives
        cases = [
            ("zip -P", write_encrypted, ["--descriptors"],
             lambda info: info.flag_bits & ENCRYPTED_FLAG, "encrypted"),
            ("7zz -mm=PPMd", write_ppmd, [], lambda info: info.compress_type == PPMD_METHOD,
             "method 98 (PPMd)"),
        ]
        for label, writer, options, uncheckable, why in cases:
            with self.subTest(writer=label), \
                    tempfile.TemporaryDirectory(prefix="zip_repair_case_") as work:
                src = os.path.join(work, "src")
                shutil.copytree(self._sources[False], src)
                archive = os.path.join(work, "intact.zip")
                writer(self, src, archive)
                intact = read_file(archive)
                infos = entries(archive)
                unchecked = [raw_name(i).decode() for i in infos if uncheckable(i)]
                self.assertEqual((len(unchecked), len(infos) - len(unchecked)),
                                 (len(infos) - 1, 1))
                report = self.damaged_report(cut_directory(intact), options, infos)
                self.assertEqual((report["intact"], report["unchecked"], report["damaged"]),
                                 (1, len(unchecked), []), report)
                self.assertEqual(report["log"][-1], checked_line(1, 0, len(unchecked)))
                self.assertEqual(report["notes"][0], summary_note(len(infos)))
                self.assertEqual(report["notes"][-1],
                                 f"{len(unchecked)} file(s) could not be checked: " +
                                 "; ".join(f"{name}, {why}" for name in unchecked) + ".")

    def test_other_methods_intact_and_damaged_told_apart(self):
        """Deflate64, BZip2, LZMA, XZ and Zstandard, as 7-Zip, zipfile and
        libzstd write them: one entry intact, one with a byte flipped."""
        cases = [(f"7zz -mm={method}", write_with_7zz_method(method))
                 for method in ("Deflate64", "BZip2", "LZMA", "XZ")]
        cases += [("zipfile bzip2", write_with_zipfile_method(zipfile.ZIP_BZIP2)),
                  ("zipfile lzma", write_with_zipfile_method(zipfile.ZIP_LZMA)),
                  ("zstd", write_zstandard)]
        for label, writer in cases:
            with self.subTest(writer=label), \
                    tempfile.TemporaryDirectory(prefix="zip_repair_case_") as work:
                src, archive = two_entry_archive(self, work, writer, 300_000)
                intact = read_file(archive)
                infos = entries(archive)
                self.assertEqual(names(infos), ["intact.txt", "victim.txt"])
                damaged = cut_directory(flip_byte(intact, infos[1]))
                copy = os.path.join(work, "out", "repaired.zip")
                code, report = repair(self, ["--check"], write_file(work, "damaged.zip", damaged),
                                      copy)
                self.assertEqual(code, 0, report)
                self.assertEqual((report["intact"], report["unchecked"], report["damaged"]),
                                 (1, 0, ["victim.txt"]), report)
                self.assertRegex(report["notes"][-1], r"^Damaged data in 1 file\(s\): victim\.txt")
                self.assert_rebuilt(copy, damaged, infos)
                # 7-Zip tests both and fails the damaged one alone.
                tested = run([require(self, "7zz"), "t", "-bb1", "-bd", copy])
                out = tested.stdout.decode("utf-8", "replace")
                self.assertEqual([line[2:] for line in out.splitlines() if line.startswith("T ")],
                                 ["intact.txt", "victim.txt"], out)
                errors = [line for line in tested.stderr.decode("utf-8", "replace").splitlines()
                          if line.startswith("ERROR")]
                self.assertEqual([line.endswith(" : victim.txt") for line in errors], [True], errors)
                listed = run([require(self, "bsdtar"), "-tf", copy])
                self.assertEqual(listed.stdout.decode().splitlines(), ["intact.txt", "victim.txt"])
                if infos[0].compress_type in (zipfile.ZIP_BZIP2, zipfile.ZIP_LZMA):
                    with zipfile.ZipFile(copy) as repaired:
                        self.assertEqual(repaired.read("intact.txt"),
                                         read_file(os.path.join(src, "intact.txt")))


class Salvage(Archives):
    """--salvage: copies of damaged archives from real writers, which every
    reader extracts whole. The damaged entries are never the first: when the
    first entry is the one rewritten, 7-Zip may read the old bytes in front
    of the first entry the new directory points at (the README says so)."""

    def salvaged_copy(self, work, damaged, options):
        damaged_path = write_file(work, "damaged.zip", damaged)
        copy_path = os.path.join(work, "out", "salvaged.zip")
        code, report = repair(self, [*options, "--salvage"], damaged_path, copy_path)
        self.assertEqual(code, 0, report)
        self.assertEqual(report["intact"] + report["unchecked"] + len(report["damaged"]),
                         report["found"], report)
        self.assertTrue(read_file(copy_path).startswith(damaged), "input bytes changed")
        return copy_path, report

    def read_salvaged(self, path, kept, originals, victims):
        """Every reader extracts every entry of path, kept's in directory
        order, without an error; zipfile gives each one but the victims its
        content."""
        expected = names(kept)
        damaged = {raw_name(victim) for victim in victims}
        with self.subTest(reader="zipfile"), zipfile.ZipFile(path) as archive:
            self.assertEqual(names(archive.infolist()), expected)
            self.assertIsNone(archive.testzip())
            for info in archive.infolist():
                if raw_name(info) not in damaged:
                    self.assertEqual(archive.read(info), originals[raw_name(info)][1],
                                     info.filename)
        # bsdtar lists in the order of the local headers, the rewritten last.
        in_file_order = names(entries(path))
        for reader_label, reader in READERS:
            with self.subTest(reader=reader_label):
                reader(self, path, in_file_order if reader is read_with_bsdtar else expected,
                       False)

    def test_flipped_bytes_in_later_entries(self):
        # The input's own directory stays intact in front of the new one.
        cases = [
            ("zip_deflate", write_with_zip(), True, []),
            ("python_zipfile", write_with_python, True, []),
            ("7zz", write_with_7zz, True, []),
            ("bsdtar", write_with_bsdtar, False, ["--descriptors"]),
            ("jar", write_with_jar, False, ["--descriptors"]),
        ]
        for label, writer, nested, options in cases:
            with self.subTest(writer=label), \
                    tempfile.TemporaryDirectory(prefix="zip_repair_case_") as work:
                intact = self.intact_archive(label, writer, nested)
                infos, originals = listing(io.BytesIO(intact))
                later = [i for i in infos[1:] if i.compress_size > 16]
                victims = [max((i for i in later if i.compress_type == method),
                               key=lambda i: i.compress_size, default=None)
                           for method in (zipfile.ZIP_DEFLATED, zipfile.ZIP_STORED)]
                victims = [v for v in victims if v is not None]
                damaged = intact
                for victim in victims:
                    damaged = flip_byte(damaged, victim)
                copy_path, report = self.salvaged_copy(work, damaged, options)
                victim_names = {raw_name(v).decode("utf-8") for v in victims}
                self.assertEqual(set(report["damaged"]), victim_names, report)
                self.assertEqual(report["salvaged"], len(victims), report)
                self.read_salvaged(copy_path, infos, originals, victims)

    def test_other_methods(self):
        """A byte flipped in the middle of a later entry's data: BZip2 in
        blocks of 100 kB, XZ in blocks and Zstandard in frames of 100 kB
        keep every block or frame but the damaged one, each at its place;
        XZ and Zstandard in one block or frame what decodes before the
        damage."""
        cases = [("zipfile bzip2 -1", write_with_zipfile_method(zipfile.ZIP_BZIP2, 1)),
                 ("7zz -mm=XZ", write_with_7zz_method("XZ")),
                 ("zstd", write_zstandard),
                 ("xz --block-size", write_xz_blocks),
                 ("zstd frames", write_zstandard_frames)]
        resumed = {"zipfile bzip2 -1", "xz --block-size", "zstd frames"}
        for label, writer in cases:
            with self.subTest(writer=label), \
                    tempfile.TemporaryDirectory(prefix="zip_repair_case_") as work:
                src, archive = two_entry_archive(self, work, writer, 600_000)
                infos = entries(archive)
                copy_path, report = self.salvaged_copy(work, flip_byte(read_file(archive), infos[1]),
                                                       [])
                self.assertEqual((report["damaged"], report["salvaged"]), (["victim.txt"], 1))
                if infos[0].compress_type == zipfile.ZIP_BZIP2:
                    originals = {raw_name(i): (i, read_file(os.path.join(src, i.filename)))
                                 for i in infos}
                    self.read_salvaged(copy_path, infos, originals, infos[1:])
                else:
                    # Neither zipfile nor unzip reads XZ or Zstandard.
                    tested = run([require(self, "7zz"), "t", "-bd", copy_path])
                    self.assertEqual(tested.returncode, 0, tested.stdout + tested.stderr)
                    read_with_bsdtar(self, copy_path, ["intact.txt", "victim.txt"], False)
                with zipfile.ZipFile(copy_path) as copy:
                    salvaged = copy.read("victim.txt")  # stored, whatever the method was
                original = read_file(os.path.join(src, "victim.txt"))
                kept = next(k for k in range(len(salvaged) + 1)
                            if k == len(salvaged) or k == len(original)
                            or salvaged[k] != original[k])
                self.assertGreaterEqual(kept, len(original) // 4, "what decodes before the damage")
                # The bytes counted recovered are right at their offsets.
                right = sum(1 for a, b in zip(salvaged, original) if a == b)
                self.assertLessEqual(report["recovered"], right)
                if label in resumed:
                    # The blocks after the damaged one, at their places.
                    self.assertEqual(len(salvaged), len(original))
                    wrong = sum(1 for a, b in zip(salvaged, original) if a != b)
                    self.assertLess(wrong, 110_000, "at most one block lost")
                    self.assertEqual(salvaged[-100_000:], original[-100_000:])
                    self.assertGreaterEqual(report["recovered"] + report["lost"],
                                            len(original) - 110_000)

    def test_cut_last_entry(self):
        # A streamed writer's cut entry has lost its descriptor as well.
        cases = [
            ("zip_deflate", write_with_zip(), True, []),
            ("bsdtar", write_with_bsdtar, False, ["--descriptors"]),
        ]
        for label, writer, nested, options in cases:
            with self.subTest(writer=label), \
                    tempfile.TemporaryDirectory(prefix="zip_repair_case_") as work:
                intact = self.intact_archive(label, writer, nested)
                infos, originals = listing(io.BytesIO(intact))
                victim = [i for i in infos if i.compress_size > 16][-1]
                kept = [i for i in infos if i.header_offset <= victim.header_offset]
                copy_path, report = self.salvaged_copy(work, cut_inside(intact, victim), options)
                name = raw_name(victim).decode("utf-8")
                self.assertEqual((report["damaged"], report["salvaged"]), ([name], 1), report)
                self.read_salvaged(copy_path, kept, originals, [victim])
                with zipfile.ZipFile(copy_path) as archive:
                    salvaged = archive.read(name)
                original = originals[raw_name(victim)][1]
                self.assertTrue(original.startswith(salvaged), "more than what was there")
                self.assertEqual(report["recovered"], len(salvaged))


class Limits(unittest.TestCase):
    def repair_many(self, count):
        """Repairs count empty stored entries with the directory cut off;
        reads the copy with every reader. Returns (intact, damaged, copy)
        bytes."""
        with tempfile.TemporaryDirectory(prefix="zip_repair_limits_") as work:
            intact = os.path.join(work, "intact.zip")
            with zipfile.ZipFile(intact, "w", zipfile.ZIP_STORED) as archive:
                for k in range(count):
                    archive.writestr(f"{k:05d}", b"")
            damaged = os.path.join(work, "damaged.zip")
            with open(intact, "rb") as source, open(damaged, "wb") as out:
                out.write(cut_directory(source.read()))
            copy = os.path.join(work, "repaired.zip")
            _, report = repair(self, [], damaged, copy)
            self.assertEqual(report["found"], count, report)
            expected = [f"{k:05d}" for k in range(count)]
            with self.subTest(reader="zipfile"):
                with zipfile.ZipFile(copy) as archive:
                    self.assertEqual(archive.namelist(), expected)
            for reader_label, reader in READERS:
                with self.subTest(reader=reader_label):
                    reader(self, copy, expected, False)
            return report, entries(intact), read_file(damaged), read_file(copy)

    def test_65535_entries_are_read_as_a_count(self):
        # The end record's largest count, 0xFFFF, is also the value that
        # marks a ZIP64 archive (APPNOTE 4.4.1.4); without a ZIP64 record
        # readers must take it as the count.
        self.repair_many(0xFFFF)

    def test_70000_entries_get_zip64_end_records(self):
        report, infos, damaged, copy = self.repair_many(70_000)
        self.assertEqual(report["log"], ["Found 70,000 recoverable file(s)."])
        self.assertEqual(report["notes"], [summary_note(70_000)])
        with zipfile.ZipFile(io.BytesIO(copy)) as archive:
            self.assertEqual([i.header_offset for i in archive.infolist()],
                             [i.header_offset for i in infos])
        self.assertEqual(copy, damaged + rebuilt_directory(
            io.BytesIO(damaged), [i.header_offset for i in infos], len(damaged)))


# --- damaged local headers, the old directory standing in ------------------


def victim(data):
    """(local header offset, name length, extra length) of the third entry
    in file order, the one each damage below hits."""
    infos = sorted(zipfile.ZipFile(io.BytesIO(data)).infolist(), key=lambda i: i.header_offset)
    at = infos[2].header_offset
    return (at, *struct.unpack_from("<HH", data, at + 26))


def damage_signature(data):
    at = victim(data)[0]
    return data[:at] + b"XX" + data[at + 2:]


def damage_sector(data):
    # The 512-byte sector holding the header and the start of its data.
    start = victim(data)[0] // 512 * 512
    return data[:start] + bytes(512) + data[start + 512:]


def damage_name_and_extra(data):
    at, name_length, extra_length = victim(data)
    garbled = bytearray(data)
    garbled[at + 30] = 0x01
    if extra_length >= 4:
        struct.pack_into("<H", garbled, at + 30 + name_length + 2, 0xFFF0)
    return bytes(garbled)


def damage_sizes_zero(data):
    at = victim(data)[0]
    return data[:at + 14] + bytes(12) + data[at + 26:]


def damage_size_too_large(data):
    at = victim(data)[0]
    garbled = bytearray(data)
    struct.pack_into("<I", garbled, at + 18, struct.unpack_from("<I", data, at + 18)[0] + 40_000)
    return bytes(garbled)


def damage_signature_directory_cut(data):
    """The signature gone, the end record gone, and the directory cut just
    after the victim's record."""
    data = damage_signature(data)
    at = data.find(CENTRAL_SIG, end_record(data)[1])
    for _ in range(3):
        n, m, k = struct.unpack_from("<HHH", data, at + 28)
        at += 46 + n + m + k
    return data[:at + 10]


HEADER_DAMAGES = [
    ("signature_only", damage_signature, []),
    ("sector_zeroed", damage_sector, ["--salvage"]),
    ("name_and_extra_garbled", damage_name_and_extra, []),
    ("sizes_zero", damage_sizes_zero, []),
    ("compressed_size_too_large", damage_size_too_large, []),
    ("signature_and_directory_cut", damage_signature_directory_cut, []),
]


class HeaderDamage(Archives):
    """A damaged local header whose old directory survives: every reader
    opens every entry of the copy, the victim's content whole unless salvage
    had to rebuild it."""

    def check(self, label, writer, damage, options):
        # With the stored archive inside, whose records must not be taken
        # for the outer archive's.
        data = self.intact_archive(label, writer, True)
        infos, originals = listing(io.BytesIO(data))
        victim_name = raw_name(infos[2])
        with tempfile.TemporaryDirectory(prefix="zip_repair_headers_") as work:
            damaged_path = write_file(work, "damaged.zip", damage(data))
            copy_path = os.path.join(work, "out", "repaired.zip")
            code, report = repair(self, options, damaged_path, copy_path)
            self.assertEqual(code, 0, report)
            self.assertEqual(report["found"], len(infos), report)
            self.assertTrue(read_file(copy_path).startswith(read_file(damaged_path)))
            expected = names(infos)
            with zipfile.ZipFile(copy_path) as copy:
                # Directory order is file order; entries written again behind
                # the input keep their places in it.
                self.assertEqual(names(copy.infolist()), expected)
                self.assertIsNone(copy.testzip())
                # A zeroed sector may take neighbours' bytes too, which
                # salvage rebuilds as best it can.
                for info in copy.infolist() if not options else []:
                    self.assertEqual(copy.read(info), originals[raw_name(info)][1],
                                     info.filename)
                in_file_order = names(sorted(copy.infolist(), key=lambda i: i.header_offset))
            self.assertIn(victim_name.decode(), report["notes"][-1])
            for reader_label, reader in READERS:
                with self.subTest(reader=reader_label):
                    # bsdtar lists entries in the order they lie in the file.
                    listed = in_file_order if reader is read_with_bsdtar else expected
                    reader(self, copy_path, listed, reader is read_with_7zz)


def _add_header_cases():
    for writer_label, writer in (("zip_deflate", write_with_zip()),
                                 ("python_zipfile", write_with_python)):
        for damage_label, damage, options in HEADER_DAMAGES:
            def case(self, writer_label=writer_label, writer=writer, damage=damage,
                     options=options):
                self.check(writer_label, writer, damage, options)
            setattr(HeaderDamage, f"test_{writer_label}__{damage_label}", case)


_add_header_cases()


class MalformedExtra(Archives):
    """A local extra field whose block runs past its end, the directory
    gone: the copy's record leaves it out, so zipfile, which refuses such a
    record, opens the copy."""

    def test_zipfile_opens_the_copy(self):
        intact = self.intact_archive("zip_deflate", write_with_zip(), True)
        data = cut_directory(intact)
        infos = entries(io.BytesIO(intact))
        at = infos[0].header_offset
        name_length, extra_length = struct.unpack_from("<HH", data, at + 26)
        self.assertGreaterEqual(extra_length, 4)
        garbled = bytearray(data)
        struct.pack_into("<H", garbled, at + 30 + name_length + 2, extra_length)
        with tempfile.TemporaryDirectory(prefix="zip_repair_extra_") as work:
            damaged_path = write_file(work, "damaged.zip", bytes(garbled))
            copy_path = os.path.join(work, "repaired.zip")
            code, report = repair(self, [], damaged_path, copy_path)
            self.assertEqual(code, 0, report)
            with zipfile.ZipFile(copy_path) as copy:
                self.assertEqual(names(sorted(copy.infolist(), key=lambda i: i.header_offset)),
                                 names(infos))
                self.assertIsNone(copy.testzip())


class TextModeTransfer(Archives):
    """An archive sent through a transfer that made every LF a CR LF comes
    back whole: the copy holds the bytes converted back."""

    def test_every_lf_made_cr_lf(self):
        for label, writer in (("zip_deflate", write_with_zip()), ("python_zipfile", write_with_python)):
            with self.subTest(writer=label):
                intact = self.intact_archive(label, writer, True)
                infos, originals = listing(io.BytesIO(intact))
                with tempfile.TemporaryDirectory(prefix="zip_repair_transfer_") as work:
                    damaged_path = write_file(work, "damaged.zip", intact.replace(b"\n", b"\r\n"))
                    copy_path = os.path.join(work, "repaired.zip")
                    code, report = repair(self, [], damaged_path, copy_path)
                    self.assertEqual(code, 0, report)
                    self.assertIn("CR LF", report["notes"][-1])
                    self.assertTrue(read_file(copy_path).startswith(intact))
                    read_with_all(self, copy_path, names(infos),
                                  originals, False)


class SparseZeros(io.FileIO):
    """A file written forward that skips over long runs of zeros, leaving a
    hole: an archive of 4 GiB that takes no room and no time to write."""

    def write(self, data):
        if len(data) >= 1 << 20 and data.count(0) == len(data):
            self.seek(len(data), os.SEEK_CUR)
            return len(data)
        return super().write(data)


class Over4GiB(unittest.TestCase):
    """An archive whose later local headers lie past 4 GiB (run with --large)."""

    BIG = (4 << 30) + (1 << 20) + 3
    ROOM = 10 << 30  # the copy, and the input where holes take room

    def test_offsets_past_4_gib(self):
        with tempfile.TemporaryDirectory(prefix="zip_repair_4gib_") as work:
            free = shutil.disk_usage(work).free
            if free < self.ROOM:
                self.skipTest(f"needs {self.ROOM >> 30} GiB of free disk in {work}, "
                              f"has {free / (1 << 30):.1f} GiB")
            damaged_path = os.path.join(work, "damaged.zip")
            stamp = (2024, 5, 6, 7, 8, 10)
            small = {"first.txt": b"first line\n" * 100, "after-zip64.txt": b"after\n" * 50,
                     "last.txt": b"last\n"}
            with SparseZeros(damaged_path, "w") as handle, zipfile.ZipFile(handle, "w") as out:
                out.writestr(zipfile.ZipInfo("first.txt", stamp), small["first.txt"],
                             zipfile.ZIP_DEFLATED)
                with out.open(zipfile.ZipInfo("big.bin", stamp), "w", force_zip64=True) as entry:
                    zeros = bytes(64 << 20)
                    for left in range(self.BIG, 0, -len(zeros)):
                        entry.write(zeros if left >= len(zeros) else zeros[:left])
                # A ZIP64 field of its own in the local header, past 4 GiB.
                info = zipfile.ZipInfo("after-zip64.txt", stamp)
                info.compress_type = zipfile.ZIP_DEFLATED
                with out.open(info, "w", force_zip64=True) as entry:
                    entry.write(small["after-zip64.txt"])
                out.writestr(zipfile.ZipInfo("last.txt", stamp), small["last.txt"])
            infos = entries(damaged_path)
            self.assertGreater(infos[-1].header_offset, U32_MAX)
            originals = {raw_name(i): (i, small.get(i.filename)) for i in infos}
            # The directory cut off in place: behind the last entry's data.
            with open(damaged_path, "r+b") as handle:
                handle.seek(infos[-1].header_offset)
                input_size = (data_start(handle.read(30), infos[-1], infos[-1].header_offset)
                              + infos[-1].compress_size)
                handle.truncate(input_size)

            copy_path = os.path.join(work, "out", "repaired.zip")
            code, report = repair(self, [], damaged_path, copy_path)
            self.assertEqual(code, 0, report)
            self.assertEqual((report["found"], report["skipped"], report["notes"]),
                             (len(infos), 0, [summary_note(len(infos))]), report)
            # cmp: several times faster than comparing 4 GiB in Python.
            same = run([require(self, "cmp"), "-n", str(input_size), damaged_path, copy_path])
            self.assertEqual(same.returncode, 0, "input bytes changed")
            with open(damaged_path, "rb") as damaged, open(copy_path, "rb") as copy:
                copy.seek(input_size)
                self.assertEqual(copy.read(), rebuilt_directory(
                    damaged, [i.header_offset for i in infos], input_size))
            read_with_all(self, copy_path, names(infos), originals, False)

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


def load_tests(loader, tests, pattern):
    """Every test but the one over 4 GiB, or that one alone with --large."""
    del tests, pattern
    classes = [Over4GiB] if LARGE else [RealReaders, Descriptors, DataCheck, Limits, Driver,
                                         Sets, HeaderDamage, MalformedExtra, TextModeTransfer]
    return unittest.TestSuite(loader.loadTestsFromTestCase(c) for c in classes)


def main():
    global TOOL, LARGE
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tool", required=True, help="path of zip_repair_tool")
    parser.add_argument("--large", action="store_true", help="only the archive over 4 GiB")
    args, rest = parser.parse_known_args()
    TOOL = os.path.abspath(args.tool)
    LARGE = args.large
    result = unittest.main(argv=[sys.argv[0], *rest], verbosity=2, exit=False).result
    if not result.wasSuccessful():
        sys.exit(1)
    if result.testsRun and len(result.skipped) == result.testsRun:
        sys.exit(SKIPPED)  # so that CTest shows it as skipped, not passed


if __name__ == "__main__":
    main()
