// The ruler strip: time rulers, key, meter, tempo and marker rows and the
// tempo editor.
#include "ostrel/ui_shell/edit/rulers.hpp"

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <limits>
#include <tuple>

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <nlohmann/json.hpp>

#include "described_items.hpp"
#include "edit/edit_paint.hpp"
#include "mix/text_fit.hpp"
#include "ostrel/engine/engine.hpp"
#include "ostrel/model/session.hpp"
#include "ostrel/platform/saturating.hpp"
#include "ostrel/timebase/grid.hpp"
#include "ostrel/ui_shell/edit_hit_tests.hpp"
#include "ostrel/ui_shell/ui_app.hpp"
#include "ostrel/ui_shell/view_culling.hpp"

namespace ostrel::ui_shell {

namespace {

using I64 = std::int64_t;
using platform::sat_add;
using platform::sat_sub;
using namespace edit_paint;
using timebase::TimeFormat;


// Draws the strip of ruler rows above the timeline and turns clicks on them into commands or
// dialogs. rulers_ui takes one session snapshot and one tempo index, then walks the row ids
// downwards: ruler_row turns an id into a row, a switch on its kind paints it, and rows that
// accept input go through interact. Samples and screen x are converted by x_of and sample_of from
// the session's scroll and zoom, so painting and hit testing agree. The session is only read;
// edits leave through run_command or app.dialog. Dense lists are thinned per pixel column or label
// width before drawing.
double spp_of(const model::Session& s) { return s.edit.zoom.samples_per_px; }

// With scroll 48000, 100 samples per pixel and left at 200, sample 58000 lands at 10000 / 100 +
// 200 = 300. The floor of 0.01 on the zoom keeps a zero from dividing.
float x_of(const model::Session& s, I64 sample, float left) {
  return static_cast<float>(static_cast<double>(sample - s.edit.zoom.scroll) / std::max(spp_of(s), 0.01) + left);
}
// The way back from x_of: x 300 in the same view gives 48000 + 100 * 100 = 58000. A point left of
// the view can give a negative sample, so callers that need a song position clamp it themselves.
I64 sample_of(const model::Session& s, float x, float left) {
  return sat_add(s.edit.zoom.scroll, timebase::round_to_i64((static_cast<double>(x) - left) * spp_of(s)));
}

// The first event of a list sorted by tick whose tick is at or after `tick`.
template <class Events>
std::size_t first_at_or_after(const Events& events, I64 tick) {
  // A binary search, so the list must be in tick order. For ticks 0, 960, 960, 1920 and a search
  // for 960 the answer is 1, the earlier of the equal pair. When no event qualifies the list's
  // size comes back, which ends the callers' loops at once.
  const auto it = std::lower_bound(events.begin(), events.end(), tick,
                                   [](const auto& e, I64 t) { return e.tick < t; });
  return static_cast<std::size_t>(it - events.begin());
}

// The tick a little before the view's left edge: events from there on can
// reach into the view with their marks and labels.
I64 tick_left_of_view(const model::Session& s, const timebase::TempoIndex& tempo, float left, float margin_px) {
  // The margin is the widest text or mark that may stick out into the view: 60 for the meter and
  // tempo labels, 0 for the tempo curve, which steps back one event itself.
  const I64 sample = sample_of(s, left - margin_px, left);
  // Rounding down and then taking one more tick errs towards too many events, so rounding between
  // ticks and samples can't drop one standing right at the margin.
  return sat_sub(tempo.sample_to_tick_floor(sample), 1);
}

// Keeps at most a few points of a step curve per pixel column: the first,
// the lowest, the highest and the last a column gets, in the order they
// came. Thousands of events in one column draw the same picture.
class ColumnPoints {
 public:
  explicit ColumnPoints(ImVector<ImVec2>& out) : out_(out) {}
  // The last column is still pending until this runs. The object therefore has to go out of scope
  // before the output is read; the tempo editor gives it a block of its own for that reason.
  ~ColumnPoints() { flush(); }
  // Expects points with x not decreasing: a change of column writes out the old one, and going
  // back to an earlier column would start it afresh.
  void add(ImVec2 p) {
    const auto column = static_cast<long long>(std::floor(p.x));
    if (n_ > 0 && column != column_) flush();
    if (n_ == 0) {
      column_ = column;
      first_ = lo_ = hi_ = p;
      lo_at_ = hi_at_ = 0;
    }
    // The strict comparisons keep the earliest of equal heights, so a flat column leaves both
    // positions at 0 and flush adds no extra points for it.
    if (p.y < lo_.y) {
      lo_ = p;
      lo_at_ = n_;
    }
    if (p.y > hi_.y) {
      hi_ = p;
      hi_at_ = n_;
    }
    last_ = p;
    ++n_;
  }

