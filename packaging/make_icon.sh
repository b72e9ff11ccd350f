#!/bin/sh
# Regenerates DwlApp.ico (16, 24, 32 and 48 pixels) from DwlApp.svg.
# Needs ImageMagick's convert and, for it to read SVG, rsvg-convert
# (Debian: apt-get install imagemagick librsvg2-bin).
set -eu

here=$(cd "$(dirname "$0")" && pwd)
for tool in convert rsvg-convert; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "make_icon.sh: $tool is not installed (apt-get install imagemagick librsvg2-bin)" >&2
    exit 1
  fi
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Each size is drawn from the large rendering on its own, so small sizes are
# not scaled down from an already blurred one.
convert -background none "$here/DwlApp.svg" -resize 256x256 "$work/full.png"
set --
for size in 16 24 32 48; do
  convert "$work/full.png" -filter Lanczos -resize "${size}x${size}" "PNG32:$work/$size.png"
  set -- "$@" "$work/$size.png"
done
convert "$@" "$work/DwlApp.ico"
mv "$work/DwlApp.ico" "$here/DwlApp.ico"
echo "wrote $here/DwlApp.ico"
