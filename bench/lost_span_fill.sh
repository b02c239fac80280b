#!/usr/bin/env bash
# How well salvage fills in the bytes a tail copies from a lost span: text
# (the editor's manuals and Perl's under /usr/share) and source code
# (headers under /usr/include) of 1, 4 and 16 MiB, each put in an archive
# by Info-ZIP zip -6, damaged by a 4 KiB zeroed run and by damage in the
# first block. Prints a Markdown table.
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
archives=()
for kind in text code; do
    for mib in 1 4 16; do
        head -c $((mib << 20)) "$work/$kind.all" > "$work/$kind-$mib"
        (cd "$work" && zip -q -6 "$kind-$mib.zip" "$kind-$mib")
        archives+=("$work/$kind-$mib.zip")
    done
done
(cd "$work" && "$build/bench/lost_span_fill" "${archives[@]##*/}")
