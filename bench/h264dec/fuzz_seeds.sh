#!/usr/bin/env bash
# Seed inputs for the H.264 fuzz targets, made with x264 (through ffmpeg), into
# the seed folders that scripts/fuzz.sh reads beside the corpus it grows (it
# runs this script itself when they are missing):
#   build-fuzz/seeds/fuzz_h264_decode     selector byte 0-3 (the fixed parameter
#                                         sets of fuzz_h264_decode.cpp, made
#                                         here with the same settings) and the
#                                         clip's slices; selectors 0x80 (small
#                                         pictures) and 0xC0 (any size, memory
#                                         limit) and the whole clip as a raw stream
#   build-fuzz/seeds/fuzz_h264_frontend   selectors 0 (small pictures) and 3 (any
#                                         size) and the whole clip (Annex B
#                                         through the decoder)
# The hostile streams are kept just large enough to cross the limits they
# test, so that each seed runs in well under a second and a run's time goes to
# new inputs.
#   bench/h264dec/fuzz_seeds.sh [SEED ROOT, default build-fuzz/seeds]
set -euo pipefail
cd "$(dirname "$0")/../.."
command -v ffmpeg >/dev/null || { echo "fuzz_seeds: ffmpeg is missing" >&2; exit 2; }

root=${1:-build-fuzz/seeds}
decode=$root/fuzz_h264_decode
frontend=$root/fuzz_h264_frontend
mkdir -p "$decode" "$frontend"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The custom scaling matrices of parameter set 3.
cat > "$work/custom.cqm" <<'CQM'
INTRA4X4_LUMA =
9,15,14,19,10,16,19,22,17,18,19,21,17,17,23,26
INTRA4X4_CHROMAU =
14,13,21,22,14,20,19,25,14,19,20,23,16,24,26,25
INTRA4X4_CHROMAV =
15,20,19,24,19,17,24,24,19,22,26,26,20,22,29,28
INTER4X4_LUMA =
17,19,20,26,20,24,22,26,23,26,26,27,25,25,31,34
INTER4X4_CHROMAU =
20,22,26,30,19,23,26,31,23,27,29,33,22,28,29,36
INTER4X4_CHROMAV =
12,15,20,19,13,18,22,25,18,18,19,25,20,22,21,25
INTRA8X8_LUMA =
11,13,15,19,24,22,28,28,11,17,19,22,25,27,32,31,12,18,18,20,24,30,33,33,16,20,21,26,27,31,33,39,19,22,26,24,30,35,37,37,21,24,24,29,29,35,37,42,23,23,29,31,34,36,40,42,21,28,31,34,37,38,42,46
INTER8X8_LUMA =
11,15,22,21,27,30,30,32,17,18,19,27,25,28,31,37,15,20,22,26,27,34,34,38,19,20,24,27,31,36,36,43,21,27,30,30,34,39,39,43,24,24,27,32,36,38,42,43,25,26,31,37,39,39,45,47,25,29,31,37,38,40,48,47
CQM