 private:
  void flush() {
    if (n_ == 0) return;
    out_.push_back(first_);
    if (n_ > 1) {
      // The two extremes go out in the order they arrived, and are skipped where they are also the
      // first or last point. Heights 5, 9, 3, 2, 7 in one column give 5, 9, 2, 7: the 9 came at
      // position 1 and the 2 at position 3, and the 3 is dropped.
      const bool lo_first = lo_at_ <= hi_at_;
      for (const auto& [p, at] : {std::pair{lo_first ? lo_ : hi_, lo_first ? lo_at_ : hi_at_},
                                  std::pair{lo_first ? hi_ : lo_, lo_first ? hi_at_ : lo_at_}})
        if (at != 0 && at != n_ - 1) out_.push_back(p);
      out_.push_back(last_);
    }
    n_ = 0;
  }
  ImVector<ImVec2>& out_;
  long long column_ = 0;
  ImVec2 first_, last_, lo_, hi_;
  // Positions count from 0 within the current column; n_ at 0 means nothing is pending.
  std::size_t lo_at_ = 0, hi_at_ = 0, n_ = 0;
};

// A bpm as the tempo row shows it: two decimals at most, shortest form.
std::string bpm_text(double bpm) { return fmt::format("{}", std::round(bpm * 100.0) / 100.0); }
std::string whole_text(double v) {
  // Infinity and NaN are formatted as they are, because converting them to an integer is
  // undefined.
  if (!std::isfinite(v)) return fmt::format("{}", v);
  return fmt::format("{}", static_cast<long long>(std::nearbyint(v)));  // halves to even
}

// palette() fills these by position, so a new or moved field must be matched in both its light and
// its dark list.
struct Palette {
  ImU32 label_fill, name, counter, separator, tick, tick_label;
};
Palette palette() {
  if (light_theme())
    return {col(198, 200, 204), col(48, 50, 56), col(62, 116, 180), col(100, 103, 109), col(108, 111, 118),
            col(48, 50, 56)};
  return {col(40, 40, 41), col(178, 178, 180), col(64, 132, 196), col(14, 14, 14), col(96, 96, 98),
          col(178, 178, 180)};
}

// pressed and clicked exclude each other: interact sets the first only for drag rows and the
// second only for the others. hovered, held and double_clicked are reported for both.
struct Hit {
  bool pressed = false, held = false, clicked = false, double_clicked = false, hovered = false;
};
// `drag`: pressed on the press and held while dragging; otherwise a click
// on release.
Hit interact(const EditRect& r, ImGuiID id, bool drag) {
  Hit h;
  const ImRect bb(r.left, r.top, r.right, r.bottom);
  // ItemAdd refuses an item that is clipped away; the caller then gets a Hit with everything false
  // and does nothing.
  if (!ImGui::ItemAdd(bb, id)) return h;
  ImGuiButtonFlags flags = ImGuiButtonFlags_MouseButtonLeft;
  if (drag) flags |= ImGuiButtonFlags_PressedOnClick;
  const bool pressed = ImGui::ButtonBehavior(bb, id, &h.hovered, &h.held, flags);
  h.pressed = drag && pressed;
  h.clicked = !drag && pressed;
  // This comes true on the second press, while clicked comes on a release. One double click
  // therefore reaches a row first as double_clicked and in a later frame as clicked, which the
  // marker row has to tell apart.
  h.double_clicked = h.hovered && ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left);
  return h;
}

// ImGui marks a missing mouse with an invalid position; returning nothing keeps that from being
// converted into a sample.
std::optional<float> pointer_x() {
  const ImGuiIO& io = ImGui::GetIO();
  if (!ImGui::IsMousePosValid(&io.MousePos)) return std::nullopt;
  return io.MousePos.x;
}
std::optional<float> pointer_y() {
  const ImGuiIO& io = ImGui::GetIO();
  if (!ImGui::IsMousePosValid(&io.MousePos)) return std::nullopt;
  return io.MousePos.y;
}

// Selection bands over one pixel column: layers under eight half-opaque
// ones add no visible colour.
constexpr std::uint32_t kBandLayers = 8;

// One marker row's bands, flags and names, from the row's markers sorted
// by start (session order among equal starts). Drawn, in session order: the
// last marker left of the view (its name may run into view), the selections
// reaching into it and the markers in view. Per pixel column only the last
// flag (those before it lie under it) and the last bands; a name that would
// only cover the one before it is left out.
void paint_marker_row(ImDrawList* dl, const model::Session& s, const MarkerIndex& index, int rn, float left,
                      float right, float top, float bottom, float cy, bool light) {
  const auto& markers = s.markers;
  const std::span<const std::uint32_t> list = index.rulers[static_cast<std::size_t>(rn)];
  if (list.empty()) return;
  auto mx = [&](I64 p) { return static_cast<double>(x_of(s, p, left)); };
  // A flag reaches 5 points to each side of its start, so positions a up to b cover the markers
  // whose flag touches the view. With left at 200, a marker at x 196 still counts. The nextafter
  // on the right makes that limit inclusive.
  const std::size_t a = first_marker_at_or_after(markers, list, mx, left - 5.0);
  const std::size_t b =
      first_marker_at_or_after(markers, list, mx, std::nextafter(static_cast<double>(right) + 5.0, HUGE_VAL));
  const PixelColumns columns = PixelColumns::across(left - 5.0, right + 5.0, display_pixels_per_point());
  enum Part : std::uint8_t { Band = 1, Flag = 2, Name = 4 };
  std::vector<std::pair<std::uint32_t, std::uint8_t>> parts;  // marker index, what it draws

  // Bands, the topmost first, of the selections starting before the right
  // edge and ending after the left: kept while a column they cover has room.
  const std::span<const std::uint32_t> selections = index.selections[static_cast<std::size_t>(rn)];
  const MaxTree& selection_ends = index.selection_ends[static_cast<std::size_t>(rn)];
  const PixelColumns band_columns = PixelColumns::across(left, right, display_pixels_per_point());
  ColumnClaims bands(band_columns.count, kBandLayers);
  auto reaches = [&](I64 end) { return mx(end) >= left; };
  const double past_right = std::nextafter(static_cast<double>(right) + 5.0, HUGE_VAL);
  // Walks back from the last selection that starts before the right limit, jumping over those that
  // end left of the view. j is handed back as an exclusive limit, so the walk moves strictly down
  // until npos, or stops early once the columns have no room left.
  for (std::size_t j = selection_ends.last_before(first_marker_at_or_after(markers, selections, mx, past_right),
                                                  reaches);
       j != MaxTree::npos && !bands.full(); j = selection_ends.last_before(j, reaches)) {
    const auto& m = markers[selections[j]];
    auto [c0, c1] = band_columns.covered(mx(m.start), mx(m.end));
    // A band narrower than a pixel still shows in the column it lies in.
    if (c0 >= c1)
      if (const auto c = band_columns.column_of(mx(m.start))) std::tie(c0, c1) = std::pair{*c, *c + 1};
    if (bands.claim(c0, c1)) parts.emplace_back(selections[j], Band);
  }

  // Selections reaching into view and the last marker left of it come
  // first: their names may run into view.
  std::vector<std::uint32_t> before;
  // With no marker left of the range there is no selection starting there either. The marker at a
  // - 1 is added once, after the loop has skipped it, and the sort restores session order, since
  // the names below are tried in that order.
  if (a > 0) {
    for (std::size_t j = selection_ends.last_before(first_marker_at_or_after(markers, selections, mx, left - 5.0),
                                                    reaches);
         j != MaxTree::npos; j = selection_ends.last_before(j, reaches))
      if (selections[j] != list[a - 1]) before.push_back(selections[j]);
    before.push_back(list[a - 1]);
    std::sort(before.begin(), before.end());
  }

  // Flags: the last of each pixel column (those of the markers left of the
  // view stay out of sight).
  for (std::uint32_t i : before) parts.emplace_back(i, Flag);
  // Each round finds the right edge of the column that holds marker p and takes the last marker
  // before that edge. If positions 4 to 9 share a column, end is 10, only position 9 gets a flag
  // and the loop goes on at 10. The minimum of p + 1 guarantees progress when rounding puts the
  // edge on the marker itself.
  for (std::size_t p = a; p < b;) {
    const auto c = columns.column_of(mx(markers[list[p]].start));
    const double edge = c ? columns.left + static_cast<double>(*c + 1) * columns.width : HUGE_VAL;
    const std::size_t end = std::max(first_marker_at_or_after(markers, list, mx, edge), p + 1);
    parts.emplace_back(list[std::min(end, b) - 1], Flag);
    p = end;
  }

  // Names: the next one drawn is the first whose start lies past the end of
  // the name before it. A name ends before the next marker's flag, cut with
  // "…" (left out where not even that fits), and shows whole on hover; only
  // the start of a name that reaches the right edge is measured and drawn.
  struct ShownName {
    std::string text;
    bool cut = false;
  };
  // Text starts 8 points right of the marker, and must stop 2 points before the next flag, which
  // itself begins 5 points before its marker. For markers at 300 and 400 the text runs from 308 to
  // at most 393, so the room is 85. Markers at exactly the same x are not taken as the next one.
  auto shown_name = [&](const model::MemoryLocation& m) -> std::optional<ShownName> {
    const double flag_x = mx(m.start), x = flag_x + 8;
    const std::size_t next = first_marker_at_or_after(markers, list, mx, std::nextafter(flag_x, HUGE_VAL));
    const double next_flag = next < list.size() ? mx(markers[list[next]].start) - 5.0 - 2.0 : HUGE_VAL;
    if (next_flag >= static_cast<double>(right) + 5.0)
      return ShownName{std::string(mix::shown_start(FontFamily::Bold, 11.0f, m.name,
                                                    static_cast<float>(static_cast<double>(right) + 5.0 - x)))};
    const float room = static_cast<float>(next_flag - x);
    mix::FittedText fitted = mix::fit_text(FontFamily::Bold, 11.0f, m.name, std::max(room, 0.0f));
    if (text_size(FontFamily::Bold, 11.0f, fitted.shown).x > room) return std::nullopt;
    return ShownName{std::move(fitted.shown), fitted.cut};
  };
  // The extent of the last name accepted. It decides both whether a name would start on top of
  // another and how far the loop below may jump.
  std::optional<std::pair<double, double>> span;
  auto name = [&](std::uint32_t i) {
    const auto& m = markers[i];
    const double x = mx(m.start) + 8;
    if (span && x >= span->first && x < span->second) return false;
    const std::optional<ShownName> shown = shown_name(m);
    if (!shown) return false;
    parts.emplace_back(i, Name);
    span = std::pair{x, x + text_size(FontFamily::Bold, 11.0f, shown->text).x};
    return true;
  };
  for (std::uint32_t i : before) name(i);
  // After a rejected name the loop jumps to the first marker whose text would start at or past the
  // end of the last one. If that name ends at 420, this is the first marker at 412 or beyond, as
  // text begins 8 points after its marker. When the target lies behind p, p + 1 still moves on.
  for (std::size_t p = a; p < b;) {
    if (name(list[p]) || !span) {
      ++p;
      continue;
    }
    p = std::max(first_marker_at_or_after(markers, list, mx, span->second - 8), p + 1);
  }

  // Sorting by marker index brings the parts of one marker together and puts the markers in
  // session order, so later markers paint over earlier ones. The bits are then merged: a Band of 1
  // and a Name of 4 become 5, and a repeated Flag does no harm.
  std::sort(parts.begin(), parts.end());
  for (std::size_t k = 0; k < parts.size();) {
    const std::uint32_t i = parts[k].first;
    std::uint8_t what = 0;
    for (; k < parts.size() && parts[k].first == i; ++k) what |= parts[k].second;
    const auto& m = markers[i];
    const std::array<std::uint8_t, 3> c = m.color ? std::array<std::uint8_t, 3>{m.color->r, m.color->g, m.color->b}
                                                  : std::array<std::uint8_t, 3>{232, 200, 64};
    const float x = x_of(s, m.start, left);
    if (what & Band) {
      // Half the marker's colour, rounded, so that the flag in full colour stands out against its
      // band: 232 becomes 116 and 255 becomes 128.
      auto half = [](std::uint8_t v) { return static_cast<std::uint8_t>(std::lround(v / 2.0)); };
      dl->AddRectFilled(ImVec2(x, top + 3), ImVec2(x_of(s, m.end, left), bottom - 3),
                        col(half(c[0]), half(c[1]), half(c[2]), 128), 2.0f);
    }
    if (what & Flag) {
      const ImVec2 flag[5] = {ImVec2(x - 5, top + 2), ImVec2(x + 5, top + 2), ImVec2(x + 5, bottom - 6),
                              ImVec2(x, bottom - 2), ImVec2(x - 5, bottom - 6)};
      dl->AddConvexPolyFilled(flag, 5, col(c));
    }
    if (what & Name) {
      // The text is fitted again rather than stored with the part. Nothing it depends on has
      // changed since the name was accepted, so it matches the extent measured then.
      const std::optional<ShownName> shown = shown_name(m);
      if (!shown) continue;
      text_at(dl, FontFamily::Bold, 11.0f, x + 8, cy, light ? col(24, 25, 28) : col(236, 236, 236), shown->text);
      if (shown->cut && ImGui::IsWindowHovered() &&
          ImGui::IsMouseHoveringRect(ImVec2(x + 8, top), ImVec2(x + 8 + text_size(FontFamily::Bold, 11.0f, shown->text).x, bottom)))
        gui::hover_text(m.name);
    }
  }
}

// The marker of the row under the pointer: the first (in session order)
// whose start lies within 8 points of it.
const model::MemoryLocation* marker_hit(const model::Session& s, const MarkerIndex& index, int rn, float left,
                                        float px) {
  const auto& markers = s.markers;
  const std::span<const std::uint32_t> list = index.rulers[static_cast<std::size_t>(rn)];
  auto mx = [&](I64 p) { return static_cast<double>(x_of(s, p, left)); };
  // The list is ordered by start, so the walk covers just the markers less than 8 points from the
  // pointer. With the pointer at 300 and markers at 295 and 301, the one earlier in the session
  // wins, not the nearer one. The result points into the session and is valid only while that is
  // held.
  const model::MemoryLocation* hit = nullptr;
  for (std::size_t j = first_marker_at_or_after(markers, list, mx, std::nextafter(px - 8.0, HUGE_VAL));
       j < list.size() && mx(markers[list[j]].start) < px + 8.0; ++j) {
    const auto& m = markers[list[j]];
    // The markers are elements of one array, so comparing addresses compares their session
    // positions.
    if (std::abs(static_cast<float>(mx(m.start)) - px) < 8.0f && (!hit || &m < hit)) hit = &m;
    // When session order is also start order, the first hit is already the earliest and the rest
    // need no look.
    if (hit && index.sorted) break;
  }
  return hit;
}

}  // namespace

