#!/usr/bin/env bash
# Peak memory of a whole decode: our iotool against opj_decompress (JPEG 2000, one tile and
# tiled) and JxrDecApp (HD Photo) on the same files, each writing the same kind of output (raw
# pixels: PAM / PPM / BMP), run in pairs (ours, then theirs, three times) so both see the same
# machine load; prints the smallest peak of each side and their ratio (ours / theirs; at or below
# 1 means we need no more).
#
# How a process tree is counted: our HD Photo decode runs its codec in a helper process, while
# the peer is one process, so one process's high-water mark cannot compare them. Each run gets a
# fresh memory control group of its own (a child of the group this script runs in, removed
# afterwards), and the first figure is that group's high-water mark: the kernel charges each
# physical page to one group when it is first used (anonymous and shared memory, page tables and
# the other kernel memory of the processes), however many processes map it, and the mark is the
# largest total at one moment. That is what the decode adds to the machine, counted once. The
# kernel charges a group in batches and keeps what a batch has left over for that group on the
# processor that charged it (up to 64 pages, 256 KiB, each), so the mark can run ahead of the use
# by that much per processor the tree ran on: every measured command (its helpers too) runs on
# one and the same processor, which bounds that slack alike for a tree of two processes and for
# a single one. Pages the machine already held (the input file and the shared libraries in the
# page cache) are charged to neither side, and both sides write their output to /dev/null
# (through a link with the usual extension), so that the page cache of the written file, which
# the kernel writes back and drops at will, is left out on both sides alike. Without control
# groups (no cgroup v1 memory controller, or no right to make a group) that figure reads "-" and
# the ratio is that of the sums below.
# Beside it, each process's own peak (its high-water resident size, VmHWM) is sampled every
# millisecond. "sum" adds those of all processes of a tree (never less than wait4's figure): it
# counts the pages the helper shares with its parent (inherited by the fork, shared libraries,
# the shared memory the rows come through) twice and adds peaks that need not coincide, so it
# can only overstate a tree. "max" is the largest single process (wait4's ru_maxrss), the least a
# fair count could be. "pss" is the largest sum, at one sample, of the processes' proportional set
# sizes: a page shared by the tree's processes counts once there too, but unlike the group's
# figure it takes in the pages of program code mapped from files (a share of them, for files
# other programs map too), where our tool's larger program weighs; and a group's figure moves in
# steps of the charge batches above, which pss does not. The peer is measured in the same four
# ways.
# Usage: bench/peak_memory_vs_peers.sh [build dir] [width] [height]   (default: build 4000 3000)
set -euo pipefail
cd "$(dirname "$0")/.."
B=${1:-build}
W=${2:-4000}
H=${3:-3000}
[ -x "$B/bench/iotool" ] || { echo "no $B/bench/iotool: build the release tree first" >&2; exit 1; }
for t in opj_compress opj_decompress JxrEncApp JxrDecApp convert python3; do
  command -v "$t" >/dev/null || { echo "$t missing (scripts/install-deps)" >&2; exit 1; }
done
OUT=$(mktemp -d)
trap 'rm -rf "$OUT"' EXIT
# A photograph-like picture: gradients with noise, not flat colour.
convert -size "${W}x${H}" gradient:navy-orange -attenuate 0.4 +noise Gaussian -depth 8 "$OUT/src.ppm"
convert "$OUT/src.ppm" "$OUT/src.bmp"
opj_compress -i "$OUT/src.ppm" -o "$OUT/a.jp2" -r 20 >/dev/null
opj_compress -i "$OUT/src.ppm" -o "$OUT/tiled.j2k" -r 20 -t 1024,1024 >/dev/null
JxrEncApp -i "$OUT/src.bmp" -o "$OUT/a.jxr" -q 0.9 >/dev/null
rm -f "$OUT/src.ppm" "$OUT/src.bmp"
for f in ours.pam theirs.ppm theirs.bmp; do ln -s /dev/null "$OUT/$f"; done

# Prints "GROUP SUM MAX PSS" in KiB for a command's process tree (see above; GROUP is 0 when no
# control group could be made).
cat >"$OUT/peak.py" <<'PY'
import errno, os, subprocess, sys, time
def make_group():
    # A new group under this process's own group of the memory controller (cgroup v1).
    try:
        with open("/proc/self/cgroup") as f:
            for line in f:
                _, ctl, path = line.rstrip("\n").split(":", 2)
                if "memory" in ctl.split(","):
                    g = f"/sys/fs/cgroup/memory{path.rstrip('/')}/brimova-peak-{os.getpid()}"
                    os.mkdir(g)
                    if os.path.exists(g + "/memory.max_usage_in_bytes"):
                        return g
                    os.rmdir(g)
    except OSError:
        pass
    return None
