// The track header of an Edit row: layout, painting, gestures and meter.
#include "ostrel/ui_shell/edit/track_header.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <nlohmann/json.hpp>

#include "described_items.hpp"
#include "edit/edit_paint.hpp"
#include "mix/text_fit.hpp"
#include "overlapped_item.hpp"
#include "ostrel/engine/engine.hpp"
#include "ostrel/engine/plugin_lookup.hpp"
#include "ostrel/model/session.hpp"
#include "ostrel/ui_shell/edit/automation_lane.hpp"
#include "ostrel/ui_shell/edit/edit_menus.hpp"
#include "ostrel/ui_shell/edit/timeline_drag.hpp"
#include "ostrel/ui_shell/widget_descriptions.hpp"
#include "ostrel/ui_shell/edit_hit_tests.hpp"
#include "ostrel/ui_shell/list_builders.hpp"
#include "ostrel/ui_shell/mix/fader_meter.hpp"
#include "ostrel/ui_shell/mix/plugin_slots.hpp"
#include "ostrel/ui_shell/ui_app.hpp"

namespace ostrel::ui_shell {

namespace {

using namespace edit_paint;
using Kind = model::TrackKind;
using E = HeaderElement;

// Index-matched with kPresetKinds, so a new preset needs an entry at the same position in both
// arrays. The ascending order matters too: snap_track_height breaks ties in favour of the earlier,
// smaller entry.
constexpr float kPresetPoints[] = {16, 24, 46, 88, 132, 220, 440};
constexpr model::TrackHeight::Kind kPresetKinds[] = {
    model::TrackHeight::Kind::Micro, model::TrackHeight::Kind::Mini,  model::TrackHeight::Kind::Small,
    model::TrackHeight::Kind::Medium, model::TrackHeight::Kind::Large, model::TrackHeight::Kind::Jumbo,
    model::TrackHeight::Kind::Extreme};

bool is_one_of(Kind k, std::initializer_list<Kind> kinds) { return std::find(kinds.begin(), kinds.end(), k) != kinds.end(); }

// ---- colours ----
using C8 = std::array<std::uint8_t, 4>;
// Rounds to the nearest byte: 127.6 becomes 128.1 and truncates to 128. The clamp must come before
// the cast, because converting an out-of-range double to an 8-bit integer is undefined.
std::uint8_t chan(double v) { return static_cast<std::uint8_t>(std::clamp(v + 0.5, 0.0, 255.0)); }
C8 c8(std::uint8_t r, std::uint8_t g, std::uint8_t b) { return {r, g, b, 255}; }
// Linear blend from a at t = 0 to b at t = 1, alpha included.
C8 mixc(C8 a, C8 b, double t) {
  return {chan(a[0] * (1 - t) + b[0] * t), chan(a[1] * (1 - t) + b[1] * t), chan(a[2] * (1 - t) + b[2] * t),
          chan(a[3] * (1 - t) + b[3] * t)};
}
// Scales the brightness only. The result is opaque whatever alpha came in, unlike darken and
// brighten, which carry alpha through.
C8 scalec(C8 c, double k) { return {chan(c[0] * k), chan(c[1] * k), chan(c[2] * k), 255}; }
// Equivalent to laying black of opacity t over the colour: the channels shrink while alpha climbs
// towards 255, so an opaque input stays opaque.
C8 darken(C8 c, double t) {
  return {chan(c[0] * (1 - t)), chan(c[1] * (1 - t)), chan(c[2] * (1 - t)), chan(c[3] * (1 - t) + 255 * t)};
}
// An 8% blend towards white, since 255 * 0.08 = 20.4: black rises to 20 and white stays at 255.
// Alpha is left as it was.
C8 brighten(C8 c) { return {chan(c[0] * 0.92 + 20.4), chan(c[1] * 0.92 + 20.4), chan(c[2] * 0.92 + 20.4), c[3]}; }
mix::Color mc(C8 c) { return mix::Color{c[0], c[1], c[2], c[3]}; }
// The colours here are premultiplied; the toolkit takes straight alpha.
ImU32 u32(C8 c) { return col(mc(c)); }
Rgb8 rgb8(C8 c) { return {c[0], c[1], c[2]}; }

// palette() fills this by position, so the field order here must match both of its lists. A field
// added without a value in each list would become all zeros, which is transparent, rather than
// fail to compile.
struct Palette {
  C8 text, muted, highlight, on_text, off_top, off_bottom, frozen_top, frozen_bottom;
  C8 record, input, solo, mute, read, touch, latch, write;
};
Palette palette(bool light) {
  if (light)
    return {c8(24, 25, 28),    c8(68, 70, 76),    c8(224, 232, 244), c8(16, 17, 20),  c8(244, 245, 247),
            c8(214, 216, 220), c8(190, 210, 240), c8(160, 186, 228), c8(190, 42, 38), c8(45, 126, 64),
            c8(178, 145, 20),  c8(194, 106, 22),  c8(52, 142, 68),   c8(180, 122, 24), c8(118, 80, 170),
            c8(190, 50, 45)};
  return {c8(214, 214, 214), c8(150, 150, 152), c8(232, 232, 232), c8(16, 16, 16),  c8(92, 92, 92),
          c8(75, 75, 75),    c8(66, 96, 146),   c8(50, 76, 120),   c8(214, 52, 46), c8(70, 170, 90),
          c8(222, 196, 52),  c8(232, 148, 40),  c8(96, 200, 110),  c8(230, 170, 50), c8(160, 120, 220),
          c8(220, 70, 60)};
}

// Moves a rectangle from the header-relative coordinates of track_header_layout to the screen
// position of the row.
EditRect offset(const EditRect& r, float x0, float y0) { return {r.left + x0, r.top + y0, r.right + x0, r.bottom + y0}; }

// What one rectangle reported in the current frame. The left button drives clicked, held,
// activated and deactivated; secondary is the right button.
struct Widget {
  bool clicked = false, hovered = false, held = false, activated = false, deactivated = false;
  bool secondary = false, double_release = false;
  ImGuiID id = 0;
};
// Registers a rectangle; `overlap` lets widgets registered later take the
// pointer over it.
Widget register_widget(const EditRect& r, ImGuiID id, bool overlap) {
  Widget w;
  w.id = id;
  const ImRect bb(r.left, r.top, r.right, r.bottom);
  // ItemAdd returns false for a clipped item. The caller then gets the id with every flag false,
  // so it can go on painting without a special case.
  if (!ImGui::ItemAdd(bb, id)) return w;
  const ImGuiButtonFlags flags = ImGuiButtonFlags_MouseButtonLeft;
  w.clicked = overlap ? background_button_behavior(bb, id, &w.hovered, &w.held, flags)
                      : ImGui::ButtonBehavior(bb, id, &w.hovered, &w.held, flags);
  // These two query the last item submitted, so they have to be read before anything else is
  // registered.
  w.activated = ImGui::IsItemActivated();
  w.deactivated = ImGui::IsItemDeactivated();
  // Fires on the press of the right button, whereas clicked fires on the release of the left one.
  w.secondary = w.hovered && ImGui::IsMouseClicked(ImGuiMouseButton_Right);
  // The click count stays readable after the button goes up, which lets a double click be
  // recognised on its second release. clicked is true in that frame as well, so a caller that
  // treats them differently has to test double_release first.
  w.double_release = w.clicked && ImGui::GetIO().MouseClickedLastCount[0] == 2;
  return w;
}

ImGuiID salt_id(std::string_view salt, std::uint64_t track) {
  // Gives keys such as "name#7", so the same control on two tracks gets different ids. GetID also
  // hashes in the current ID stack, so a popup's opener and its popup_body call must compute the
  // id at the same stack level.
  const std::string key = fmt::format("{}#{}", salt, track);
  return ImGui::GetID(key.c_str());
}

void tooltip(const Widget& w, std::string_view text) {
  if (w.hovered && !text.empty()) gui::hover_text(text);
}

// These strings seed the widget ids, and for Record, Input, Solo and Mute they are also the
// tooltip, the description and the source of the painted letter. Rewording one of those four
// changes both its id and what the user reads. Elastic and Instrument can share "field" because no
// track kind has both.
std::string_view element_salt(E e) {
  switch (e) {
    case E::HeightEdge: return "hedge";
    case E::Background: return "hdr";
    case E::ColourDot: return "options";
    case E::AutomationLaneBox: return "auto_lane";
    case E::Name: return "name";
    case E::Playlists: return "pl";
    case E::Record: return "Record enable";
    case E::Input: return "Input monitoring";
    case E::Solo: return "Solo";
    case E::Mute: return "Mute";
    case E::View: return "view";
    case E::Freeze: return "freeze";
    case E::Voice: return "voice";
    case E::AutomationMode: return "auto_mode";
    case E::Timebase: return "timebase";
    case E::Elastic:
    case E::Instrument: return "field";
    case E::Meter: return "";
  }
  return "";
}

// True when this track is not soloed but some other track is. The track passed in may be a
// different copy from the one in the session, so its own entry is excluded by id rather than by
// address.
bool silenced_by_solo(const model::Session& s, const model::Track& t) {
  if (t.mixer.solo) return false;
  return std::any_of(s.tracks.begin(), s.tracks.end(), [&](const model::Track& o) { return o.id != t.id && o.mixer.solo; });
}

// An empty slot and a plugin that the lookup doesn't find both read "no instrument".
std::string instrument_name(const model::Track& t) {
  if (!t.instrument) return "no instrument";
  if (const dsp::PluginDescriptor* d = engine::find_plugin(t.instrument->plugin)) return std::string(d->name);
  return "no instrument";
}

C8 mode_colour(model::AutomationMode m, const Palette& p) {
  switch (m) {
    case model::AutomationMode::Read: return p.read;
    case model::AutomationMode::Touch:
    case model::AutomationMode::TouchLatch: return p.touch;
    case model::AutomationMode::Latch: return p.latch;
    case model::AutomationMode::Write: return p.write;
    default: return p.muted;
  }
}

// A second click on the same control closes its popup instead of reopening it. Closing to level 0
// clears the whole popup stack, including submenus opened from that popup.
void open_popup_toggle(ImGuiID id, bool clicked) {
  if (!clicked) return;
  if (ImGui::IsPopupOpen(id, 0)) {
    ImGui::ClosePopupToLevel(0, true);
  } else {
    ImGui::OpenPopupEx(id);
  }
}

void popup_body(ImGuiID id, const std::function<void()>& body, ImGuiWindowFlags extra = 0) {
  // The body is called only in frames where the popup is open, so menu contents cost nothing
  // otherwise. EndPopup must pair only with a BeginPopupEx that returned true.
  if (!ImGui::IsPopupOpen(id, 0)) return;
  if (ImGui::BeginPopupEx(id, ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoTitleBar |
                                  ImGuiWindowFlags_NoSavedSettings | extra)) {
    body();
    ImGui::EndPopup();
  }
}

}  // namespace

// Returns rectangles relative to the header's top left corner, in a column 136 points wide.
// Controls appear in rows as the height allows, each threshold lying just past the row's lower
// edge. At 46 points the toggles show but not the view button; at 88 the view, freeze, voice and
// automation mode controls are added; 132 also has room for the timebase row. The order of the
// list is the order of registration, so Background has to precede the controls lying on it.
std::vector<HeaderItem> track_header_layout(model::TrackKind kind, float h, int folder_levels) {
  std::vector<HeaderItem> out;
  // Ten points per folder level, applied to the left edge of the name only. The cap of six levels
  // leaves the name box 37 points wide, from 76 to 113.
  const float indent = 10.0f * static_cast<float>(std::clamp(folder_levels, 0, 6));
  // A band six points tall that straddles the row's lower border, reaching two points into the row
  // below.
  out.push_back({E::HeightEdge, {0, h - 4, 136, h + 2}});
  out.push_back({E::Background, {0, 0, 136, h}});
  out.push_back({E::ColourDot, {2, 2, 12, 12}});
  if (h >= 40 && is_one_of(kind, {Kind::Audio, Kind::Midi, Kind::Instrument, Kind::Video}))
    out.push_back({E::AutomationLaneBox, {3, h - 12, 12, h - 3}});
  out.push_back({E::Name, {16 + indent, 1.5f, 113, 16.5f}});
  out.push_back({E::Playlists, {114, 1, 125, 15.5f}});
  if (h >= 37) {
    const bool rec_in = is_one_of(kind, {Kind::Audio, Kind::Midi, Kind::Instrument, Kind::Video});
    const bool solo_mute = kind != Kind::Master;
    int i = 0;
    auto add = [&](E e) {
      // i advances only for buttons that are really added, so they pack to the left. An audio
      // track has Record, Input, Solo and Mute at x = 23, 49, 75 and 101, while an aux track has
      // Solo at 23 and Mute at 49.
      const float x = 23.0f + 26.0f * static_cast<float>(i++);
      out.push_back({e, {x, 20, x + 16, 36}});
    };
    if (rec_in) {
      add(E::Record);
      add(E::Input);
    }
    if (solo_mute) {
      add(E::Solo);
      add(E::Mute);
    }
  }
  if (h >= 58) out.push_back({E::View, {17, 39, 122, 56}});
  if (h >= 76) {
    if (is_one_of(kind, {Kind::Audio, Kind::Aux, Kind::Instrument})) out.push_back({E::Freeze, {17, 57, 30, 74}});
    if (is_one_of(kind, {Kind::Audio, Kind::Aux, Kind::Midi, Kind::Instrument, Kind::Video}))
      out.push_back({E::Voice, {31, 57, 62, 74}});
    out.push_back({E::AutomationMode, {63, 57, 122, 74}});
  }
  if (h >= 94) {
    if (is_one_of(kind, {Kind::Audio, Kind::Midi, Kind::Instrument, Kind::Video}))
      out.push_back({E::Timebase, {17, 75, 30, 92}});
    // Elastic and Instrument occupy the same box, which works because each belongs to a single
    // kind. Midi and video tracks show the timebase button alone in this row.
    if (kind == Kind::Audio) out.push_back({E::Elastic, {30, 75, 122, 92}});
    if (kind == Kind::Instrument) out.push_back({E::Instrument, {30, 75, 122, 92}});
  }
  out.push_back({E::Meter, {128, 1, 136, h - 1.5f}});
  return out;
}

int header_folder_levels(const model::Session& session, const model::Track& track) {
  int levels = 0;
  const model::Track* cur = &track;
  // The limit of six matches the indent cap in track_header_layout and also ends the walk if
  // folders ever refer to each other in a circle. A parent id that is not in the session stops the
  // count at the levels found so far.
  while (levels < 6 && cur->folder) {
    const model::Track* parent = session.track_by_id(*cur->folder);
    if (!parent) break;
    ++levels;
    cur = parent;
  }
  return levels;
}

// With free_sizing the height is any whole number of points from 16 to 440; without it the nearest
// preset wins.
model::TrackHeight snap_track_height(float points, bool free_sizing) {
  if (free_sizing) {
    // A NaN or infinite input becomes 16 before clamping, since lround has no usable result for
    // it.
    const float clamped = std::clamp(std::isfinite(points) ? points : 16.0f, 16.0f, 440.0f);
    const auto n = static_cast<std::uint16_t>(std::lround(clamped));
    // A free size that lands on a preset value returns the preset itself: 88.4 rounds to 88 and
    // gives Medium, while 90 gives a custom height.
    for (std::size_t i = 0; i < std::size(kPresetPoints); ++i)
      if (kPresetPoints[i] == n) return model::TrackHeight(kPresetKinds[i]);
    return model::TrackHeight::custom(n);
  }
  std::size_t best = 0;
  long long best_key = std::numeric_limits<long long>::max();
  for (std::size_t i = 0; i < std::size(kPresetPoints); ++i) {
    // Distances are compared in whole tenths of a point, and the strict comparison below keeps the
    // first of two equals: 67 is 21 away from both 46 and 88, so it snaps to 46. For a NaN or
    // infinite input every key is the maximum, none beats the initial best_key, and the result
    // stays at the first preset, Micro. The cap of 1e18 keeps the cast within range.
    const double d = std::abs(static_cast<double>(kPresetPoints[i]) - points) * 10.0;
    const long long key = std::isfinite(d) ? static_cast<long long>(std::min(d, 1e18)) : std::numeric_limits<long long>::max();
    if (key < best_key) {
      best_key = key;
      best = i;
    }
  }
  return model::TrackHeight(kPresetKinds[best]);
}

std::vector<std::uint64_t> height_drag_targets(const model::Session& s, std::uint64_t track, bool alt, bool shift) {
  // The dragged track, and with Alt the visible tracks, or with Alt+Shift
  // the selected ones: the same targets as the height keys.
  const std::uint64_t dragged[] = {track};
  return target_track_ids(dragged, alt, shift, s);
}

std::optional<std::size_t> reorder_target(const model::Session& s, const std::vector<EditRow>& rows,
                                          std::uint64_t track, float y) {
  auto index_of = [&](std::uint64_t id) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < s.tracks.size(); ++i)
      if (s.tracks[i].id == id) return i;
    return std::nullopt;
  };
  // The pointer's slot is in front of the first row whose middle lies below it, or at the end if
  // there is none. This relies on rows running from top to bottom. The result is an index into
  // s.tracks, not into the rows, so tracks without a row still count.
  std::size_t target = s.tracks.size();
  for (const EditRow& r : rows) {
    if (y < (r.rect.top + r.rect.bottom) * 0.5f) {
      target = index_of(r.track_id).value_or(s.tracks.size());
      break;
    }
  }
  const std::size_t origin = index_of(track).value_or(0);
  // Taking the track out of its old place shifts later ones up by one. With A, B, C, D, dropping A
  // just above the middle of D gives slot 3, which becomes 2 and yields B, C, A, D. The slots
  // directly before and after the track both reduce to its own index, and so return nullopt.
  if (origin < target) --target;
  if (target == origin) return std::nullopt;
  return target;
}

