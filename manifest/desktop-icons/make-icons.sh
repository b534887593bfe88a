#!/usr/bin/env bash
# Draws the bundle icons (a rounded square with a white wave) with ImageMagick. The PNG
# files carry no time chunks, so running it again gives the same files.
set -euo pipefail
cd "$(dirname "$0")"

master=$(mktemp --suffix=.png)
trap 'rm -f "$master"' EXIT

# The wave: one period of a sine across the middle, drawn as a filled band (the two
# curves offset along the normal) with round ends.
wave=$(python3 - <<'PY'
import math
x0, x1, cy, amp, half = 240.0, 784.0, 512.0, 120.0, 46.0
n = 96
top, bottom = [], []
for i in range(n + 1):
    t = i / n
    x = x0 + (x1 - x0) * t
    y = cy - amp * math.sin(2 * math.pi * t)
    dy = -amp * 2 * math.pi * math.cos(2 * math.pi * t) / (x1 - x0)
    nx, ny = -dy / math.hypot(1, dy), 1 / math.hypot(1, dy)
    top.append((x - nx * half, y - ny * half))
    bottom.append((x + nx * half, y + ny * half))
pts = top + bottom[::-1]
print("polygon " + " ".join(f"{x:.1f},{y:.1f}" for x, y in pts))
for x, y in ((x0, cy), (x1, cy)):
    print(f"circle {x:.1f},{y:.1f} {x + half:.1f},{y:.1f}")
PY
)

# 1024 x 1024 master: gradient tile with rounded corners, the wave on top.
convert -size 1024x1024 gradient:'#4f46e5-#0891b2' \
  \( -size 1024x1024 xc:black -fill white -draw 'roundrectangle 64,64 959,959 208,208' \) \
  -alpha off -compose copy_opacity -composite \
  -fill white -stroke none -draw "$wave" -strip "$master"

png() {  # size output
  convert "$master" -filter Lanczos -resize "$1x$1" -strip \
    -define png:exclude-chunks=date,time -define png:color-type=6 -depth 8 "$2"
}
png 32 32x32.png
png 128 128x128.png
png 256 128x128@2x.png
png 512 icon.png

# icon.ico: bitmap entries up to 128 x 128 (what every reader takes) and the 256 x 256
# entry as PNG, as Windows lays out its own icons; all bitmaps would be four times larger.
small=(16 24 32 48 64 128)
parts=()
for s in "${small[@]}"; do png "$s" "$master.$s.png"; parts+=("$master.$s.png"); done
convert "${parts[@]}" "$master.ico"
python3 - "$master.ico" 128x128@2x.png <<'PY'
import struct, sys
ico, large = open(sys.argv[1], "rb").read(), open(sys.argv[2], "rb").read()
count = struct.unpack("<H", ico[4:6])[0]
entries = []
for i in range(count):
    w, h, colours, _, planes, bits, size, offset = struct.unpack("<BBBBHHII", ico[6 + 16 * i:22 + 16 * i])
    entries.append((w, h, colours, planes, bits, ico[offset:offset + size]))
entries.append((0, 0, 0, 1, 32, large))  # 0 stands for 256
out = struct.pack("<HHH", 0, 1, len(entries))
offset = 6 + 16 * len(entries)
for w, h, colours, planes, bits, blob in entries:
    out += struct.pack("<BBBBHHII", w, h, colours, 0, planes, bits, len(blob), offset)
    offset += len(blob)
open("icon.ico", "wb").write(out + b"".join(e[5] for e in entries))
PY
rm -f "$master".*
