#!/usr/bin/env bash
# Writes bench/iotool/startup.order, the functions that a start of iotool and its decodes run,
# which the link places side by side (lld --symbol-ordering-file; the library is compiled with one
# section per function): a run then touches a few pages of code instead of one or two in each of
# dozens of object files, and each first touch of a page is a page fault (and, with the kernel's
# fault-around, up to 64 KB more of resident code). The list comes from `iotool decode` of a tiny
# file of each of several formats, camera raw included, traced exactly (valgrind's callgrind, so
# that functions too short for a sampling profiler are not missed): first the functions that
# every one of them runs, then, format by format, the ones that format's decode adds, so that
# each decode finds its own code in one run of pages and no decoder is favoured over another.
# Names missing from a later build are skipped by the link; run this again after changes to the
# start-up or decode paths.
# Usage: bench/startup_order.sh [path/to/iotool]   (needs valgrind; HD Photo also jxrlib's tools)
set -euo pipefail
cd "$(dirname "$0")/.."
TOOL=$(realpath "${1:-build-rel/bench/iotool}")
command -v valgrind >/dev/null || { echo "valgrind is not installed" >&2; exit 1; }
W=$(mktemp -d)
trap 'rm -rf "$W"' EXIT

python3 - "$W/tiny.ppm" <<'PY'
import sys
w = h = 16
px = bytes((x * 16, y * 16, (x + y) * 8) [c] for y in range(h) for x in range(w) for c in range(3))
open(sys.argv[1], "wb").write(b"P6\n%d %d\n255\n" % (w, h) + px)
PY
# A camera raw file too (an uncompressed DNG of 16-bit RGGB samples, named as the raw extension
# the tool knows it by), whose decode runs the raw glue and output stage around the decoder.
python3 - "$W/tiny.nef" <<'PY'
import struct, sys
w, h = 64, 48
data = b"".join(struct.pack("<H", (300 + 40 * x + 25 * y + 500 * ((x ^ y) & 1)) & 4095)
                for y in range(h) for x in range(w))
tags = [(254, 4, 1, 0), (256, 4, 1, w), (257, 4, 1, h), (258, 3, 1, 16), (259, 3, 1, 1),
        (262, 3, 1, 32803), (273, 4, 1, 8), (277, 3, 1, 1), (278, 4, 1, h), (279, 4, 1, len(data)),
        (33421, 3, 2, 2 | 2 << 16), (33422, 1, 4, 0x02010100), (50706, 1, 4, 0x00000101),
        (50717, 3, 1, 4095)]
ifd = struct.pack("<H", len(tags)) + b"".join(struct.pack("<HHII", *t) for t in tags) + b"\0" * 4
open(sys.argv[1], "wb").write(b"II*\0" + struct.pack("<I", 8 + len(data)) + data + ifd)
PY
FORMATS="jpg png tif bmp nef"
# HD Photo (its decode runs in a forked helper, traced as well) where jxrlib's tools are there.
if command -v JxrEncApp >/dev/null; then
  "$TOOL" convert "$W/tiny.ppm" "$W/tiny.bmp"
  JxrEncApp -i "$W/tiny.bmp" -o "$W/tiny.jxr" -q 0.9 >/dev/null
  FORMATS="$FORMATS jxr"
fi
for ext in $FORMATS; do
  [ -e "$W/tiny.$ext" ] || "$TOOL" convert "$W/tiny.ppm" "$W/tiny.$ext"
  valgrind -q --tool=callgrind --callgrind-out-file="$W/$ext.%p.cg" --dump-instr=yes --compress-strings=no \
    --compress-pos=no "$TOOL" decode "$W/tiny.$ext" "$W/out.pam"
done

nm -n --defined-only "$TOOL" | awk '$2 ~ /^[tTwW]$/ {print $1, $3}' >"$W/syms"
python3 - "$W" "$TOOL" $FORMATS >bench/iotool/startup.order <<'PY'
import bisect, glob, sys
w, tool, formats = sys.argv[1], sys.argv[2], sys.argv[3:]
syms = sorted((int(a, 16), n) for a, n in (l.split() for l in open(w + "/syms")))
addrs = [a for a, _ in syms]
def functions(path):
    # Functions of the tool itself (not of the shared libraries) that the run executed, by the
    # address of every instruction executed: the symbol at or below it names it (the codec
    # library's assembly routines carry no sizes, and the trace would count them as the caller's).
    out, ob = set(), ""
    for line in open(path, errors="replace"):
        if line.startswith("ob="):
            ob = line[3:].strip()
        elif line.startswith("0x") and ob == tool:
            i = bisect.bisect_right(addrs, int(line.split()[0], 16)) - 1
            if i >= 0:
                out.add(syms[i][1])
    return out
runs = {f: set().union(*(functions(p) for p in glob.glob("%s/%s.*.cg" % (w, f)))) for f in formats}
print("# Functions that starts of iotool run, placed together by the link (bench/startup_order.sh):")
print("# those every decode runs, then those each format's decode adds (%s)." % ", ".join(formats))
placed = set()
for group in [set.intersection(*runs.values())] + [runs[f] for f in formats]:
    for name in sorted(group - placed):
        print(name)
    placed |= group
PY
echo "bench/iotool/startup.order: $(grep -vc '^#' bench/iotool/startup.order) functions"
