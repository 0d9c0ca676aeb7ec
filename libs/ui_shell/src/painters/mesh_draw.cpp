#include "painters/mesh_draw.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include <imgui.h>

#include "mix/paint_util.hpp"

namespace ostrel::ui_shell {

std::size_t draw_wave_mesh(ImDrawList* dl, const WaveMesh& mesh, std::size_t chunk_vertices) {
  chunk_vertices = std::clamp<std::size_t>(chunk_vertices, 3, 65532);
  const std::size_t tris = mesh.indices.size() / 3;
  if (tris == 0) return 0;
  constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
  // Local index of each mesh vertex in the current chunk, with the chunk
  // that set it.
  std::vector<std::uint32_t> local(mesh.vertices.size(), kNone);
  std::vector<std::uint32_t> stamp(mesh.vertices.size(), 0);
  std::vector<std::uint32_t> chunk_vtx;  // mesh vertex per local index
  std::vector<ImDrawIdx> chunk_idx;
  std::uint32_t chunk = 1;
  std::size_t chunks = 0;
  const ImVec2 uv = ImGui::GetFontTexUvWhitePixel();
  auto flush = [&] {
    if (chunk_idx.empty()) return;
    dl->PrimReserve(static_cast<int>(chunk_idx.size()), static_cast<int>(chunk_vtx.size()));
    const ImDrawIdx base = static_cast<ImDrawIdx>(dl->_VtxCurrentIdx);
    for (std::uint32_t v : chunk_vtx) {
      const MeshVertex& mv = mesh.vertices[v];
      dl->PrimWriteVtx(ImVec2(mv.x, mv.y), uv, mix::to_im(mv.colour));
    }
    for (ImDrawIdx i : chunk_idx) dl->PrimWriteIdx(static_cast<ImDrawIdx>(base + i));
    ++chunks;
    chunk_vtx.clear();
    chunk_idx.clear();
    ++chunk;
  };
  for (std::size_t t = 0; t < tris; ++t) {
    const std::uint32_t* tri = &mesh.indices[t * 3];
    bool bad = false;
    std::size_t fresh = 0;
    for (int k = 0; k < 3; ++k) {
      if (tri[k] >= mesh.vertices.size()) bad = true;
      else if (stamp[tri[k]] != chunk) ++fresh;
    }
    if (bad) continue;
    if (chunk_vtx.size() + fresh > chunk_vertices) flush();
    for (int k = 0; k < 3; ++k) {
      const std::uint32_t v = tri[k];
      if (stamp[v] != chunk) {
        stamp[v] = chunk;
        local[v] = static_cast<std::uint32_t>(chunk_vtx.size());
        chunk_vtx.push_back(v);
      }
      chunk_idx.push_back(static_cast<ImDrawIdx>(local[v]));
    }
  }
  flush();
  return chunks;
}

void simplify_polyline(std::span<const ImVec2> in, float tolerance, std::vector<ImVec2>& out) {
  out.clear();
  if (in.size() <= 2 || !(tolerance > 0)) {
    out.assign(in.begin(), in.end());
    return;
  }
  constexpr std::size_t kWindow = 64;
  // Whether every point strictly between a and b is within the tolerance
  // of the segment a-b.
  auto fits = [&](std::size_t a, std::size_t b) {
    const float dx = in[b].x - in[a].x, dy = in[b].y - in[a].y;
    const float len2 = dx * dx + dy * dy;
    for (std::size_t k = a + 1; k < b; ++k) {
      const float px = in[k].x - in[a].x, py = in[k].y - in[a].y;
      float d2;
      if (len2 <= 0) {
        d2 = px * px + py * py;
      } else {
        const float t = std::clamp((px * dx + py * dy) / len2, 0.0f, 1.0f);
        const float ex = px - t * dx, ey = py - t * dy;
        d2 = ex * ex + ey * ey;
      }
      if (!(d2 <= tolerance * tolerance)) return false;
    }
    return true;
  };
  std::size_t a = 0;
  out.push_back(in[0]);
  while (a + 1 < in.size()) {
    std::size_t b = a + 1;
    while (b + 1 < in.size() && b + 1 - a <= kWindow && fits(a, b + 1)) ++b;
    out.push_back(in[b]);
    a = b;
  }
}

}  // namespace ostrel::ui_shell
