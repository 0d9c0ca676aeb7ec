// The Score Editor window: a grand staff drawn from the MIDI clip's notes.
#include "ostrel/ui_shell/score_editor.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <imgui.h>

#include "../imgui_guards.hpp"
#include "ostrel/engine/engine.hpp"
#include "ostrel/model/session.hpp"
#include "ostrel/timebase/tempo_index.hpp"
#include "ostrel/timebase/tempo_map.hpp"
#include "ostrel/ui_shell/fonts.hpp"
#include "ostrel/ui_shell/panels.hpp"
#include "ostrel/ui_shell/point_lists.hpp"
#include "ostrel/ui_shell/ui_app.hpp"

namespace ostrel::ui_shell {

namespace {

// Sizes are in points. Staff position 0, middle C, lies on kMiddle, and one kStep is one letter
// step, which is half a staff space.
constexpr float kHeight = 230.0f;
constexpr float kMiddle = 115.0f;
constexpr float kStep = 6.0f;
// The x offset of tick 0 from the left edge, which leaves room for the clefs.
constexpr float kFirstColumn = 70.0f;
constexpr float kScale = 0.07f;  // points per tick

// Maps a semitone within the octave to its letter, C = 0 to B = 6. A black key takes the letter
// below it and a sharp from kSharp, so no flats are produced.
constexpr int kLetterStep[12] = {0, 0, 1, 1, 2, 3, 3, 4, 4, 5, 5, 6};
constexpr bool kSharp[12] = {false, true, false, true, false, false, true, false, true, false, true, false};

// The treble clef around its G line at (x, g_line): a curl about the line,
// the loop above the staff and the stem ending in a hook below it; the
// control points are in staff spaces, smoothed as a Catmull-Rom curve.
std::vector<std::array<float, 2>> treble_clef_path(float x, float g_line) {
  static constexpr std::array<float, 2> kPoints[] = {
      {0.25f, 0.3f},  {-0.15f, 0.2f}, {-0.2f, -0.25f}, {0.2f, -0.5f},  {0.7f, -0.2f},  {0.75f, 0.5f},
      {0.2f, 0.95f},  {-0.5f, 0.85f}, {-0.85f, 0.2f},  {-0.6f, -0.7f}, {0.1f, -1.6f},  {0.45f, -2.5f},
      {0.35f, -3.2f}, {0.0f, -3.1f},  {-0.15f, -2.4f}, {0.0f, -1.0f},  {0.25f, 1.5f},  {0.2f, 2.2f},
      {-0.1f, 2.4f},  {-0.35f, 2.2f}, {-0.3f, 1.95f}};
  constexpr int kN = static_cast<int>(std::size(kPoints));
  constexpr int kSteps = 6;
  const float space = 2 * kStep;
  auto at = [&](int i) {
    // Clamping the index repeats the first and last control points, which gives the end segments
    // the outer neighbours the curve formula needs.
    const auto& p = kPoints[std::clamp(i, 0, kN - 1)];
    return std::array<float, 2>{x + p[0] * space, g_line + p[1] * space};
  };
  std::vector<std::array<float, 2>> out;
  out.reserve(static_cast<std::size_t>((kN - 1) * kSteps + 1));
  for (int i = 0; i + 1 < kN; ++i) {
    const auto p0 = at(i - 1), p1 = at(i), p2 = at(i + 1), p3 = at(i + 2);
    // k stops short of kSteps because t = 1 is the first point of the next segment. The 21 control
    // points therefore give 20 * 6 points plus the last one added after the loop, 121 in all.
    for (int k = 0; k < kSteps; ++k) {
      const float t = static_cast<float>(k) / kSteps, t2 = t * t, t3 = t2 * t;
      std::array<float, 2> q{};
      for (int c = 0; c < 2; ++c)
        q[c] = 0.5f * (2 * p1[c] + (p2[c] - p0[c]) * t + (2 * p0[c] - 5 * p1[c] + 4 * p2[c] - p3[c]) * t2 +
                       (3 * p1[c] - p0[c] - 3 * p2[c] + p3[c]) * t3);
      out.push_back(q);
    }
  }
  out.push_back(at(kN - 1));
  return out;
}

// Adds with saturation. Overflow needs both operands to have the same sign, so the sign of the
// length alone tells which limit was passed.
std::int64_t sat_end(std::int64_t start, std::int64_t length) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(start, length, &out))
    return length > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return out;
}

}  // namespace