// Maps a row id to what the row shows. An id that matches no branch gives an untouched default
// row. Only the five ids that go through the time helper get a counter mark; timecode2 and formats
// reached through parse_time_format do not.
RulerRow ruler_row(std::string_view id) {
  RulerRow r;
  auto time = [&](std::string_view label, TimeFormat f) {
    r.kind = RulerKind::Time;
    r.label = label;
    r.format = f;
    r.counter_mark = true;
  };
  if (id == "bars_beats") {
    time("Bars|Beats", TimeFormat::BarsBeats);
  } else if (id == "min_secs") {
    time("Min:Secs", TimeFormat::MinSecs);
  } else if (id == "timecode") {
    time("Timecode", TimeFormat::Timecode);
  } else if (id == "feet_frames") {
    time("Feet+Frames", TimeFormat::FeetFrames);
  } else if (id == "samples") {
    time("Samples", TimeFormat::Samples);
  } else if (id == "timecode2") {
    r.kind = RulerKind::Timecode2;
    r.label = "Timecode 2";
    r.format = TimeFormat::Timecode;
  } else if (id == "key") {
    r.kind = RulerKind::Key;
    r.label = "Key";
  } else if (id == "meter") {
    r.kind = RulerKind::Meter;
    r.label = "Meter";
  } else if (id == "tempo") {
    r.kind = RulerKind::Tempo;
    r.label = "Tempo";
  } else if (id == "tempo_editor") {
    r.kind = RulerKind::TempoEditor;
    r.height = 56;
  } else if (id == "markers") {
    r.kind = RulerKind::Markers;
    r.label = "Markers";
    r.marker_ruler = 1;
  } else if (id.size() == 8 && id.starts_with("markers") && id[7] >= '2' && id[7] <= '5') {
    static constexpr std::string_view kLabels[] = {"Markers 2", "Markers 3", "Markers 4", "Markers 5"};
    r.kind = RulerKind::Markers;
    // The digit is the ruler number, and the labels start at ruler 2: "markers4" gives ruler 4 and
    // entry 2, "Markers 4".
    r.marker_ruler = id[7] - '0';
    r.label = kLabels[r.marker_ruler - 2];
  } else if (id == "chords") {
    r.kind = RulerKind::Markers;
    r.label = "Chords";
    r.marker_ruler = 2;
    r.chords = true;
  } else if (auto f = timebase::parse_time_format(id)) {
    r.kind = RulerKind::Time;
    r.format = *f;
  }
  return r;
}

