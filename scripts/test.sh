#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the whole test suite.
#   scripts/test.sh             normal build in build/
#   scripts/test.sh --sanitize  ASan + UBSan build in build-sanitize/
# Extra arguments after the options go to ctest (e.g. -R Json).
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=build
cmake_args=(-DOSTREL_TESTS=ON -DOSTREL_ASSERTIONS=ON)
if [ "${1:-}" = "--sanitize" ]; then
  shift
  build_dir=build-sanitize
  cmake_args+=(-DOSTREL_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug)
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
  export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/scripts/lsan.supp}
fi

bash scripts/setup.sh

jobs=$(nproc)
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache}
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-5G}
# Cache hits across checkouts in different folders (CI clones elsewhere).
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}

start=$(date +%s)
cmake -S . -B "$build_dir" -G Ninja "${cmake_args[@]}" >/dev/null
cmake --build "$build_dir" -j "$jobs"
built=$(date +%s)
echo "build: $((built - start)) s"

# JACK servers of earlier runs that were killed keep slots of the machine's
# JACK registry, which the tests' servers need.
if command -v jackd >/dev/null && [ -x /usr/bin/python3 ]; then /usr/bin/python3 scripts/free-jack-slots.py || true; fi

cd "$build_dir"
status=0
ctest -j "$jobs" --output-on-failure --no-tests=error "$@" || status=$?
echo "tests: $(( $(date +%s) - built )) s"
exit $status
