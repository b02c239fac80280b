#!/usr/bin/env bash
# How well salvage fills in the bytes a tail copies from a lost span: text
# (the editor's manuals and Perl's under /usr/share), source code (headers
# under /usr/include) and binary (executables under /usr/bin, where zeros
# are often right) of 1, 4 and 16 MiB, and fixed-size records of 1 MiB,
# mostly zeros, each put in an archive by Info-ZIP zip -6, damaged by a 4
# KiB zeroed run, by damage in the first block and by a 64-byte zeroed run.
# Prints a Markdown table.
#
#   bench/lost_span_fill.sh
#
# Builds the Release engine into build-bench/ (as run.sh does).
set -euo pipefail
cd "$(dirname "$0")/.."
build=$PWD/build-bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DZIP_REPAIR_WITH_GUI=OFF >/dev/null
cmake --build "$build" -j 3 --target lost_span_fill >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
find /usr/share/vim /usr/share/perl -name '*.txt' -o -name '*.pod' | sort | xargs cat > "$work/text.all"
find /usr/include -name '*.h' | sort | xargs cat > "$work/code.all"
find /usr/bin -type f -size +100k | sort | head -200 | xargs cat > "$work/binary.all"
archives=()
for kind in text code binary; do
    for mib in 1 4 16; do
        head -c $((mib << 20)) "$work/$kind.all" > "$work/$kind-$mib"
        (cd "$work" && zip -q -6 "$kind-$mib.zip" "$kind-$mib")
        archives+=("$work/$kind-$mib.zip")
    done
done
# 32-byte records: a counter, two small codes, a name, zeros.
python3 - "$work/records-1" <<'EOF'
import random, sys
random.seed(11)
names = [b"north", b"south", b"east", b"west", b"centre"]
out = bytearray()
while len(out) < 1 << 20:
    record = bytearray(32)
    record[0:4] = (len(out) // 32).to_bytes(4, "little")
    record[4] = random.randrange(4)
    record[5] = 0x10 * random.randrange(3)
    name = random.choice(names)
    record[8:8 + len(name)] = name
    out += record
open(sys.argv[1], "wb").write(out[:1 << 20])
EOF
(cd "$work" && zip -q -6 records-1.zip records-1)
archives+=("$work/records-1.zip")
(cd "$work" && "$build/bench/lost_span_fill" "${archives[@]##*/}")
