#!/usr/bin/env bash
# Repair speed and memory against a baseline run side by side.
#
#   bench/run.sh [RUNS] [BENCHMARK...]
#
# RUNS (default 6; keep it even, so that each command goes first as often as
# the other) runs of each command, in alternation on a warm cache; medians
# reported. BENCHMARK: large and tiny (the default), many, streamed, check,
# backends, methods, split, zip64, progress, salvage, batch, or all. Builds
# the Release driver into build-bench/ and makes the archives under
# build-bench/data/ (kept for the next run; delete the folder to make them
# anew), each with its central directory and end record cut off:
#
#   large:    about 1 GiB in about 3,000 entries by Info-ZIP zip, half random
#             bytes (stored), half text (deflated). repair vs cp of the same
#             file. Target: repair <= 1.3 x cp.
#   tiny:     65,000 entries of a few bytes by Info-ZIP zip. repair vs cp.
#             Target: repair <= 2.5 x cp, peak memory <= 12 MiB.
#   many:     the same with 260,000 entries (a ZIP64 end record counts
#             them). repair vs cp. Target, with tiny in the same run: the
#             time per entry beyond cp's and the memory beyond a one-entry
#             repair's each within 1.25 x tiny's (linear).
#   streamed: about 1 GiB of files like large's, by bsdtar: every file
#             entry with a data descriptor. repair --descriptors vs cp.
#             Target: <= 1.3 x cp.
#   check:    repair --check of large vs `7zz t` of the intact large
#             archive, on all cores (target <= 0.3 x; the kernel copy alone
#             is about 0.27 x) and with both commands pinned to two
#             (taskset -c 0,1; target <= 0.45 x).
#   backends: the inflate backend (ISA-L where found) against zlib: MiB/s of
#             inflate and CRC-32 on one thread (inflate_backend_bench), and
#             the check of large by a build that inflates with zlib
#             (-DZIP_REPAIR_INFLATE=zlib, in build-bench-zlib/) vs this one,
#             on all cores and on two. No target: the two side by side.
#   methods:  64 MiB of text in one entry by 7zz -mm=BZip2, and by -mm=XZ.
#             repair --check vs the library's own command decoding the
#             entry's stream (bzip2 -dc, xz -dc; target <= 1.0 x), and vs
#             `7zz t` of the intact archive; MB/s of each.
#   split:    large's files by Info-ZIP zip -0 -s 100m, a set of 11 parts
#             (set.z01 ... set.zip, kept in build-bench/data/split/). repair
#             given set.z05 vs the repair of the parts joined beforehand
#             with cat into one file. Target: <= 1.15 x joined.
#   zip64:    about 5.2 GiB in 2,650 stored entries of 2 MiB random bytes by
#             Python zipfile, so that local header offsets pass 4 GiB.
#             repair vs cp. Target: <= 1.1 x cp. Needs about 16 GiB of disk
#             while it runs.
#   progress: large and tiny, repair with an archive progress callback
#             (--progress) vs the same repair without one. Target: <= 1.1 x.
#   salvage:  about 256 MiB by Python zipfile: 56 stored entries of 4 MiB
#             random bytes and one deflated text file of 64 MiB whose
#             compressed data has a 4 KiB run zeroed in its middle; and the
#             same archive with the text file stored (salvage-stored), its
#             4 KiB zeroed in its middle too. repair --salvage vs repair
#             --check of the same file, on all cores and pinned to two
#             (taskset -c 0,1). Target: <= 1.5 x. With BASELINE_TOOL set
#             to another build's zip_repair_tool, that build's --check and
#             --salvage race this one's too, side by side (no target).
#   batch:    2,000 small archives of one entry each, repaired in one batch
#             (zip_repair_tool --batch) into a folder that already holds
#             their copies vs into an empty folder: every copy then replaces
#             a file, and the check that no copy replaces an input must stay
#             one look-up per archive. Target: <= 2 x.
#
# Every benchmark checks the repair's peak memory (/usr/bin/time's maximum
# resident set size, which counts mapped file pages too) against
# 64 MiB + 2 x the rebuilt directory, the directory's size taken from the
# repaired copy: its length - the input's - its end records.
#
# Needs zip, python3 and /usr/bin/time (Debian package time); streamed
# needs bsdtar (libarchive-tools), check and backends 7zz (7zip) and
# taskset, methods 7zz, bzip2 and xz.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=6
if [[ ${1:-} =~ ^[0-9]+$ ]]; then
    runs=$1
    shift
