#pragma once
// Adds our 32-bit-index meshes to the toolkit's draw list.
#include <cstddef>

#include "ostrel/ui_shell/glyph_geometry.hpp"

struct ImDrawList;

namespace ostrel::ui_shell {

// Draws the mesh in chunks of at most `chunk_vertices` vertices (below
// 65,536, for 16-bit indices with vertex offsets); a triangle that spans
// chunks takes copies of its vertices into the new chunk. Returns the
// number of chunks.
std::size_t draw_wave_mesh(ImDrawList* dl, const WaveMesh& mesh, std::size_t chunk_vertices = kMeshChunkVertices);

}  // namespace ostrel::ui_shell