// Each format first picks a stride wide enough for its labels at the current zoom, then steps it
// across the view. Positions start at sample 0 at the earliest. The first tick may lie left of the
// view and minor ones may run past its end, so the painter relies on clipping.
std::vector<RulerTick> time_ruler_ticks(const model::Session& s, const timebase::TempoIndex& tempo,
                                        std::int64_t visible_start, std::int64_t visible_end, TimeFormat format,
                                        timebase::FrameRate rate) {
  std::vector<RulerTick> out;
  const I64 s0 = std::max<I64>(visible_start, 0);
  const double spp = spp_of(s);
  auto majors = [&](I64 step) {
    // Starts on the multiple of the step at or before the view, so ticks stay put while scrolling:
    // a view from 105000 with a step of 48000 starts at 96000. At the top of the integer range the
    // saturated sum stops growing, and the comparison with p ends the loop instead of repeating
    // the tick.
    for (I64 p = s0 - s0 % step; p <= visible_end && out.size() < 400;) {
      out.push_back({p, true});
      const I64 next = sat_add(p, step);
      if (next == p) break;
      p = next;
    }
  };
  if (format == TimeFormat::Samples) {
    I64 c = 1;
    // The stride grows 1, 2, 10, 20, 100, 200 and so on until it spans 90 pixels. At 100 samples
    // per pixel it needs 9000, so 2000 is too small and 10000 is taken. The upper limit ends the
    // growth at 20000000000.
    while (static_cast<double>(c) < 90.0 * spp && c < 10000000001LL) {
      const std::string digits = std::to_string(c);
      c *= digits[0] == '2' ? 5 : 2;
    }
    majors(c);
    return out;
  }
  if (format == TimeFormat::BarsBeats) {
    const auto bar = timebase::GridValue::note_value(timebase::NoteValue::Bar);
    // The width in pixels of a bar at the left edge, from which the stride for the whole view is
    // chosen. At 7 pixels a bar, 8 bars give 56, which is under 60, so the stride becomes 16.
    const double u = static_cast<double>(timebase::grid_step_samples(bar, s0, tempo, rate)) / spp;
    I64 v = 256;
    for (I64 cand : {1, 2, 4, 8, 16, 32, 64, 128})
      if (static_cast<double>(cand) * u >= 60.0) {
        v = cand;
        break;
      }
    // Zoomed out over hours, 256 bars may still be narrower than a label:
    // the stride keeps doubling so that labels never run together.
    while (static_cast<double>(v) * u < 60.0 && v < (I64{1} << 40)) v *= 2;
    I64 b = tempo.tick_to_bar_beat(tempo.sample_to_tick(s0)).bar;
    // Bars count from 1, so labelled bars are 1, 1 + v, 1 + 2v and so on. Bar 23 with a stride of
    // 8 moves back by 22 % 8 = 6 to bar 17. Adding v before the second remainder keeps the shift
    // from going negative for bars below 1.
    b -= ((b - 1) % v + v) % v;
    for (int produced = 0; produced < 401; ++produced, b += v) {
      const I64 at = tempo.bar_beat_to_sample({b, 1, 0});
      if (at > visible_end) break;
      out.push_back({at, true});
      // The stride is the first to reach 60 pixels, so one longer than a bar stays under 120. This
      // therefore holds only with a stride of one bar, and the beats drawn belong to the bar just
      // labelled.
      if (static_cast<double>(v) * u >= 240.0) {
        // Read afresh for each bar, so a change of meter within the view gets its own number of
        // beats; a numerator of 4 adds beats 2, 3 and 4.
        const auto meter = tempo.meter_at_tick(tempo.sample_to_tick(at));
        for (I64 beat = 2; beat <= static_cast<I64>(meter.numerator); ++beat)
          out.push_back({tempo.bar_beat_to_sample({b, beat, 0}), false});
      }
    }
    return out;
  }
  static constexpr double kSeconds[] = {0.001, 0.005, 0.01, 0.05, 0.1, 0.25, 0.5, 1,   2,   5,
                                        10,    15,    30,   60,   120, 300,  600, 1800};
  double seconds = 3600;
  // Takes the shortest listed duration that spans 70 pixels, or an hour if none does. At 48000 Hz
  // and 480 samples per pixel it needs 33600 samples: half a second has 24000, so one second is
  // chosen, 100 pixels wide.
  for (double c : kSeconds)
    if (c * s.sample_rate >= 70.0 * spp) {
      seconds = c;
      break;
    }
  const double len_d = std::trunc(seconds * s.sample_rate);
  // The limit is tested on the double because converting a value too large for the integer type is
  // undefined. The minimum of 1 below keeps majors from taking a remainder by zero.
  I64 len = len_d >= 9.2e18 ? std::numeric_limits<I64>::max() : static_cast<I64>(len_d);
  if (len < 2) len = 1;
  majors(len);
  const I64 quarter = len / 4;
  // Three minor ticks go between majors if they stand more than 8 pixels apart. For 48000 samples
  // at 480 per pixel a quarter is 12000, or 25 pixels, so they are drawn.
  if (static_cast<double>(quarter) / spp > 8.0 && len >= 4) {
    std::vector<RulerTick> with;
    for (const RulerTick& t : out) {
      with.push_back(t);
      for (I64 k = 1; k <= 3; ++k) with.push_back({sat_add(t.pos, k * quarter), false});
    }
    out = std::move(with);
  }
  return out;
}