fi
benchmarks=("$@")
[ "${#benchmarks[@]}" -gt 0 ] || benchmarks=(large tiny)
[ "${benchmarks[*]}" != all ] ||
    benchmarks=(large tiny many streamed check backends methods split zip64 progress salvage batch)
root=$PWD
build=$root/build-bench
data=$build/data

needed=(zip python3 /usr/bin/time)
for name in "${benchmarks[@]}"; do
    case $name in
        large | tiny | many | split | zip64 | progress | salvage | batch) ;;
        streamed) needed+=(bsdtar) ;;
        check | backends) needed+=(7zz taskset) ;;
        methods) needed+=(7zz bzip2 xz) ;;
        *) echo "unknown benchmark: $name (large tiny many streamed check backends methods split zip64" \
                "progress salvage batch all)" >&2; exit 2 ;;
    esac
done
for tool in "${needed[@]}"; do
    command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DZIP_REPAIR_WITH_GUI=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target zip_repair_tool inflate_backend_bench >/dev/null
tool=$build/tests/zip_repair_tool
if [[ " ${benchmarks[*]} " == *" backends "* ]]; then
    cmake -S . -B "$build-zlib" -DCMAKE_BUILD_TYPE=Release -DZIP_REPAIR_WITH_GUI=OFF \
        -DZIP_REPAIR_INFLATE=zlib >/dev/null
    cmake --build "$build-zlib" -j "$(nproc)" --target zip_repair_tool >/dev/null
fi

# Cuts an archive at its first central header, wherever its end record (no
# comment) or ZIP64 end record says that is: into OUT, or in place.
cut_directory() {
    python3 - "$@" <<'EOF'
import os, shutil, struct, sys
source, target = sys.argv[1], sys.argv[2] if len(sys.argv) > 2 else sys.argv[1]
with open(source, "rb") as archive:
    archive.seek(-22, os.SEEK_END)
    end = archive.read(22)
    assert end[:4] == b"PK\x05\x06", "expected an end record without comment at the end"
    offset, = struct.unpack_from("<I", end, 16)
    if offset == 0xFFFFFFFF:
        archive.seek(-42, os.SEEK_END)
        locator = archive.read(20)
        assert locator[:4] == b"PK\x06\x07"
        archive.seek(struct.unpack_from("<Q", locator, 8)[0] + 48)
        offset, = struct.unpack("<Q", archive.read(8))
    if target == source:
        os.truncate(source, offset)
        sys.exit()
    archive.seek(0)
    with open(target, "wb") as out:
        left = offset
        while left:
            left -= os.copy_file_range(archive.fileno(), out.fileno(), left)
EOF
}

# Files like an archive's worth of downloads: half random bytes (.bin),
# half text.
make_large_source() {
    python3 - "$1" <<'EOF'
import os, random, sys
root = sys.argv[1]
rng = random.Random(7)
words = [bytes(rng.choices(b"abcdefghijklmnopqrstuvwxyz", k=rng.randint(2, 9)))
         for _ in range(5000)]
with open("/dev/urandom", "rb") as urandom:
    for k in range(1500):
        folder = os.path.join(root, f"part{k // 100:02d}")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, f"random{k:04d}.bin"), "wb") as out:
            out.write(urandom.read(rng.randint(450_000, 900_000)))
        line = b" ".join(rng.choices(words, k=4000)) + b"\n"
        with open(os.path.join(folder, f"text{k:04d}.txt"), "wb") as out:
            for _ in range(rng.randint(8, 24)):
                out.write(line[rng.randint(0, 100):])
EOF
}

make_large() {
    local dir=$data/large-src
    rm -rf "$dir" && mkdir -p "$dir"
    make_large_source "$dir"
    # Random files are stored (-n .bin), as zip would store them anyway.
    # The intact archive stays for the check benchmark's 7zz.
    rm -f "$data/large.zip"
    (cd "$dir" && zip -q -r -D -n .bin "$data/large.zip" .)
    rm -rf "$dir"
    cut_directory "$data/large.zip" "$data/large-damaged.zip"
}

