#!/usr/bin/env bash
# Scales the program's logo (shell/assets/logo.png) to the hicolor icon sizes
# a desktop menu asks for, as icons/SIZE.png beside this script, with
# ImageMagick. The outputs are committed; run this again only when the logo
# changes.
set -euo pipefail
cd "$(dirname "$0")"

for size in 16 22 24 32 48 64 128 256; do
    # Strip the date and time chunks so that running the script again gives the same bytes.
    convert ../shell/assets/logo.png -filter Lanczos -resize "${size}x${size}" \
        -define png:exclude-chunks=date,time +set date:create +set date:modify \
        "PNG32:icons/${size}.png"
done
