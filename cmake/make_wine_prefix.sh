#!/usr/bin/env bash
# Creates a Wine prefix for the programs built for Windows, as a Windows
# machine would be set up:
#   make_wine_prefix.sh PREFIX [NAME=VALUE...]
# NAME=VALUE pairs go into the prefix's user environment (the registry):
# Wine passes no variable whose name starts with QT_ from the Unix side.
# "MS Shell Dlg", the face Qt asks for, is mapped to Liberation Sans, as
# Windows maps it to a sans face; Wine's own mapping is a face Qt does not
# list, and the window would come up in a serif one.
set -euo pipefail
prefix=$1
shift
export WINEPREFIX=$prefix WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
unset DISPLAY WAYLAND_DISPLAY
wine=$(command -v wine || command -v wine64)
"$wine" wineboot -i
"$wine" reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\FontSubstitutes' \
    /v 'MS Shell Dlg' /t REG_SZ /d 'Liberation Sans' /f >/dev/null
for pair in "$@"; do
    "$wine" reg add 'HKCU\Environment' /v "${pair%%=*}" /t REG_SZ /d "${pair#*=}" /f >/dev/null
done
# The registry is written when the server ends; later runs must see it.
wineserver -w
