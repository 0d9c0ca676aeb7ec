// Track row colours and clip waveforms.
#include "ostrel/ui_shell/clip_waveform.hpp"

#include <algorithm>
#include <cmath>
#include <cfloat>
#include <functional>
#include <limits>

#include <imgui.h>

#include "mix/paint_util.hpp"
#include "ostrel/model/clip.hpp"
#include "ostrel/ui_shell/theme.hpp"
#include "painters/mesh_draw.hpp"

namespace ostrel::ui_shell {

namespace {

// Rounds halves up and saturates: 129.8 gives 130, 300 gives 255 and -3 gives 0.
std::uint8_t channel(double v) { return static_cast<std::uint8_t>(std::clamp(std::trunc(v + 0.5), 0.0, 255.0)); }

// Weighs `c` by `k` and `base` by the rest, and the result is opaque. With `k` at 0.55, a channel
// of 200 over 44 gives 110 + 19.8, so 130.
mix::Color blend(model::Rgb c, mix::Color base, double k) {
  return mix::Color{channel(c.r * k + base.r * (1.0 - k)), channel(c.g * k + base.g * (1.0 - k)),
                    channel(c.b * k + base.b * (1.0 - k)), 255};
}

float clamp_unit(double v, double lo) {
  // Infinity also becomes 0, not full scale, so a broken sample draws as silence rather than as a
  // peak.
  if (!std::isfinite(v)) return 0.0f;
  return static_cast<float>(std::clamp(v, lo, 1.0));
}

}  // namespace

RowColours track_row_colors(model::Rgb colour, bool selected, float tint, bool light) {
  const mix::Color header_base = light ? mix::rgb(216, 218, 222) : mix::rgb(44, 44, 45);
  const mix::Color lane_base = light ? mix::rgb(210, 212, 216) : mix::rgb(36, 36, 37);
  const mix::Color lane_selected = light ? mix::rgb(202, 204, 208) : mix::rgb(40, 40, 41);
  const mix::Color header_selected = light ? mix::rgb(184, 200, 224) : mix::rgb(52, 58, 66);
  // A NaN tint counts as no tint, since the clamp would let it through into the blend.
  const double t = std::isnan(tint) ? 0.0 : std::clamp(static_cast<double>(tint), 0.0, 1.0);
  const mix::Color lane_from = selected ? lane_selected : lane_base;
  // The blue-grey selected header is used only here, without a tint. A tinted row starts from the
  // plain header and shows its selection by lightening.
  if (t <= 0.0) return RowColours{selected ? header_selected : header_base, lane_from};
  // The header takes far more of the track colour than the lane: at a tint of 0.5 the shares are
  // 27.5 % and 10 %.
  RowColours out{blend(colour, header_base, 0.55 * t), blend(colour, lane_from, 0.2 * t)};
  if (selected) {
    // Moves each channel a tenth of the way to white: 100 becomes 116 and 255 stays 255.
    auto lighten = [](std::uint8_t v) { return channel(v * 0.9 + 25.5); };
    out.header = mix::Color{lighten(out.header.r), lighten(out.header.g), lighten(out.header.b), 255};
  }
  return out;
}

RowColours track_row_colors(model::Rgb colour, bool selected, float tint) {
  return track_row_colors(colour, selected, tint, light_theme());
}

// Places a channel's wave between `top` and `bottom`, in points. `ppp` is physical pixels per
// point and must be above zero; the painters below replace other values with 1.
WaveBand wave_band(float top, float bottom, float ppp) {
  const float px = std::max(std::round(ppp), 1.0f) / ppp;
  const float middle = (top + bottom) * 0.5f;
  WaveBand b;
  // Puts the upper edge of a centre line `px` thick on a physical pixel boundary, so the line is
  // not smeared over two. With a band of 0 to 40 and `ppp` 1, 19.5 rounds to 20 and the centre
  // becomes 20.5.
  b.cy = std::round((middle - px / 2.0f) * ppp) / ppp + px / 2.0f;
  // Full scale takes 92 % of the band, which keeps neighbouring channels apart. `yb` is where a
  // wave at negative full scale ends, and the baseline of rectified bars.
  b.hh = 0.46f * (bottom - top);
  b.yb = b.cy + b.hh;
  return b;
}

ColumnGrid column_grid(const WaveView& view, float ppp, float xl, float xr) {
  ColumnGrid g;
  // The floor keeps a zero or negative zoom from causing a division by zero below.
  const double spp = std::max(view.samples_per_px, 0.01);
  g.px = std::max(std::round(static_cast<double>(ppp)), 1.0) / ppp;
  g.C = spp / ppp;
  // `C` is the samples per physical pixel and `e` the surplus up to a whole point. At 100 samples
  // per point and `ppp` 2, both are 50; at `ppp` 1 or less the surplus is 0.
  g.e = std::max(spp - g.C, 0.0);
  g.p0 = static_cast<std::int64_t>(std::floor(static_cast<double>(xl) * ppp));
  // Pixels covered only in part count at both ends: from 10.3 to 20.2 at `ppp` 1 the columns run
  // from 10 up to 21, eleven in all.
  const double count = std::ceil(static_cast<double>(xr) * ppp) - static_cast<double>(g.p0);
  // Capped while still a double, before the cast; a negative or NaN count gives no columns.
  g.count = count > 0 ? static_cast<std::size_t>(std::min(count, static_cast<double>(audio_io::kMaxPeakColumns))) : 0;
  const double centre_x = (static_cast<double>(g.p0) + 0.5) / ppp;
  const double sample = static_cast<double>(view.scroll) + (centre_x - view.timeline_left) * spp;
  // Columns start at whole multiples of `C` on the timeline, not at the scroll position, so a
  // small scroll reuses the same sample ranges and the peaks do not flicker. With `C` 100 and the
  // left pixel at the timeline's start, a scroll of 250 puts its centre at sample 300, and a
  // scroll of 260 at 310: both give index 3.
  g.X = std::floor(sample / g.C);
  return g;
}

// A position on the timeline, not in the channel's buffer: index 3 with `C` 100 puts column 2 at
// sample 500.
double column_start_sample(const ColumnGrid& grid, std::size_t j) {
  return grid.X * grid.C + static_cast<double>(j) * grid.C;
}

// Here `start` counts from the channel's first sample. The lookup begins half the surplus `e`
// earlier, so the overlap is shared by both sides of a column. Columns without data stay in the
// result as not present, which keeps positions and indices in step.
std::vector<ColumnValue> waveform_column_values(const audio_io::WaveformPeaks& peaks, std::span<const float> samples,
                                                double start, double C, double e, std::size_t columns, bool power) {
  std::vector<ColumnValue> out;
  columns = std::min<std::size_t>(columns, audio_io::kMaxPeakColumns);
  out.reserve(columns);
  if (power) {
    // RMS has no sign, so it is mirrored around zero: 0.3 becomes the span -0.3 to 0.3.
    for (const auto& c : audio_io::peak_columns_rms(peaks, samples, start - e / 2.0, C, e, columns))
      out.push_back(ColumnValue{c.valid, -c.value, c.value});
  } else {
    for (const auto& c : audio_io::peak_columns_min_max(peaks, samples, start - e / 2.0, C, e, columns))
      out.push_back(ColumnValue{c.valid, c.min, c.max});
  }
  return out;
}

// Turns a column's values into screen heights, with y growing downwards. A column that is not
// present stays so and later breaks the band.
WaveformColumn column_span(const ColumnValue& v, float gain, float zoom, const WaveBand& band, bool rectified) {
  if (!v.present) return {};
  const double k = static_cast<double>(gain) * zoom;
  WaveformColumn c;
  c.present = true;
  if (rectified) {
    // Takes the larger magnitude of the two: -0.8 and 0.5 at a gain of 1 give a bar of 0.8,
    // measured up from the baseline. It is scaled by twice `hh`, so full scale uses the whole
    // height.
    double m = std::max(std::fabs(static_cast<double>(v.min)), std::fabs(static_cast<double>(v.max)));
    if (std::isnan(v.max)) m = std::fabs(static_cast<double>(v.min));
    const float a = clamp_unit(m * k, 0.0);
    c.bottom = band.yb;
    c.top = band.yb - 2.0f * a * band.hh;
  } else {
    // With the centre at 50 and `hh` 20, a maximum of 0.5 gives 40 and a minimum of -0.25 gives
    // 55. A negative gain would swap the two, which `write_bars` puts back in order.
    c.top = band.cy - clamp_unit(v.max * k, -1.0) * band.hh;
    c.bottom = band.cy - clamp_unit(v.min * k, -1.0) * band.hh;
  }
  return c;
}

// The alpha is scaled along with the colour: 255 becomes 140.
mix::Color outline_fill(mix::Color c) {
  auto s = [](std::uint8_t v) { return channel(v * 0.55); };
  return mix::Color{s(c.r), s(c.g), s(c.b), s(c.a)};
}

namespace {

// Makes a thin line of the columns' upper or lower edges. Each column reaches to the midpoint
// towards each present neighbour, so adjacent pieces meet there and steep steps leave no holes.
// For edges 10, 20, 14 and `px` 1, the middle piece covers 15 to 20, widened to 14.5 to 20.5.
std::vector<WaveformColumn> edge_outline(std::span<const WaveformColumn> cols, bool top_edge, float px) {
  std::vector<WaveformColumn> out(cols.size());
  for (std::size_t j = 0; j < cols.size(); ++j) {
    // Stays not present, so gaps in the wave are gaps in its outline too.
    if (!cols[j].present) continue;
    auto edge = [&](std::size_t k) { return top_edge ? cols[k].top : cols[k].bottom; };
    const float a = edge(j);
    float lo = a, hi = a;
    if (j > 0 && cols[j - 1].present) {
      const float w = (a + edge(j - 1)) / 2.0f;
      lo = std::min(lo, w);
      hi = std::max(hi, w);
    }
    if (j + 1 < cols.size() && cols[j + 1].present) {
      const float c = (a + edge(j + 1)) / 2.0f;
      lo = std::min(lo, c);
      hi = std::max(hi, c);
    }
    out[j] = WaveformColumn{true, lo - px / 2.0f, hi + px / 2.0f};
  }
  return out;
}

}  // namespace

// ---- drawing ----

namespace {

// One column of the bars: x and the solid span `push_wave_column` feathers.
struct BarColumn {
  float x = 0, y0 = 0, y1 = 0;
};

BarColumn bar_lerp(const BarColumn& a, const BarColumn& b, float x) {
  // Two columns may share an x where bars meet; the check then gives the first one's span instead
  // of dividing by zero.
  const float t = b.x > a.x ? (x - a.x) / (b.x - a.x) : 0.0f;
  return BarColumn{x, a.y0 + t * (b.y0 - a.y0), a.y1 + t * (b.y1 - a.y1)};
}

// Joins the columns of one band with `push_wave_column`, cut to
// [left, right], and adds the mesh to the draw list.
void emit_bar_run(ImDrawList* dl, std::vector<BarColumn>& run, mix::Color colour, float feather, float left,
                  float right) {
  const std::size_t n = run.size();
  std::size_t a = 0;
  while (a < n && run[a].x < left) ++a;
  std::size_t b = n;
  while (b > a && run[b - 1].x > right) --b;
  // An edge that falls between two columns needs a cut column of its own; one lying exactly on a
  // column does not.
  const bool head = a > 0 && a < n && run[a].x > left;
  const bool tail = b > 0 && b < n && run[b - 1].x < right;
  // Both cuts are worked out before either is written, because the writes replace the outside
  // columns that the cuts are derived from. With columns at 0 and 10 cut to 3 and 6, both cuts
  // need both columns.
  const BarColumn h = head ? bar_lerp(run[a - 1], run[a], left) : BarColumn{};
  const BarColumn t = tail ? bar_lerp(run[b - 1], run[b], right) : BarColumn{};
  if (head) run[--a] = h;
  if (tail) run[b++] = t;
  // A single column has no width to fill. This also ends empty runs and runs wholly outside the
  // cut.
  if (b - a < 2) return;
  const ImVec2 uv = ImGui::GetFontTexUvWhitePixel();
  static thread_local WaveMesh mesh;
  // Well below 65,536 vertices per reserve, for 16-bit indices.
  constexpr std::size_t kChunk = 4096;
  // Steps by one less than the chunk, so the last column of a chunk is also the first of the next
  // and the band has no seam: 0 to 4095, then 4095 to 8190.
  for (std::size_t first = a; first + 1 < b; first += kChunk - 1) {
    const std::size_t count = std::min(kChunk, b - first);
    mesh.clear();
    // Starts empty for each chunk, since the vertices it would refer to went with the cleared
    // mesh.
    std::optional<std::uint32_t> previous;
    for (std::size_t i = 0; i < count; ++i) {
      const BarColumn& c = run[first + i];
      push_wave_column(mesh, c.x, c.y0, c.y1, colour, feather, previous);
    }
    dl->PrimReserve(static_cast<int>(mesh.indices.size()), static_cast<int>(mesh.vertices.size()));
    // Read after the reserve, which may begin a new vertex range and restart the index, and before
    // the writes, which advance it. The writes below must match the reserved counts exactly.
    const auto base = static_cast<unsigned>(dl->_VtxCurrentIdx);
    for (const MeshVertex& v : mesh.vertices) dl->PrimWriteVtx(ImVec2(v.x, v.y), uv, mix::to_im(v.colour));
    for (const std::uint32_t k : mesh.indices) dl->PrimWriteIdx(static_cast<ImDrawIdx>(base + k));
  }
}

// Bars one physical pixel wide joined into bands. Each bar is flat across
// its pixel (the same span at the pixel's left and right edge), so the pixel
// is covered from the column's top to its bottom; neighbouring bars meet in
// a join of no width. A span set only at the left edges would be blended
// towards the next column across the pixel, and a peak that only one column
// holds would be drawn at half its height.
void write_bars(ImDrawList* dl, std::span<const WaveformColumn> cols, float x0, float px, mix::Color colour,
                float left, float right) {
  static thread_local std::vector<BarColumn> run;
  run.clear();
  const float feather = 0.5f * px;
  for (std::size_t j = 0; j < cols.size(); ++j) {
    const WaveformColumn& c = cols[j];
    // Missing data ends the current band, so the wave is not bridged across a gap.
    if (!c.present) {
      emit_bar_run(dl, run, colour, feather, left, right);
      run.clear();
      continue;
    }
    const float x = x0 + static_cast<float>(j) * px;
    float top = std::min(c.top, c.bottom), bottom = std::max(c.top, c.bottom);
    // Silence or a very flat wave would vanish, so short bars grow around their middle: 20 to 20.2
    // with `px` 1 becomes 19.6 to 20.6. This minimum also keeps the inset below from turning the
    // span upside down.
    if (bottom - top < px) {
      const float m = (top + bottom) * 0.5f;
      top = m - px * 0.5f;
      bottom = m + px * 0.5f;
    }
    // Inset by the feather so the solid part covers the span.
    run.push_back(BarColumn{x, top + feather, bottom - feather});
    run.push_back(BarColumn{x + px, top + feather, bottom - feather});
    if (x > right) break;  // the pair across `right` is in
  }
  emit_bar_run(dl, run, colour, feather, left, right);
  run.clear();
}

}  // namespace

void paint_waveform_columns(ImDrawList* dl, std::span<const WaveformColumn> columns, float x0, float px,
                            mix::Color colour, bool rectified, bool outlines, float left, float right) {
  if (!outlines) {
    write_bars(dl, columns, x0, px, colour, left, right);
    return;
  }
  // The dim fill goes first so that the edge lines in the full colour lie on top of it.
  write_bars(dl, columns, x0, px, outline_fill(colour), left, right);
  write_bars(dl, edge_outline(columns, true, px), x0, px, colour, left, right);
  // Rectified bars all stand on the same baseline, so their lower edge would be just a straight
  // line.
  if (!rectified) write_bars(dl, edge_outline(columns, false, px), x0, px, colour, left, right);
}

// Folds in each field that `values` puts into the key. A new field that changes the result belongs
// in the key, or calls that differ only there would share an entry.
std::size_t WaveColumnCache::KeyHash::operator()(const Key& k) const {
  std::size_t h = std::hash<const void*>{}(k.peaks);
  auto mix_in = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2); };
  mix_in(std::hash<const void*>{}(k.samples));
  mix_in(k.sample_count);
  mix_in(k.columns);
  mix_in(std::hash<double>{}(k.start));
  mix_in(std::hash<double>{}(k.C));
  mix_in(std::hash<double>{}(k.e));
  mix_in(k.power ? 1 : 0);
  return h;
}