// Counts letter steps from middle C. Pitch 60 has pc 0 and octave 5, giving 0 + 35 - 35 = 0; pitch
// 61 gives the same position with a sharp; pitch 67 gives 4, the G line of the treble staff.
StaffPlace staff_place(int pitch) {
  // The remainder of a negative number is negative in C++, so 12 is added before the second
  // modulo. This also makes pitch - pc an exact multiple of 12, so the division below is exact.
  const int pc = ((pitch % 12) + 12) % 12;
  const int octave = (pitch - pc) / 12;
  return {kLetterStep[pc] + 7 * octave - 35, kSharp[pc]};
}

// The staff lines are at the even positions 2 to 10 and -2 to -10, so extra lines start at 12 and
// -12. Positions 11 and -11 touch the outer line and need none. Between the staves, positions 0
// and 1 get the middle line.
std::vector<int> ledger_positions(int p) {
  if (p >= 12) return every_second_step(12, p);
  if (p <= -12) {
    std::vector<int> out = even_steps(p, -12);
    std::reverse(out.begin(), out.end());
    return out;
  }
  if (p == 0 || p == 1) return {0};
  return {};
}

// Lengths are judged in quarter notes of 960 ticks, with thresholds set between the nominal values
// so that inexact lengths still read well. 240 ticks (0.25) gives two flags, 480 (0.5) one flag,
// 960 a plain stem, 1920 (2.0) a hollow head with a stem, and 3840 (4.0) a hollow head without
// one.
NoteShape note_shape(int position, std::int64_t length_ticks) {
  const double q = static_cast<double>(length_ticks) / 960.0;
  NoteShape s;
  s.hollow = q >= 1.75;
  if (q < 3.5) {
    // Position 6 is the middle line of the treble staff and -6 that of the bass staff. Notes below
    // it get a stem up, notes on or above it a stem down, which keeps stems close to the staff.
    const int middle_line = position >= 0 ? 6 : -6;
    s.stem = position < middle_line ? StemDirection::Up : StemDirection::Down;
    s.flags = q <= 0.3 ? 2 : q <= 0.6 ? 1 : 0;
  }
  return s;
}

// Walks the clip bar by bar, reading the meter at the start of each bar. Offsets are relative to
// the clip, so the first entry is at 0 even when the clip begins inside a bar. In 3/4 a bar is 3 *
// 960 = 2880 ticks: a clip of 5760 ticks yields bars at 0, 2880 and 5760, and end_ticks of 8640.
ScoreBars score_bars(const timebase::TempoIndex& tempo, std::int64_t clip_start_tick, std::int64_t clip_length_ticks) {
  ScoreBars out;
  std::int64_t offset = 0;
  // The comparison includes equality, so a bar that starts exactly at the clip's end still gets
  // its line. The cap bounds the work for very long clips.
  for (int n = 0; offset <= clip_length_ticks && n < kScoreMaxBars; ++n) {
    const std::int64_t tick = sat_end(clip_start_tick, offset);
    out.bars.push_back({offset, tempo.tick_to_bar_beat(tick).bar});
    const timebase::MeterEvent m = tempo.meter_at_tick(tick);
    // The inner maximum prevents division by zero. The outer one keeps a denominator above 3840
    // from giving a beat of 0 ticks, with which the offset would stop advancing.
    const std::int64_t beat = std::max<std::int64_t>(1, 3840 / std::max<std::int64_t>(m.denominator, 1));
    offset = sat_end(offset, beat * std::max<std::int64_t>(m.numerator, 1));
  }
  // This is where the next bar would start. When the bar cap ends the loop early, it marks how far
  // the score reaches, and layout_grand_staff skips notes beyond it.
  out.end_ticks = offset;
  return out;
}

// Fills at least the available width and grows with the music: 15360 ticks want 15360 * 0.07 + 120
// = 1195.2 points. Taking the smaller of clip length and end_ticks avoids a blank stretch after
// the last bar when the cap was hit.
float score_painter_width(float available, std::int64_t clip_length_ticks, std::int64_t end_ticks) {
  const double ticks = static_cast<double>(std::min(clip_length_ticks, end_ticks));
  const double wanted = std::max(static_cast<double>(available), ticks * kScale + 120.0);
  return static_cast<float>(std::min(wanted, static_cast<double>(kScoreMaxWidth)));
}

