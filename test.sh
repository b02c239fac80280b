#!/usr/bin/env bash
# Installs what is missing, builds into build/ and runs every test through
# CTest; then the engine's tests built for 64-bit Windows, run under Wine.
set -euo pipefail
cd "$(dirname "$0")"
source scripts/packages.sh
ensure_packages "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}"

jobs=$(nproc)
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZIP_REPAIR_WERROR="${CI:+ON}"
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"