std::string time_ruler_label(const model::Session& s, const timebase::TempoIndex& tempo, std::int64_t pos,
                             TimeFormat format, timebase::FrameRate rate) {
  if (format == TimeFormat::BarsBeats) return std::to_string(tempo.tick_to_bar_beat(tempo.sample_to_tick(pos)).bar);
  if (format == TimeFormat::MinSecs) {
    const double t = static_cast<double>(pos) / s.sample_rate;
    // Whole seconds get the short form, so sample 3600000 at 48000 Hz is 75 seconds and reads
    // 1:15. The tolerance absorbs division error; positions between seconds fall through to the
    // full format below.
    if (std::abs(t - std::trunc(t)) < 1e-9) {
      const auto whole = static_cast<long long>(std::trunc(t));
      return fmt::format("{}:{:02}", whole / 60, whole % 60);
    }
  }
  return timebase::format_position(pos, format, s.sample_rate, s.tempo, rate, s.timecode_start, s.feet_frames_start());
}

void paint_time_ruler(ImDrawList* dl, const model::Session& s, const timebase::TempoIndex& tempo, float left,
                      float right, float top, float bottom, std::int64_t visible_start, std::int64_t visible_end,
                      TimeFormat format, timebase::FrameRate rate, bool is_last) {
  if (!dl) return;
  const Palette pal = palette();
  const float cy = (top + bottom) * 0.5f;
  // Does no clipping of its own: ticks and labels outside the view are cut by the clip rectangle
  // the caller has set.
  for (const RulerTick& t : time_ruler_ticks(s, tempo, visible_start, visible_end, format, rate)) {
    const float x = x_of(s, t.pos, left);
    if (t.major) {
      dl->AddLine(ImVec2(x, top + 2), ImVec2(x, bottom), pal.tick, 1.0f);
      text_at(dl, FontFamily::Proportional, 11.0f, x + 3, cy, pal.tick_label,
              time_ruler_label(s, tempo, t.pos, format, rate));
    } else {
      dl->AddLine(ImVec2(x, bottom - 4), ImVec2(x, bottom), pal.tick, 1.0f);
    }
  }
  if (is_last) dl->AddLine(ImVec2(left, bottom), ImVec2(right, bottom), pal.separator, 1.0f);
}

