#!/bin/bash
# Starts the program by its full path from another working directory in a
# running X server, with paths on its command line as "Open with" passes them;
# checks its window and that the paths landed in its list, closes it as a
# window and that the paths landed in its list, closes it as a window manager
# would and expects a clean exit.
#   smoke_test.sh PROGRAM CLOSE_WINDOW_HELPER
#   smoke_test.sh PROGRAM.exe xdotool LAUNCHER...
# The second form runs a program built for Windows under LAUNCHER (Wine with
# its environment) and closes its window with Alt+F4, as Windows users do.
set -u

program=$1
close_window=$2
launcher=("${@:3}")
title='Kestrune ZIP Repair  (kestrune.example)'

work=$(realpath "$(mktemp -d)")  # as the program sees its working directory
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1

fail() {
    echo "FAIL: $*"
    echo "--- program output:"
    cat "$work/output.txt"
    [[ -n ${pid:-} ]] && kill "$pid" 2>/dev/null
    exit 1
}

# Polls until a condition holds, for at most 30 s.
eventually() {
    for _ in $(seq 300); do
        "$@" && return 0
        sleep 0.1
    done
    return 1
}

# The paths as the program shows them: under Wine the Unix root is drive Z:,
# and lines end in CR LF.
if [[ ${#launcher[@]} -gt 0 ]]; then
    platform=windows
    shown_work="Z:${work//\//\\}"
    separator='\'
    line_end=$'\r'
else
    platform=xcb
    shown_work=$work
    separator=/
    line_end=
fi

# A file, a missing path and a folder (relative, from the working directory)
# whose archives are listed. The platform is the value of the toolkit's own
# option, and a file of that name must not be listed.
mkdir "$work/in folder"
touch "$work/one.zip" "$work/in folder/b.zip" "$work/in folder/a.ZIP" "$work/in folder/n.txt" \
    "$work/$platform"
expected_list="listed: $shown_work${separator}one.zip
listed: $shown_work${separator}in folder${separator}a.ZIP
listed: $shown_work${separator}in folder${separator}b.zip"

KESTRUNE_ZIP_REPAIR_PRINT_LIST=1 "${launcher[@]}" "$program" -platform "$platform" \
    "$work/one.zip" missing.zip "in folder" >"$work/output.txt" 2>&1 &
pid=$!

window_line() { xwininfo -root -tree | grep -F "\"$title\": (" | head -n 1; }
has_window() { [[ -n $(window_line) ]] || { kill -0 "$pid" 2>/dev/null || fail "exited early"; false; }; }
eventually has_window || fail "no window titled \"$title\""
id=$(window_line | awk '{print $1}')

is_viewable() { xwininfo -id "$id" | grep -q 'Map State: IsViewable'; }
eventually is_viewable || fail "window $id is not shown"
info=$(xwininfo -id "$id")
width=$(awk '/^ *Width:/ {print $2}' <<<"$info")
height=$(awk '/^ *Height:/ {print $2}' <<<"$info")
# 760 x 860 asked for, on a screen of 1280 x 720: no taller than the screen.
# Windows keeps the whole frame on it, title bar included, and under Wine
# the X window is what lies inside the frame.
if [[ ${#launcher[@]} -gt 0 ]]; then
    ((width == 760 && height < 720 && height >= 680)) ||
        fail "window is ${width}x${height}, not 760 wide with its frame 720 high"
else
    [[ $width == 760 && $height == 720 ]] || fail "window is ${width}x${height}, not 760x720"
fi
# The icon comes from the files beside the program, found from any working directory.
xprop -id "$id" _NET_WM_ICON | grep -q 'not found' && fail "window has no icon"

listed() { grep '^listed: ' "$work/output.txt" | sed "s/$line_end\$//"; }
has_list() { [[ -n $(listed) ]]; }
eventually has_list || fail "the program printed no list"
[[ $(listed) == "$expected_list" ]] || fail "the list is not the command line's paths"

if [[ $close_window == xdotool ]]; then
    xdotool windowfocus --sync "$id" key alt+F4 || fail "could not press Alt+F4"
else
    "$close_window" "$id" || fail "could not send the close request"
fi
has_ended() { ! kill -0 "$pid" 2>/dev/null; }
eventually has_ended || fail "still running after the close request"
wait "$pid"
status=$?
pid=
[[ $status == 0 ]] || fail "exit code $status"
echo "PASS: window \"$title\" ${width}x${height}, $(listed | wc -l) paths listed, closed with exit code 0"
