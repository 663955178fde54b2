#!/usr/bin/env bash
# Writes every frame of a multi-frame file (512 x 512 x 50 frames, 16-bit native, made here) as
# RLE with our writer and with dcmcrle in one run, and prints the ratio (ours / theirs; below 1
# means we are faster). dcmcrle also reads the input and writes its output file, so its time is
# an upper bound of its encoding; ours excludes the reading and writes into memory.
# Usage: bench/dicom_write_vs_dcmcrle.sh [path/to/bench_dicom_write]
set -euo pipefail
cd "$(dirname "$0")/.."
BENCH=${1:-build/bench/bench_dicom_write}
[ -x "$BENCH" ] || { echo "no $BENCH: build the release tree first (scripts/run builds it)" >&2; exit 1; }
command -v dcmcrle >/dev/null || { echo "dcmcrle missing (scripts/install-deps installs dcmtk)" >&2; exit 1; }
W=$(mktemp -d)
trap 'rm -rf "$W"' EXIT

python3 - "$W/multi.dcm" <<'PY'
import random, struct, sys
w, h, frames = 512, 512, 50
def el(g, e, vr, val):
    if isinstance(val, str):
        val = val.encode() + (b" " if len(val) % 2 else b"")
    if vr in ("OB", "OW"):
        return struct.pack("<HH2sHI", g, e, vr.encode(), 0, len(val)) + val
    return struct.pack("<HH2sH", g, e, vr.encode(), len(val)) + val
us = lambda v: struct.pack("<H", v)
random.seed(1)
# A smooth disc with noisy low bits on a flat background, as CT frames look.
rows = []
for y in range(h):
    row = bytearray()
    for x in range(w):
        dx, dy = x - w // 2, y - h // 2
        v = 1000 + x + y + random.getrandbits(4) if dx * dx + dy * dy < (w // 3) ** 2 else 0
        row += struct.pack("<H", v)
    rows.append(bytes(row))
frame = b"".join(rows)
out = bytearray(b"\0" * 128 + b"DICM")
out += el(2, 0x10, "UI", "1.2.840.10008.1.2.1\0")
out += el(8, 0x16, "UI", "1.2.840.10008.5.1.4.1.1.7\0") + el(8, 0x18, "UI", "1.2.3.4\0")
out += el(0x28, 2, "US", us(1)) + el(0x28, 4, "CS", "MONOCHROME2") + el(0x28, 8, "IS", str(frames))
out += el(0x28, 0x10, "US", us(h)) + el(0x28, 0x11, "US", us(w)) + el(0x28, 0x100, "US", us(16))
out += el(0x28, 0x101, "US", us(16)) + el(0x28, 0x102, "US", us(15)) + el(0x28, 0x103, "US", us(0))
hdr = struct.pack("<HH2sHI", 0x7FE0, 0x10, b"OW", 0, len(frame) * frames)
with open(sys.argv[1], "wb") as f:
    f.write(out + hdr)
    for _ in range(frames):
        f.write(frame)
PY

ours_ms=$(BRIMOVA_BENCH_DICOM_RLE="$W/multi.dcm" "$BENCH" --benchmark_filter='^BM_DicomWriteRle$' \
  --benchmark_min_time=1 --benchmark_format=csv 2>/dev/null |
  awk -F, '$1=="\"BM_DicomWriteRle\"" {t=$3; u=$5; gsub(/"/,"",u); if (u=="ns") t/=1e6; else if (u=="us") t/=1e3; else if (u=="s") t*=1e3; print t}')
. bench/timing.sh
theirs_ms=$(best_ms dcmcrle "$W/multi.dcm" "$W/rle.dcm")
awk -v o="$ours_ms" -v t="$theirs_ms" 'BEGIN {
  printf "512x512x50 16-bit to RLE: ours %8.1f ms   dcmcrle %6d ms   ratio %.2f\n", o, t, (t > 0 ? o / t : 0) }'
