#!/usr/bin/env bash
# Installs what is missing, builds the program (Release) and starts it.
set -euo pipefail
cd "$(dirname "$0")"
source scripts/packages.sh
ensure_packages "${BUILD_PACKAGES[@]}"

cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DZIP_REPAIR_TESTS=OFF
cmake --build build-release -j "$(nproc)"

program=build-release/shell/kestrune-zip-repair
if [ ! -x "$program" ]; then
    echo "Built the repair engine; the window is not part of this build yet."
    exit 0
fi
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    echo "Built $program, but there is no display to show its window on."
    echo "To run it without one, under a virtual X server (Debian package xvfb):"
    echo "  xvfb-run -a $program"
    exit 0
fi
exec "$program" "$@"