// Returns the held columns for this request or computes them. Peaks and samples are recognised by
// address and sample count; their contents are not compared. The reference points into the cache
// entry and must not be kept past a later call that may drop it.
const std::vector<ColumnValue>& WaveColumnCache::values(const audio_io::WaveformPeaks& peaks,
                                                         std::span<const float> samples, double start, double C,
                                                         double e, std::size_t columns, bool power,
                                                         std::uint64_t frame) {
  const Key key{&peaks, samples.data(), samples.size(), columns, start, C, e, power};
  if (auto it = entries_.find(key); it != entries_.end()) {
    // Marks the entry as in use, which protects it from the clean-up in this frame and the next.
    it->second.used = frame;
    return it->second.values;
  }
  // The limits are soft: only entries unused for two frames go, so at frame 10 those last used in
  // frame 8 or before are dropped. If all are recent, the cache grows past the limit rather than
  // losing what is on screen.
  if (entries_.size() >= kKeep || columns_ >= kKeepColumns) {
    std::erase_if(entries_, [frame](const auto& kv) { return kv.second.used + 2 <= frame; });
    // Counted again from the entries that remain, so the total cannot drift from what is held.
    columns_ = 0;
    for (const auto& [k, v] : entries_) columns_ += v.values.size();
  }
  Entry& entry = entries_[key];
  entry.values = waveform_column_values(peaks, samples, start, C, e, columns, power);
  entry.used = frame;
  columns_ += entry.values.size();
  return entry.values;
}