def remove_group(g):
    for _ in range(200):  # a process just reaped may still be leaving it
        try:
            os.rmdir(g)
            return
        except OSError as e:
            if e.errno != errno.EBUSY:
                return
            time.sleep(0.01)
def hwm(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0
def pss(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0
def children(pid):
    out = []
    try:
        for t in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{t}/children") as f:
                out += [int(c) for c in f.read().split()]
    except OSError:
        pass
    return out
group = make_group()
cpu = max(os.sched_getaffinity(0))
def enter():
    # In the child, before it runs the command: all it and its helpers use is charged there,
    # on one processor (see above).
    os.sched_setaffinity(0, {cpu})
    if group:
        with open(group + "/tasks", "w") as f:
            f.write(str(os.getpid()))
try:
    p = subprocess.Popen(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, preexec_fn=enter)
    peak = {}
    shared = 0
    while True:
        done, status, ru = os.wait4(p.pid, os.WNOHANG)
        if done:
            break
        todo = [p.pid]
        now = 0
        while todo:
            q = todo.pop()
            peak[q] = max(peak.get(q, 0), hwm(q))
            now += pss(q)
            todo += children(q)
        shared = max(shared, now)
        time.sleep(0.001)
    charged = 0
    if group:
        with open(group + "/memory.max_usage_in_bytes") as f:
            charged = int(f.read()) // 1024
finally:
    if group:
        remove_group(group)
if status != 0:
    sys.exit("failed: " + " ".join(sys.argv[1:]))
print(charged, max(sum(peak.values()), ru.ru_maxrss), ru.ru_maxrss, shared)
PY
peak_kb() { python3 "$OUT/peak.py" "$@"; }
min() { if [ "$1" -lt "$2" ]; then echo "$1"; else echo "$2"; fi; }
pair() {  # name, file, peer command...
  local name=$1 file=$2
  shift 2
  local og=999999999 os=999999999 om=999999999 op=999999999 tg=999999999 ts=999999999 tm=999999999 tp=999999999
  local a b c d
  for _ in 1 2 3; do
    read -r a b c d < <(peak_kb "$B/bench/iotool" decode "$file" "$OUT/ours.pam")
    og=$(min "$a" "$og") os=$(min "$b" "$os") om=$(min "$c" "$om") op=$(min "$d" "$op")
    read -r a b c d < <(peak_kb "$@")
    tg=$(min "$a" "$tg") ts=$(min "$b" "$ts") tm=$(min "$c" "$tm") tp=$(min "$d" "$tp")
  done
  awk -v n="$name" -v p="$1" -v og="$og" -v os="$os" -v om="$om" -v op="$op" \
      -v tg="$tg" -v ts="$ts" -v tm="$tm" -v tp="$tp" 'BEGIN {
    o = og > 0 && tg > 0 ? sprintf("%6.1f", og / 1024) : "     -"
    t = og > 0 && tg > 0 ? sprintf("%6.1f", tg / 1024) : "     -"
    r = og > 0 && tg > 0 ? og / tg : os / ts
    printf "%-18s ours %s MB (pss %6.1f, sum %6.1f, max %6.1f)   %-15s %s MB (pss %6.1f, sum %6.1f, max %6.1f)   ratio %.3f (pss %.3f, sum %.3f, max %.3f)\n",
           n, o, op / 1024, os / 1024, om / 1024, p, t, tp / 1024, ts / 1024, tm / 1024, r, op / tp, os / ts, om / tm }'
}
echo "load: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores; ${W}x${H}"
pair "JPEG 2000 decode" "$OUT/a.jp2" opj_decompress -i "$OUT/a.jp2" -o "$OUT/theirs.ppm"
pair "JPEG 2000 tiled" "$OUT/tiled.j2k" opj_decompress -i "$OUT/tiled.j2k" -o "$OUT/theirs.ppm"
pair "HD Photo decode" "$OUT/a.jxr" JxrDecApp -i "$OUT/a.jxr" -o "$OUT/theirs.bmp"
