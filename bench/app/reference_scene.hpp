// The reference scene of the frame benchmarks: raw draw-list primitives
// issuing the same vertex, index and draw-command counts as the measured
// frame. Small 3x3-pixel squares of 4 vertices each; the measured frame's
// extra indices per vertex (anti-aliased fringes, fans of rounded shapes)
// become further triangles fanning over the same 4 vertices, so both sides
// hand the renderer like work per vertex and per index. That is matching
// the counts, not slowing the reference: the squares stay tiny, so the
// reference covers far fewer pixels than a real frame.
#pragma once

#include <imgui.h>

#include <algorithm>
#include <cstddef>

namespace ostrel_bench {

inline void reference_scene(ImDrawList* dl, std::size_t vertices, std::size_t indices, std::size_t commands,
                            int frame, float width, float height) {
  const std::size_t quads = std::max<std::size_t>(vertices / 4, 1);
  const std::size_t triangles = std::max<std::size_t>(indices / 3, 2 * quads);
  // Every 65,536 vertices start a draw command of their own as well.
  const std::size_t own = commands > vertices / 65536 ? commands - vertices / 65536 : 1;
  const std::size_t per_cmd = std::max<std::size_t>(quads / own, 1);
  const int cols = std::max(1, static_cast<int>(width / 4)), rows = std::max(1, static_cast<int>(height / 4));
  const ImU32 col = IM_COL32(60 + (frame & 63), 200, 80, 255);
  const ImVec2 uv = ImGui::GetIO().Fonts->TexUvWhitePixel;
  std::size_t tri_done = 0;
  for (std::size_t q = 0; q < quads; ++q) {
    // A new clip rectangle starts a new draw command, as many as the frame's.
    if (q % per_cmd == 0) {
      if (q > 0) dl->PopClipRect();
      const float shrink = static_cast<float>((q / per_cmd) % 2);
      dl->PushClipRect(ImVec2(0, 0), ImVec2(width, height - shrink));
    }
    // Spread the triangles evenly; the last square takes the odd vertices.
    const std::size_t tri_here = std::max<std::size_t>(triangles * (q + 1) / quads - tri_done, 2);
    tri_done += tri_here;
    const int vtx_here = 4 + (q + 1 == quads ? static_cast<int>(vertices - 4 * quads) : 0);
    dl->PrimReserve(static_cast<int>(tri_here * 3), vtx_here);
    const auto base = static_cast<ImDrawIdx>(dl->_VtxCurrentIdx);
    const float x = static_cast<float>(static_cast<int>(q % static_cast<std::size_t>(cols))) * 4.0f;
    const float y = static_cast<float>(static_cast<int>((q / static_cast<std::size_t>(cols)) % static_cast<std::size_t>(rows))) * 4.0f;
    const ImVec2 corner[4] = {{x, y}, {x + 3, y}, {x + 3, y + 3}, {x, y + 3}};
    for (int v = 0; v < vtx_here; ++v) dl->PrimWriteVtx(corner[std::min(v, 3)], uv, col);
    for (std::size_t t = 0; t < tri_here; ++t) {
      const int second = 1 + static_cast<int>(t % 2);  // (0,1,2), (0,2,3), ...
      dl->PrimWriteIdx(base);
      dl->PrimWriteIdx(static_cast<ImDrawIdx>(base + second));
      dl->PrimWriteIdx(static_cast<ImDrawIdx>(base + second + 1));
    }
  }
  dl->PopClipRect();
}

}  // namespace ostrel_bench
