#include "painters/mesh_draw.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include <imgui.h>

#include "mix/paint_util.hpp"

namespace ostrel::ui_shell {

namespace {

// The reshaping reads whole pixels as the framebuffer's. With more than one
// framebuffer pixel a point, the fringe of a straight side covers pixel
// centres partly (a quarter and three quarters of the way across at two),
// so the toolkit's shape is kept.
bool one_pixel_a_point() {
  const ImVec2 s = ImGui::GetIO().DisplayFramebufferScale;
  return s.x == 1.0f && s.y == 1.0f;
}

}  // namespace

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
  constexpr int kMaxAdded = 16;
  if (n < 5 || n > kMaxPoints || vtx_count != 2 * n || idx_count != (n - 2) * 3 + n * 6 || dl->CmdBuffer.Size == 0 ||
      dl->_VtxCurrentIdx + kMaxAdded > 0xFFFFu)
    return;
  if (a.x != std::floor(a.x) || a.y != std::floor(a.y) || b.x != std::floor(b.x) || b.y != std::floor(b.y) ||
      !one_pixel_a_point())
    return;
  ImDrawVert* v = dl->VtxBuffer.Data + vtx_start;
  const ImDrawIdx* old = dl->IdxBuffer.Data + idx_start;
  const unsigned base = old[0];
  if (base + static_cast<unsigned>(vtx_count) != dl->_VtxCurrentIdx) return;
  for (int i = 2; i < n; ++i)
    if (old[(i - 2) * 3] != base || old[(i - 2) * 3 + 1] != base + 2 * (i - 1) || old[(i - 2) * 3 + 2] != base + 2 * i)
      return;
  // Each outline point is halfway between its inner and outer vertex. A
  // rounded rectangle's points go round clockwise from the top-left corner
  // (left side to top side): k points to a rounded corner, all of one
  // radius, and one point, the corner itself, to a square one.
  auto point = [&](int i) {
    return ImVec2((v[2 * i].pos.x + v[2 * i + 1].pos.x) * 0.5f, (v[2 * i].pos.y + v[2 * i + 1].pos.y) * 0.5f);
  };
  auto near = [](float x, float y) { return std::fabs(x - y) < 1.0f / 64.0f; };
  auto at = [&](ImVec2 p, ImVec2 q) { return near(p.x, q.x) && near(p.y, q.y); };
  const ImVec2 corner[4] = {a, {b.x, a.y}, b, {a.x, b.y}};
  int squares = 0;
  for (int i = 0; i < n; ++i)
    for (const ImVec2& c : corner) squares += at(point(i), c) ? 1 : 0;
  if (squares >= 4 || (n - squares) % (4 - squares) != 0) return;
  const int k = (n - squares) / (4 - squares);
  if (k < 2) return;
  int first[4];
  bool round[4];
  for (int c = 0, i = 0; c < 4; ++c) {
    first[c] = i;
    round[c] = !(i < n && at(point(i), corner[c]));
    i += round[c] ? k : 1;
    if (c == 3 && i != n) return;
  }
  int some = 0;
  while (!round[some]) ++some;
  const float r = std::fabs(point(first[some] + k - 1).x - point(first[some]).x);
  // Room for the corners: on each side two rounded corners need 2r.
  const float top = round[0] || round[1] ? r : 0.0f, bottom = round[2] || round[3] ? r : 0.0f;
  const float left = round[0] || round[3] ? r : 0.0f, right = round[1] || round[2] ? r : 0.0f;
  if (!(r >= 1.0f) || r != std::floor(r) || b.x - a.x < left + right || b.y - a.y < top + bottom) return;
  const ImVec2 ends[8] = {{a.x, a.y + r}, {a.x + r, a.y}, {b.x - r, a.y}, {b.x, a.y + r},
                          {b.x, b.y - r}, {b.x - r, b.y}, {a.x + r, b.y}, {a.x, b.y - r}};
  for (int c = 0; c < 4; ++c)
    if (round[c] && (!at(point(first[c]), ends[2 * c]) || !at(point(first[c] + k - 1), ends[2 * c + 1]))) return;
  // Added vertices take the fill's colour. A copy: the buffer may move as it grows.
  const ImDrawVert fill = v[0];
  ImVec2 added[kMaxAdded];
  int added_count = 0;
  const unsigned e = base + static_cast<unsigned>(vtx_count);
  auto add = [&](float x, float y) {
    added[added_count] = ImVec2(x, y);
    return e + static_cast<unsigned>(added_count++);
  };
  ImDrawIdx idx[kMaxPoints * 9 + 18];
  int m = 0;
  auto tri = [&](unsigned x, unsigned y, unsigned z) {
    idx[m++] = static_cast<ImDrawIdx>(x);
    idx[m++] = static_cast<ImDrawIdx>(y);
    idx[m++] = static_cast<ImDrawIdx>(z);
  };
  auto quad = [&](float x0, float y0, float x1, float y1) {
    if (!(x1 > x0 && y1 > y0)) return;
    const unsigned q = add(x0, y0);
    add(x1, y0);
    add(x1, y1);
    add(x0, y1);
    tri(q, q + 1, q + 2);
    tri(q, q + 2, q + 3);
  };
  unsigned inner[4] = {};
  if (round[0] && round[1] && round[2] && round[3]) {
    // The middle column from edge to edge, and the bands beside it between
    // the corners: plain rectangles on whole pixels.
    quad(a.x + r, a.y, b.x - r, b.y);
    if (b.y - a.y > 2.0f * r) {
      const unsigned t = add(a.x, a.y + r);
      add(a.x, b.y - r);
      add(b.x, a.y + r);
      add(b.x, b.y - r);
      inner[0] = add(a.x + r, a.y + r);
      inner[1] = add(b.x - r, a.y + r);
      inner[2] = add(b.x - r, b.y - r);
      inner[3] = add(a.x + r, b.y - r);
      tri(t + 0, inner[0], inner[3]);
      tri(t + 0, inner[3], t + 1);
      tri(inner[1], t + 2, t + 3);
      tri(inner[1], t + 3, inner[2]);
    } else {
      inner[0] = add(a.x + r, a.y + r);
      inner[1] = add(b.x - r, a.y + r);
      inner[2] = add(b.x - r, b.y - r);
      inner[3] = add(a.x + r, b.y - r);
    }
  } else {
    // Some corners square: a band along the top between its rounded corners,
    // the middle from side to side, a band along the bottom.
    quad(a.x + (round[0] ? r : 0.0f), a.y, b.x - (round[1] ? r : 0.0f), a.y + top);
    quad(a.x, a.y + top, b.x, b.y - bottom);
    quad(a.x + (round[3] ? r : 0.0f), b.y - bottom, b.x - (round[2] ? r : 0.0f), b.y);
    const ImVec2 centre[4] = {{a.x + r, a.y + r}, {b.x - r, a.y + r}, {b.x - r, b.y - r}, {a.x + r, b.y - r}};
    for (int c = 0; c < 4; ++c)
      if (round[c]) inner[c] = add(centre[c].x, centre[c].y);
  }
  for (int c = 0; c < 4; ++c) {
    if (!round[c]) continue;
    // The corner's fill: from its inner corner over the arc's inner vertices.
    for (int j = first[c]; j + 1 < first[c] + k; ++j)
      tri(inner[c], base + 2u * static_cast<unsigned>(j), base + 2u * static_cast<unsigned>(j + 1));
    // The arc's fringe as the toolkit made it.
    for (int j = first[c]; j + 1 < first[c] + k; ++j) {
      const unsigned i0 = base + 2u * static_cast<unsigned>(j), i1 = i0 + 2;
      tri(i1, i0, i0 + 1);
      tri(i0 + 1, i1 + 1, i1);
    }
  }
  dl->VtxBuffer.resize(dl->VtxBuffer.Size + added_count);
  ImDrawVert* out = dl->VtxBuffer.Data + dl->VtxBuffer.Size - added_count;
  for (int i = 0; i < added_count; ++i) {
    out[i] = fill;
    out[i].pos = added[i];
  }
  dl->_VtxWritePtr = dl->VtxBuffer.Data + dl->VtxBuffer.Size;
  dl->_VtxCurrentIdx += static_cast<unsigned>(added_count);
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