// ---- meter ----

TrackMeterReading track_meter_reading(const UiApp& app, std::uint64_t track) {
  TrackMeterReading r;
  auto it = app.meters.find(track);
  // A track with no meter entry gets the default reading. Below, the names shift: the meter's peak
  // values become the level drawn as bars, and its hold values become the peak drawn as a line.
  if (it == app.meters.end()) return r;
  r.level = {it->second.peak_l, it->second.peak_r};
  r.peak = {it->second.hold_l, it->second.hold_r};
  r.clipped = it->second.clipped;
  return r;
}

// Converts a linear level to a position on the scale of the Mix window's meter. The zone borders
// 0.58 and 0.895 in paint_header_meter are positions on this scale, not levels.
float header_meter_fraction(float v) { return mix::meter_position_linear(v); }

// Takes the whole header rectangle and paints an eight-point strip along its right edge: black
// backing, a clip lamp at the top, then one bar for mono or two otherwise. Painting runs from back
// to front, with each dim zone laid down before its lit part.
void paint_header_meter(ImDrawList* dl, const EditRect& header, const TrackMeterReading& m, bool mono, bool light) {
  if (!dl) return;
  const float x1 = header.right, y0 = header.top, y1 = header.bottom;
  const C8 green = light ? c8(36, 160, 58) : c8(60, 200, 80);
  const C8 yellow = light ? c8(190, 162, 20) : c8(230, 210, 60);
  const C8 red = light ? c8(195, 42, 35) : c8(230, 50, 40);
  auto dim = [](C8 c) -> C8 {
    // 18% opacity in premultiplied form: the channels are scaled by the same factor that gives the
    // alpha, 255 * 0.18 rounded to 46. Changing one without the other would shift the tint.
    auto f = [](std::uint8_t v) { return static_cast<std::uint8_t>(v * 0.18 + 0.5); };
    return {f(c[0]), f(c[1]), f(c[2]), 46};
  };
  auto fill = [&](float l, float t, float r, float b, C8 c) { dl->AddRectFilled(ImVec2(l, t), ImVec2(r, b), u32(c)); };
  fill(x1 - 8, y0 + 1, x1, y1 - 1.5f, c8(0, 0, 0));
  fill(x1 - 7, y0 + 2, x1 - 1, y0 + 6, m.clipped ? red : dim(red));
  const float top = y0 + 7, bottom = y1 - 2.5f, H = bottom - top;
  const int n = mono ? 1 : 2;
  // Six points are shared by the bars, with a one-point gap between two: mono gets 6, stereo gets
  // (6 - 1) / 2 = 2.5 each.
  const float w = (6.0f - static_cast<float>(n - 1)) / static_cast<float>(n);
  for (int i = 0; i < n; ++i) {
    const float bx0 = (x1 - 7) + static_cast<float>(i) * (w + 1), bx1 = bx0 + w;
    // The level lights the zones from the bottom up. At L = 0.7 the green zone is full, yellow is
    // lit from 0.58 to 0.7, and red stays dim. Each min stops a zone at its upper border, and the
    // last one keeps a level above 1 inside the strip.
    const float L = header_meter_fraction(m.level[static_cast<std::size_t>(i)]);
    fill(bx0, bottom - 0.58f * H, bx1, bottom, dim(green));
    if (L > 0) fill(bx0, bottom - H * std::min(L, 0.58f), bx1, bottom, green);
    fill(bx0, bottom - 0.895f * H, bx1, bottom - 0.58f * H, dim(yellow));
    if (L > 0.58f) fill(bx0, bottom - H * std::min(L, 0.895f), bx1, bottom - 0.58f * H, yellow);
    fill(bx0, top, bx1, bottom - 0.895f * H, dim(red));
    if (L > 0.895f) fill(bx0, bottom - H * std::min(L, 1.0f), bx1, bottom - 0.895f * H, red);
    const float P = header_meter_fraction(m.peak[static_cast<std::size_t>(i)]);
    // The hold line is left out near zero, so a silent track has no line resting on the bottom of
    // its meter.
    if (P > 0.01f) {
      const float y = bottom - H * P;
      dl->AddLine(ImVec2(bx0, y), ImVec2(bx1, y), u32(P > 0.895f ? red : yellow), 1.0f);
    }
  }
}