# Makes NAME-damaged.zip of COUNT entries of a few bytes each.
make_entries() {
    local name=$1 count=$2
    local dir=$data/$name-src
    rm -rf "$dir" && mkdir -p "$dir"
    python3 - "$dir" "$count" <<'EOF'
import os, sys
root = sys.argv[1]
for k in range(int(sys.argv[2])):
    folder = os.path.join(root, f"d{k // 1000:02d}")
    if k % 1000 == 0:
        os.makedirs(folder)
    with open(os.path.join(folder, f"f{k:05d}.txt"), "w") as out:
        out.write(f"{k}\n")
EOF
    # No folder entries (-D): exactly COUNT.
    rm -f "$data/$name.zip"
    (cd "$dir" && zip -q -r -D "$data/$name.zip" .)
    rm -rf "$dir"
    cut_directory "$data/$name.zip"
    mv "$data/$name.zip" "$data/$name-damaged.zip"
}

# 65,000: under the 65,535 an end record counts.
make_tiny() { make_entries tiny 65000; }
make_many() { make_entries many 260000; }

make_streamed() {
    local dir=$data/streamed-src
    rm -rf "$dir" && mkdir -p "$dir"
    make_large_source "$dir"
    # Into a file, yet bsdtar writes every file entry with a data descriptor.
    rm -f "$data/streamed.zip"
    (cd "$dir" && bsdtar --format zip -cf "$data/streamed.zip" .)
    rm -rf "$dir"
    cut_directory "$data/streamed.zip"
    mv "$data/streamed.zip" "$data/streamed-damaged.zip"
}

make_split() {
    local dir=$data/split-src
    rm -rf "$dir" "$data/split" && mkdir -p "$dir" "$data/split"
    make_large_source "$dir"
    (cd "$dir" && zip -q -r -D -0 -s 100m "$data/split/set.zip" .)
    rm -rf "$dir"
    # The baseline's input: the same parts, split marker and all, as one file.
    cat "$data/split"/set.z[0-9]* "$data/split/set.zip" >"$data/split-damaged.zip"
}

make_zip64() {
    python3 - "$data/zip64.zip" <<'EOF'
import os, sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_STORED) as archive:
    for k in range(2650):
        archive.writestr(f"part{k // 100:02d}/blob{k:04d}.bin", os.urandom(2 << 20))
EOF
    cut_directory "$data/zip64.zip"
    mv "$data/zip64.zip" "$data/zip64-damaged.zip"
}

