#!/usr/bin/env bash
# How much of a damaged deflated file salvage gives back, by content (text,
# source code, binary, random), damage (one flipped bit, 16 zero bytes, 512
# B and 4 KiB zeroed, 4 KiB of random bytes, damage in the first block, two
# regions, a cut, a resumed download's 16 KiB gap, 16 KiB written twice)
# and writer (Info-ZIP zip -1/-6/-9, Python's zipfile, 7zz, bsdtar, jar,
# those on PATH), with salvage's four kinds of bytes, the share right at its
# offset and what decoding only up to the damage gives (as general readers
# do); "wrong rec." must stay at most 0.1%. Then the block-header search's
# speed on one core (target: at least 20 MB/s of compressed data).
#
#   bench/salvage_share.sh [FILES_PER_KIND [DAMAGE...]]   (default 1, 1 MiB each; every damage)
#
# Builds the Release engine into build-bench/ (as run.sh does); the
# content comes from /usr/share, /usr/include and /usr/bin.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$PWD/build-bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DZIP_REPAIR_WITH_GUI=OFF >/dev/null
cmake --build "$build" -j 3 --target salvage_share >/dev/null
"$build/bench/salvage_share" "$@"
