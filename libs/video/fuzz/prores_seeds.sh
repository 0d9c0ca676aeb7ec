#!/usr/bin/env bash
# Seed inputs for fuzz_prores_frame: real ProRes frames from ffmpeg's prores_ks
# encoder, one file per frame, covering every profile, 4:2:2 and 4:4:4, alpha
# of 8 and 16 bits, interlaced pictures, odd sizes and slice widths.
# scripts/fuzz.sh runs it once per corpus when ffmpeg is there.
#   libs/video/fuzz/prores_seeds.sh OUTPUT_FOLDER
set -euo pipefail
out=${1:?usage: prores_seeds.sh OUTPUT_FOLDER}
command -v ffmpeg >/dev/null || { echo "prores_seeds: ffmpeg is missing" >&2; exit 2; }
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# name|size|profile|extra encoder options; sizes stay small so that the frames
# (and so libFuzzer's inputs) stay a few kilobytes to some tens of kilobytes.
clips=(
  "proxy|64x32|0|"
  "lt_odd|50x30|1|-mbs_per_slice 2"
  "standard|96x48|2|-mbs_per_slice 1"
  "hq|128x64|3|"
  "hq_interlaced|64x64|3|-vf setfield=tff -flags +ildct"
  "hq_bff|48x48|3|-vf setfield=bff -flags +ildct"
  "p4444|64x32|4|-pix_fmt yuv444p10le"
  "p4444_alpha8|64x32|4|-pix_fmt yuva444p10le -alpha_bits 8"
  "p4444_alpha16|48x32|4|-pix_fmt yuva444p10le -alpha_bits 16"
  "xq|64x48|5|-pix_fmt yuv444p10le"
)
for clip in "${clips[@]}"; do
  IFS='|' read -r name size profile extra <<<"$clip"
  pix=""
  [[ $extra == *-pix_fmt* ]] || pix="-pix_fmt yuv422p10le"
  filter="testsrc2=size=$size:rate=25,noise=alls=8:allf=t"
  [[ $extra == *alpha* ]] && filter="$filter,format=rgba,geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':a='mod(X*7+Y*13+N*5,256)'"
  # shellcheck disable=SC2086
  ffmpeg -nostdin -v error -f lavfi -i "$filter" -frames:v 3 -c:v prores_ks -profile:v "$profile" $pix $extra \
    -y "$work/$name.mov"
  # The samples as they are in the movie, back to back; each starts with its size.
  ffmpeg -nostdin -v error -i "$work/$name.mov" -map 0:v -c copy -f data -y "$work/$name.raw"
  /usr/bin/python3 - "$work/$name.raw" "$out/prores_$name" <<'PY'
import sys
data, stem = open(sys.argv[1], "rb").read(), sys.argv[2]
at = index = 0
while at + 8 <= len(data) and data[at + 4:at + 8] == b"icpf":
    size = int.from_bytes(data[at:at + 4], "big")
    open(f"{stem}_{index}", "wb").write(data[at:at + size])
    at, index = at + size, index + 1
if index == 0:
    sys.exit("no ProRes frames in " + sys.argv[1])
PY
done
echo "ProRes seeds in $out"
