#!/usr/bin/env bash
# Installs what is missing, builds into build/ and runs every test through
# CTest; then the engine's tests built for 64-bit Windows, run under Wine,
# and the window's: against Qt built for Windows from Debian's source (once,
# into a cache outside the clone), its tests and a smoke run under Wine.
set -euo pipefail
cd "$(dirname "$0")"
source scripts/packages.sh
ensure_packages "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}" "${WINDOWS_PACKAGES[@]}" \
    "${QT_MINGW_PACKAGES[@]}"

jobs=$(nproc)
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZIP_REPAIR_WERROR="${CI:+ON}"
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

if command -v x86_64-w64-mingw32-g++-posix >/dev/null && command -v wine >/dev/null; then
    echo "== The engine and its tests built for 64-bit Windows, run under Wine =="
    cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZIP_REPAIR_WITH_GUI=OFF -DZIP_REPAIR_WERROR="${CI:+ON}"
    cmake --build build-windows -j "$jobs"
    # A test process Wine fails to start on a loaded machine gets a second try.
    ctest --test-dir build-windows --output-on-failure -j "$jobs" --repeat until-pass:2

    echo "== The window and its tests built for 64-bit Windows, run under Wine =="
    qt_prefix=$(scripts/build-qt-mingw.sh)
    cmake -S . -B build-windows-window -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
        -DCMAKE_PREFIX_PATH="$qt_prefix" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DZIP_REPAIR_WERROR="${CI:+ON}"
    cmake --build build-windows-window -j "$jobs"
    # The engine's tests ran above; here the window's, the shell's and the smoke run.
    ctest --test-dir build-windows-window --output-on-failure -j "$jobs" -L window \
        --repeat until-pass:2
else
    echo "Skipped the engine's tests for Windows: they need x86_64-w64-mingw32-g++-posix and wine" \
        "(Debian packages ${WINDOWS_PACKAGES[*]})."
fi
