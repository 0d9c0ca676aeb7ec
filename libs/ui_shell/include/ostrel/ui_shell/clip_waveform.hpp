#pragma once
// Clip waveforms and track row colours of the Edit window: the colour rule
// of a track's header and lane, the per-pixel waveform columns (peak or
// power, rectified or outlined) and the mesh they are drawn with. The
// plain functions here decide the geometry; `paint_*` draw it into the
// toolkit's current window.
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "ostrel/audio_io/peaks.hpp"
#include "ostrel/model/color.hpp"
#include "ostrel/ui_shell/glyph_geometry.hpp"
#include "ostrel/ui_shell/mix/strip_paint.hpp"

struct ImDrawList;

namespace ostrel::model {
struct Clip;
}

namespace ostrel::ui_shell {

struct RowColours {
  mix::Color header, lane;
  friend bool operator==(const RowColours&, const RowColours&) = default;
};
// The header and lane fills of a track row from its colour, selection and
// the user's tint (0..1), in the dark or light look.
RowColours track_row_colors(model::Rgb colour, bool selected, float tint, bool light);
RowColours track_row_colors(model::Rgb colour, bool selected, float tint);  // the installed look

// One pixel column of a waveform band, in screen points.
struct WaveformColumn {
  bool present = false;
  float top = 0, bottom = 0;
};

// A band of the lane: its centre snapped to the middle of a physical pixel,
// its half height 0.46 of the band, and the rectified baseline.
struct WaveBand {
  float cy = 0, hh = 0, yb = 0;
};
WaveBand wave_band(float top, float bottom, float ppp);

// The column grid of a visible x range: one physical pixel px wide columns
// of C samples each, aligned to multiples of C on the timeline.
struct ColumnGrid {
  double px = 1.0;          // one physical pixel in points
  double C = 1.0;           // samples per physical pixel
  double e = 0.0;           // extra overlap in samples
  std::int64_t p0 = 0;      // first physical pixel
  std::size_t count = 0;    // columns
  double X = 0.0;           // grid origin: floor(sample at the centre of pixel p0 / C)
};
struct WaveView {
  double samples_per_px = 1.0;  // samples per point (at least 0.01)
  std::int64_t scroll = 0;
  float waveform_zoom = 1.0f;
  double timeline_left = 0.0;
};
ColumnGrid column_grid(const WaveView& view, float ppp, float xl, float xr);
// Sample start of column j relative to the timeline (before the audio origin).
double column_start_sample(const ColumnGrid& grid, std::size_t j);

// Minimum and maximum (peak mode) or ±RMS (power mode) per column, over
// [start + jC − e/2, start + (j+1)C + e/2) of the samples; at most 1,048,576
// columns. `start` is relative to the first sample.
struct ColumnValue {
  bool present = false;
  float min = 0, max = 0;
};
std::vector<ColumnValue> waveform_column_values(const audio_io::WaveformPeaks& peaks, std::span<const float> samples,
                                                double start, double C, double e, std::size_t columns, bool power);

// One column's span: normal from max (top) to min (bottom), or rectified
// standing on the baseline; the value is scaled by gain × zoom and clamped,
// a non-finite product counting as 0.
WaveformColumn column_span(const ColumnValue& v, float gain, float zoom, const WaveBand& band, bool rectified);

// Colour × 0.55 in all four channels, rounded.
mix::Color outline_fill(mix::Color c);

// Draws a band of columns starting at x `x0` (the left edge of the first
// pixel), one physical pixel `px` wide each, cut to the x range
// [left, right] (a column pair across a bound is cut there, its ends
// interpolated): filled bars joined into bands (`push_wave_column`), or with
// outlines a 0.55 fill and full-colour edges (top only when rectified).
void paint_waveform_columns(ImDrawList* dl, std::span<const WaveformColumn> columns, float x0, float px,
                            mix::Color colour, bool rectified, bool outlines, float left, float right);

// Column values of one source's audio kept from frame to frame, so a view
// that does not move horizontally reads its peaks once. The owner drops the
// cache when the audio changes; entries unused for two frames go once it
// holds `kKeep` entries or `kKeepColumns` columns.
class WaveColumnCache {
 public:
  static constexpr std::size_t kKeep = 4096;
  static constexpr std::size_t kKeepColumns = std::size_t{1} << 20;
  const std::vector<ColumnValue>& values(const audio_io::WaveformPeaks& peaks, std::span<const float> samples,
                                         double start, double C, double e, std::size_t columns, bool power,
                                         std::uint64_t frame);
  std::size_t size() const { return entries_.size(); }

 private:
  struct Key {
    const void* peaks = nullptr;
    const float* samples = nullptr;
    std::size_t sample_count = 0, columns = 0;
    double start = 0, C = 0, e = 0;
    bool power = false;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const;
  };
  struct Entry {
    std::vector<ColumnValue> values;
    std::uint64_t used = 0;
  };
  std::unordered_map<Key, Entry, KeyHash> entries_;
  std::size_t columns_ = 0;
};

// ---- drawing (toolkit frame) ----
struct WavePainter {
  float clip_left = 0, clip_top = 0, clip_right = 0, clip_bottom = 0;  // what may be drawn
  float ppp = 1.0f;                                                    // physical pixels per point
};
struct WaveOptions {
  bool rectified = false, power = false, outlines = false;
};
// An audio clip's waveform from its source samples and peaks: the sample
// line at one sample per physical pixel or less, else columns.
void paint_clip_waveform(const WavePainter& painter, const WaveView& view, const WaveOptions& options,
                         const model::Clip& clip, std::span<const std::vector<float>> channels,
                         std::span<const audio_io::WaveformPeaks> peaks, std::size_t lanes, float lane_top,
                         float lane_bottom, mix::Color colour, WaveColumnCache* cache = nullptr);
// A clip's waveform from (min, max) peak pairs, `per_pair` samples each,
// the first pair at timeline position `first`; filled, never rectified.
void paint_overview_waveform(const WavePainter& painter, const WaveView& view, std::int64_t first,
                             double per_pair, std::span<const std::vector<std::pair<float, float>>> pairs,
                             float lane_top, float lane_bottom, mix::Color colour);

}  // namespace ostrel::ui_shell
