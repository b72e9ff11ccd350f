#!/bin/sh
# Regenerates the button's icons from DwlApp.svg, each size drawn from the
# drawing at that size:
#   DwlApp.ico          installed beside the plug-in for the host's button:
#                       16, 24, 32, 48, 64, 96 and 128 pixels as bitmaps, and
#                       256 PNG-compressed, as Windows icons store them
#   DwlApp-module.ico   the same frames for the plug-in's own icon resource,
#                       64 pixels and up PNG-compressed so the DLL stays small
#                       (Windows reads PNG frames of any size since Vista)
# Both files are committed: the build does not need these tools. A developer
# who changes the drawing needs ImageMagick's convert, rsvg-convert and
# python3 (Debian: apt-get install imagemagick librsvg2-bin python3).
set -eu

here=$(cd "$(dirname "$0")" && pwd)
for tool in convert rsvg-convert python3; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "make_icon.sh: $tool is not installed (apt-get install imagemagick librsvg2-bin python3)" >&2
    exit 1
  fi
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

set --
for size in 16 24 32 48 64 96 128 256; do
  rsvg-convert -w "$size" -h "$size" "$here/DwlApp.svg" -o "$work/drawn-$size.png"
  # Plain 32-bit RGBA with no time or text chunks: the same bytes on every run.
  convert "$work/drawn-$size.png" -strip -define png:exclude-chunks=date,time "PNG32:$work/$size.png"
  set -- "$@" "$work/$size.png"
done
# ImageMagick stores frames below 256 pixels as bitmaps and the 256 one as PNG.
convert "$@" "$work/DwlApp.ico"

# The module's copy: the bitmap frames up to 48 from DwlApp.ico, the PNG
# files themselves from 64 up.
python3 - "$work/DwlApp.ico" "$work" "$work/DwlApp-module.ico" <<'PY'
import struct, sys
source, work, target = sys.argv[1:]
data = open(source, "rb").read()
_, _, count = struct.unpack_from("<HHH", data, 0)
frames = []
for i in range(count):
    w, h, colours, _, planes, bits, size, offset = struct.unpack_from("<BBBBHHII", data, 6 + 16 * i)
    pixels = w or 256
    body = data[offset:offset + size] if pixels < 64 else open(f"{work}/{pixels}.png", "rb").read()
    frames.append((w, h, colours, planes, bits, body))
out = bytearray(struct.pack("<HHH", 0, 1, len(frames)))
offset = 6 + 16 * len(frames)
for w, h, colours, planes, bits, body in frames:
    out += struct.pack("<BBBBHHII", w, h, colours, 0, planes, bits, len(body), offset)
    offset += len(body)
for frame in frames:
    out += frame[5]
open(target, "wb").write(out)
PY

mv "$work/DwlApp.ico" "$here/DwlApp.ico"
mv "$work/DwlApp-module.ico" "$here/DwlApp-module.ico"
echo "wrote $here/DwlApp.ico and $here/DwlApp-module.ico"
