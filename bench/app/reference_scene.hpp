// The reference scene of the frame benchmarks: raw draw-list primitives
// issuing the same vertex, index and draw-command counts as the measured
// frame. Small 3x3-pixel squares of 4 vertices each; the measured frame's
// extra indices per vertex (anti-aliased fringes, fans of rounded shapes)
// become further triangles fanning over the same 4 vertices, so both sides
// hand the renderer like work per vertex and per index. That is matching
// the counts, not slowing the reference: the squares stay tiny, so the
// reference covers far fewer pixels than a real frame.
// With `window_fill` the first square of the budget becomes one opaque
// rectangle over the whole display, as any window that paints its area
// does once; the benchmarks print the ratio against both forms.
#pragma once

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace ostrel_bench {

// The figures both frame benchmarks print for each side.
struct Figures {
  std::vector<double> build, whole;
  std::size_t vertices = 0, indices = 0, commands = 0;
  double area = 0;  // pixels covered by all triangles inside their clip rectangles' bounds, overlaps counted again
};

inline double percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(
      std::min<double>(static_cast<double>(v.size() - 1), std::floor(q * static_cast<double>(v.size()))));
  return v[i];
}

// Counts of one frame's draw data on a screen of `width` x `height` pixels.
inline void count(Figures& f, const ImDrawData* d, float width, float height) {
  f.vertices = static_cast<std::size_t>(d->TotalVtxCount);
  f.indices = static_cast<std::size_t>(d->TotalIdxCount);
  f.commands = 0;
  f.area = 0;
  for (int l = 0; l < d->CmdListsCount; ++l) {
    const ImDrawList* list = d->CmdLists[l];
    for (const ImDrawCmd& cmd : list->CmdBuffer) {
      if (cmd.UserCallback != nullptr || cmd.ElemCount == 0) continue;
      ++f.commands;
      const double clip = std::max(0.0f, std::min(cmd.ClipRect.z, width) - std::max(cmd.ClipRect.x, 0.0f)) *
                          std::max(0.0f, std::min(cmd.ClipRect.w, height) - std::max(cmd.ClipRect.y, 0.0f));
      for (unsigned i = 0; i + 2 < cmd.ElemCount; i += 3) {
        const ImDrawIdx* t = &list->IdxBuffer[static_cast<int>(cmd.IdxOffset + i)];
        const ImVec2 a = list->VtxBuffer[static_cast<int>(cmd.VtxOffset + t[0])].pos;
        const ImVec2 b = list->VtxBuffer[static_cast<int>(cmd.VtxOffset + t[1])].pos;
        const ImVec2 c = list->VtxBuffer[static_cast<int>(cmd.VtxOffset + t[2])].pos;
        // A triangle larger than its clip rectangle counts no more than it.
        f.area += std::min(clip, std::fabs((b.x - a.x) * (c.y - a.y) - (c.x - a.x) * (b.y - a.y)) * 0.5);
      }
    }
  }
}

inline void print(const char* name, const Figures& f) {
  std::printf("%-26s build p50 %7.3f ms  p99 %7.3f ms   whole p50 %7.3f ms  p99 %7.3f ms   (%zu vertices, %zu indices, "
              "%zu draw commands, %.2f Mpx covered)\n",
              name, percentile(f.build, 0.5), percentile(f.build, 0.99), percentile(f.whole, 0.5),
              percentile(f.whole, 0.99), f.vertices, f.indices, f.commands, f.area / 1e6);
}

inline std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

inline void reference_scene(ImDrawList* dl, std::size_t vertices, std::size_t indices, std::size_t commands,
                            int frame, float width, float height, bool window_fill = false) {
  if (window_fill && vertices > 8 && indices > 12) {
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    dl->PrimReserve(6, 4);
    dl->PrimRect(ImVec2(0, 0), display, IM_COL32(40, 40, 42, 255));
    vertices -= 4;
    indices -= 6;
  }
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
