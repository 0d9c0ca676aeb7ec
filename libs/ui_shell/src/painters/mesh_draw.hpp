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

// ImDrawList::AddRectFilled with the same pixels and fewer, smaller
// triangles. On whole pixels the anti-aliased fringe of a straight side
// changes nothing (its pixel centres lie on its inner edge, fully covered,
// or on its outer edge, not covered at all), so a rounded rectangle there
// becomes plain rectangles from edge to edge and a piece for each rounded
// corner that keeps the toolkit's own vertices and fringes (a square corner
// needs none), each pixel covered once as before; in place of the toolkit's
// fan of long slivers from one corner.
// Other shapes are filled as the toolkit fills them. `flags` are the
// toolkit's corner flags.
void fill_rect_rounded(ImDrawList* dl, const ImVec2& a, const ImVec2& b, unsigned col, float rounding, int flags = 0);

// The same for a fill of the rectangle a-b already added through the toolkit
// (`vtx_start` and `idx_start` were the buffer sizes before it): rewritten
// in place when it is a rectangle on whole pixels whose rounded corners share
// one radius, left as it is otherwise. For painters that recolour the vertices afterwards.
void reshape_rect_fill(ImDrawList* dl, int vtx_start, int idx_start, const ImVec2& a, const ImVec2& b);

}  // namespace ostrel::ui_shell
