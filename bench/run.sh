#!/usr/bin/env bash
# Repair speed and memory against a plain copy of the same file.
#
#   bench/run.sh [RUNS]        (default 5 runs of each command; median reported)
#
# Builds the Release driver into build-bench/, makes two archives with
# Info-ZIP zip under build-bench/data/ (kept for the next run; delete the
# folder to make them anew), cuts off each one's central directory and end
# record, then times, in alternation on a warm cache:
#   cp      damaged.zip  out/copy.zip       -- the I/O floor
#   repair  damaged.zip  out/repaired.zip
# Peak memory is /usr/bin/time's maximum resident set size.
#
#   large: about 1 GiB in about 3,000 entries, half random bytes (stored),
#          half text (deflated). Targets: repair <= 1.3 x cp; peak memory
#          <= 1.1 x archive + 32 MiB.
#   tiny:  65,000 entries of a few bytes. Target: repair well under 100 ms.
#
# Needs zip, python3 and /usr/bin/time (Debian package time).
#
# Reading the figures: the repair maps the archive read-only and writes the
# copy from the mapping, so like cp it moves page-cache pages and needs no
# fresh memory; the mapped pages count in its resident set. An input that
# cannot be mapped is read into fresh memory instead, which costs far more
# where fresh pages are dear (clear_page in perf), as on a virtual machine
# whose host takes back the guest's free memory.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-5}
root=$PWD
build=$root/build-bench
data=$build/data

for tool in zip python3 /usr/bin/time; do
    command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DZIP_REPAIR_WITH_GUI=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target zip_repair_tool >/dev/null
tool=$build/tests/zip_repair_tool

# Cuts an archive at its first central header (comment-less end record).
cut_directory() {
    local offset
    offset=$(tail -c 22 "$1" | od -An -tu4 -j16 -N4 | tr -d ' ')
    head -c "$offset" "$1" >"$2"
}

make_large() {
    local dir=$data/large-src
    rm -rf "$dir" && mkdir -p "$dir"
    # Random files are named .bin and stored (-n), as zip would store them anyway.
    python3 - "$dir" <<'EOF'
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
    (cd "$dir" && zip -q -r -D -n .bin "$data/large.zip" .)
    rm -rf "$dir"
}

make_tiny() {
    local dir=$data/tiny-src
    rm -rf "$dir" && mkdir -p "$dir"
    python3 - "$dir" <<'EOF'
import os, sys
root = sys.argv[1]
for k in range(65_000):
    folder = os.path.join(root, f"d{k // 1000:02d}")
    if k % 1000 == 0:
        os.makedirs(folder)
    with open(os.path.join(folder, f"f{k:05d}.txt"), "w") as out:
        out.write(f"{k}\n")
EOF
    # No folder entries (-D): exactly 65,000, under the 65,535 an end record counts.
    (cd "$dir" && zip -q -r -D "$data/tiny.zip" .)
    rm -rf "$dir"
}

mkdir -p "$data"
for name in large tiny; do
    if [ ! -s "$data/$name-damaged.zip" ]; then
        echo "Making $name.zip ..."
        "make_$name"
        cut_directory "$data/$name.zip" "$data/$name-damaged.zip"
        rm "$data/$name.zip"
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

printf '\n%-6s %10s %8s | %10s %10s %6s | %10s %10s %8s\n' archive MiB entries \
    'cp ms' 'repair ms' ratio 'cp RSS' 'repair RSS' 'RSS/size'
out=$data/out
verdicts=
for name in large tiny; do
    input=$data/$name-damaged.zip
    size=$(stat -c %s "$input")
    mkdir -p "$out"
    cat "$input" >/dev/null  # warm the cache
    : >"$data/cp.txt"
    : >"$data/repair.txt"
    for run in $(seq "$runs"); do
        # Each command first frees its own previous output, so both write
        # into memory freed just before them. On this kind of virtual machine
        # the second of two back-to-back 1 GiB writers is markedly slower
        # than the first, whichever it is, so the two take turns going first.
        for turn in $(if [ $((run % 2)) -eq 0 ]; then echo cp repair; else echo repair cp; fi); do
            if [ "$turn" = cp ]; then
                rm -f "$out/copy.zip"
                measure cp "$input" "$out/copy.zip" >>"$data/cp.txt"
            else
                rm -f "$out/repaired.zip"
                measure "$tool" "$input" "$out/repaired.zip" >>"$data/repair.txt"
            fi
        done
    done
    entries=$("$tool" "$input" "$out/repaired.zip" | python3 -c 'import json,sys; print(json.load(sys.stdin)["found"])')
    rm -f "$out/copy.zip" "$out/repaired.zip"
    cp_ms=$(cut -d' ' -f1 "$data/cp.txt" | median)
    repair_ms=$(cut -d' ' -f1 "$data/repair.txt" | median)
    cp_rss=$(cut -d' ' -f2 "$data/cp.txt" | median)
    repair_rss=$(cut -d' ' -f2 "$data/repair.txt" | median)
    awk -v n="$name" -v s="$size" -v e="$entries" -v c="$cp_ms" -v r="$repair_ms" \
        -v cr="$cp_rss" -v rr="$repair_rss" 'BEGIN {
        printf "%-6s %10.1f %8d | %10.1f %10.1f %6.2f | %7.1f MiB %6.1f MiB %8.3f\n",
            n, s / 1048576, e, c, r, r / c, cr / 1024, rr / 1024, rr * 1024 / s }'
    verdicts+=$(awk -v n="$name" -v s="$size" -v c="$cp_ms" -v r="$repair_ms" \
        -v rr="$repair_rss" 'function v(ok) { return ok ? "met" : "MISSED" } BEGIN {
        limit = (1.1 * s + 32 * 1048576) / 1024
        printf "%s: peak memory %.1f MiB, limit %.1f MiB: %s\n", n, rr / 1024, limit / 1024,
            v(rr <= limit)
        if (n == "large") printf "large: repair / cp %.2f, target <= 1.3: %s\n", r / c, v(r <= 1.3 * c)
        if (n == "tiny") printf "tiny: repair %.1f ms, target well under 100 ms: %s\n", r,
            v(r < 100) }')$'\n'
    echo "  runs (ms, RSS KiB): cp $(tr '\n' ' ' <"$data/cp.txt")" >&2
    echo "                  repair $(tr '\n' ' ' <"$data/repair.txt")" >&2
done
echo
printf '%s' "$verdicts"
