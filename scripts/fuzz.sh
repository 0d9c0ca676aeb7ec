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
"$bin" -max_total_time="$seconds" -print_final_stats=1 "$@" "${args[@]}"
