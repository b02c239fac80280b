#!/usr/bin/env bash
# Draws logo.png (512x512) and icon.ico (16..256 px) beside this script with
# ImageMagick: a navy rounded square with a "K" whose stem is a zipper.
# The outputs are committed; run this again only to change the artwork.
set -euo pipefail
cd "$(dirname "$0")"

navy='#0b1c33'
border='#2a4570'
accent='#6a6ef6'
teeth='#e8eaed'

# Zipper teeth down the stem of the K, alternating left and right of its centre.
teeth_draw=''
for ((y = 120; y < 400; y += 40)); do
    teeth_draw+="rectangle 150,$y 190,$((y + 18)) "
    teeth_draw+="rectangle 194,$((y + 20)) 234,$((y + 38)) "
done

# Strip the date and time chunks so that running the script again gives the same bytes.
convert -size 512x512 xc:none \
    -fill "$navy" -stroke "$border" -strokewidth 12 -draw 'roundrectangle 16,16 495,495 96,96' \
    -stroke "$accent" -strokewidth 56 -fill none \
    -draw 'line 240,262 370,118' -draw 'line 240,262 370,404' \
    -stroke none -fill "$accent" -draw 'roundrectangle 178,88 206,424 10,10' \
    -fill "$teeth" -draw "$teeth_draw" \
    -fill "$accent" -draw 'roundrectangle 164,404 220,460 12,12' \
    -fill "$navy" -draw 'circle 192,440 192,450' \
    -define png:exclude-chunks=date,time +set date:create +set date:modify \
    PNG32:logo.png

convert logo.png -define icon:auto-resize=256,128,64,48,32,24,16 icon.ico
