# Debian packages the project needs, and a helper that installs the missing
# ones. Sourced by run.sh, test.sh and .ci/run.

# To build and run the program.
# zlib inflates and checks the recovered data, ISA-L does it faster where it
# is there; libbz2, liblzma and libzstd decode BZip2, LZMA, XZ and Zstandard
# (pkg-config finds libzstd); CLI11 and nlohmann-json are the command line's
# options and JSON (both header-only).
BUILD_PACKAGES=(cmake make g++ pkg-config qt6-base-dev libgl-dev zlib1g-dev libisal-dev libbz2-dev
                liblzma-dev libzstd-dev libcli11-dev nlohmann-json3-dev)
# To run every test: GoogleTest, the archivers the repaired copies are
# checked with (zstd makes Zstandard entries, which no archiver here writes), an X server for the window's smoke test, and what builds and
# checks the Debian package.
TEST_PACKAGES=(googletest libgtest-dev python3 zip unzip 7zip libarchive-tools zstd
               openjdk-17-jdk-headless xvfb xauth x11-utils imagemagick
               dpkg-dev file desktop-file-utils lintian)
# To build and test the engine for 64-bit Windows; locales holds the locale
# sources that the tests under other Windows languages compile.
WINDOWS_PACKAGES=(g++-mingw-w64-x86-64-posix wine wine64 locales libz-mingw-w64-dev)
# To build Qt for Windows from Debian's qt6-base source (dpkg-source, Ninja)
# and to run the window under Wine: the keys of its smoke run, and the sans
# face the Wine prefix shows for "MS Shell Dlg".
QT_MINGW_PACKAGES=(dpkg-dev ninja-build xdotool fonts-liberation2)
# Sanitizer and fuzzing builds of the engine.
FUZZ_PACKAGES=(clang libclang-rt-14-dev)

missing_packages() {
    local package
    for package in "$@"; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
            printf '%s\n' "$package"
    done
}

# Installs what is missing when run as root; otherwise prints the one line
# the user needs and fails.
ensure_packages() {
    local missing
    mapfile -t missing < <(missing_packages "$@")
    [ "${#missing[@]}" -eq 0 ] && return 0
    if [ "$(id -u)" -eq 0 ]; then
        echo "Installing: ${missing[*]}"
        apt-get update -q
        DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
    else
        echo "Some packages are missing. Install them with:" >&2
        echo "  sudo apt-get install -y ${missing[*]}" >&2
        return 1
    fi
}