namespace {

struct VisibleBand {
  float top = 0, bottom = 0;
};

// Stops at the end of the range instead of wrapping, so an extreme offset cannot move a position
// to the other end of the timeline.
std::int64_t sat_add(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT64_MAX : INT64_MIN;
  return r;
}

void draw_columns(ImDrawList* dl, std::span<const WaveformColumn> cols, const ColumnGrid& grid, float ppp,
                  mix::Color colour, bool rectified, bool outlines, float left, float right) {
  const float x0 = static_cast<float>(static_cast<double>(grid.p0) / ppp);
  paint_waveform_columns(dl, cols, x0, static_cast<float>(grid.px), colour, rectified, outlines, left, right);
}

}  // namespace

// Paints the visible part of a clip, one band per channel. Zoomed in, it draws the samples as a
// line; otherwise it goes from grid to column values, spans and bars. Gain, fades and zoom are
// applied here and are no part of the cached values.
void paint_clip_waveform(const WavePainter& painter, const WaveView& view, const WaveOptions& options,
                         const model::Clip& clip, std::span<const std::vector<float>> channels,
                         std::span<const audio_io::WaveformPeaks> peaks, std::size_t lanes, float lane_top,
                         float lane_bottom, mix::Color colour, WaveColumnCache* cache) {
  if (colour == mix::Color{0, 0, 0, 0} || channels.empty()) return;
  const double spp = std::max(view.samples_per_px, 0.01);
  const auto* audio = std::get_if<model::AudioContent>(&clip.content);
  // The timeline position of the buffer's first sample. A clip starting at 1000 that skips 200
  // samples of its audio has its origin at 800.
  const std::int64_t origin = sat_add(clip.start, audio != nullptr ? -audio->offset : 0);
  const double clip_x0 = view.timeline_left + static_cast<double>(clip.start - view.scroll) / spp;
  const double clip_x1 = view.timeline_left + static_cast<double>(clip.end() - view.scroll) / spp;
  const float xl = static_cast<float>(std::max<double>(clip_x0, painter.clip_left));
  const float xr = static_cast<float>(std::min<double>(clip_x1, painter.clip_right));
  if (!(xr > xl)) return;
  // At least one band, and never more than there are channels: two channels with one lane show the
  // first only, and one channel with four lanes fills the whole height.
  const std::size_t n = std::max<std::size_t>(std::min(channels.size(), std::max<std::size_t>(lanes, 1)), 1);
  const float band_h = (lane_bottom - lane_top) / static_cast<float>(n);
  const float ppp = painter.ppp > 0 ? painter.ppp : 1.0f;
  const double C = spp / ppp;
  auto gain_at = [&](double t) {
    // A column at the clip's edge can have its centre just outside; it then takes the gain at that
    // edge.
    const double rel = std::clamp(t - static_cast<double>(clip.start), 0.0, static_cast<double>(clip.length));
    return clip.gain_at(static_cast<std::int64_t>(rel), clip.fade_in, clip.fade_out);
  };
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec4 outer = dl->_ClipRectStack.empty() ? ImVec4(-FLT_MAX, -FLT_MAX, FLT_MAX, FLT_MAX) : dl->_ClipRectStack.back();
  // Columns stay inside their lane, so unless the painter's y bounds are
  // tighter than the lane and the current clip rect, they are cut in x
  // alone, at the pixels a clip rect of their own would keep: no extra
  // draw command per clip. The sample line still takes a clip rect.
  const bool own_rect = C <= 1.0 || painter.clip_top > std::max(lane_top, outer.y) ||
                        painter.clip_bottom < std::min(lane_bottom, outer.w);
  // Left unbounded when a clip rect does the cutting.
  float cut_left = -FLT_MAX, cut_right = FLT_MAX;
  if (own_rect) {
    dl->PushClipRect(ImVec2(xl, std::max(lane_top, painter.clip_top)),
                     ImVec2(xr, std::min(lane_bottom, painter.clip_bottom)), true);
  } else {
    // The renderer's scissor: whole physical pixels from the truncated
    // left edge, as many as the truncated width.
    const float s = ImGui::GetIO().DisplayFramebufferScale.x > 0 ? ImGui::GetIO().DisplayFramebufferScale.x : 1.0f;
    const float cl = std::max(xl, outer.x), cr = std::min(xr, outer.z);
    // Nothing has been pushed on this path, so returning here leaves the clip stack balanced.
    if (!(cr > cl)) return;
    // With a scale of 2 and a visible range of 10.3 to 20.6, the left edge truncates to pixel 20
    // and the width to 20 pixels, so the cut runs from 10 to 20 points.
    const float pl = std::trunc(cl * s);
    cut_left = pl / s;
    cut_right = (pl + std::trunc((cr - cl) * s)) / s;
  }
  const auto frame = static_cast<std::uint64_t>(std::max(ImGui::GetFrameCount(), 0));
  static thread_local std::vector<ColumnValue> fresh;
  static thread_local std::vector<WaveformColumn> cols;
  for (std::size_t b = 0; b < n; ++b) {
    const float top = lane_top + band_h * static_cast<float>(b), bottom = top + band_h;
    // Skips channels outside the painter's vertical bounds before any peak lookup is made.
    if (!(std::min(bottom, painter.clip_bottom) > std::max(top, painter.clip_top))) continue;
    const WaveBand band = wave_band(top, bottom, ppp);
    const auto& samples = channels[b];
    // At one sample or less per physical pixel a bar would have no range to show, so the samples
    // are joined by a line.
    if (C <= 1.0) {
      const double s0 = static_cast<double>(view.scroll) + (xl - view.timeline_left) * spp;
      const double s1 = static_cast<double>(view.scroll) + (xr - view.timeline_left) * spp;
      // Takes one sample more on each side, so the line runs through the visible edge instead of
      // ending short of it. With the edge at sample 1000.4 and the origin at 800, drawing starts
      // at 199.
      const double k0 = std::max(std::floor(s0) - static_cast<double>(origin) - 1.0, 0.0);
      const double k1 = std::min(std::ceil(s1) - static_cast<double>(origin) + 1.0, static_cast<double>(samples.size()) - 1.0);
      // An empty channel has its last index at -1 and ends here, before the indices are cast to
      // unsigned.
      if (!(k1 >= k0)) continue;
      std::vector<ImVec2> pts;
      pts.reserve(static_cast<std::size_t>(k1 - k0) + 1);
      for (auto k = static_cast<std::size_t>(k0); k <= static_cast<std::size_t>(k1); ++k) {
        const double t = static_cast<double>(origin) + static_cast<double>(k);
        const double x = (t - static_cast<double>(view.scroll)) / spp + view.timeline_left;
        const double v = clamp_unit(samples[k] * gain_at(t) * view.waveform_zoom, -1.0);
        pts.emplace_back(static_cast<float>(x), static_cast<float>(band.cy - v * band.hh));
      }
      dl->AddPolyline(pts.data(), static_cast<int>(pts.size()), mix::to_im(colour), 0,
                      static_cast<float>(std::max(std::round(ppp), 1.0f) / ppp));
      continue;
    }
    const ColumnGrid grid = column_grid(view, ppp, xl, xr);
    // A channel without peaks is left out in the bar view, though the line view above can still
    // draw it.
    if (grid.count == 0 || b >= peaks.size()) continue;
    // Moves from the timeline to the channel's buffer. It is negative when the first column starts
    // before the audio does.
    const double start = grid.X * grid.C - static_cast<double>(origin);
    if (!cache) fresh = waveform_column_values(peaks[b], samples, start, grid.C, grid.e, grid.count, options.power);
    // Binds to the cache entry or the scratch buffer without a copy; the values are used up before
    // the next channel overwrites or evicts them.
    const std::vector<ColumnValue>& values =
        cache ? cache->values(peaks[b], samples, start, grid.C, grid.e, grid.count, options.power, frame) : fresh;
    cols.resize(values.size());
    for (std::size_t j = 0; j < values.size(); ++j) {
      // The gain is taken once per column, at its middle. Applying it after the lookup means that
      // a moved fade or a new zoom height needs no new peaks.
      const double centre = (grid.X + static_cast<double>(j) + 0.5) * grid.C;
      cols[j] = column_span(values[j], gain_at(centre), view.waveform_zoom, band, options.rectified);
    }
    draw_columns(dl, cols, grid, ppp, colour, options.rectified, options.outlines, cut_left, cut_right);
  }
  // The skipped channels use `continue`, not `return`, so this pop is reached whenever a rect was
  // pushed.
  if (own_rect) dl->PopClipRect();
}

