#pragma once
// Adds our 32-bit-index meshes to the toolkit's draw list.
#include <cstddef>
#include <span>
#include <vector>

#include "ostrel/ui_shell/glyph_geometry.hpp"

struct ImDrawList;
struct ImVec2;

namespace ostrel::ui_shell {

// Draws the mesh in chunks of at most `chunk_vertices` vertices (below
// 65,536, for 16-bit indices with vertex offsets); a triangle that spans
// chunks takes copies of its vertices into the new chunk. Returns the
// number of chunks.
std::size_t draw_wave_mesh(ImDrawList* dl, const WaveMesh& mesh, std::size_t chunk_vertices = kMeshChunkVertices);

// The polyline less the points that lie within `tolerance` of the straight
// line between the points kept on either side of them (ends always kept),
// so a curve sampled finer than a pixel is stroked with fewer segments and
// the same look. Looks at most 64 points ahead; `out` is replaced.
void simplify_polyline(std::span<const ImVec2> in, float tolerance, std::vector<ImVec2>& out);

}  // namespace ostrel::ui_shell
