#!/usr/bin/env bash
# Makes the Debian package in a built tree and checks it as a user receives
# it: its file list and fields, the menu entry, lintian, and both programs
# run from the unpacked package (the window under xvfb-run, started through
# its link in bin/ with a path that must land in its list).
#   packaging/check_package.sh BUILD_DIR
# Needs dpkg-dev, desktop-file-utils, lintian, xvfb, xauth, x11-utils and
# python3, and a build tree configured with the window and its tests.
set -euo pipefail

source_dir=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath "$1")
work=$(realpath "$(mktemp -d)")
trap 'rm -rf "$work"' EXIT

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
deb="$build/kestrune-zip-repair_${version}_amd64.deb"
rm -f "$deb"
(cd "$build" && cpack -G DEB) || fail "cpack could not make the package"
[[ -f $deb ]] || fail "no $deb"

echo "== Files =="
# Everything but folders, links with their targets. No Qt library is among
# them: the package uses the system's.
files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print substr($0, index($0, "./"))}' | sort)
icons=""
for size in 16 22 24 32 48 64 128 256; do
    icons+="./usr/share/icons/hicolor/${size}x${size}/apps/kestrune-zip-repair.png"$'\n'
done
expected=$(sort <<EOF
./usr/bin/kestrune-zip-repair -> ../lib/kestrune-zip-repair/kestrune-zip-repair
./usr/bin/kestrune-zip-repair-cli
./usr/lib/kestrune-zip-repair/icon.ico
./usr/lib/kestrune-zip-repair/kestrune-zip-repair
./usr/lib/kestrune-zip-repair/logo.png
./usr/share/applications/kestrune-zip-repair.desktop
./usr/share/doc/kestrune-zip-repair/changelog.gz
./usr/share/doc/kestrune-zip-repair/copyright
${icons}./usr/share/man/man1/kestrune-zip-repair-cli.1.gz
./usr/share/man/man1/kestrune-zip-repair.1.gz
EOF
)
[[ $files == "$expected" ]] || fail "file list differs:"$'\n'"$(diff <(echo "$expected") <(echo "$files"))"
echo "$files"

echo "== Fields =="
dpkg-deb -f "$deb" Package Version Architecture Depends Description
[[ $(dpkg-deb -f "$deb" Package) == kestrune-zip-repair ]] || fail "package name"
# Found by dpkg-shlibdeps from the binaries.
depends=$(dpkg-deb -f "$deb" Depends)
for library in libc6 libstdc++6 libqt6widgets6 zlib1g; do
    grep -q "\b$library\b" <<<"$depends" || fail "Depends lacks $library: $depends"
done
# A synopsis and a separate long description.
[[ $(dpkg-deb -f "$deb" Description | wc -l) -gt 2 ]] || fail "no long description"

root="$work/root"
dpkg -x "$deb" "$root"
for binary in usr/bin/kestrune-zip-repair-cli usr/lib/kestrune-zip-repair/kestrune-zip-repair; do
    file "$root/$binary" | grep -q ', stripped' || fail "$binary is not stripped"
done

echo "== desktop-file-validate =="
desktop-file-validate "$root/usr/share/applications/kestrune-zip-repair.desktop"
grep -qx 'Exec=kestrune-zip-repair %F' "$root/usr/share/applications/kestrune-zip-repair.desktop" ||
    fail "the menu entry does not pass the files it opens"

echo "== lintian (no errors allowed; warnings and notes listed) =="
lintian --fail-on error --display-info --pedantic "$deb" || fail "lintian found errors"

echo "== The command line from the unpacked package =="
cli="$root/usr/bin/kestrune-zip-repair-cli"
[[ $("$cli" --version) == "kestrune-zip-repair-cli $version" ]] || fail "--version"
python3 - "$work/damaged.zip" <<'EOF'
import io, sys, zipfile
buffer = io.BytesIO()
with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as archive:
    archive.writestr("hello.txt", b"hello, world\n" * 1000)
data = buffer.getvalue()
open(sys.argv[1], "wb").write(data[:data.index(b"PK\x01\x02")])  # the directory cut off
EOF
"$cli" --json -o "$work/out" "$work/damaged.zip" >"$work/cli.json" ||
    fail "exit status $? repairing an archive"
python3 - "$work/cli.json" "$work/out/damaged.zip" <<'EOF'
import json, sys, zipfile
result = json.load(open(sys.argv[1]))
assert result["repaired"] and result["output"] == sys.argv[2], result
with zipfile.ZipFile(sys.argv[2]) as copy:
    assert copy.testzip() is None and copy.namelist() == ["hello.txt"]
EOF
echo "PASS: repaired an archive"

echo "== The window from the unpacked package, started through its link =="
# The smoke test checks the window, its icon (found beside the resolved
# executable) and that the paths it is opened with land in its list.
env -u QT_QPA_PLATFORM xvfb-run -a -s "-screen 0 1280x720x24" \
    bash "$source_dir/tests/smoke_test.sh" "$root/usr/bin/kestrune-zip-repair" \
    "$build/tests/x_close_window" || fail "the window from the package"

echo "PASS: $(basename "$deb")"
