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

void reshape_rect_fill(ImDrawList* dl, int vtx_start, int idx_start, const ImVec2& a, const ImVec2& b) {
  // The toolkit's anti-aliased convex fill of n points: an inner and an outer
  // vertex per point, a fan of n - 2 triangles, then two per side.
  const int vtx_count = dl->VtxBuffer.Size - vtx_start;
  const int idx_count = dl->IdxBuffer.Size - idx_start;
  const int n = vtx_count / 2;
  constexpr int kMaxPoints = 64;
  constexpr int kAdded = 12;
  if (n < 8 || n % 4 != 0 || n > kMaxPoints || vtx_count != 2 * n || idx_count != (n - 2) * 3 + n * 6 ||
      dl->CmdBuffer.Size == 0 || dl->_VtxCurrentIdx + kAdded > 0xFFFFu)
    return;
  if (a.x != std::floor(a.x) || a.y != std::floor(a.y) || b.x != std::floor(b.x) || b.y != std::floor(b.y)) return;
  ImDrawVert* v = dl->VtxBuffer.Data + vtx_start;
  const ImDrawIdx* old = dl->IdxBuffer.Data + idx_start;
  const unsigned base = old[0];
  if (base + static_cast<unsigned>(vtx_count) != dl->_VtxCurrentIdx) return;
  for (int i = 2; i < n; ++i)
    if (old[(i - 2) * 3] != base || old[(i - 2) * 3 + 1] != base + 2 * (i - 1) || old[(i - 2) * 3 + 2] != base + 2 * i)
      return;
  // Each outline point is halfway between its inner and outer vertex. A
  // rounded rectangle's points go round from the top-left corner's arc
  // (left side to top side) clockwise, k points to a corner, all corners of
  // one radius.
  const int k = n / 4;
  auto point = [&](int i) {
    return ImVec2((v[2 * i].pos.x + v[2 * i + 1].pos.x) * 0.5f, (v[2 * i].pos.y + v[2 * i + 1].pos.y) * 0.5f);
  };
  auto near = [](float x, float y) { return std::fabs(x - y) < 1.0f / 64.0f; };
  const float r = point(k - 1).x - a.x;
  if (!(r >= 1.0f) || r != std::floor(r) || b.x - a.x < 2.0f * r || b.y - a.y < 2.0f * r) return;
  const ImVec2 ends[8] = {{a.x, a.y + r}, {a.x + r, a.y}, {b.x - r, a.y}, {b.x, a.y + r},
                          {b.x, b.y - r}, {b.x - r, b.y}, {a.x + r, b.y}, {a.x, b.y - r}};
  for (int c = 0; c < 4; ++c) {
    const ImVec2 first = point(c * k), last = point(c * k + k - 1);
    if (!near(first.x, ends[2 * c].x) || !near(first.y, ends[2 * c].y) || !near(last.x, ends[2 * c + 1].x) ||
        !near(last.y, ends[2 * c + 1].y))
      return;
  }
  // Added vertices, in the fill's colour: the middle column, the side
  // bands, each corner's inner corner. A copy: the buffer may move as it grows.
  const ImDrawVert fill = v[0];
  const ImVec2 added_pos[kAdded] = {
      {a.x + r, a.y},     {b.x - r, a.y},     {b.x - r, b.y},     {a.x + r, b.y},      // 0-3 middle column
      {a.x, a.y + r},     {a.x, b.y - r},     {b.x, a.y + r},     {b.x, b.y - r},      // 4-7 band ends
      {a.x + r, a.y + r}, {b.x - r, a.y + r}, {b.x - r, b.y - r}, {a.x + r, b.y - r}}; // 8-11 corners
  const unsigned e = base + static_cast<unsigned>(vtx_count);
  ImDrawIdx idx[kMaxPoints * 9 + 18];
  int m = 0;
  auto tri = [&](unsigned x, unsigned y, unsigned z) {
    idx[m++] = static_cast<ImDrawIdx>(x);
    idx[m++] = static_cast<ImDrawIdx>(y);
    idx[m++] = static_cast<ImDrawIdx>(z);
  };
  // The middle column from edge to edge, and the bands beside it between
  // the corners: plain rectangles on whole pixels.
  tri(e + 0, e + 1, e + 2);
  tri(e + 0, e + 2, e + 3);
  if (b.y - a.y > 2.0f * r) {
    tri(e + 4, e + 8, e + 11);
    tri(e + 4, e + 11, e + 5);
    tri(e + 9, e + 6, e + 7);
    tri(e + 9, e + 7, e + 10);
  }
  for (int c = 0; c < 4; ++c) {
    // The corner's fill: from its inner corner over the arc's inner vertices.
    for (int j = c * k; j + 1 < c * k + k; ++j)
      tri(e + 8 + static_cast<unsigned>(c), base + 2u * static_cast<unsigned>(j), base + 2u * static_cast<unsigned>(j + 1));
    // The arc's fringe as the toolkit made it.
    for (int j = c * k; j + 1 < c * k + k; ++j) {
      const unsigned i0 = base + 2u * static_cast<unsigned>(j), i1 = i0 + 2;
      tri(i1, i0, i0 + 1);
      tri(i0 + 1, i1 + 1, i1);
    }
  }
  dl->VtxBuffer.resize(dl->VtxBuffer.Size + kAdded);
  v = dl->VtxBuffer.Data + vtx_start;
  ImDrawVert* out = dl->VtxBuffer.Data + dl->VtxBuffer.Size - kAdded;
  for (int i = 0; i < kAdded; ++i) {
    out[i] = fill;
    out[i].pos = added_pos[i];
  }
  dl->_VtxWritePtr = dl->VtxBuffer.Data + dl->VtxBuffer.Size;
  dl->_VtxCurrentIdx += kAdded;
  dl->IdxBuffer.resize(idx_start + m);
  std::copy(idx, idx + m, dl->IdxBuffer.Data + idx_start);
  dl->_IdxWritePtr = dl->IdxBuffer.Data + dl->IdxBuffer.Size;
  dl->CmdBuffer.back().ElemCount = dl->CmdBuffer.back().ElemCount - static_cast<unsigned>(idx_count) + static_cast<unsigned>(m);
}

void fill_rect_rounded(ImDrawList* dl, const ImVec2& a, const ImVec2& b, unsigned col, float rounding, int flags) {
  const int vtx_start = dl->VtxBuffer.Size, idx_start = dl->IdxBuffer.Size;
  dl->AddRectFilled(a, b, col, rounding, flags);
  if ((dl->Flags & ImDrawListFlags_AntiAliasedFill) == 0) return;
  reshape_rect_fill(dl, vtx_start, idx_start, a, b);
}

}  // namespace ostrel::ui_shell
