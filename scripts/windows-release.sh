#!/usr/bin/env bash
# Makes the release for 64-bit Windows, building what is missing (Qt for
# Windows included, through scripts/build-qt-mingw.sh):
#   build-windows-release/kestrune-zip-repair-VERSION-windows-x64.zip
# One folder of that name: the window's and the command line's .exe, the
# window's logo and icon, the Qt DLLs and the plug-ins the window loads, the
# MinGW runtime's DLLs and zlib's. Every DLL that the .exe files and the
# plug-ins import is in the folder or is one of Windows' own; the script fails
# otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
ensure_packages "${BUILD_PACKAGES[@]}" "${WINDOWS_PACKAGES[@]}" "${QT_MINGW_PACKAGES[@]}" zip

triplet=x86_64-w64-mingw32
build=build-windows-release
qt_prefix=$(scripts/build-qt-mingw.sh)

# The program folder is the install prefix's top.
cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
    -DCMAKE_PREFIX_PATH="$qt_prefix" -DCMAKE_BUILD_TYPE=Release -DZIP_REPAIR_TESTS=OFF \
    -DCMAKE_INSTALL_BINDIR=.
cmake --build "$build" -j "$(nproc)"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
name=kestrune-zip-repair-$version-windows-x64
folder=$build/$name
rm -rf "$folder" "$build/$name.zip"
cmake --install "$build" --prefix "$folder" --strip

# The plug-ins the window loads: its platform, the Windows style, and icons.
for plugin in platforms/qwindows.dll styles/qwindowsvistastyle.dll imageformats/qico.dll; do
    mkdir -p "$folder/$(dirname "$plugin")"
    cp "$qt_prefix/plugins/$plugin" "$folder/$plugin"
done

# Windows' own DLLs, which a program never ships: those the files here import.
system_dll='^(advapi32|authz|comctl32|comdlg32|crypt32|d3d9|d3d11|d3d12|dwmapi|dwrite|dxgi|gdi32|imm32|kernel32|mpr|msvcrt|netapi32|ole32|oleaut32|setupapi|shcore|shell32|shlwapi|user32|userenv|uxtheme|version|winmm|winspool\.drv|ws2_32|wtsapi32|api-ms-win-.*)(\.dll)?$'
# Where the others come from: Qt, the compiler's runtime, zlib.
search_dirs=("$qt_prefix/bin")
for dll in libstdc++-6.dll libwinpthread-1.dll zlib1.dll; do
    search_dirs+=("$(dirname "$("$triplet-g++-posix" -print-file-name="$dll")")")
done
find_dll() {
    local dir
    for dir in "${search_dirs[@]}"; do
        [ -f "$dir/$1" ] && { printf '%s\n' "$dir/$1"; return 0; }
    done
    return 1
}
# Each DLL copied in is looked through in turn for what it imports.
mapfile -t queue < <(find "$folder" -name '*.exe' -o -name '*.dll')
while [ "${#queue[@]}" -gt 0 ]; do
    file=${queue[0]}
    queue=("${queue[@]:1}")
    while read -r dll; do
        lower=${dll,,}
        [ -n "$(find "$folder" -maxdepth 1 -iname "$dll")" ] && continue
        if found=$(find_dll "$dll"); then
            copy=$folder/$(basename "$found")
            cp "$found" "$copy"
            "$triplet-strip" --strip-unneeded "$copy"
            queue+=("$copy")
        elif ! [[ $lower =~ $system_dll ]]; then
            echo "$file imports $dll, which is neither here nor one of Windows' own" >&2
            exit 1
        fi
    done < <("$triplet-objdump" -p "$file" | sed -n 's/^[[:space:]]*DLL Name: //p')
done

(cd "$build" && zip -q -r -X "$name.zip" "$name")
echo "$build/$name.zip: $(du -h "$build/$name.zip" | cut -f 1), $(find "$folder" -type f | wc -l) files"
