#!/usr/bin/python3
"""Writes a multi-frame 512 x 512 16-bit native DICOM file (explicit little-endian) for the DICOM
benchmarks: dicom_multiframe.py OUT FRAMES noise|disc
  noise: 12 stored bits of noise, with a VOI window (what the reader's benchmark maps);
  disc:  a smooth disc with noisy low bits on a flat background, as CT frames look (what RLE
         compresses in the writer's benchmark)."""
import random
import struct
import sys

path, frames, kind = sys.argv[1], int(sys.argv[2]), sys.argv[3]
w, h = 512, 512


def el(g, e, vr, val):
    if isinstance(val, str):
        val = val.encode() + (b" " if len(val) % 2 else b"")
    if vr in ("OB", "OW"):
        return struct.pack("<HH2sHI", g, e, vr.encode(), 0, len(val)) + val
    return struct.pack("<HH2sH", g, e, vr.encode(), len(val)) + val


def us(v):
    return struct.pack("<H", v)


random.seed(1)
out = bytearray(b"\0" * 128 + b"DICM")
out += el(2, 0x10, "UI", "1.2.840.10008.1.2.1\0")
if kind == "noise":
    frame = bytes(random.getrandbits(8) & (0xFF if i % 2 == 0 else 0x0F) for i in range(w * h * 2))
    stored = el(0x28, 0x101, "US", us(12))
    window = el(0x28, 0x1050, "DS", "2048") + el(0x28, 0x1051, "DS", "4096")
else:
    rows = []
    for y in range(h):
        row = bytearray()
        for x in range(w):
            dx, dy = x - w // 2, y - h // 2
            v = 1000 + x + y + random.getrandbits(4) if dx * dx + dy * dy < (w // 3) ** 2 else 0
            row += struct.pack("<H", v)
        rows.append(bytes(row))
    frame = b"".join(rows)
    out += el(8, 0x16, "UI", "1.2.840.10008.5.1.4.1.1.7\0") + el(8, 0x18, "UI", "1.2.3.4\0")
    stored = el(0x28, 0x101, "US", us(16)) + el(0x28, 0x102, "US", us(15))
    window = b""
out += el(0x28, 2, "US", us(1)) + el(0x28, 4, "CS", "MONOCHROME2") + el(0x28, 8, "IS", str(frames))
out += el(0x28, 0x10, "US", us(h)) + el(0x28, 0x11, "US", us(w)) + el(0x28, 0x100, "US", us(16))
out += stored + el(0x28, 0x103, "US", us(0)) + window
hdr = struct.pack("<HH2sHI", 0x7FE0, 0x10, b"OW", 0, len(frame) * frames)
with open(path, "wb") as f:
    f.write(out + hdr)
    for _ in range(frames):
        f.write(frame)
