#include "painters/mesh_draw.hpp"

#include <algorithm>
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

}  // namespace ostrel::ui_shell
