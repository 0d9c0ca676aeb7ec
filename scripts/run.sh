#!/usr/bin/env bash
# Installs what is missing, builds the program (Release, in build-release/, the
# build the benchmarks measure) and starts it.
# Arguments are passed to ostrel. Without a display, a private Xvfb is started.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
bash scripts/build-release.sh ostrel

xvfb_pid=""
cleanup() { [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true; }
trap cleanup EXIT

if [ -z "${DISPLAY:-}" ]; then
  for n in $(seq 99 120); do
    if [ ! -e "/tmp/.X11-unix/X$n" ] && [ ! -e "/tmp/.X$n-lock" ]; then
      Xvfb ":$n" -screen 0 1600x1000x24 -nolisten tcp >/dev/null 2>&1 &
      xvfb_pid=$!
      export DISPLAY=":$n"
      sleep 1
      echo "run: no display; started Xvfb on $DISPLAY"
      break
    fi
  done
fi

echo "run: the program prints OSTREL_CONTROL_PORT=<port> when its control server listens on 127.0.0.1."
echo "run: talk to it with  OSTREL_CONTROL_PORT=<port> tools/ostrel-ctl engine.commands"
echo "run: or send one JSON request per line:  {\"id\":1,\"method\":\"engine.commands\"}"
./build-release/apps/ostrel/ostrel "$@"
