#pragma once
// Point lists and meshes of the fades, knobs, icons and waveforms the Edit
// and Mix windows paint: which points, in which order, with which
// constants. Screen points, y growing downwards. The painters decide where
// and in which colour the result is drawn.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "ostrel/model/fade.hpp"
#include "ostrel/ui_shell/mix/strip_paint.hpp"
#include "ostrel/ui_shell/point_lists.hpp"

namespace ostrel::ui_shell {

// The fade's gain at t (0..1) by shape and curvature; t outside 0..1 is
// clamped (NaN gives 0), a curvature outside -1..1 is clamped and one that
// is not finite counts as 0. The end points 0 and 1 stay.
double fade_gain(double t, model::FadeShape shape, float curvature);

// Points first..last (inclusive) of a fade drawn with n segments between x
// `left` and `right`, from the rect's bottom (silence) up to its top.
std::vector<PointF> fade_curve_points(int n, int first, int last, float left, float right, float top, float bottom,
                                      bool fade_in, model::FadeShape shape, float curvature);

// Points first..last of an arc 2.5 points outside a knob of radius r, from
// angle a0 to a1 (radians, screen orientation) in n segments.
std::vector<PointF> knob_arc_points(float cx, float cy, float r, float a0, float a1, int n, int first, int last);
// The knob's constants: 24 segments, radius 0.42 of the size, the track from
// 3π/4 to 9π/4, the value arc from straight up (3π/2) to the value angle.
inline constexpr int kKnobSegments = 24;
inline constexpr float kKnobRadiusFactor = 0.42f;
float knob_track_start();
float knob_track_end();
float knob_value_angle(float value);  // value -1..1

// The "scrubber" icon's sound arc: points 0..n of radius factor k in the
// icon rect (n = 8; the icon draws k = 0.14 and 0.26).
std::vector<PointF> icon_arc_points(const ScreenRect& icon, float k, int n = 8);
// The "wave" icon: points 0..n (n = 24), damped towards both ends but never
// below 0.1 of the full height.
std::vector<PointF> icon_wave_points(const ScreenRect& icon, int n = 24);

// A triangle mesh with 32-bit indices; drawn in chunks of fewer than 65,536
// vertices so 16-bit toolkit indices with vertex offsets can take it.
struct MeshVertex {
  float x = 0, y = 0;
  mix::Color colour;
};
struct WaveMesh {
  std::vector<MeshVertex> vertices;
  std::vector<std::uint32_t> indices;
  void clear() {
    vertices.clear();
    indices.clear();
  }
};
inline constexpr std::size_t kMeshChunkVertices = 65532;

// Appends one waveform column at x from y0 to y1, solid inside and fading
// to transparent over `feather` at both ends, joined to the previous column
// when there is one; `previous` then names this column. Clear `previous`
// where a column is not drawn so gaps are not bridged.
void push_wave_column(WaveMesh& mesh, float x, float y0, float y1, mix::Color colour, float feather,
                      std::optional<std::uint32_t>& previous);

// The Edit toolbar's label size: `size` with its width raised to the text's
// width in the bold family at 10.5 points (a NaN text width leaves it).
// Needs the toolkit's fonts.
std::array<float, 2> bold_label_width(std::string_view text, std::array<float, 2> size);

}  // namespace ostrel::ui_shell
