#!/usr/bin/env bash
# Installs every Debian package that building, running and testing Ostrel needs.
# Idempotent: when everything is present it only checks and returns.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential g++-12 cmake ninja-build ccache pkg-config git
  clang-16 libclang-rt-16-dev llvm  # llvm: llvm-symbolizer for readable sanitizer and fuzzer stacks
  # libraries
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libfmt-dev libexpected-dev nlohmann-json3-dev
  libsdl2-dev libgl-dev libgl1-mesa-dri libimgui-dev libfreetype-dev  # FreeType: the toolkit's hinted font builder
  libicu-dev portaudio19-dev libjack-jackd2-dev libfftw3-dev libzip-dev libturbojpeg0-dev libstb-dev libtbb-dev
  libavcodec-dev libavformat-dev libavutil-dev libswresample-dev
  libx11-dev  # plug-in editor windows
  libdbus-1-dev  # the desktop's colour scheme for the system theme, the system's real-time service
  # running without a screen or a sound card
  xvfb xauth mesa-utils jackd2 fonts-dejavu-core fonts-noto-cjk
  fonts-nanum  # the Korean face when the CJK collection is missing
  fonts-symbola  # the symbols beyond the basic plane the GUI draws: the clip lock, file list marks
  # test oracles
  ffmpeg sox libsox-fmt-all flac jq python3 python3-mido libebur128-dev libxml2-utils x264 aubio-tools librsvg2-bin rubberband-cli
  x11-utils  # xwininfo, xprop: plug-in editor windows under Xvfb
  openbox xdotool  # a window manager on the virtual screen, and a person's keys and clicks there
  xserver-xorg-core xserver-xorg-video-dummy x11-xserver-utils  # an X server with two monitors (Xvfb has one output), and xrandr to set them up
  time  # /usr/bin/time: peak memory of whole processes in the benchmarks
  dbus-daemon  # a private bus on which a test stands in for the system's real-time service
  locales  # localedef: a decimal-comma locale for the number-format test
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "setup: installing ${missing[*]}"
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
