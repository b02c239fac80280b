#!/usr/bin/env bash
# Installs what is missing, builds into build/ and runs every test through
# CTest; then the engine's tests built for 64-bit Windows, run under Wine.
set -euo pipefail
cd "$(dirname "$0")"
source scripts/packages.sh
ensure_packages "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}" "${WINDOWS_PACKAGES[@]}"

jobs=$(nproc)
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZIP_REPAIR_WERROR="${CI:+ON}"
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

if command -v x86_64-w64-mingw32-g++-posix >/dev/null && command -v wine >/dev/null; then
    echo "== The engine and its tests built for 64-bit Windows, run under Wine =="
    cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZIP_REPAIR_WITH_GUI=OFF -DZIP_REPAIR_WERROR="${CI:+ON}"
    cmake --build build-windows -j "$jobs"
    ctest --test-dir build-windows --output-on-failure -j "$jobs"
else
    echo "Skipped the engine's tests for Windows: they need x86_64-w64-mingw32-g++-posix and wine" \
        "(Debian packages ${WINDOWS_PACKAGES[*]})."
fi