# The salvage archive, its text file deflated, or stored with "stored".
make_salvage() {
    python3 - "$data/salvage${1:+-$1}-damaged.zip" "${1:-deflated}" <<'EOF'
import os, random, struct, sys, zipfile
path = sys.argv[1]
method = zipfile.ZIP_STORED if sys.argv[2] == "stored" else zipfile.ZIP_DEFLATED
rng = random.Random(13)
words = [bytes(rng.choices(b"abcdefghijklmnopqrstuvwxyz", k=rng.randint(2, 9)))
         for _ in range(5000)]
text = bytearray()
while len(text) < 64 << 20:
    text += b" ".join(rng.choices(words, k=rng.randint(5, 15))) + b"\n"
with zipfile.ZipFile(path, "w") as archive:
    for k in range(28):
        archive.writestr(f"blob{k:02d}.bin", os.urandom(4 << 20), zipfile.ZIP_STORED)
    archive.writestr("text.txt", bytes(text[:64 << 20]), method)
    for k in range(28, 56):
        archive.writestr(f"blob{k:02d}.bin", os.urandom(4 << 20), zipfile.ZIP_STORED)
with zipfile.ZipFile(path) as archive:
    info = archive.getinfo("text.txt")
with open(path, "r+b") as archive:
    archive.seek(info.header_offset + 26)
    name_length, extra_length = struct.unpack("<HH", archive.read(4))
    archive.seek(info.header_offset + 30 + name_length + extra_length + info.compress_size // 2)
    archive.write(bytes(4096))
EOF
    cut_directory "$data/salvage${1:+-$1}-damaged.zip"
}

make_batch() {
    python3 - "$data/batch" <<'EOF'
import os, sys, zipfile
root = sys.argv[1]
os.makedirs(root, exist_ok=True)
for k in range(2000):
    with zipfile.ZipFile(os.path.join(root, f"a{k:04d}.zip"), "w") as archive:
        archive.writestr(f"f{k:04d}.txt", f"{k}\n" * 20)
EOF
    # The first archive stands for them all where a file is asked for.
    cp "$data/batch/a0000.zip" "$data/batch-damaged.zip"
}

# 64 MiB of text in one entry, by 7zz with -mm=BZip2 and with -mm=XZ; each
# entry's stream alone beside it (.stream), for the library's own command.
make_methods() {
    local dir=$data/methods-src
    rm -rf "$dir" && mkdir -p "$dir"
    python3 - "$dir/text.txt" <<'EOF'
import random, sys
rng = random.Random(17)
words = [bytes(rng.choices(b"abcdefghijklmnopqrstuvwxyz", k=rng.randint(2, 9)))
         for _ in range(5000)]
text = bytearray()
while len(text) < 64 << 20:
    text += b" ".join(rng.choices(words, k=rng.randint(5, 15))) + b"\n"
open(sys.argv[1], "wb").write(text[:64 << 20])
EOF
    local method
    for method in BZip2 XZ; do
        rm -f "$data/$method.zip"
        (cd "$dir" && 7zz a -tzip -bd -mm="$method" "$data/$method.zip" text.txt >/dev/null)
        python3 - "$data/$method.zip" "$data/$method.stream" <<'EOF'
import struct, sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as archive:
    info = archive.getinfo("text.txt")
with open(sys.argv[1], "rb") as handle:
    handle.seek(info.header_offset + 26)
    name_length, extra_length = struct.unpack("<HH", handle.read(4))
    handle.seek(info.header_offset + 30 + name_length + extra_length)
    open(sys.argv[2], "wb").write(handle.read(info.compress_size))
EOF
        cut_directory "$data/$method.zip" "$data/$method-damaged.zip"
    done
    rm -rf "$dir"
}

mkdir -p "$data"
made=()
for name in "${benchmarks[@]}"; do
    [ "$name" = progress ] && made+=(large tiny) || made+=("$name")
done
for name in "${made[@]}"; do
    # check and backends time large; methods makes XZ-damaged.zip last.
    case $name in
        check | backends) maker=large archive=large ;;
        methods) maker=methods archive=XZ ;;
        *) maker=$name archive=$name ;;
    esac
    if [ "$name" = salvage ] && [ ! -s "$data/salvage-stored-damaged.zip" ]; then
        echo "Making salvage-stored-damaged.zip ..."
        make_salvage stored
    fi
    # check needs the intact large archive beside the damaged one.
    if [ ! -s "$data/$archive-damaged.zip" ] || { [ "$archive" = large ] && [ ! -s "$data/large.zip" ]; }; then
        echo "Making $archive-damaged.zip ..."
        "make_$maker"
    fi
done

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# Runs a command once: prints "milliseconds max_rss_kib".
measure() {
    local start end
    sync  # each run starts with no dirty pages of the one before
    start=$(date +%s%N)
    /usr/bin/time -f %M -o "$data/rss" "$@" >/dev/null
    end=$(date +%s%N)
    echo "$(((end - start) / 1000)) $(cat "$data/rss")" | awk '{ printf "%.1f %d\n", $1 / 1000, $2 }'
}

out=$data/out
mkdir -p "$out"