// Leaves 20 bpm of headroom around the slowest and fastest tempo, with 20 as the least lower bound
// and 400 as the greatest upper one. Tempos of 90 and 140 give 70 to 160. The infinite start
// values stay crossed if no usable tempo was found, which is what the test after the loop detects.
TempoBounds tempo_editor_bounds(const timebase::TempoMap& map) {
  double lo = std::numeric_limits<double>::infinity(), hi = -std::numeric_limits<double>::infinity();
  for (const auto& t : map.tempos) {
    if (std::isnan(t.bpm)) continue;
    lo = std::min(lo, t.bpm);
    hi = std::max(hi, t.bpm);
  }
  // No tempo reads as 120 bpm, as the time rulers take it.
  if (!(lo <= hi)) lo = hi = 120.0;
  return TempoBounds{std::max(lo - 20.0, 20.0), std::min(hi + 20.0, 400.0)};
}

// The inverse of y_of in the tempo editor, with the same 4 point inset at top and bottom; change
// both together. For bounds 70 to 160 and a row from 100 to 156, y 128 gives 24 / 48 * 90 + 70 =
// 115. A click within the inset gives a value slightly outside the bounds.
double tempo_editor_bpm(const TempoBounds& b, float top, float bottom, float y) {
  const double v = (static_cast<double>(bottom) - 4.0 - y) / (static_cast<double>(bottom) - top - 8.0) * (b.hi - b.lo) + b.lo;
  return std::round(v * 10.0) / 10.0;
}

// The last entry in list order at or before the tick wins, so of two changes on one tick the later
// counts. Before the first change its tempo already applies, and an empty map reads as 120.
double tempo_at_tick(const timebase::TempoMap& map, std::int64_t tick) {
  if (map.tempos.empty()) return 120.0;
  double bpm = map.tempos.front().bpm;
  for (const auto& t : map.tempos)
    if (t.tick <= tick) bpm = t.bpm;
  return bpm;
}

std::int64_t ruler_snap(const model::Session& session, std::int64_t pos) { return session.snap_position(pos); }

void paint_main_counter_marks(ImDrawList* dl, const EditRect& label_rect, const std::vector<std::string>& ruler_ids,
                              TimeFormat main_counter) {
  if (!dl) return;
  const ImU32 colour = palette().counter;
  // The offset of 3 and the stacking by row height must match rulers_ui, or the marks would stand
  // beside the wrong labels.
  float top = label_rect.top + 3;
  for (const std::string& rid : ruler_ids) {
    const RulerRow row = ruler_row(rid);
    const float cy = top + row.height * 0.5f;
    if (row.kind == RulerKind::Time && row.counter_mark && row.format == main_counter)
      dl->AddRectFilled(ImVec2(label_rect.left + 6, cy - 3), ImVec2(label_rect.left + 12, cy + 3), colour, 1.0f);
    top += row.height;
  }
}

