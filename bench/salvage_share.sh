#!/usr/bin/env bash
# How much of a damaged deflated file salvage gives back, by content (text,
# source code, binary, random) and damage (one flipped bit, 512 zero bytes,
# 4 KiB of zero bytes, cut off; and 512 random bytes), against decoding only
# up to the damage as general readers do; and the block-header search's
# speed on one core
# (target: at least 20 MB/s of compressed data).
#
#   bench/salvage_share.sh [FILES_PER_KIND]   (default 3, 1 MiB each)
#
# Builds the Release engine into build-bench/ (as run.sh does); the
# content comes from /usr/share, /usr/include and /usr/bin.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$PWD/build-bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DZIP_REPAIR_WITH_GUI=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target salvage_share >/dev/null
"$build/bench/salvage_share" "$@"