// Paints from ready-made minimum and maximum pairs, each standing for `per_pair` samples, with the
// first pair at timeline sample `first`. All channels share one column grid; clip gain and fades
// play no part.
void paint_overview_waveform(const WavePainter& painter, const WaveView& view, std::int64_t first, double per_pair,
                             std::span<const std::vector<std::pair<float, float>>> pairs, float lane_top,
                             float lane_bottom, mix::Color colour) {
  // The negated test rejects a NaN pair length as well as zero, both of which would spoil the
  // divisions below.
  if (pairs.empty() || !(per_pair > 0)) return;
  const float ppp = painter.ppp > 0 ? painter.ppp : 1.0f;
  const float xl = painter.clip_left, xr = painter.clip_right;
  if (!(xr > xl)) return;
  const std::size_t n = pairs.size();
  const float band_h = (lane_bottom - lane_top) / static_cast<float>(n);
  const ColumnGrid grid = column_grid(view, ppp, xl, xr);
  for (std::size_t b = 0; b < n; ++b) {
    const float top = lane_top + band_h * static_cast<float>(b), bottom = top + band_h;
    if (!(std::min(bottom, painter.clip_bottom) > std::max(top, painter.clip_top))) continue;
    const WaveBand band = wave_band(top, bottom, ppp);
    const auto& list = pairs[b];
    std::vector<WaveformColumn> cols(grid.count);
    for (std::size_t j = 0; j < grid.count; ++j) {
      const double s = column_start_sample(grid, j) - grid.e / 2.0 - static_cast<double>(first);
      // Takes each pair that the column touches, even in part. With 256 samples per pair, a column
      // over samples 500 to 600 reads pairs 1 and 2. The limits keep the indices inside the list.
      const double lo = std::max(std::floor(s / per_pair), 0.0);
      const double hi = std::min(std::ceil((s + grid.C + grid.e) / per_pair), static_cast<double>(list.size()));
      // A column before or after the data stays not present and draws nothing, rather than a flat
      // line.
      if (!(hi > lo)) continue;
      float mn = list[static_cast<std::size_t>(lo)].first, mx = list[static_cast<std::size_t>(lo)].second;
      for (auto k = static_cast<std::size_t>(lo); k < static_cast<std::size_t>(hi); ++k) {
        mn = std::min(mn, list[k].first);
        mx = std::max(mx, list[k].second);
      }
      cols[j] = WaveformColumn{true, band.cy - clamp_unit(static_cast<double>(mx) * view.waveform_zoom, -1.0) * band.hh,
                               band.cy - clamp_unit(static_cast<double>(mn) * view.waveform_zoom, -1.0) * band.hh};
    }
    // No cut of its own in x: whole columns are drawn, and the draw list's current clip rect
    // bounds them.
    draw_columns(ImGui::GetWindowDrawList(), cols, grid, ppp, colour, false, false, -FLT_MAX, FLT_MAX);
  }
}

}  // namespace ostrel::ui_shell