// ---- the header ----

void track_header_ui(UiApp& app, const model::Track& track, const EditRect& rect, bool selected,
                     std::array<std::uint8_t, 3> row_fill) {
  // The snapshot is kept in a local because s, and live further down, are borrowed from it until
  // the end of the function. Commands run below don't alter what this pass reads from s; their
  // effect is picked up from a later snapshot.
  const engine::SessionRef snapshot = app.engine().snapshot();
  const model::Session& s = *snapshot;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const bool light = light_theme();
  const Palette p = palette(light);
  const float x0 = rect.left, y0 = rect.top, h = rect.bottom - rect.top;
  const std::uint64_t id = track.id;
  const C8 track_colour = c8(track.color.r, track.color.g, track.color.b);
  const C8 dark_track = scalec(track_colour, 0.2);
  const C8 fill_c = c8(row_fill[0], row_fill[1], row_fill[2]);
  // The view string names either an automation parameter or an ordinary view such as "waveform" or
  // "notes"; only the former parses.
  const bool is_auto_view = model::AutoParam::parse(track.view).has_value();
  const Modifiers mods = frame_modifiers();
  auto layout = track_header_layout(track.kind, h, header_folder_levels(s, track));
  // The edge senses drags only: it takes its band from the background (which
  // senses clicks only), so it is registered after everything else.
  std::stable_partition(layout.begin(), layout.end(), [](const HeaderItem& i) { return i.element != E::HeightEdge; });

  for (const HeaderItem& item : layout) {
    const EditRect r = offset(item.rect, x0, y0);
    // The meter is paint only, so it gets no id and no hit area. It is handed the full header, as
    // paint_header_meter works out the strip itself.
    if (item.element == E::Meter) {
      paint_header_meter(dl, EditRect{x0, y0, x0 + 136, y0 + h},
                         track_meter_reading(app, id), track.format.layout == model::ChannelFormat::Layout::Mono, light);
      continue;
    }
    const ImGuiID wid = salt_id(element_salt(item.element), id);
    // header_button takes the id and reports the interaction itself, so these three must not pass
    // through register_widget as well. A click only toggles a popup id here; the menu is submitted
    // after the loop.
    if (item.element == E::View || item.element == E::Voice || item.element == E::AutomationMode) {
      HeaderButtonResponse b;
      if (item.element == E::View) {
        b = header_button(r, wid, track_view_label(track.view), rgb8(p.text), true);
        open_popup_toggle(salt_id("view_popup", id), b.clicked);
      } else if (item.element == E::Voice) {
        b = header_button(r, wid, track.inactive ? "off" : "dyn", rgb8(track.inactive ? p.muted : p.text), false);
        if (b.hovered) gui::hover_text("Voice: dyn plays the track, off makes it inactive");
        open_popup_toggle(salt_id("voice_popup", id), b.clicked);
      } else {
        const model::AutomationMode mode = track.mixer.automation_mode;
        b = header_button(r, wid, model::automation_mode_label(mode), rgb8(mode_colour(mode, p)), true);
        open_popup_toggle(salt_id("auto_mode_popup", id), b.clicked);
      }
      continue;
    }
    const bool overlap = item.element == E::Background;
    // Registered before painting, so that the hover state already affects the colours drawn in
    // this frame.
    const Widget w = register_widget(r, wid, overlap);
    const float cx = (r.left + r.right) * 0.5f, cy = (r.top + r.bottom) * 0.5f;
    switch (item.element) {
      case E::HeightEdge: {
        if (w.hovered || w.held) ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeNS);
        // The height at the press is remembered because track.height changes while the drag goes
        // on. Each frame adds the whole mouse travel to that starting value, so snapping errors
        // don't build up.
        if (w.activated) app.widget_memory.insert<model::TrackHeight>(wid, track.height);
        const ImGuiIO& io = ImGui::GetIO();
        // A press without vertical movement does nothing; otherwise merely clicking the edge would
        // snap a custom height to a preset.
        if (w.held && ImGui::IsMousePosValid(&io.MousePos) && io.MousePos.y != io.MouseClickedPos[0].y) {
          const auto remembered = app.widget_memory.get<model::TrackHeight>(wid);
          const float start = (remembered ? *remembered : track.height).pixels();
          const float wanted = start + (io.MousePos.y - io.MouseClickedPos[0].y);
          // Starting from 46, a pull of 30 points asks for 76, which snaps to 88. With the command
          // modifier held it stays at 76.
          const model::TrackHeight next = snap_track_height(wanted, mods.command);
          const auto targets = height_drag_targets(s, id, mods.alt, mods.shift);
          // The drag is evaluated on every frame the button is held, so a command is sent only
          // when at least one target would change. Targets no longer in the session are ignored.
          const bool differs = std::any_of(targets.begin(), targets.end(), [&](std::uint64_t t) {
            const model::Track* tt = s.track_by_id(t);
            return tt && !(tt->height == next);
          });
          if (differs) {
            // The merge key holds the dragged track's id, so it remains the same for the whole
            // drag even if the modifiers change the set of targets.
            app.run_merged("track.height", Json{{"tracks", targets}, {"height", next.pixels()}},
                           fmt::format("track_height:{}", id));
          }
        }
        break;
      }
      case E::Background:
        if (w.clicked) select_track_click(app, id, mods, folder_visible_track_ids(s.tracks));
        // The same popup id is used by the right button on the name and by the colour dot, so all
        // three lead to one menu.
        if (w.secondary) ImGui::OpenPopupEx(salt_id("context", id));
        break;
      case E::ColourDot: {
        const C8 dot = mixc(track_colour, c8(255, 255, 255), w.hovered ? 0.6 : 0.45);
        dl->AddCircleFilled(ImVec2(x0 + 7, y0 + 7), 5.0f, u32(dot));
        const float ccx = x0 + 7, ccy = y0 + 7;
        // The triangle points right for a closed folder and down for everything else, including
        // tracks that are not folders.
        if (track.kind == Kind::Folder && !track.folder_open) {
          dl->AddTriangleFilled(ImVec2(ccx - 1.75f, ccy - 2.5f), ImVec2(ccx + 1.75f, ccy), ImVec2(ccx - 1.75f, ccy + 2.5f),
                                u32(dark_track));
        } else {
          dl->AddTriangleFilled(ImVec2(ccx - 2.5f, ccy - 1.75f), ImVec2(ccx + 2.5f, ccy - 1.75f), ImVec2(ccx, ccy + 1.75f),
                                u32(dark_track));
        }
        // On a folder, the dot opens or closes it instead of showing the options menu, which
        // remains reachable with the right button.
        if (track.kind == Kind::Folder) {
          tooltip(w, track.folder_open ? "Close folder" : "Open folder");
          if (w.clicked) app.run_command("track.folder_toggle", Json{{"track", id}});
        } else {
          tooltip(w, "Track options");
          open_popup_toggle(salt_id("context", id), w.clicked);
        }
        break;
      }
      case E::AutomationLaneBox: {
        dl->AddRectFilled(ImVec2(r.left, r.top), ImVec2(r.right, r.bottom),
                          u32(mixc(track_colour, c8(255, 255, 255), (is_auto_view || w.hovered) ? 0.6 : 0.45)), 2.0f);
        const ImVec2 a(r.left + 2.5f, r.top + 2.5f), b(r.right - 2.5f, r.bottom - 2.5f);
        dl->AddLine(a, b, u32(dark_track), 1.0f);
        dl->AddCircleFilled(a, 1.3f, u32(dark_track));
        dl->AddCircleFilled(b, 1.3f, u32(dark_track));
        tooltip(w, is_auto_view ? "Hide automation" : "Show volume automation");
        if (w.clicked) {
          // Any automation view counts as shown, not just volume. Leaving it returns midi and
          // instrument tracks to their notes and the other kinds with this box to the waveform.
          const std::string view = !is_auto_view ? "volume"
                                   : (track.kind == Kind::Midi || track.kind == Kind::Instrument) ? "notes"
                                                                                                 : "waveform";
          app.run_command("track.view", Json{{"track", id}, {"view", view}});
        }
        break;
      }
      case E::Name: {
        C8 text_c = mixc(p.text, p.muted, 0.4);
        if (selected) {
          dl->AddRectFilled(ImVec2(r.left, r.top), ImVec2(r.right, r.bottom), u32(p.highlight), 2.0f);
          text_c = p.on_text;
        }
        std::string label = track.name;
        // The number is the one-based position among all session tracks, so hidden tracks leave
        // gaps in the visible numbering. It is added only to the painted label; the tooltip and
        // the description use the bare name.
        if (s.edit.has_flag("edit_view.track_number")) {
          std::size_t number = 0;
          for (std::size_t i = 0; i < s.tracks.size(); ++i)
            if (s.tracks[i].id == id) number = i + 1;
          label = fmt::format("{}  {}", number, track.name);
        }
        const ImVec4 clip = clip_of(r, dl);
        // A name wider than its box ends in "…", whole on hover.
        const mix::FittedText name =
            mix::fit_text(FontFamily::Bold, 12.5f, label, std::max(r.right - r.left - 3.0f, 1.0f));
        text_at(dl, FontFamily::Bold, 12.5f, r.left + 1.5f, cy, u32(text_c), name.shown, Align::Left, &clip);
        // Suppressed while the button is held, so the tooltip doesn't get in the way of a drag.
        mix::hover_whole_text(name, track.name, w.hovered && !w.held);
        describe_widget(wid, WidgetRect{r.left, r.top, r.right, r.bottom},
                        [&] { return WidgetDescription{WidgetKind::Button, true, track.name, selected}; });
        const ImGuiIO& io = ImGui::GetIO();
        // Both sides are squared distances. ImGui keeps the largest distance since the press, so
        // returning to the starting point still counts as a drag, and the value can still be read
        // in the frame of the release.
        const bool dragged = io.MouseDragMaxDistanceSqr[0] > io.MouseDragThreshold * io.MouseDragThreshold;
        if (w.held && dragged && ImGui::IsMousePosValid(&io.MousePos)) {
          ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
          std::vector<std::pair<float, float>> edges;
          edges.reserve(app.edit_view.rows.size());
          for (const EditRow& row : app.edit_view.rows) edges.emplace_back(row.rect.top, row.rect.bottom);
          // Drawn on the foreground list so that the line isn't clipped to the header and can run
          // 600 points past its right edge.
          if (const auto ly = nearest_row_edge(edges, io.MousePos.y))
            ImGui::GetForegroundDrawList()->AddLine(ImVec2(rect.left, *ly), ImVec2(rect.right + 600, *ly),
                                                    themed(col(64, 132, 196), col(62, 116, 180)), 3.0f);
        }
        // The order of these tests matters. Releasing over the name can report deactivated and
        // clicked together, so the drag is tested first to keep a move from also selecting. The
        // double click precedes the single one because clicked is set for both; its first release
        // has already selected the track.
        if (w.deactivated && dragged) {
          if (ImGui::IsMousePosValid(&io.MousePos))
            if (auto to = reorder_target(s, app.edit_view.rows, id, io.MousePos.y))
              app.run_command("track.move", Json{{"track", id}, {"to", *to}});
        } else if (w.double_release) {
          app.dialog = ModalDialog(modal::RenameTrack{track.name, id});
        } else if (w.clicked) {
          select_track_click(app, id, mods, folder_visible_track_ids(s.tracks));
        }
        if (w.secondary) ImGui::OpenPopupEx(salt_id("context", id));
        break;
      }
      case E::Playlists: {
        dl->AddRectFilled(ImVec2(r.left, r.top), ImVec2(r.right, r.bottom), u32(darken(fill_c, w.hovered ? 0.2 : 0.35)),
                          2.0f);
        dl->AddTriangleFilled(ImVec2(x0 + 117, y0 + 5), ImVec2(x0 + 122, y0 + 5), ImVec2(x0 + 119.5f, y0 + 8.5f),
                              u32(p.text));
        tooltip(w, "Playlists");
        open_popup_toggle(salt_id("pl_popup", id), w.clicked);
        break;
      }
      case E::Record:
      case E::Input:
      case E::Solo:
      case E::Mute: {
        const E e = item.element;
        const C8 accent = e == E::Record ? p.record : e == E::Input ? p.input : e == E::Solo ? p.solo : p.mute;
        const bool on = e == E::Record  ? track.mixer.record_arm
                        : e == E::Input ? track.mixer.input_monitor
                        : e == E::Solo  ? track.mixer.solo
                                        : track.mixer.mute;
        // Only the look of the Mute button changes when another track's solo silences this one. on
        // stays false, so the description still reports mute as off.
        const bool implicit = e == E::Mute && !on && silenced_by_solo(s, track);
        C8 cc = p.off_top;
        double f = 0;
        // cc is the tint and f its share over the plain button. An unlit button keeps f = 0,
        // except Record, which retains a faint red: in the dark theme its top colour goes from
        // (92, 92, 92) to (97, 69, 68) before brightening.
        if (on) {
          cc = accent;
          f = 0.85;
        } else if (implicit) {
          cc = scalec(accent, 0.65);
          f = 0.55;
        } else if (e == E::Record) {
          cc = scalec(accent, 0.5);
          f = 0.35;
        }
        mix::paint_gradient_rect(dl, mix_rect(r), mc(brighten(mixc(p.off_top, cc, f))),
                                 mc(scalec(mixc(p.off_bottom, cc, f), 0.88)), w.hovered);
        // The id salt doubles as the label here; its first letter gives I, S or M, while Record
        // draws a disc instead.
        const std::string_view label = element_salt(e);
        if (e == E::Record) {
          dl->AddCircleFilled(ImVec2(cx, cy), 4.0f, on ? col(255, 255, 255) : u32(mixc(p.text, accent, 0.3)));
        } else {
          const C8 tc = on ? p.on_text : implicit ? mixc(p.text, accent, 0.3) : p.text;
          text_at(dl, FontFamily::Bold, 11.0f, cx, cy, u32(tc), label.substr(0, 1), Align::Center);
        }
        tooltip(w, label);
        // Described by its label ("Mute"), not by the one letter it shows,
        // and whether it is on.
        describe_widget(wid, WidgetRect{r.left, r.top, r.right, r.bottom},
                        [&] { return track_header_toggle_description(label, on, true); });
        if (w.clicked) {
          const char* command = e == E::Record  ? "mix.record_arm"
                                : e == E::Input ? "mix.input_monitor"
                                : e == E::Solo  ? "mix.solo"
                                                : "mix.mute";
          // Only the track is sent, not the wanted state, so the command decides the new value
          // from the session.
          app.run_command(command, Json{{"track", id}});
        }
        break;
      }
      case E::Freeze: {
        mix::paint_gradient_rect(dl, mix_rect(r), mc(track.frozen ? p.frozen_top : p.off_top),
                                 mc(track.frozen ? p.frozen_bottom : p.off_bottom), w.hovered);
        // Three strokes through the centre, 60 degrees apart, form a six-armed star seven points
        // across.
        for (float deg : {0.0f, 60.0f, 120.0f}) {
          const float a = deg * 3.14159265f / 180.0f;
          const float dx = 3.5f * std::sin(a), dy = 3.5f * std::cos(a);
          dl->AddLine(ImVec2(cx - dx, cy - dy), ImVec2(cx + dx, cy + dy), u32(p.text), 1.5f);
        }
        tooltip(w, track.frozen ? "Unfreeze" : "Freeze");
        if (w.clicked) app.run_command("track.freeze", Json{{"tracks", Json::array({id})}});
        break;
      }
      case E::Timebase: {
        mix::paint_gradient_rect(dl, mix_rect(r), mc(p.off_top), mc(p.off_bottom), w.hovered);
        // Ticks are drawn as a metronome, samples as a clock face with two hands.
        if (track.ticks_timebase) {
          const ImVec2 q[4] = {ImVec2(cx - 3, cy + 3.25f), ImVec2(cx + 3, cy + 3.25f), ImVec2(cx + 1, cy - 3.25f),
                               ImVec2(cx - 1, cy - 3.25f)};
          dl->AddConvexPolyFilled(q, 4, col(86, 172, 103));
          dl->AddLine(ImVec2(cx, cy + 2), ImVec2(cx + 2, cy - 3), u32(p.text), 1.0f);
        } else {
          dl->AddCircleFilled(ImVec2(cx, cy), 3.25f, col(100, 184, 249));
          dl->AddLine(ImVec2(cx, cy), ImVec2(cx, cy - 3.25f), u32(p.off_bottom), 1.0f);
          dl->AddLine(ImVec2(cx, cy), ImVec2(cx + 3.25f, cy), u32(p.off_bottom), 1.0f);
        }
        tooltip(w, track.ticks_timebase ? "Timebase: ticks" : "Timebase: samples");
        open_popup_toggle(salt_id("timebase_popup", id), w.clicked);
        break;
      }
      case E::Elastic:
      case E::Instrument: {
        dl->AddRectFilled(ImVec2(r.left, r.top), ImVec2(r.right, r.bottom), u32(darken(fill_c, w.hovered ? 0.02 : 0.1)),
                          2.0f);
        const float fx = r.left;
        const ImVec4 clip = clip_of(r, dl);
        // Both variants share the id and "field_popup"; the menu behind it is chosen by track kind
        // after the loop. An audio track without an elastic value shows the icon alone.
        if (item.element == E::Elastic) {
          dl->AddLine(ImVec2(fx + 7, cy - 3.5f), ImVec2(fx + 7, cy + 1), u32(p.text), 1.0f);
          dl->AddTriangleFilled(ImVec2(fx + 7, cy + 0.5f), ImVec2(fx + 10, cy + 3.5f), ImVec2(fx + 4, cy + 3.5f),
                                u32(p.text));
          if (track.elastic)
            text_at(dl, FontFamily::Bold, 10.0f, fx + 14, cy, u32(p.text), *track.elastic, Align::Left, &clip);
          tooltip(w, "Elastic Time");
        } else {
          text_at(dl, FontFamily::Bold, 10.0f, fx + 5, cy, u32(p.text), instrument_name(track), Align::Left, &clip);
          tooltip(w, "Instrument");
        }
        open_popup_toggle(salt_id("field_popup", id), w.clicked);
        break;
      }
      // Reached by no element in practice: Meter, View, Voice and AutomationMode have already left
      // through continue.
      default:
        break;
    }
  }

  // Popups.
  const model::Track* live = s.track_by_id(id);
  // Popups are submitted after the loop, independent of the layout, so an open menu survives its
  // button disappearing when the row gets shorter. The menus receive the snapshot's copy of the
  // track, and none is shown if the snapshot no longer has it.
  if (!live) return;
  popup_body(salt_id("context", id), [&] { track_context_menu(app, id); });
  popup_body(salt_id("pl_popup", id), [&] { playlist_menu(app, *live); });
  popup_body(salt_id("view_popup", id), [&] { track_view_menu(app, *live); });
  popup_body(salt_id("voice_popup", id), [&] { voice_menu(app, *live); });
  popup_body(salt_id("auto_mode_popup", id), [&] { automation_mode_menu(app, live->mixer.automation_mode, id); });
  popup_body(salt_id("timebase_popup", id), [&] { timebase_menu(app, *live); });
  if (track.kind == Kind::Instrument) {
    // The Mix window's instrument picker; it closes on a click outside it.
    popup_body(salt_id("field_popup", id), [&] { mix::instrument_slot_ui(app, id); });
  } else {
    popup_body(salt_id("field_popup", id), [&] { elastic_menu(app, *live); });
  }
}

}  // namespace ostrel::ui_shell
