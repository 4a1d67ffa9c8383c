#!/usr/bin/env bash
# Renders the program's icon from its SVG at the sizes a desktop uses, with
# Debian's inkscape. The PNGs are committed; run this after changing the SVG.
set -euo pipefail
cd "$(dirname "$0")"
id=io.github.picturetable.PictureTable
for size in 16 24 32 48 64 128 256; do
  mkdir -p "hicolor/${size}x${size}/apps"
  inkscape "$id.svg" --export-type=png --export-width="$size" --export-height="$size" \
    --export-filename="hicolor/${size}x${size}/apps/$id.png" >/dev/null 2>&1
done
