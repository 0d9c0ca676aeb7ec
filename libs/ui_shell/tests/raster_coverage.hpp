#pragma once
// A software rasterizer for tests that compare what two ways of drawing
// leave on the screen, pixel by pixel.
#include <array>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include <imgui.h>

namespace ostrel::ui_shell::test {

// What the triangles added to `dl` from `idx_start` on give each pixel
// centre of a `w` x `h` area: how many triangles cover it (the rasterizer's
// shared-edge rule: a centre on an edge belongs to one side only), the
// alpha they leave and the colour over `background`, each blended over the
// last as the renderer does. Positions are multiplied by `scale` (points to
// framebuffer pixels). Vertex colours only: textures are not sampled.
struct Coverage {
  std::vector<int> count;
  std::vector<float> alpha;
  std::vector<std::array<float, 3>> colour;  // 0..255
};
inline Coverage raster(const ImDrawList* dl, int idx_start, int w, int h, float scale = 1.0f,
                       std::array<float, 3> background = {0, 0, 0}) {
  const auto n = static_cast<std::size_t>(w * h);
  Coverage c{std::vector<int>(n, 0), std::vector<float>(n, 0.0f), std::vector<std::array<float, 3>>(n, background)};
  const unsigned vtx_offset = dl->CmdBuffer.back().VtxOffset;
  for (int i = idx_start; i + 2 < dl->IdxBuffer.Size; i += 3) {
    const ImDrawVert* v[3];
    for (int k = 0; k < 3; ++k) v[k] = &dl->VtxBuffer[static_cast<int>(vtx_offset + dl->IdxBuffer[i + k])];
    // Positions snapped to 1/256 pixel as rasterizers do, edges evaluated
    // exactly: an edge two triangles share splits its centres between them.
    struct P {
      std::int64_t x, y;
    };
    auto snap = [&](ImVec2 q) { return P{std::llround(q.x * scale * 256.0f), std::llround(q.y * scale * 256.0f)}; };
    P q[3] = {snap(v[0]->pos), snap(v[1]->pos), snap(v[2]->pos)};
    auto cross = [](P a, P b, std::int64_t px, std::int64_t py) { return (b.x - a.x) * (py - a.y) - (b.y - a.y) * (px - a.x); };
    std::int64_t area = cross(q[0], q[1], q[2].x, q[2].y);
    if (area == 0) continue;
    if (area < 0) {
      std::swap(v[1], v[2]);
      std::swap(q[1], q[2]);
      area = -area;
    }
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        const std::int64_t px = x * 256 + 128, py = y * 256 + 128;
        float bary[3];
        bool inside = true;
        for (int e = 0; e < 3 && inside; ++e) {
          const P a = q[(e + 1) % 3], b = q[(e + 2) % 3];
          const std::int64_t f = cross(a, b, px, py);
          const std::int64_t dx = b.x - a.x, dy = b.y - a.y;
          inside = f > 0 || (f == 0 && (dy < 0 || (dy == 0 && dx > 0)));
          bary[e] = static_cast<float>(f) / static_cast<float>(area);
        }
        if (!inside) continue;
        float a = 0;
        std::array<float, 3> rgb{0, 0, 0};
        for (int k = 0; k < 3; ++k) {
          a += bary[k] * static_cast<float>((v[k]->col >> IM_COL32_A_SHIFT) & 0xff) / 255.0f;
          rgb[0] += bary[k] * static_cast<float>((v[k]->col >> IM_COL32_R_SHIFT) & 0xff);
          rgb[1] += bary[k] * static_cast<float>((v[k]->col >> IM_COL32_G_SHIFT) & 0xff);
          rgb[2] += bary[k] * static_cast<float>((v[k]->col >> IM_COL32_B_SHIFT) & 0xff);
        }
        const std::size_t at = static_cast<std::size_t>(y * w + x);
        c.count[at]++;
        c.alpha[at] = a + c.alpha[at] * (1.0f - a);
        for (int k = 0; k < 3; ++k) c.colour[at][static_cast<std::size_t>(k)] = rgb[static_cast<std::size_t>(k)] * a + c.colour[at][static_cast<std::size_t>(k)] * (1.0f - a);
      }
    }
  }
  return c;
}

}  // namespace ostrel::ui_shell::test
