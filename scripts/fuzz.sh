#!/usr/bin/env bash
# Builds the libFuzzer targets with clang-16 and runs one of them.
#   scripts/fuzz.sh TARGET SECONDS [extra libFuzzer flags]
#   scripts/fuzz.sh --list
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
CC=clang-16 CXX=clang++-16 cmake -S . -B build-fuzz -G Ninja \
  -DOSTREL_FUZZ=ON -DOSTREL_TESTS=OFF -DOSTREL_APP=OFF -DOSTREL_BENCH=OFF \
  -DOSTREL_ASSERTIONS=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

if [ "${1:-}" = "--list" ] || [ $# -lt 2 ]; then
  cmake --build build-fuzz -j "$(nproc)" >/dev/null
  echo "fuzz targets:"
  find build-fuzz -type f -name 'fuzz_*' -perm -u+x -printf '  %f\n' | sort
  [ $# -lt 2 ] && [ "${1:-}" != "--list" ] && { echo "usage: scripts/fuzz.sh TARGET SECONDS"; exit 2; }
  exit 0
fi

target=$1
seconds=$2
shift 2
cmake --build build-fuzz -j "$(nproc)" --target "$target"
bin=$(find build-fuzz -type f -name "$target" -perm -u+x | head -n 1)
corpus="build-fuzz/corpus/$target"
mkdir -p "$corpus"
seeds=$(dirname "$(grep -rl --include=CMakeLists.txt "ostrel_fuzz_target($target" libs | head -n 1)")/fuzz/corpus/$target
args=("$corpus")
[ -d "$seeds" ] && args+=("$seeds")

# Seeds made at fuzz time from real encoder output (once; delete the folder to
# make them again), kept apart from the corpus that the runs grow.
made="build-fuzz/seeds/$target"
flags=()
case $target in
  fuzz_prores_frame)
    [ -d "$made" ] || { bash libs/video/fuzz/prores_seeds.sh "$made.part" && mv "$made.part" "$made"; }
    # Real frames run to some tens of kilobytes; leave room for mutations that grow them.
    flags+=(-max_len=65536) ;;
  fuzz_h264_decode|fuzz_h264_frontend)
    [ -d "$made" ] || bash bench/h264dec/fuzz_seeds.sh build-fuzz/seeds
    # A run first replays the corpus, and these inputs are slow (whole pictures):
    # once it has grown past 300 inputs, keep a smallest set that still reaches
    # every edge it reached (hit counts aside), so the time goes to new inputs.
    if [ "$(find "$corpus" -type f | wc -l)" -gt 300 ]; then
      rm -rf "$corpus.min" && mkdir -p "$corpus.min"
      "$bin" -set_cover_merge=1 -use_counters=0 "$corpus.min" "$corpus" >/dev/null 2>&1 &&
        rm -rf "$corpus" && mv "$corpus.min" "$corpus"
    fi ;;
esac
[ -d "$made" ] && args+=("$made")
"$bin" -max_total_time="$seconds" -print_final_stats=1 "${flags[@]}" "$@" "${args[@]}"