# Runs the commands in the arrays base and repair RUNS times each and
# prints "base_ms repair_ms base_rss repair_rss", medians.
race() {
    : >"$data/base.txt"
    : >"$data/repair.txt"
    for run in $(seq "$runs"); do
        # Each command first frees its own previous output, so both write
        # into memory freed just before them. On this kind of virtual machine
        # the second of two back-to-back 1 GiB writers is markedly slower
        # than the first, whichever it is, so the two take turns going first.
        for turn in $(if [ $((run % 2)) -eq 0 ]; then echo base repair; else echo repair base; fi); do
            if [ "$turn" = base ]; then
                rm -f "$out/copy.zip"
                measure "${base[@]}" >>"$data/base.txt"
            else
                rm -f "$out/repaired.zip"
                measure "${repair[@]}" >>"$data/repair.txt"
            fi
        done
    done
    echo "  runs (ms, RSS KiB): base $(tr '\n' ' ' <"$data/base.txt")" >&2
    echo "                      repair $(tr '\n' ' ' <"$data/repair.txt")" >&2
    echo "$(cut -d' ' -f1 "$data/base.txt" | median) $(cut -d' ' -f1 "$data/repair.txt" | median)" \
        "$(cut -d' ' -f2 "$data/base.txt" | median) $(cut -d' ' -f2 "$data/repair.txt" | median)"
}

# The entries found and the rebuilt directory's bytes, from a repair of
# INPUT with OPTIONS...: as its end record, or ZIP64 end record, says.
directory_of() {
    local input=$1
    shift
    "$tool" "$@" "$input" "$out/repaired.zip" | python3 -c '
import json, os, struct, sys
found = json.load(sys.stdin)["found"]
copy_path = sys.argv[1]
with open(copy_path, "rb") as copy:
    copy.seek(-22, os.SEEK_END)
    size, = struct.unpack_from("<I", copy.read(22), 12)
    if size == 0xFFFFFFFF:
        copy.seek(-22 - 20 - 56 + 40, os.SEEK_END)
        size, = struct.unpack("<Q", copy.read(8))
print(found, size)' "$out/repaired.zip"
    rm -f "$out/repaired.zip"
}

rows=
rates=
verdicts=
# Adds a table row and verdicts: NAME INPUT BASE_LABEL TARGET RESULTS...
# where RESULTS are race's four figures, then found and directory bytes.
report() {
    local name=$1 input=$2 label=$3 target=$4
    shift 4
    rows+=$(awk -v n="$name" -v s="$(stat -c %s "$input")" -v l="$label" \
        -v c="$1" -v r="$2" -v cr="$3" -v rr="$4" -v e="$5" -v d="$6" 'BEGIN {
        printf "%-15s %8.1f %7d | %-7s %9.1f %9.1f %6.2f | %8.1f %8.1f %8.2f %8.1f\n",
            n, s / 1048576, e, l, c, r, r / c, cr / 1024, rr / 1024, d / 1048576,
            64 + 2 * d / 1048576 }')$'\n'
    verdicts+=$(awk -v n="$name" -v l="$label" -v t="$target" -v c="$1" -v r="$2" \
        -v rr="$4" -v d="$6" 'function v(ok) { return ok ? "met" : "MISSED" } BEGIN {
        limit = 64 + 2 * d / 1048576
        if (t != "-") printf "%s: repair / %s %.2f, target <= %s: %s\n", n, l, r / c, t, v(r <= t * c)
        if (n == "tiny") limit = 12
        printf "%s: peak memory %.1f MiB, limit %.1f MiB: %s\n", n, rr / 1024, limit,
            v(rr / 1024 <= limit) }')$'\n'
}

