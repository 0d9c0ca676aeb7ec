#!/usr/bin/env bash
# H.264 decoding speed: h264dec beside `ffmpeg -threads 1` and
# `ffmpeg -threads 1 -cpuflags 0` (no SIMD) on the same 1080p30 clips, all
# decoding to nothing, each a whole process (start-up and file reading on both
# sides) timed by wall clock and by CPU time (user + system: on a loaded
# machine the wall clock mostly measures waiting for a core). Run by hand;
# prints frames per second and speed ratios (above 1: h264dec is faster), "n/a"
# where a decoder failed. "ffmpeg-C" is ffmpeg with -cpuflags 0.
#
#   bench/h264dec/bench_h264.sh [main|parse|all]
#
# Environment:
#   FRAMES   frames per clip (default 300 for the main set, 120 for the parse set)
#   RUNS     timed runs per decoder and clip, the decoders taking turns; the
#            fastest counts, by wall and by CPU time separately (default 3)
#   CLIPS    folder for the generated clips, kept between runs
#            (default build-release/h264-clips)
#   H264DEC  an h264dec binary to use; by default the one of the program's
#            build, build-release (scripts/build-release.sh)
#
# The clips are made with x264 through ffmpeg from a moving test pattern with
# film grain, medium preset (B-frames, 8x8 transform, weighted prediction,
# 3 references). The main set: 8 Mbit/s with CAVLC and with CABAC. The parse
# set, where entropy decoding dominates: "high" at a 40 Mbit/s target (about
# 60 Mbit/s come out, with heavier grain) and "intra" with every picture an
# IDR picture at 50 Mbit/s, each with CAVLC and with CABAC.
# Before timing, each clip's decode is checked against ffmpeg's (MD5 of all
# pictures): a speed figure of a decoder that is not bit-exact means little.
set -euo pipefail
cd "$(dirname "$0")/../.."

set_name=${1:-main}
case $set_name in
  main) clip_list=("cavlc:4:8M:cabac=0" "cabac:4:8M:cabac=1"); default_frames=300 ;;
  parse) clip_list=("high_cavlc:8:40M:cabac=0" "high_cabac:8:40M:cabac=1" "intra_cavlc:4:50M:cabac=0:keyint=1"
      "intra_cabac:4:50M:cabac=1:keyint=1"); default_frames=120 ;;
  all) clip_list=("cavlc:4:8M:cabac=0" "cabac:4:8M:cabac=1" "high_cavlc:8:40M:cabac=0" "high_cabac:8:40M:cabac=1"
      "intra_cavlc:4:50M:cabac=0:keyint=1" "intra_cabac:4:50M:cabac=1:keyint=1"); default_frames=120 ;;
  *) echo "usage: bench_h264.sh [main|parse|all]" >&2; exit 2 ;;
esac
frames=${FRAMES:-$default_frames}
runs=${RUNS:-3}
clips=${CLIPS:-build-release/h264-clips}

for tool in ffmpeg md5sum; do
  command -v "$tool" >/dev/null || { echo "bench_h264: $tool is missing" >&2; exit 2; }
done
encoders=$(ffmpeg -hide_banner -encoders 2>/dev/null)
[[ $encoders == *libx264* ]] || { echo "bench_h264: ffmpeg has no libx264" >&2; exit 2; }

if [ -z "${H264DEC:-}" ]; then
  bash scripts/build-release.sh h264dec >/dev/null
  H264DEC=build-release/bench/h264dec/h264dec
fi

mkdir -p "$clips"
make_clip() {  # name, grain strength, bit rate, extra x264 params
  local out="$clips/$1_1080p30_${frames}.264"
  if [ ! -s "$out" ]; then
    echo "making $out" >&2
    ffmpeg -nostdin -v error -f lavfi \
      -i "testsrc2=size=1920x1080:rate=30,noise=alls=$2:allf=t+u" -frames:v "$frames" \
      -pix_fmt yuv420p -c:v libx264 -preset medium -b:v "$3" -x264-params "$4" -f h264 -y "$out"
  fi
  echo "$out"
}