# One clip per fixed parameter set, in the order of kParameterSets.
settings=(
  "44x28|-profile:v baseline -x264-params ref=2:keyint=4"
  "44x28|-profile:v main -x264-params bframes=2:b-pyramid=normal:weightb=1:weightp=2:direct=temporal:keyint=8"
  "64x48|-x264-params 8x8dct=1:cqm=jvt:bframes=3:ref=4:slices=2"
  "44x28|-x264-params cabac=0:8x8dct=1:cqmfile=$work/custom.cqm:constrained-intra=1:chroma-qp-offset=3:deblock=-2,1:bframes=1:direct=spatial"
)
for i in "${!settings[@]}"; do
  size=${settings[$i]%%|*}
  # shellcheck disable=SC2086
  ffmpeg -nostdin -v error -f lavfi -i "testsrc2=size=$size:rate=25" -frames:v 8 -pix_fmt yuv420p \
    -c:v libx264 ${settings[$i]#*|} -f h264 -y "$work/clip$i.264"
  /usr/bin/python3 - "$work/clip$i.264" "$i" "$decode" "$frontend" <<'PY'
import sys
path, index, decode, frontend = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
data = open(path, "rb").read()
units = [u.rstrip(b"\0") for u in data.split(b"\0\0\1")[1:]]
slices = b"".join(b"\0\0\0\1" + u for u in units if u and (u[0] & 31) in (1, 5))
whole = b"".join(b"\0\0\0\1" + u for u in units if u and (u[0] & 31) != 6)
open(f"{decode}/x264_set{index}", "wb").write(bytes([index]) + slices)
open(f"{decode}/x264_raw{index}", "wb").write(bytes([0x80]) + whole)
open(f"{decode}/x264_large{index}", "wb").write(bytes([0xC0]) + whole)
open(f"{frontend}/x264_raw{index}", "wb").write(bytes([0]) + whole)
open(f"{frontend}/x264_large{index}", "wb").write(bytes([3]) + whole)
PY
done
# Hand-made hostile streams for the any-size modes: one access unit of more
# 8192x4096 pictures than the memory limit holds, a picture per frame_num gap
# of almost 65536, and P slices that each skip to the end of a 2048x1024
# picture.
/usr/bin/python3 - "$decode" "$frontend" <<'PY'
import sys
decode, frontend = sys.argv[1], sys.argv[2]

class Bits:
    def __init__(self): self.b = []
    def u(self, v, n):
        self.b += [(v >> i) & 1 for i in range(n - 1, -1, -1)]
        return self
    def ue(self, v):
        x = v + 1
        return self.u(0, x.bit_length() - 1).u(x, x.bit_length())
    def finish(self):
        b = self.b + [1] + [0] * (-(len(self.b) + 1) % 8)
        return bytes(int("".join(map(str, b[i:i + 8])), 2) for i in range(0, len(b), 8))

def nal(kind, ref, rbsp):
    out, zeros = bytearray([0, 0, 0, 1, (ref << 5) | kind]), 0
    for c in rbsp:
        if zeros >= 2 and c <= 3:
            out.append(3)
            zeros = 0
        out.append(c)
        zeros = zeros + 1 if c == 0 else 0
    return bytes(out)

def sps(w, h, level, refs, frame_num_bits):
    b = Bits().u(66, 8).u(0, 8).u(level, 8).ue(0).ue(frame_num_bits - 4).ue(2).ue(refs).u(0, 1)
    return nal(7, 3, b.ue(w - 1).ue(h - 1).u(0b1100, 4).finish())

def pps():
    return nal(8, 3, Bits().ue(0).ue(0).u(0, 2).ue(0).ue(0).ue(0).u(0, 3).ue(0).ue(0).ue(0).u(0, 3).finish())

def slice(idr, frame_num, first=0, bits=4, p=False, skip=None):
    b = Bits().ue(first).ue(5 if p else 7).ue(0).u(frame_num, bits)
    if idr: b.ue(0)
    if p: b.u(0, 2)
    b.u(0, 2 if idr else 1).ue(0)
    if skip is not None: b.ue(skip)
    return nal(5 if idr else 1, 1, b.finish())

streams = {
    "many_pictures": sps(512, 256, 30, 1, 4) + pps() + slice(True, 0)
    + b"".join(slice(False, k % 16, first=1) for k in range(1, 3)),
    "frame_num_gaps": sps(2, 2, 30, 2, 16) + pps() + slice(True, 0, bits=16)
    + b"".join(slice(False, k * 65000 % 65536, first=1, bits=16) for k in range(1, 40)),
    "overlapping_slices": sps(128, 64, 51, 1, 4) + pps() + slice(True, 0)
    + b"".join(slice(False, 1, first=k, p=True, skip=128 * 64 - k) for k in range(1, 100)),
}
for name, data in streams.items():
    open(f"{decode}/hostile_{name}", "wb").write(bytes([0xC0]) + data)
    open(f"{frontend}/hostile_{name}", "wb").write(bytes([3]) + data)
PY
echo "seeds in $decode and $frontend"