for name in "${benchmarks[@]}"; do
    echo "== $name" >&2
    case $name in
        large | tiny | many | zip64 | streamed)
            input=$data/$name-damaged.zip
            options=()
            [ "$name" != streamed ] || options=(--descriptors)
            target=1.3
            [ "$name" != zip64 ] || target=1.1
            [ "$name" != tiny ] || target=2.5
            [ "$name" != many ] || target=-  # cp's own start weighs less: linear instead
            cat "$input" >/dev/null  # warm the cache
            base=(cp "$input" "$out/copy.zip")
            repair=("$tool" "${options[@]}" "$input" "$out/repaired.zip")
            results=$(race)
            rm -f "$out/copy.zip"
            report "$name" "$input" cp "$target" $results \
                $(directory_of "$input" "${options[@]}")
            [ "$name" != tiny ] && [ "$name" != many ] || per_entry+="$name $results"$'\n'
            ;;
        split)
            input=$data/split-damaged.zip
            cat "$input" "$data/split"/* >/dev/null  # warm the cache
            base=("$tool" "$input" "$out/copy.zip")
            repair=("$tool" "$data/split/set.z05" "$out/repaired.zip")
            results=$(race)
            rm -f "$out/copy.zip"
            report split "$input" joined 1.15 $results $(directory_of "$input")
            ;;
        salvage)
            for variant in salvage salvage-stored; do
                input=$data/$variant-damaged.zip
                cat "$input" >/dev/null
                directory=$(directory_of "$input" --salvage)
                for cores in all 0,1; do
                    pin=()
                    [ "$cores" = all ] || pin=(taskset -c "$cores")
                    base=("${pin[@]}" "$tool" --check "$input" "$out/copy.zip")
                    repair=("${pin[@]}" "$tool" --salvage "$input" "$out/repaired.zip")
                    results=$(race)
                    rm -f "$out/copy.zip"
                    row=${variant/salvage-stored/s-stored}
                    [ "$cores" = all ] || row+=-2cpu
                    report "$row" "$input" "-c" 1.5 $results $directory
                    if [ -n "${BASELINE_TOOL:-}" ]; then
                        for option in --check --salvage; do
                            base=("${pin[@]}" "$BASELINE_TOOL" "$option" "$input" "$out/copy.zip")
                            repair=("${pin[@]}" "$tool" "$option" "$input" "$out/repaired.zip")
                            results=$(race)
                            rm -f "$out/copy.zip"
                            report "$row${option:1:2}" "$input" "base${option:1:2}" - $results \
                                $directory
                        done
                    fi
                done
            done
            ;;
        check)
            input=$data/large-damaged.zip
            cat "$input" "$data/large.zip" >/dev/null
            directory=$(directory_of "$input" --check)
            for cores in all 0,1; do
                pin=()
                [ "$cores" = all ] || pin=(taskset -c "$cores")
                base=("${pin[@]}" 7zz t -bd "$data/large.zip")
                repair=("${pin[@]}" "$tool" --check "$input" "$out/repaired.zip")
                results=$(race)
                if [ "$cores" = all ]; then
                    report check "$input" "7zz t" 0.3 $results $directory
                else
                    report check-2cpu "$input" "7zz t" 0.45 $results $directory
                fi
            done
            ;;
        batch)
            inputs=("$data"/batch/a*.zip)
            cat "${inputs[@]}" >/dev/null
            : >"$data/base.txt"
            : >"$data/repair.txt"
            rm -rf "$out/batch-full"
            "$tool" --batch "$out/batch-full" "${inputs[@]}" >/dev/null
            for run in $(seq "$runs"); do
                for turn in $(if [ $((run % 2)) -eq 0 ]; then echo base repair; else echo repair base; fi); do
                    if [ "$turn" = base ]; then
                        rm -rf "$out/batch-empty"
                        measure "$tool" --batch "$out/batch-empty" "${inputs[@]}" >>"$data/base.txt"
                    else
                        measure "$tool" --batch "$out/batch-full" "${inputs[@]}" >>"$data/repair.txt"
                    fi
                done
            done
            echo "  runs (ms, RSS KiB): empty $(tr '\n' ' ' <"$data/base.txt")" >&2
            echo "                      full  $(tr '\n' ' ' <"$data/repair.txt")" >&2
            results="$(cut -d' ' -f1 "$data/base.txt" | median) $(cut -d' ' -f1 "$data/repair.txt" | median)"
            results+=" $(cut -d' ' -f2 "$data/base.txt" | median) $(cut -d' ' -f2 "$data/repair.txt" | median)"
            rm -rf "$out/batch-empty" "$out/batch-full"
            report batch "$data/batch-damaged.zip" empty 2 $results "${#inputs[@]}" 0
            ;;
        backends)
            "$build/bench/inflate_backend_bench" >&2
            input=$data/large-damaged.zip
            cat "$input" >/dev/null
            directory=$(directory_of "$input" --check)
            for cores in all 0,1; do
                pin=()
                [ "$cores" = all ] || pin=(taskset -c "$cores")
                base=("${pin[@]}" "$build-zlib/tests/zip_repair_tool" --check "$input" "$out/copy.zip")
                repair=("${pin[@]}" "$tool" --check "$input" "$out/repaired.zip")
                results=$(race)
                rm -f "$out/copy.zip"
                # The ratio is the figure; 1.0 only marks a backend slower than zlib.
                report "c-$([ "$cores" = all ] && echo all || echo 2cpu)" "$input" zlib 1.0 \
                    $results $directory
            done
            ;;
        methods)
            for method in BZip2 XZ; do
                input=$data/$method-damaged.zip
                cat "$input" "$data/$method.zip" "$data/$method.stream" >/dev/null
                directory=$(directory_of "$input" --check)
                command=bzip2
                [ "$method" = BZip2 ] || command=xz
                base=(sh -c "$command -dc '$data/$method.stream' >/dev/null")
                repair=("$tool" --check "$input" "$out/repaired.zip")
                own=$(race)
                report "$method" "$input" "$command" 1.0 $own $directory
                base=(7zz t -bd "$data/$method.zip")
                tested=$(race)
                # No target against 7-Zip, which decodes BZip2 on several threads.
                report "$method" "$input" "7zz t" 99 $tested $directory
                rates+=$(echo "$own $tested" | awk -v m="$method" -v c="$command" '{
                    mb = 64 * 1.048576
                    printf "%s: repair --check %.0f MB/s, %s -dc %.0f MB/s, 7zz t %.0f MB/s\n",
                        m, mb / ($2 / 1000), c, mb / ($1 / 1000), mb / ($5 / 1000) }')$'\n'
            done
            ;;
        progress)
            for archive in large tiny; do
                input=$data/$archive-damaged.zip
                cat "$input" >/dev/null
                base=("$tool" "$input" "$out/copy.zip")
                repair=("$tool" --progress "$input" "$out/repaired.zip")
                results=$(race)
                rm -f "$out/copy.zip"
                report "$archive+cb" "$input" "no cb" 1.1 $results $(directory_of "$input")
            done
            ;;
    esac
done
rm -f "$out/copy.zip" "$out/repaired.zip"

# Linear in the entries: what many costs beyond cp, and beyond the memory
# of a repair of one entry, per entry, against tiny's.
if [[ "${per_entry:-}" == *tiny* && "${per_entry:-}" == *many* ]]; then
    one=$data/one-damaged.zip
    if [ ! -s "$one" ]; then
        printf 'x\n' >"$data/x.txt"
        (cd "$data" && zip -q one.zip x.txt)
        cut_directory "$data/one.zip" "$one"
        rm -f "$data/one.zip" "$data/x.txt"
    fi
    base=(cp "$one" "$out/copy.zip")
    repair=("$tool" "$one" "$out/repaired.zip")
    one_rss=$(race | cut -d' ' -f4)
    rm -f "$out/copy.zip" "$out/repaired.zip"
    verdicts+=$(echo "$per_entry" | awk -v o="$one_rss" '
        function v(ok) { return ok ? "met" : "MISSED" }
        $1 == "tiny" { tt = ($3 - $2) / 65000; tm = ($5 - o) / 65000 }
        $1 == "many" { mt = ($3 - $2) / 260000; mm = ($5 - o) / 260000 }
        END {
            printf "many: time per entry beyond cp %.3f us, tiny %.3f us: %.2f x, target <= 1.25: %s\n",
                mt * 1000, tt * 1000, mt / tt, v(mt <= 1.25 * tt)
            printf "many: memory per entry beyond one entry %.0f bytes, tiny %.0f bytes: %.2f x, target <= 1.25: %s\n",
                mm * 1024, tm * 1024, mm / tm, v(mm <= 1.25 * tm) }')$'\n'
fi

echo
printf '%-15s %8s %7s | %-7s %9s %9s %6s | %8s %8s %8s %8s\n' benchmark MiB entries baseline \
    'base ms' 'repair ms' ratio 'base MiB' 'peak MiB' 'dir MiB' 'limit'
printf '%s' "$rows"
echo
printf '%s' "$verdicts"
[ -z "${rates:-}" ] || { echo; printf '%s' "$rates"; }
