#!/usr/bin/env bash
# Decodes every frame of a large multi-frame file (512 x 512 x 200 frames, 16-bit native, made
# here) with our reader and with dcmj2pnm in one run, and prints the ratio (ours / theirs; below
# 1 means we are faster). Both apply a VOI window to every frame; dcmj2pnm also writes each frame
# as an 8-bit PGM file, so its time is an upper bound of its decoding (its -o run, which decodes without
# writing, is printed too).
# Usage: bench/dicom_vs_dcmtk.sh [path/to/bench_dicom]
set -euo pipefail
cd "$(dirname "$0")/.."
BENCH=${1:-build/bench/bench_dicom}
[ -x "$BENCH" ] || { echo "no $BENCH: build the release tree first (scripts/run builds it)" >&2; exit 1; }
command -v dcmj2pnm >/dev/null || { echo "dcmj2pnm missing (scripts/install-deps installs dcmtk)" >&2; exit 1; }
W=$(mktemp -d)
trap 'rm -rf "$W"' EXIT

python3 - "$W/multi.dcm" <<'PY'
import random, struct, sys
w, h, frames = 512, 512, 200
def el(g, e, vr, val):
    if isinstance(val, str):
        val = val.encode() + (b" " if len(val) % 2 else b"")
    if vr in ("OB", "OW"):
        return struct.pack("<HH2sHI", g, e, vr.encode(), 0, len(val)) + val
    return struct.pack("<HH2sH", g, e, vr.encode(), len(val)) + val
us = lambda v: struct.pack("<H", v)
random.seed(1)
frame = bytes(random.getrandbits(8) & (0xFF if i % 2 == 0 else 0x0F) for i in range(w * h * 2))
out = bytearray(b"\0" * 128 + b"DICM")
out += el(2, 0x10, "UI", "1.2.840.10008.1.2.1\0")
out += el(0x28, 2, "US", us(1)) + el(0x28, 4, "CS", "MONOCHROME2") + el(0x28, 8, "IS", str(frames))
out += el(0x28, 0x10, "US", us(h)) + el(0x28, 0x11, "US", us(w)) + el(0x28, 0x100, "US", us(16))
out += el(0x28, 0x101, "US", us(12)) + el(0x28, 0x103, "US", us(0))
out += el(0x28, 0x1050, "DS", "2048") + el(0x28, 0x1051, "DS", "4096")
hdr = struct.pack("<HH2sHI", 0x7FE0, 0x10, b"OW", 0, len(frame) * frames)
with open(sys.argv[1], "wb") as f:
    f.write(out + hdr)
    for _ in range(frames):
        f.write(frame)
PY

ours_ms=$(BRIMOVA_BENCH_DICOM="$W/multi.dcm" "$BENCH" --benchmark_filter='^BM_DicomAllFrames$' \
  --benchmark_min_time=1 --benchmark_format=csv 2>/dev/null |
  awk -F, '$1=="\"BM_DicomAllFrames\"" {t=$3; u=$5; gsub(/"/,"",u); if (u=="ns") t/=1e6; else if (u=="us") t/=1e3; else if (u=="s") t*=1e3; print t}')
. bench/timing.sh
mkdir -p "$W/out"
theirs_ms=$(best_ms dcmj2pnm +Fa +Wi 1 +op "$W/multi.dcm" "$W/out/f")
theirs_noout_ms=$(best_ms dcmj2pnm +Fa +Wi 1 -o "$W/multi.dcm")
awk -v o="$ours_ms" -v t="$theirs_ms" -v n="$theirs_noout_ms" 'BEGIN {
  printf "512x512x200 16-bit native, all frames: ours %8.1f ms   dcmj2pnm %6d ms (without output %d ms)   ratio %.2f (%.2f)\n",
    o, t, n, (t > 0 ? o / t : 0), (n > 0 ? o / n : 0) }'