// Both ends are converted to ticks and then subtracted. Converting the length alone would be wrong
// across a tempo change, because the ticks in a stretch of samples depend on where it lies. The
// returned length is at least 1.
std::pair<std::int64_t, std::int64_t> clip_tick_span(const model::Session& session, const model::Clip& clip) {
  const std::int64_t start = timebase::sample_to_tick(session.tempo, clip.start, session.sample_rate);
  const std::int64_t end = timebase::sample_to_tick(session.tempo, sat_end(clip.start, clip.length), session.sample_rate);
  std::int64_t length = 0;
  if (__builtin_sub_overflow(end, start, &length)) length = std::numeric_limits<std::int64_t>::max();
  return {start, std::max<std::int64_t>(length, 1)};
}

// Computes geometry only and draws nothing; paint_grand_staff turns the result into draw calls.
// Coordinates are absolute, based on left and top, while note starts are ticks from the start of
// the clip, like the bar offsets.
GrandStaffPicture layout_grand_staff(float left, float top, float width, const timebase::TempoIndex& tempo,
                                     std::int64_t clip_start_tick, std::int64_t clip_length_ticks,
                                     std::span<const model::Note> notes) {
  GrandStaffPicture pic;
  const float right = left + width;
  const float middle = top + kMiddle;
  pic.rect = {left, top, right, top + kHeight};
  auto line = [&](float x1, float y1, float x2, float y2, float w, ScoreInk ink) {
    pic.lines.push_back({{x1, y1}, {x2, y2}, w, ink});
  };
  // Five lines for each staff. Position 0 is left out because middle C gets a ledger line only
  // where a note needs it.
  for (int p : {2, 4, 6, 8, 10, -2, -4, -6, -8, -10}) {
    const float y = middle - kStep * static_cast<float>(p);
    line(left + 10, y, right - 10, y, 1.0f, ScoreInk::Staff);
  }
  pic.treble_clef = treble_clef_path(left + 22, middle - 4 * kStep);
  // This dot sits on the last control point of the clef path, (-0.3, 1.95) in staff spaces, and so
  // finishes the hook.
  pic.dots.push_back({{left + 22 - 0.3f * 2 * kStep, middle - 4 * kStep + 1.95f * 2 * kStep}, 2.4f});
  // The bass clef is centred 24 points below the middle, at position -4, the F line. The two small
  // dots further down lie one step above and below that line.
  pic.dots.push_back({{left + 14, middle + 24}, 3.0f});
  for (const PointF& q : spiral_points(0, 20, left + 18, middle + 24)) pic.bass_clef.push_back({q.x, q.y});
  pic.dots.push_back({{left + 32, middle + 18}, 1.8f});
  pic.dots.push_back({{left + 32, middle + 30}, 1.8f});
  line(left + 10, middle - 60, left + 10, middle + 60, 2.0f, ScoreInk::System);

  const ScoreBars bars = score_bars(tempo, clip_start_tick, clip_length_ticks);
  for (const auto& bar : bars.bars) {
    const float x = left + kFirstColumn + kScale * static_cast<float>(bar.offset);
    // Bar offsets increase, so once one bar falls outside the picture the later ones do too.
    if (x - 8 > right) break;
    // The line stands 8 points before the bar's tick position, so a note on the first beat does
    // not cover it.
    line(x - 8, middle - 60, x - 8, middle + 60, 1.0f, ScoreInk::Bar);
    pic.texts.push_back({{x - 6, middle - 72}, fmt::format("{}", bar.number), 9.0f, ScoreTextKind::BarNumber});
  }

  for (const auto& n : notes) {
    // Past the last drawn bar (or the painter) a note has no place.
    const float x = left + kFirstColumn + kScale * static_cast<float>(n.start);
    if (n.start > bars.end_ticks || x > right) {
      ++pic.notes_skipped;
      continue;
    }
    const StaffPlace place = staff_place(n.pitch);
    const float y = middle - kStep * static_cast<float>(place.position);
    for (int q : ledger_positions(place.position)) {
      const float ly = middle - kStep * static_cast<float>(q);
      // The line reaches 7 points to each side, 2 beyond the note head's horizontal radius of 5.
      line(x - 7, ly, x + 7, ly, 1.0f, ScoreInk::Ledger);
    }
    const NoteShape shape = note_shape(place.position, n.length);
    pic.heads.push_back({{x, y}, shape.hollow});
    if (place.sharp) pic.texts.push_back({{x - 12, y}, "\xE2\x99\xAF", 12.0f, ScoreTextKind::Sharp});
    if (shape.stem == StemDirection::None) continue;
    const bool up = shape.stem == StemDirection::Up;
    // The stem is set 4.5 points from the centre, just inside the head's edge, so the two join
    // without a gap.
    const float sx = up ? x + 4.5f : x - 4.5f;
    const float end = up ? y - 26 : y + 26;
    line(sx, y, sx, end, 1.2f, ScoreInk::Stem);
    // Flags start at the stem's free end and run back toward the head, so both the spacing and the
    // slant change sign with the stem's direction. With the stem up, the first flag starts at y -
    // 26 and the second at y - 20.
    const float d = up ? 6.0f : -6.0f, h = up ? 10.0f : -10.0f;
    for (int k = 0; k < shape.flags; ++k) {
      const float y0 = end + static_cast<float>(k) * d;
      line(sx, y0, sx + 8, y0 + h, 1.6f, ScoreInk::Flag);
    }
  }
  return pic;
}

