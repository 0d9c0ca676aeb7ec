// The MIDI editor's geometry, hit tests, snapping and velocity mapping.
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ostrel/model/session.hpp"
#include "ostrel/timebase/grid.hpp"
#include "ostrel/ui_shell/list_builders.hpp"
#include "ostrel/ui_shell/midi_editor.hpp"

namespace ostrel::ui_shell {

namespace {

// The bar length is fixed, so bar lines take no account of the session's meter.
constexpr std::int64_t kBarTicks = 3840;
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

std::int64_t sat_add(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  // Two numbers overflow only when they share a sign, so the sign of b alone tells which end to
  // return.
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? kMax : std::numeric_limits<std::int64_t>::min();
  return r;
}

// Halves away from zero; NaN gives 0, the ends saturate.
std::int64_t round_i64(double v) {
  if (std::isnan(v)) return 0;
  const double r = std::round(v);
  // As a double this constant rounds up to 2^63, one more than an int64 holds, so the test must be
  // >= to keep the cast below in range.
  if (r >= 9223372036854775807.0) return kMax;
  if (r <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

}  // namespace

float RollGeometry::tick_x(std::int64_t tick) const {
  return static_cast<float>(static_cast<double>(roll_left) + static_cast<double>(tick) * ppt);
}

float RollGeometry::row_top(std::int64_t row) const {
  return roll_top + static_cast<float>(row) * kRowHeight - scroll_y;
}

std::int64_t RollGeometry::row_at(float y) const {
  // Inverts row_top. Points above row 0 give negative rows, and the clamp keeps the cast defined
  // for huge values.
  const double r = std::floor((static_cast<double>(y) - roll_top + scroll_y) / kRowHeight);
  return std::isfinite(r) ? static_cast<std::int64_t>(std::clamp(r, -1e9, 1e9)) : 0;
}

RollGeometry roll_geometry(float left, float top, float right, float bottom, std::int64_t length_ticks,
                           float scroll_y) {
  RollGeometry g;
  g.left = left;
  g.top = top;
  g.right = right;
  g.bottom = bottom;
  g.roll_top = top + 22;
  g.roll_bottom = bottom - 68;
  g.roll_left = left + 48;
  g.roll_right = right - 4;
  g.rows = static_cast<int>(std::max(std::floor((g.roll_bottom - g.roll_top) / kRowHeight), 0.0f));
  // Fits the whole length to the roll's width; a length below 1 counts as 1. An area narrower than
  // the 52 points of side margins makes ppt negative, so roll_grid_lines, drag_ticks_for and
  // pencil_note_at test it first.
  g.ppt = static_cast<double>(g.roll_right - g.roll_left) / static_cast<double>(std::max<std::int64_t>(length_ticks, 1));
  g.scroll_y = scroll_y;
  return g;
}

// With no notes and 20 rows the middle pitch is 60, the top row shows 70, and the 57 rows above it
// give 513. Very high notes can give a negative result, which clamp_scroll would bring back to 0.
float centred_scroll(std::span<const model::Note> notes, int rows) {
  int lo = 48, hi = 72;
  if (!notes.empty()) {
    lo = 127;
    hi = 0;
    for (const auto& n : notes) {
      lo = std::min<int>(lo, n.pitch);
      hi = std::max<int>(hi, n.pitch);
    }
  }
  return static_cast<float>((127 - ((lo + hi) / 2 + rows / 2)) * 9);
}

float clamp_scroll(float scroll_y, float roll_height) {
  // std::clamp would hand a NaN straight back.
  if (std::isnan(scroll_y)) return 0.0f;
  return std::clamp(scroll_y, 0.0f, std::max(kRollHeight - roll_height, 0.0f));
}

std::int64_t editor_grid_ticks(const timebase::GridValue& grid) {
  // A grid that is not a note value falls back to 240 ticks.
  if (grid.tag != timebase::GridValue::Tag::Note) return 240;
  constexpr std::array<std::int64_t, 7> kTicks = {kBarTicks, 1920, 960, 480, 240, 120, 60};
  std::int64_t step = kTicks[static_cast<std::size_t>(grid.note) % kTicks.size()];
  if (grid.dotted) step += step / 2;
  // Dotted is applied first, then triplet: 960 becomes 1440 when dotted, 640 as a triplet, and 960
  // again with both.
  if (grid.triplet) step = (2 * step) / 3;
  return std::max<std::int64_t>(step, 1);
}

std::int64_t editor_grid_ticks(const model::Session& session) { return editor_grid_ticks(session.edit.grid); }

std::vector<RollGridLine> roll_grid_lines(std::int64_t length_ticks, std::int64_t step, double ppt) {
  std::vector<RollGridLine> out;
  if (!(ppt > 0.0) || !std::isfinite(ppt) || step <= 0 || length_ticks < 0) return out;
  std::int64_t stride = step;
  // With ppt 0.0001 a bar is 0.384 points wide, so bars becomes 3 and the lines stand 1.152 points
  // apart.
  if (ppt * static_cast<double>(step) <= 4.0) {
    // Bars only, and never closer than a point apart.
    const double bars = std::ceil(1.0 / (ppt * static_cast<double>(kBarTicks)));
    stride = kBarTicks * static_cast<std::int64_t>(std::clamp(bars, 1.0, 1e12));
  }
  for (std::int64_t t = 0;;) {
    out.push_back(RollGridLine{t, t % kBarTicks == 0});
    // Testing before the addition keeps t from overflowing and puts no line past length_ticks.
    if (t > length_ticks - stride) break;
    t += stride;
  }
  return out;
}

std::string octave_label(int pitch) {
  static constexpr std::array<const char*, 12> kNames = {"C", "C#", "D", "D#", "E", "F",
                                                         "F#", "G", "G#", "A", "A#", "B"};
  // Pitch 60 is named C3.
  return fmt::format("{}{}", kNames[static_cast<std::size_t>(((pitch % 12) + 12) % 12)], pitch / 12 - 2);
}

NoteBox note_box(const model::Note& note, const RollGeometry& g) {
  NoteBox b;
  b.x0 = g.tick_x(note.start);
  // Very short notes stay 3 points wide so they can still be seen and hit; note_at and
  // drag_kind_at use the same box.
  b.x1 = std::max(b.x0 + 3.0f, g.tick_x(sat_add(note.start, note.length)));
  b.y0 = g.pitch_top(note.pitch) + 1.0f;
  b.y1 = g.pitch_top(note.pitch) + 8.0f;
  return b;
}

std::optional<std::size_t> note_at(std::span<const model::Note> notes, const RollGeometry& g, float x, float y) {
  // Searches from the end, so where notes overlap the later one in the list is hit.
  for (std::size_t i = notes.size(); i-- > 0;) {
    const float top = g.pitch_top(notes[i].pitch);
    // The whole row height counts, not just the slightly lower box that note_box gives.
    if (y < top || y > top + kRowHeight) continue;
    const NoteBox b = note_box(notes[i], g);
    if (x >= b.x0 && x <= b.x1) return i;
  }
  return std::nullopt;
}

NoteDragKind drag_kind_at(const model::Note& note, const RollGeometry& g, float x) {
  // The last 5 points resize. A note at the 3 point minimum lies wholly inside that zone, so it
  // can be resized but not moved by its own box.
  return x > note_box(note, g).x1 - 5.0f ? NoteDragKind::Resize : NoteDragKind::Move;
}

std::int64_t drag_ticks_for(float dx, double ppt, std::int64_t step) {
  if (!(ppt > 0.0) || step <= 0) return 0;
  // Snaps the distance, not the resulting position, so an off-grid note keeps its offset. With dx
  // 50, ppt 0.1 and step 240, 500 ticks are 2.08 steps, giving 480.
  const std::int64_t steps = round_i64(static_cast<double>(dx) / ppt / static_cast<double>(step));
  std::int64_t r = 0;
  if (__builtin_mul_overflow(steps, step, &r)) return steps > 0 ? kMax : std::numeric_limits<std::int64_t>::min();
  return r;
}

// Screen y grows downwards while pitch grows upwards, hence the minus sign.
std::int64_t drag_semitones_for(float dy) { return -round_i64(static_cast<double>(dy) / kRowHeight); }

NoteSelection::NoteSelection(std::span<const std::size_t> selected, std::size_t note_count) : flags_(note_count, 0) {
  // Indices past the last note are ignored.
  for (std::size_t i : selected)
    if (i < note_count) flags_[i] = 1;
}

model::Note preview_note(std::span<const model::Note> notes, std::size_t index, const MidiEditorState& state,
                         const NoteSelection& selection, std::int64_t step) {
  model::Note n = notes[index];
  if (state.drag_kind == NoteDragKind::Resize && index == state.drag_anchor) {
    // Shrinking stops at one step, or at the note's own length if that is already shorter. With
    // step 240, a 480 note dragged by -480 ends at 240, and a 100 note dragged by -240 stays 100.
    n.length = std::max<std::int64_t>(std::max(sat_add(n.length, state.drag_ticks), std::min(n.length, step)), 1);
  } else if (state.drag_kind == NoteDragKind::Move) {
    // The selection follows only when the grabbed note belongs to it; otherwise that note moves
    // alone.
    const bool moves =
        index == state.drag_anchor || (selection.contains(index) && selection.contains(state.drag_anchor));
    if (moves) {
      // Each note is limited by itself, so a group pushed past the start or the pitch range loses
      // its spacing.
      n.start = std::max<std::int64_t>(sat_add(n.start, state.drag_ticks), 0);
      n.pitch = static_cast<std::uint8_t>(std::clamp<std::int64_t>(sat_add(n.pitch, state.drag_semitones), 0, 127));
    }
  }
  return n;
}

std::vector<std::size_t> select_notes_in_rect(std::span<const model::Note> notes, const RollGeometry& g, RollPoint a,
                                              RollPoint b) {
  NoteRectQuery q;
  q.left = std::min(a.x, b.x);
  q.right = std::max(a.x, b.x);
  q.top = std::min(a.y, b.y);
  q.bottom = std::max(a.y, b.y);
  q.origin_x = g.roll_left;
  q.pixels_per_tick = g.ppt;
  q.origin_y = g.roll_top;
  q.scroll_y = g.scroll_y;
  return notes_in_rect(q, notes);
}

PencilNote pencil_note_at(const RollGeometry& g, float x, float y, std::int64_t step) {
  PencilNote p;
  p.pitch = static_cast<int>(std::clamp<std::int64_t>(127 - g.row_at(y), 0, 127));
  const double exact = g.ppt > 0.0 ? std::trunc((static_cast<double>(x) - g.roll_left) / g.ppt) : 0.0;
  const std::int64_t t = std::isfinite(exact) ? static_cast<std::int64_t>(std::clamp(exact, -9.0e18, 9.0e18)) : 0;
  // Snaps down to the step under the pointer, not to the nearest: 500 with step 240 gives 480.
  // Points left of the roll give 0.
  p.start_ticks = std::max<std::int64_t>(step > 0 ? t - t % step : t, 0);
  return p;
}

std::uint32_t note_fill(std::uint32_t track_rgb, int velocity) {
  // Velocity must stay within 0 to 127: 0 keeps 45% of the track colour and 127 keeps it whole.
  const double k = 0.45 + 0.55 * static_cast<double>(velocity) / 127.0;
  auto ch = [&](int shift) {
    return static_cast<std::uint32_t>(static_cast<double>((track_rgb >> shift) & 0xff) * k) & 0xffu;
  };
  return (ch(16) << 16) | (ch(8) << 8) | ch(0);
}

MidiEditorKeys midi_editor_arrow_keys(std::span<const KeyPress> presses, bool shift_held) {
  MidiEditorKeys k;
  k.shift = shift_held;
  for (const auto& p : presses) {
    const Modifiers& m = p.modifiers;
    // Tested before the modifier check below, which would skip a press with command held.
    if (p.key == Key::A && m.command) k.select_all = true;
    if (m.alt || m.ctrl || m.command) continue;
    const bool shift = shift_held || m.shift;
    switch (p.key) {
      case Key::ArrowUp: k.up = true; break;
      case Key::ArrowDown: k.down = true; break;
      // Shift drops left and right but keeps up and down, where arrow_nudge turns a semitone into
      // an octave.
      case Key::ArrowLeft: k.left = k.left || !shift; break;
      case Key::ArrowRight: k.right = k.right || !shift; break;
      default: continue;
    }
    k.shift = k.shift || m.shift;
  }
  return k;
}

MidiEditorKeys midi_editor_keys(std::span<const InputEvent> events, bool shift_held) {
  const auto presses = frame_key_presses(events, false, KeyRepeats::Count);
  MidiEditorKeys k = midi_editor_arrow_keys(presses, shift_held);
  // Delete and Backspace count whatever modifiers are held.
  k.remove = std::any_of(presses.begin(), presses.end(),
                         [](const KeyPress& p) { return p.key == Key::Delete || p.key == Key::Backspace; });
  return k;
}

NoteNudge arrow_nudge(const MidiEditorKeys& keys, std::int64_t step) {
  NoteNudge n;
  // Up wins over down, and right over left, when both are pressed.
  n.semitones = keys.up ? 1 : keys.down ? -1 : 0;
  if (keys.shift) n.semitones *= 12;
  n.ticks = keys.right ? step : keys.left ? -step : 0;
  return n;
}

std::optional<std::vector<std::size_t>> indices_from_result(const nlohmann::json& result) {
  if (!result.is_object()) return std::nullopt;
  const auto it = result.find("indices");
  if (it == result.end() || !it->is_array()) return std::nullopt;
  std::vector<std::size_t> out;
  out.reserve(it->size());
  for (const auto& v : *it) {
    // Unsigned values are let through before the sign test, since a large one read as int64 could
    // look negative. One bad entry rejects the whole list.
    if (!v.is_number_integer() || (!v.is_number_unsigned() && v.get<std::int64_t>() < 0)) return std::nullopt;
    out.push_back(v.get<std::size_t>());
  }
  return out;
}

std::optional<std::size_t> velocity_target(std::span<const model::Note> notes, const RollGeometry& g, float x) {
  std::optional<std::size_t> best;
  std::int64_t best_tenths = 0;
  float best_distance = 0;
  for (std::size_t i = 0; i < notes.size(); ++i) {
    const float d = std::fabs(g.tick_x(notes[i].start) - x);
    const double tenths_exact = std::trunc(10.0 * static_cast<double>(d));
    const std::int64_t tenths = std::isfinite(tenths_exact) && tenths_exact < 9.0e18
                                    ? static_cast<std::int64_t>(tenths_exact)
                                    : kMax;
    // Comparing whole tenths of a point makes near ties go to the earlier note: 3.24 and 3.21 both
    // count as 32. The 8 point limit below uses the unrounded distance.
    if (!best || tenths < best_tenths) {
      best = i;
      best_tenths = tenths;
      best_distance = d;
    }
  }
  if (best && best_distance < 8.0f) return best;
  return std::nullopt;
}

int velocity_at(const RollGeometry& g, float y) {
  const double v = std::round(static_cast<double>(g.lane_base() - y) / kLaneFullHeight * 127.0);
  if (std::isnan(v)) return 1;
  // The lowest result is 1, because a MIDI note-on with velocity 0 means note off.
  return static_cast<int>(std::clamp(v, 1.0, 127.0));
}

}  // namespace ostrel::ui_shell
