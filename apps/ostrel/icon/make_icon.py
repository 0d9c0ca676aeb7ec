#!/usr/bin/env python3
"""Draws the program's icon from shapes: writes icon.svg and renders it to
icon.png (256 x 256 RGBA) with rsvg-convert. Run it again after changing a
shape; the PNG is what the executable carries."""
import math
import pathlib
import subprocess

HERE = pathlib.Path(__file__).resolve().parent
SIZE = 256


def waveform_bars():
    # A short burst of sound: bars whose heights follow a decaying beat.
    bars = []
    count, left, right = 19, 34, 222
    step = (right - left) / (count - 1)
    for i in range(count):
        t = i / (count - 1)
        env = 0.35 + 0.65 * abs(math.sin(math.pi * (t * 2.2 + 0.15))) * (1.0 - 0.45 * t)
        h = 16 + 92 * env
        x = left + i * step
        bars.append(f'<rect x="{x - 3.5:.2f}" y="{150 - h / 2:.2f}" width="7" height="{h:.2f}" rx="3.5"/>')
    return "\n    ".join(bars)


SVG = f"""<svg xmlns="http://www.w3.org/2000/svg" width="{SIZE}" height="{SIZE}" viewBox="0 0 {SIZE} {SIZE}">
  <defs>
    <linearGradient id="bg" x1="0" y1="0" x2="0" y2="1">
      <stop offset="0" stop-color="#2e3850"/>
      <stop offset="1" stop-color="#141923"/>
    </linearGradient>
    <linearGradient id="vee" x1="0" y1="0" x2="0" y2="1">
      <stop offset="0" stop-color="#ffb347"/>
      <stop offset="1" stop-color="#ff6a2b"/>
    </linearGradient>
  </defs>
  <rect x="8" y="8" width="240" height="240" rx="54" fill="url(#bg)"/>
  <rect x="8.5" y="8.5" width="239" height="239" rx="53.5" fill="none" stroke="#ffffff" stroke-opacity="0.10"/>
  <g fill="#3ec9c0" fill-opacity="0.85">
    {waveform_bars()}
  </g>
  <path d="M 66 58 L 128 198 L 190 58" fill="none" stroke="#141923" stroke-width="56"
        stroke-linecap="round" stroke-linejoin="round"/>
  <path d="M 66 58 L 128 198 L 190 58" fill="none" stroke="url(#vee)" stroke-width="34"
        stroke-linecap="round" stroke-linejoin="round"/>
</svg>
"""


def main():
    svg = HERE / "icon.svg"
    svg.write_text(SVG)
    subprocess.run(["rsvg-convert", "-w", str(SIZE), "-h", str(SIZE), "-f", "png", "-o", str(HERE / "icon.png"),
                    str(svg)], check=True)


if __name__ == "__main__":
    main()