namespace {

ImU32 ink_colour() { return IM_COL32(20, 20, 24, 255); }

// Later shapes cover earlier ones: the paper comes first, then lines, dots and clefs, then heads
// and texts. The ink is a fixed dark colour because the paper is light in any theme.
void paint_grand_staff(const GrandStaffPicture& pic) {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImU32 ink = ink_colour();
  dl->AddRectFilled(ImVec2(pic.rect[0], pic.rect[1]), ImVec2(pic.rect[2], pic.rect[3]), IM_COL32(246, 243, 236, 255),
                    4.0f);
  for (const auto& l : pic.lines) dl->AddLine(ImVec2(l.a[0], l.a[1]), ImVec2(l.b[0], l.b[1]), ink, l.width);
  for (const auto& d : pic.dots) dl->AddCircleFilled(ImVec2(d.centre[0], d.centre[1]), d.radius, ink);
  if (!pic.bass_clef.empty()) {
    std::vector<ImVec2> pts;
    pts.reserve(pic.bass_clef.size());
    for (const auto& p : pic.bass_clef) pts.emplace_back(p[0], p[1]);
    dl->AddPolyline(pts.data(), static_cast<int>(pts.size()), ink, ImDrawFlags_None, 2.2f);
  }
  if (!pic.treble_clef.empty()) {
    std::vector<ImVec2> pts;
    pts.reserve(pic.treble_clef.size());
    for (const auto& p : pic.treble_clef) pts.emplace_back(p[0], p[1]);
    dl->AddPolyline(pts.data(), static_cast<int>(pts.size()), ink, ImDrawFlags_None, 1.8f);
  }
  for (const auto& h : pic.heads) {
    // The toolkit has no ellipse: a 20-sided polygon with radii 5 and 3.75.
    ImVec2 pts[20];
    // The angle stops one step short of a full turn so that the first point is not repeated; the
    // closed polyline and the fill join the ends.
    for (int i = 0; i < 20; ++i) {
      const float a = 6.2831853f * static_cast<float>(i) / 20.0f;
      pts[i] = ImVec2(h.centre[0] + 5.0f * std::cos(a), h.centre[1] + 3.75f * std::sin(a));
    }
    if (h.hollow) dl->AddPolyline(pts, 20, ink, ImDrawFlags_Closed, 1.6f);
    else dl->AddConvexPolyFilled(pts, 20, ink);
  }
  for (const auto& t : pic.texts) {
    const SizedFont sized = sized_font(FontFamily::Proportional, t.size, t.text);
    ImFont* font = sized.font ? sized.font : ImGui::GetFont();
    const ImVec2 size = font->CalcTextSizeA(sized.size, 1e9f, 0.0f, t.text.c_str());
    ImVec2 at(t.at[0] - size.x / 2, t.at[1] - size.y / 2);
    ImU32 colour = ink;
    // A bar number starts at its point and stands on it, while a sharp is centred on its point.
    if (t.kind == ScoreTextKind::BarNumber) {
      at = ImVec2(t.at[0], t.at[1] - size.y);
      colour = IM_COL32(120, 110, 100, 255);
    }
    dl->AddText(font, sized.size, at, colour, t.text.c_str());
  }
}

// The clip of that id in the active playlists, and the first track (in
// session order) that holds it.
std::optional<std::pair<const model::Clip*, const model::Track*>> find_clip_and_track(const model::Session& s,
                                                                                       std::uint64_t id) {
  for (const auto& t : s.tracks) {
    const model::Playlist* pl = t.active();
    // A track may have no active playlist. Clips in inactive playlists are not searched.
    if (!pl) continue;
    for (const auto& c : pl->clips)
      if (c.id == id) return std::pair{&c, &t};
  }
  return std::nullopt;
}

void score_editor_body_ui(UiApp& app) {
  const model::Session& s = app.engine().session();
  const auto target = midi_edit_target(s);
  const auto found = target ? find_clip_and_track(s, *target) : std::nullopt;
  if (!found) {
    ImGui::TextUnformatted("Select a MIDI clip or MIDI track.");
    return;
  }
  // Both pointers refer into the session, so they must not be kept beyond this frame's drawing.
  const auto& [clip, track] = *found;
  const auto* midi = std::get_if<model::MidiContent>(&clip->content);
  // A target whose content is not MIDI leaves the window body empty.
  if (!midi) return;
  const std::string heading = fmt::format("{} — {}", track->name, clip->name);
  const SizedFont bold = sized_font(FontFamily::Bold, 13.0f, heading);
  ImFont* font = bold.font ? bold.font : ImGui::GetFont();
  const ImVec2 heading_size = font->CalcTextSizeA(bold.size, 1e9f, 0.0f, heading.c_str());
  ImGui::GetWindowDrawList()->AddText(font, bold.size, ImGui::GetCursorScreenPos(), ImGui::GetColorU32(ImGuiCol_Text),
                                      heading.c_str());
  ImGui::Dummy(heading_size);

  const auto [start_tick, length_ticks] = clip_tick_span(s, *clip);
  const timebase::TempoIndex tempo(s.tempo, s.sample_rate);
  // These bars serve only to find the width. layout_grand_staff works them out again from the same
  // inputs, so both agree on where the score ends.
  const ScoreBars bars = score_bars(tempo, start_tick, length_ticks);
  {
    // The height includes the scroll bar, so that it does not cover the bottom of the score when
    // it appears.
    ImGui::BeginChild("score_scroll", ImVec2(0, kHeight + ImGui::GetStyle().ScrollbarSize + 4.0f), false,
                      ImGuiWindowFlags_HorizontalScrollbar);
    const float avail = ImGui::GetContentRegionAvail().x;
    const float width = score_painter_width(avail, length_ticks, bars.end_ticks);
    // The cursor's screen position already includes the child's scroll offset, so the picture
    // moves with scrolling without further arithmetic.
    const ImVec2 origin = ImGui::GetCursorScreenPos();
    // The dummy item gives the child its content width; draw list calls alone would leave nothing
    // to scroll.
    ImGui::Dummy(ImVec2(width, kHeight));
    paint_grand_staff(layout_grand_staff(origin.x, origin.y, width, tempo, start_tick, length_ticks,
                                         midi->sequence.notes));
    // ImGui requires this call whatever BeginChild returned.
    ImGui::EndChild();
  }
  ImGui::TextDisabled("Notation view of the MIDI clip; edit notes in the MIDI Editor or Event List.");
}

}  // namespace

void score_editor_window_ui(UiApp& app, InputWindow in) {
  if (!app.ui_state.show_score || app.floating_window_host(window_key(&UiState::show_score)) != in) return;
  bool open = true;
  ImGui::SetNextWindowSize(ImVec2(900, 340), ImGuiCond_FirstUseEver);
  {
    gui::WindowScope win("Score Editor", &open);
    if (win) score_editor_body_ui(app);
  }
  // The close button clears the local flag, which is copied to the stored state after the window
  // scope has ended.
  if (!open) app.ui_state.show_score = false;
}

}  // namespace ostrel::ui_shell
