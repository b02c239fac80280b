#!/usr/bin/env bash
# Builds Qt for 64-bit Windows (MinGW-w64, posix threads) from Debian's own
# qt6-base source, the version the host Qt has, and installs it into a cache
# folder outside the clone. Prints that folder (the CMAKE_PREFIX_PATH of the
# window's Windows build) on standard output, all else on standard error.
#
#   scripts/build-qt-mingw.sh            build once; later runs do nothing
#
# The folder's name holds the Debian version and a hash of the configuration
# and the compiler, so a change of either builds afresh beside the old one.
# It counts as built only once it holds .complete, written last.
#
# Environment: ZIP_REPAIR_QT_CACHE (default ~/.cache/kestrune-zip-repair)
# the folder that holds the builds, ZIP_REPAIR_QT_JOBS (default: nproc) the
# compilers run at once.
set -euo pipefail
exec 3>&1 1>&2
here=$(cd "$(dirname "$0")" && pwd)
source "$here/packages.sh"
ensure_packages "${WINDOWS_PACKAGES[@]}" "${QT_MINGW_PACKAGES[@]}"

triplet=x86_64-w64-mingw32
cache_root=${ZIP_REPAIR_QT_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/kestrune-zip-repair}
jobs=${ZIP_REPAIR_QT_JOBS:-$(nproc)}
# The source of the host's Qt: its tools (moc, rcc, uic) serve the cross build.
version=$(dpkg-query -W -f='${source:Version}' qt6-base-dev)
source_package=$(dpkg-query -W -f='${source:Package}' qt6-base-dev)
host_cmake_dir=/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)/cmake

toolchain="set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER /usr/bin/$triplet-gcc-posix)
set(CMAKE_CXX_COMPILER /usr/bin/$triplet-g++-posix)
set(CMAKE_RC_COMPILER /usr/bin/$triplet-windres)
set(CMAKE_FIND_ROOT_PATH /usr/$triplet)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
"
# Only what the window and its tests use: Core, Gui, Widgets, Test and the
# windows and offscreen platform plug-ins, with Qt's own copies of the
# libraries Debian has no MinGW build of. Debian's +dfsg source has no
# src/3rdparty/wintab, so tablet events are off. The windows plug-in of 6.4
# does not link with DirectWrite 3 under MinGW-w64; fonts come through
# DirectWrite and GDI, as by default.
configure_options=(
    -release -shared -opensource -confirm-license
    -xplatform win32-g++ -qt-host-path /usr
    -nomake examples -nomake tests
    -qt-zlib -qt-libpng -qt-harfbuzz -qt-freetype -qt-pcre -no-feature-jpeg
    -no-opengl -no-dbus -no-icu
    -no-feature-network -no-feature-sql -no-feature-printsupport -no-feature-xml
    -no-feature-concurrent -no-feature-tabletevent -no-feature-vulkan -no-feature-direct2d
    -no-feature-directwrite3
)
compiler=$("/usr/bin/$triplet-g++-posix" --version | head -n 1)
hash=$(printf '%s\n' "$toolchain" "${configure_options[@]}" "$compiler" | sha256sum | cut -c 1-12)
prefix="$cache_root/qt-$version-mingw-w64-$hash"

if [ -f "$prefix/.complete" ]; then
    echo "$prefix" >&3
    exit 0
fi

echo "== Building Qt $version for $triplet into $prefix =="
started=$SECONDS
rm -rf "$prefix"
work="$cache_root/work-$version-$hash"
rm -rf "$work"
mkdir -p "$work"

# A private apt configuration that adds deb-src to a copy of the system's
# sources; the system's sources, lists and cache stay untouched.
apt_dir="$work/apt"
mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
: >"$apt_dir/sources.list"
if [ -f /etc/apt/sources.list ]; then
    sed -n 's/^[[:space:]]*deb[[:space:]]/&/p; s/^[[:space:]]*deb\([[:space:]]\)/deb-src\1/p' \
        /etc/apt/sources.list >"$apt_dir/sources.list"
fi
for file in /etc/apt/sources.list.d/*.list; do
    [ -f "$file" ] || continue
    sed -n 's/^[[:space:]]*deb[[:space:]]/&/p; s/^[[:space:]]*deb\([[:space:]]\)/deb-src\1/p' \
        "$file" >"$apt_dir/sources.list.d/$(basename "$file")"
done
for file in /etc/apt/sources.list.d/*.sources; do
    [ -f "$file" ] || continue
    sed 's/^Types:.*/Types: deb deb-src/' "$file" >"$apt_dir/sources.list.d/$(basename "$file")"
done
apt_options=(
    -o "Dir::Etc::SourceList=$apt_dir/sources.list"
    -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
    -o "Dir::State::Lists=$apt_dir/lists"
    -o "Dir::Cache=$apt_dir/cache"
)
apt-get "${apt_options[@]}" update -q
(cd "$work" && apt-get "${apt_options[@]}" source --download-only "$source_package=$version")

# Debian's patches applied; the tarballs checked against the .dsc.
(cd "$work" && dpkg-source -x ./*.dsc source)

printf '%s' "$toolchain" >"$work/toolchain.cmake"
mkdir -p "$work/build"
(
    cd "$work/build"
    ../source/configure -prefix "$prefix" "${configure_options[@]}" -- \
        -G Ninja -DCMAKE_TOOLCHAIN_FILE="$work/toolchain.cmake" \
        -DQT_HOST_PATH_CMAKE_DIR="$host_cmake_dir"
    cmake --build . --parallel "$jobs"
    cmake --install .
)
find "$prefix" -name '*.dll' -exec "/usr/bin/$triplet-strip" --strip-unneeded {} +
rm -rf "$work"
touch "$prefix/.complete"
echo "Built Qt in $((SECONDS - started)) s: $(du -sh "$prefix" | cut -f 1) in $prefix"
echo "$prefix" >&3