# One run of a command: "wall cpu" in seconds, or "failed".
time_once() {
  local TIMEFORMAT='%R %U %S' line
  line=$( { time { "$@" >/dev/null 2>&1 || echo failed; }; } 2>&1 )
  [[ $line == *failed* ]] && { echo failed; return; }
  awk '{ printf "%.3f %.3f", $1, $2 + $3 }' <<<"$line"
}
# The smaller of two "wall cpu" pairs, field by field ("failed" wins).
faster() {
  { [ "$1" = failed ] || [ "$2" = failed ]; } && { echo failed; return; }
  awk -v a="$1" -v b="$2" 'BEGIN { split(a, x, " "); split(b, y, " ");
    printf "%.3f %.3f", (x[1] < y[1] ? x[1] : y[1]), (x[2] < y[2] ? x[2] : y[2]) }'
}
field() { [ "$1" = failed ] && echo failed || awk -v f="$2" '{ print $f }' <<<"$1"; }

fps() { [ "$2" = failed ] && echo "n/a" || awk -v n="$1" -v t="$2" 'BEGIN { printf "%.1f", n / t }'; }
ratio() { { [ "$1" = failed ] || [ "$2" = failed ]; } && echo "n/a" || awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b / a }'; }

clip_args() {  # "name:grain:rate:params" -> name grain rate params
  local name=${1%%:*} rest=${1#*:}
  local grain=${rest%%:*}; rest=${rest#*:}
  local rate=${rest%%:*}; rest=${rest#*:}
  echo "$name" "$grain" "$rate" "$rest"
}
for clip in "${clip_list[@]}"; do make_clip $(clip_args "$clip") >/dev/null; done

echo "whole processes, fastest of $runs alternating runs; ratios above 1: h264dec is faster"
printf '%-16s %6s %6s %12s %12s %14s %22s %22s\n' clip frames exact "h264dec fps" "ffmpeg fps" "ffmpeg-C fps" \
  "h264dec/ffmpeg wall cpu" "h264dec/ffmpeg-C wall cpu"
for clip in "${clip_list[@]}"; do
  name=${clip%%:*}
  file=$(make_clip $(clip_args "$clip"))
  ours=$("$H264DEC" "$file" --md5 2>/dev/null || true)
  theirs=$(ffmpeg -nostdin -v error -threads 1 -i "$file" -f rawvideo - | md5sum | cut -d' ' -f1)
  if [ -z "$ours" ]; then exact="error"; elif [ "$ours" = "$theirs" ]; then exact=yes; else exact=no; fi
  ours_t="" ff_t="" ffc_t=""
  for _ in $(seq "$runs"); do
    if [ "$exact" = error ]; then t=failed; else t=$(time_once "$H264DEC" "$file" --null); fi
    ours_t=$([ -z "$ours_t" ] && echo "$t" || faster "$ours_t" "$t")
    t=$(time_once ffmpeg -nostdin -v error -threads 1 -i "$file" -f null -)
    ff_t=$([ -z "$ff_t" ] && echo "$t" || faster "$ff_t" "$t")
    t=$(time_once ffmpeg -nostdin -v error -cpuflags 0 -threads 1 -i "$file" -f null -)
    ffc_t=$([ -z "$ffc_t" ] && echo "$t" || faster "$ffc_t" "$t")
  done
  printf '%-16s %6s %6s %12s %12s %14s %11s %10s %11s %10s\n' "${name}_1080p30" "$frames" "$exact" \
    "$(fps "$frames" "$(field "$ours_t" 1)")" "$(fps "$frames" "$(field "$ff_t" 1)")" \
    "$(fps "$frames" "$(field "$ffc_t" 1)")" \
    "$(ratio "$(field "$ours_t" 1)" "$(field "$ff_t" 1)")" "$(ratio "$(field "$ours_t" 2)" "$(field "$ff_t" 2)")" \
    "$(ratio "$(field "$ours_t" 1)" "$(field "$ffc_t" 1)")" "$(ratio "$(field "$ours_t" 2)" "$(field "$ffc_t" 2)")"
done
