#!/usr/bin/env bash
# Makes the sample table and pictures with third-party tools (Debian's
# imagemagick, inkscape and gdal-bin). Each picture is one solid colour with
# a black frame, so that a screenshot tells them apart at a glance.
set -euo pipefail
cd "$(dirname "$0")"
IM=/usr/bin/convert
frame() { # colour size out
  $IM -size "$2" "xc:$1" -bordercolor black -border 6 "$3"
}
frame red 188x148 bmp3:red.bmp
frame blue 388x288 blue.jpg
frame "rgb(0,160,0)" 300x200 green.JPG
frame magenta 250x250 magenta.jpeg
$IM -size 48x48 xc:yellow -bordercolor black -border 2 \
    \( +clone -resize 16x16 \) \( -clone 0 -resize 32x32 \) yellow.ico
svg() { # colour out
  cat > tmp.svg <<SVG
<svg xmlns="http://www.w3.org/2000/svg" width="200" height="150" viewBox="0 0 200 150">
  <rect x="0" y="0" width="200" height="150" fill="black"/>
  <rect x="6" y="6" width="188" height="138" fill="$1"/>
</svg>
SVG
  inkscape tmp.svg --export-filename="$2" >/dev/null 2>&1
}
svg "#ff8000" orange.wmf
svg "#800080" purple.emf
rm -f tmp.svg
# The table: PICT1 and PICT2 name the pictures; every format appears, one
# name has a capital extension, one names no file, one is blank.
cat > TEST.csv <<'CSV'
NAME,PICT1,PICT2
Red and blue,red.bmp,blue.jpg
Green and orange,green.JPG,orange.wmf
Purple and yellow,purple.emf,yellow.ico
Magenta and missing,magenta.jpeg,missing.bmp
Blank and red,,red.bmp
Blue and green,blue.jpg,green.JPG
CSV
printf '"String(20)","String(30)","String(30)"\n' > TEST.csvt
rm -f TEST.dbf
ogr2ogr -f "ESRI Shapefile" TEST.dbf TEST.csv -lco ENCODING=UTF-8
rm -f TEST.csvt TEST.csv
