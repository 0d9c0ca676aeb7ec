#!/usr/bin/env bash
# Builds targets in build-release/: the build scripts/run.sh starts and the one
# every benchmark figure comes from. Release, without the standard library's
# assertions; the tests keep theirs in build/ (scripts/test.sh).
#   scripts/build-release.sh [TARGET...]     (default: ostrel)
# Prints nothing but the build's own output; the binaries land in
# build-release/apps/ostrel/ and build-release/bench/<name>/.
set -euo pipefail
cd "$(dirname "$0")/.."

export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache}
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-5G}
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}

# Tests stay configured so that benchmarks needing a test plug-in find it;
# only the named targets are built.
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DOSTREL_ASSERTIONS=OFF -DOSTREL_TESTS=ON >/dev/null
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(ostrel)
cmake --build build-release -j "${OSTREL_JOBS:-$(nproc)}" --target "${targets[@]}"