void rulers_ui(UiApp& app, const EditRect& label_rect, const EditRect& tl, const std::vector<std::string>& ruler_ids) {
  // Held until the function returns, because s and the marker pointers found below refer into it.
  // Rows painted after a command has run still use this same snapshot.
  const engine::SessionRef snapshot = app.engine().snapshot();
  const model::Session& s = *snapshot;
  // One pass over the tempo and meter lists for the whole strip.
  const timebase::TempoIndex tempo(s.tempo, s.sample_rate);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const Palette pal = palette();
  const bool light = light_theme();
  dl->AddRectFilled(ImVec2(label_rect.left, label_rect.top), ImVec2(label_rect.right, label_rect.bottom), pal.label_fill);
  const I64 a = s.edit.zoom.scroll, b = sample_of(s, tl.right, tl.left);
  const I64 visible_start = std::min(a, b), visible_end = std::max(a, b);
  float top = label_rect.top + 3;
  for (std::size_t i = 0; i < ruler_ids.size(); ++i) {
    const std::string& rid = ruler_ids[i];
    const RulerRow row = ruler_row(rid);
    const float bottom = top + row.height, cy = (top + bottom) * 0.5f;
    if (!row.label.empty())
      text_at(dl, FontFamily::Bold, 11.0f, label_rect.left + 124, cy, pal.name, row.label, Align::Right);
    const EditRect r{tl.left, top, tl.right, bottom};
    // Popped once after the switch, so each case has to leave by break; a return or continue
    // inside one would leave the clip rectangle on the stack.
    dl->PushClipRect(ImVec2(tl.left, top), ImVec2(tl.right, bottom), true);
    const bool is_last = i + 1 == ruler_ids.size();
    // A pointer left of the song's start counts as sample 0.
    auto px_sample = [&](float x) { return std::max<I64>(sample_of(s, x, tl.left), 0); };
    switch (row.kind) {
      case RulerKind::Time: {
        paint_time_ruler(dl, s, tempo, tl.left, tl.right, top, bottom, visible_start, visible_end, row.format,
                         s.frame_rate, is_last);
        const Hit h = interact(r, ImGui::GetID(fmt::format("ruler#{}", rid).c_str()), true);
        // Sent on the press and again in each frame the button stays down, so the play position
        // follows the drag even when the pointer leaves the row.
        if ((h.pressed || h.held))
          if (auto x = pointer_x()) (void)app.run_command("transport.locate", Json{{"at", px_sample(*x)}});
        break;
      }
      case RulerKind::Timecode2:
        // Shows a frame rate other than the session's: 30 for a session at 25, and 25 for any
        // other. This row takes no input.
        paint_time_ruler(dl, s, tempo, tl.left, tl.right, top, bottom, visible_start, visible_end, TimeFormat::Timecode,
                         s.frame_rate == timebase::FrameRate::Fps25 ? timebase::FrameRate::Fps30
                                                                     : timebase::FrameRate::Fps25,
                         is_last);
        break;
      case RulerKind::Key: {
        dl->AddRectFilled(ImVec2(tl.left, top), ImVec2(tl.right, bottom), col(64, 52, 88));
        if (s.key_signatures.empty())
          text_at(dl, FontFamily::Bold, 11.0f, tl.left + 6, cy, col(220, 214, 236), "C major");
        // The key in force at the left edge, then those in view; a name that
        // would only cover the one before it is left out.
        const auto& keys = s.key_signatures;
        // Looks through the whole list, so the keys need not be sorted by position; of several at
        // the same position the later one counts.
        std::optional<std::size_t> in_force;
        for (std::size_t i = 0; i < keys.size(); ++i)
          if (x_of(s, keys[i].first, tl.left) < tl.left && (!in_force || keys[i].first >= keys[*in_force].first))
            in_force = i;
        std::optional<std::pair<float, float>> name_span;
        for (std::size_t i = 0; i < keys.size(); ++i) {
          const float x = x_of(s, keys[i].first, tl.left);
          // Comparing with an empty optional is unequal, so without a key in force each key has to
          // pass the view test.
          if (i != in_force && (x < tl.left || x > tl.right + 2)) continue;
          dl->AddLine(ImVec2(x, top + 2), ImVec2(x, bottom - 2), col(200, 180, 240), 2.0f);
          const float text_left = x + 5;
          if (name_span && text_left >= name_span->first && text_left < name_span->second) continue;
          const std::string_view shown =
              mix::shown_start(FontFamily::Bold, 11.0f, keys[i].second, tl.right + 5.0f - text_left);
          text_at(dl, FontFamily::Bold, 11.0f, text_left, cy, col(236, 230, 250), shown);
          name_span = std::pair{text_left, text_left + text_size(FontFamily::Bold, 11.0f, shown).x};
        }
        const Hit h = interact(r, ImGui::GetID("key_ruler"), false);
        if (h.double_clicked)
          if (auto x = pointer_x())
            app.run_command("event.add_key_change", Json{{"at", s.snap_position(px_sample(*x))}, {"key", "G major"}});
        break;
      }
      case RulerKind::Meter: {
        dl->AddRectFilled(ImVec2(tl.left, top + 1), ImVec2(tl.right, bottom - 1),
                          light ? col(80, 144, 172) : col(44, 108, 140));
        // Only the meters in view (and just left of it, whose text reaches
        // in); a text that would only cover the one before it is left out.
        const auto& meters = s.tempo.meters;
        std::optional<float> text_end;
        for (std::size_t k = first_at_or_after(meters, tick_left_of_view(s, tempo, tl.left, 60.0f));
             k < meters.size(); ++k) {
          const auto& m = meters[k];
          const float x = x_of(s, tempo.tick_to_sample(m.tick), tl.left) + 6;
          // Ticks ascend, so the remaining meters lie further right still.
          if (x > tl.right) break;
          if (text_end && x < *text_end) continue;
          const std::string text = fmt::format("{}/{}", m.numerator, m.denominator);
          text_at(dl, FontFamily::Bold, 11.0f, x, cy, col(230, 235, 240), text);
          text_end = x + text_size(FontFamily::Bold, 11.0f, text).x;
        }
        break;
      }
      case RulerKind::Tempo: {
        dl->AddRectFilled(ImVec2(tl.left, top + 1), ImVec2(tl.right, bottom - 1),
                          light ? col(92, 156, 112) : col(52, 128, 88));
        // Marks and labels are thinned separately, since a label needs far more room. For tempos
        // at x 300, 330 and 350 three triangles are drawn, but only 300 and 350 get a number, as
        // 330 is within 46 of the last label.
        std::optional<float> last_label, last_mark;
        const auto& tempos = s.tempo.tempos;
        for (std::size_t k = first_at_or_after(tempos, tick_left_of_view(s, tempo, tl.left, 60.0f)); k < tempos.size();
             ++k) {
          const auto& t = tempos[k];
          const float x = x_of(s, tempo.tick_to_sample(t.tick), tl.left);
          if (x > tl.right) break;
          // Marks closer than a pixel draw over each other: one is enough.
          if (x >= tl.left - 7 && (!last_mark || x - *last_mark >= 1.0f)) {
            dl->AddTriangleFilled(ImVec2(x, top + 3), ImVec2(x + 7, cy), ImVec2(x, bottom - 3), col(220, 60, 50));
            last_mark = x;
          }
          if (!last_label || x - *last_label > 46.0f) {
            text_at(dl, FontFamily::Bold, 11.0f, x + 10, cy, col(230, 240, 230), bpm_text(t.bpm));
            last_label = x;
          }
        }
        const Hit h = interact(r, ImGui::GetID("tempo_ruler"), false);
        if (h.double_clicked)
          if (auto x = pointer_x()) {
            const I64 p = s.snap_position(px_sample(*x));
            const I64 tick = timebase::sample_to_tick(s.tempo, p, s.sample_rate);
            // Opens with the tempo already in force at the snapped position; this click itself
            // changes nothing in the session.
            app.dialog = ModalDialog(modal::TempoChange{p, tempo_at_tick(s.tempo, tick)});
          }
        break;
      }
      case RulerKind::TempoEditor: {
        dl->AddRectFilled(ImVec2(tl.left, top), ImVec2(tl.right, bottom), col(24, 40, 32));
        const TempoBounds bounds = tempo_editor_bounds(s.tempo);
        auto y_of = [&](double bpm) {
          return static_cast<float>((bottom - 4.0) - (bpm - bounds.lo) / std::max(bounds.hi - bounds.lo, 1.0) *
                                                         (bottom - top - 8.0));
        };
        ImVector<ImVec2> poly;
        const ImU32 curve = col(140, 230, 160);
        const auto& tempos = s.tempo.tempos;
        {
          // From the change in force at the left edge to the last in view.
          ColumnPoints points(poly);
          std::optional<float> last_dot;
          std::size_t k = first_at_or_after(tempos, tick_left_of_view(s, tempo, tl.left, 0.0f));
          // One step back reaches the change that began before the view and still holds at its
          // left edge; at the head of the list there is none to step back to.
          k = k > 0 ? k - 1 : 0;
          float x_here = k < tempos.size() ? x_of(s, tempo.tick_to_sample(tempos[k].tick), tl.left) : 0.0f;
          for (; k < tempos.size(); ++k) {
            // Each tempo holds until the next change, and the last one to the right edge. Both
            // ends are added at the same height, so the jump to the next tempo becomes a vertical
            // line. In a view from 200 to 800 with a change at 300, the x values are 200, 300,
            // 300, 800.
            const float x_next =
                k + 1 < tempos.size() ? x_of(s, tempo.tick_to_sample(tempos[k + 1].tick), tl.left) : tl.right;
            const float x0 = std::max(tl.left, x_here);
            if (x0 > tl.right) break;
            const float x1 = k + 1 < tempos.size() ? std::min(tl.right, x_next) : tl.right;
            const float y = y_of(tempos[k].bpm);
            points.add(ImVec2(x0, y));
            points.add(ImVec2(x1, y));
            if (!last_dot || x0 - *last_dot >= 1.0f) {
              dl->AddCircleFilled(ImVec2(x0, y), 3.0f, curve);
              last_dot = x0;
            }
            // Carries the position over, so each tick is converted to a sample just once.
            x_here = x_next;
          }
        }
        if (poly.Size >= 2) dl->AddPolyline(poly.Data, poly.Size, curve, ImDrawFlags_None, 1.5f);
        text_at(dl, FontFamily::Proportional, 9.0f, tl.left + 4, top + 8, col(120, 160, 130), whole_text(bounds.hi));
        text_at(dl, FontFamily::Proportional, 9.0f, tl.left + 4, bottom - 8, col(120, 160, 130), whole_text(bounds.lo));
        const Hit h = interact(r, ImGui::GetID("tempo_editor"), false);
        if (h.clicked) {
          const auto x = pointer_x();
          const auto y = pointer_y();
          if (x && y) {
            const I64 p = s.snap_position(px_sample(*x));
            if (ImGui::GetIO().KeyAlt) {
              const TimelineMapping view{tl.left, s.edit.zoom.scroll, s.edit.zoom.samples_per_px};
              // Searches from the pointer itself, not from the snapped position p, so the grid
              // can't shift the choice to another change. With no match the click does nothing.
              if (auto hit = nearest_tempo_change(tempo, view, *x))
                app.run_command("event.tempo_remove", Json{{"at", hit->sample}});
            } else {
              const double bpm = tempo_editor_bpm(bounds, top, bottom, *y);
              // JSON has no infinity or NaN, so a tempo that isn't finite is sent as null.
              app.run_command("event.tempo",
                              Json{{"bpm", std::isfinite(bpm) ? Json(bpm) : Json(nullptr)}, {"at", p}});
            }
          }
        }
        break;
      }
      case RulerKind::Markers: {
        const int rn = row.marker_ruler;
        dl->AddRectFilled(ImVec2(tl.left, top), ImVec2(tl.right, bottom),
                          row.chords ? col(40, 56, 60) : (light ? col(186, 189, 194) : col(46, 46, 48)));
        // Painting and hit testing share this index and the same session, so its positions refer
        // to the same marker array in both.
        const auto index = marker_index(snapshot, s);
        paint_marker_row(dl, s, *index, rn, tl.left, tl.right, top, bottom, cy, light);
        const Hit h = interact(r, ImGui::GetID(fmt::format("marker_ruler#{}", rn).c_str()), false);
        const auto x = pointer_x();
        const model::MemoryLocation* hit = x ? marker_hit(s, *index, rn, tl.left, *x) : nullptr;
        if (h.double_clicked && x) {
          if (hit) {
            // The dialog is given the name and id instead of the pointer, which refers into this
            // frame's snapshot.
            app.dialog = ModalDialog(modal::RenameMarker{hit->name, hit->id});
          } else {
            app.run_command("markers.add", Json{{"at", px_sample(*x)}, {"ruler", rn}});
          }
        } else if (h.clicked && hit && ImGui::GetIO().MouseClickedLastCount[ImGuiMouseButton_Left] < 2) {
          // The release that ends a double click recalls nothing: it would
          // find the marker that click just added (or renames).
          app.run_command("markers.recall", Json{{"number", hit->number}});
        }
        break;
      }
      case RulerKind::Empty:
        break;
    }
    dl->PopClipRect();
    top = bottom;
  }
  dl->AddLine(ImVec2(label_rect.left, label_rect.bottom - 1), ImVec2(label_rect.right, label_rect.bottom - 1),
              pal.separator, 1.0f);
}

}  // namespace ostrel::ui_shell
