#!/bin/sh
# Makes the damaged and absurd EXIF seeds of the JPEG fuzz target's corpus:
# a photo tagged by exiftool, then its EXIF block cut short, made to loop
# (IFD0 and its next-IFD pointer naming themselves), or given an orientation
# of 0 or 9. Needs ImageMagick, exiftool and python3.
set -eu
out=$(cd "$(dirname "$0")" && pwd)/corpus/jpeg
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
convert -size 48x32 gradient:red-blue -quality 80 "$tmp/base.jpg"
exiftool -q -overwrite_original -Orientation#=6 "$tmp/base.jpg"
python3 - "$tmp/base.jpg" "$out" <<'PY'
import struct, sys
src, out = sys.argv[1], sys.argv[2]
data = bytearray(open(src, 'rb').read())
exif = data.index(b'Exif\0\0')
tiff = exif + 6
e = '<' if data[tiff:tiff + 2] == b'II' else '>'
ifd = tiff + struct.unpack_from(e + 'I', data, tiff + 4)[0]
count = struct.unpack_from(e + 'H', data, ifd)[0]
entry = next(ifd + 2 + 12 * i for i in range(count)
             if struct.unpack_from(e + 'H', data, ifd + 2 + 12 * i)[0] == 0x0112)
def save(name, b):
    open(f'{out}/exif-{name}.jpg', 'wb').write(bytes(b))
for value in (0, 9):
    b = bytearray(data); struct.pack_into(e + 'H', b, entry + 8, value); save(f'orientation-{value}', b)
# IFD0's next-IFD pointer naming IFD0 again.
b = bytearray(data)
struct.pack_into(e + 'I', b, ifd + 2 + 12 * count, ifd - tiff)
save('ifd-loop', b)
# An entry count far beyond the block.
b = bytearray(data); struct.pack_into(e + 'H', b, ifd, 0xfff0); save('ifd-beyond', b)
# The APP1 segment's length cut short: the block ends inside its IFD.
b = bytearray(data); struct.pack_into('>H', b, exif - 2, 20); save('app1-cut', b)
# The whole file ending inside the APP1 segment.
save('app1-truncated', data[:exif + 30])
PY
