/*
 * Lays out and draws the mixer as a scrolling row of track strips, and turns the user's actions on
 * them into commands. Geometry comes first: strip_layout works out the rectangles from the
 * session, the track and the chosen views, and the drawing code then paints and places controls in
 * them. The height helpers serve both a single strip and the row's shared height, so their sums
 * must match the offsets in strip_layout. Drawing reads a session snapshot held for the whole
 * pass, while edits go through the app with a merge key per gesture or as plain commands.
 */
#include "ostrel/ui_shell/mix/channel_strip.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <nlohmann/json.hpp>

#include "menus/menu_widgets.hpp"
#include "ostrel/engine/engine.hpp"
#include "ostrel/model/session.hpp"
#include "ostrel/playback/meters.hpp"
#include "ostrel/ui_shell/edit/edit_menus.hpp"
#include "ostrel/ui_shell/edit/timeline_drag.hpp"
#include "ostrel/ui_shell/list_builders.hpp"
#include "ostrel/ui_shell/menus.hpp"
#include "ostrel/ui_shell/meters.hpp"
#include "ostrel/ui_shell/mix/fader_meter.hpp"
#include "ostrel/ui_shell/mix/icons.hpp"
#include "ostrel/ui_shell/mix/panner.hpp"
#include "ostrel/ui_shell/mix/value_field.hpp"
#include "ostrel/ui_shell/speaker_layout.hpp"
#include "ostrel/ui_shell/ui_app.hpp"
#include "ostrel/ui_shell/widget_descriptions.hpp"
#include "paint_util.hpp"
#include "strip_internal.hpp"
#include "text_fit.hpp"

namespace ostrel::ui_shell::mix {

using model::ChannelFormat;
using model::TrackKind;
using Layout = ChannelFormat::Layout;

namespace {

constexpr ThemedColor kStripBg{rgb(0x2e, 0x2e, 0x30), rgb(0xc6, 0xc8, 0xcc)};
constexpr ThemedColor kStripBgSelected{rgb(0x36, 0x3a, 0x40), rgb(0xb8, 0xc8, 0xe0)};
constexpr ThemedColor kNamePlate{rgb(0xd0, 0xd0, 0xd0), rgb(0xec, 0xed, 0xef)};
constexpr ThemedColor kNamePlateSelected{rgb(0xe8, 0xe8, 0xe8), rgb(0xe0, 0xe8, 0xf4)};
constexpr ThemedColor kNameText{rgb(0x10, 0x10, 0x10), rgb(0x10, 0x11, 0x14)};
constexpr ThemedColor kInputOn{rgb(0x46, 0xaa, 0x5a), rgb(0x2d, 0x7e, 0x40)};
constexpr ThemedColor kSoloOn{rgb(0xde, 0xc4, 0x34), rgb(0xb2, 0x91, 0x14)};
constexpr ThemedColor kMuteOn{rgb(0xe8, 0x94, 0x28), rgb(0xc2, 0x6a, 0x16)};
constexpr ThemedColor kGainReduction{rgb(0xe6, 0xd2, 0x3c), rgb(0xbe, 0xa2, 0x14)};

// Ambisonics is left out along with mono and stereo, so such outputs get no surround panner.
bool is_surround_bed(const ChannelFormat& f) {
  return f.layout != Layout::Mono && f.layout != Layout::Stereo && f.layout != Layout::Ambisonics;
}

bool has_height_speaker(const ChannelFormat& f) {
  const auto codes = format_speaker_codes(f);
  return std::any_of(codes.begin(), codes.end(), [](SpeakerCode c) { return is_height_code(c); });
}

std::string_view kind_label(TrackKind k) {
  switch (k) {
    case TrackKind::Audio: return "audio";
    case TrackKind::Aux: return "aux";
    case TrackKind::Master: return "master";
    case TrackKind::Midi: return "midi";
    case TrackKind::Instrument: return "inst";
    case TrackKind::Vca: return "vca";
    case TrackKind::Folder: return "folder";
    case TrackKind::Video: return "video";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so a compiler can
  // warn about a kind left out.
  return "";
}

// The strip's top colour: each channel × 0.94 + 15.3, rounded half up.
Color strip_top(Color s) {
  auto f = [](std::uint8_t v) {
    // A channel of 46 gives 43.24 + 15.3 = 58.54 and is stored as 59. The min keeps the cast
    // within a byte.
    return static_cast<std::uint8_t>(std::min(255.0f, std::floor(static_cast<float>(v) * 0.94f + 15.3f + 0.5f)));
  };
  return Color{f(s.r), f(s.g), f(s.b), 255};
}

// JSON has no form for infinity or NaN, so those are sent as an explicit null.
nlohmann::json number_or_null(float v) { return std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(nullptr); }

std::string volume_text(float db) { return db <= -143.9f ? std::string("-inf") : fmt::format("{:.1f}", db); }

// Describes a rectangle of the strip to `ui.inspect` (and accessibility).
void describe_rect(std::string_view key, const Rect& r, WidgetKind kind, std::string_view label,
                   std::optional<bool> selected = std::nullopt) {
  // The id depends on the current ImGui id stack, so this must run inside the strip's PushID
  // calls; otherwise the same key in two strips would give the same id.
  describe_widget(ImGui::GetID(key.data(), key.data() + key.size()), WidgetRect{r.x0, r.y0, r.x1, r.y1}, [&] {
    return WidgetDescription{kind, true, std::string(label), selected};
  });
}

}  // namespace

// The result follows the order of kSections, not of the views, and names that match no section are
// ignored. The height sums and strip_layout both start from this list.
std::vector<SectionInfo> shown_sections(const std::vector<std::string>& views) {
  const bool all = std::find(views.begin(), views.end(), "all") != views.end();
  std::vector<SectionInfo> out;
  for (const SectionInfo& s : kSections) {
    if (all || std::find(views.begin(), views.end(), s.key) != views.end()) out.push_back(s);
  }
  return out;
}

std::size_t meter_channel_count(const ChannelFormat& f) {
  if (f.is_ambisonics()) {
    // A full ambisonic set of order n has (n + 1) squared channels, so order 3 gives 16. The clamp
    // keeps the count between 4 and 64.
    const std::size_t o = std::clamp<std::size_t>(f.order, 1, 7);
    return (o + 1) * (o + 1);
  }
  return f.channels();
}

// Other tracks are metered in their own format, the master in that of the first output. A master
// with no output, a mono output or more than 16 ambisonic channels is shown as stereo.
ChannelFormat meter_format(const model::Session& session, const model::Track& track) {
  if (track.kind != TrackKind::Master) return track.format;
  if (session.outputs.empty()) return Layout::Stereo;
  const ChannelFormat f = session.outputs.front().format;
  if (f.is_ambisonics()) {
    return meter_channel_count(f) <= 16 ? f : ChannelFormat(Layout::Stereo);
  }
  if (f.layout == Layout::Mono) return Layout::Stereo;
  return f;
}

// Gives the destination's format when the track gets a surround panner, and nullopt when it gets
// knobs or nothing. Only the track's direct output is looked at; where a bus leads on to is not
// followed. The layout, the height sum and the panner's drawing all ask here, so they agree on
// which control is shown.
std::optional<ChannelFormat> panner_format(const model::Session& session, const model::Track& track) {
  std::optional<ChannelFormat> out;
  const model::Route& r = track.mixer.output;
  if (r.kind == model::Route::Kind::Main) {
    if (!session.outputs.empty()) out = session.outputs.front().format;
  } else if (r.kind == model::Route::Kind::Bus) {
    if (const model::Bus* b = session.bus_by_id(r.bus)) out = b->format;
  }
  if (!out || !is_surround_bed(*out)) return std::nullopt;
  if (track.kind == TrackKind::Master || track.kind == TrackKind::Vca) return std::nullopt;
  // The panner places a mono or stereo source in the bed; a track that is already wider gets none.
  if (track.format.layout != Layout::Mono && track.format.layout != Layout::Stereo) return std::nullopt;
  return out;
}

namespace {

// Height of the pan controls' rows (with the space after them).
float pan_rows_height(const model::Session& session, const model::Track& track, bool narrow) {
  const float iw = (narrow ? kNarrowStripWidth : kStripWidth) - 8.0f;
  // The panner is a square of at most 88 points with a band under it, 22 high when the bed has
  // height speakers and 11 otherwise, then 6 points of space. strip_layout repeats the square and
  // the band, so change both together.
  if (const auto f = panner_format(session, track))
    return std::min(iw - 4.0f, 88.0f) + (has_height_speaker(*f) ? 22.0f : 11.0f) + 6.0f;
  // The knobs are centred 17 points down and their value boxes end at 48.5, which leaves 5.5
  // points before the next row.
  if (!track.mixer.pan.empty() && track.kind != TrackKind::Vca) return 54.0f;
  return 0.0f;
}

float sections_height(const std::vector<SectionInfo>& sections) {
  float h = 0.0f;
  // The 4 points follow the last section too, just as strip_layout steps its y.
  for (const SectionInfo& s : sections) h += s.height + 4.0f;
  return h;
}

// The least strip height at which the fader keeps its least height above
// the bottom block: the top margin, the sections, the group row, the pan
// rows, the I/R and S/M rows, the fader and the bottom block.
float least_strip_height(float sections, float pan) {
  // The 22 is the group row with its gap, the 48 runs from the top of the I/R row to the top of
  // the fader (22 + 26), and the 64 is the bottom block. A changed offset in strip_layout must be
  // changed here as well, or the fader could run into the volume box.
  return 4.0f + sections + 22.0f + pan + 48.0f + kMinFaderHeight + 64.0f;
}

}  // namespace

// Gives the height that the strips of a row share. Sections are the same for each strip, so only
// the tallest pan rows among the given tracks have to be found.
float strip_row_min_height(const model::Session& session, std::span<const std::uint64_t> tracks, bool narrow,
                           const std::vector<std::string>& views) {
  float pan = 0.0f;
  // The ids come in session order: one walk over the tracks finds them all.
  const auto& all = session.tracks;
  std::size_t next = 0;
  for (std::uint64_t id : tracks) {
    for (std::size_t n = 0; n < all.size(); ++n) {
      // The search starts after the last match and wraps round, so ids out of order are still
      // found, just more slowly. An id that matches no track adds nothing.
      const std::size_t i = (next + n) % all.size();
      if (all[i].id != id) continue;
      pan = std::max(pan, pan_rows_height(session, all[i], narrow));
      next = i + 1;
      break;
    }
  }
  return std::max(kMinStripHeight, least_strip_height(sections_height(shown_sections(views)), pan));
}

// Works downwards from the top with y for the sections, the group button, the pan controls and the
// button rows, and upwards from the strip's lower edge for the volume box and name plate. The
// fader and meter take the space left between, so extra height goes to them.
StripLayout strip_layout(const model::Session& session, const model::Track& track, float left, float top,
                         float available_height, bool narrow, const std::vector<std::string>& views) {
  StripLayout L;
  const float w = narrow ? kNarrowStripWidth : kStripWidth;
  const std::vector<SectionInfo> sections = shown_sections(views);
  // Never so short that the fader's least height would run into the bottom
  // block: a taller strip scrolls in the row.
  const float h = std::max({available_height, kMinStripHeight,
                            least_strip_height(sections_height(sections), pan_rows_height(session, track, narrow))});
  L.strip = Rect{left, top, left + w, top + h};
  const float x0 = left + 4.0f, iw = w - 8.0f, xr = x0 + iw;
  L.content_top = top + 4.0f;
  float y = L.content_top;
  for (const SectionInfo& s : sections) {
    switch (s.section) {
      case StripSection::Object:
      case StripSection::Comments: break;  // painted by the toolkit, not solid
      // These rectangles are handed to ground_pieces, which leaves the background out beneath
      // them. They are added from top to bottom, the order it relies on.
      default: L.solid_sections[L.solid_count++] = Rect{x0, y, xr, y + s.height};
    }
    // Sections that are not solid still take their height.
    y += s.height + 4.0f;
  }
  L.fixed_top = y;
  L.group_button = Rect{x0 + 2, y, xr - 2, y + 16};
  const float p = y + 22.0f;
  y = p;
  if (const auto f = panner_format(session, track)) {
    L.pan = PanControls::SurroundPanner;
    // The same width rule as in pan_rows_height, here centred in the strip.
    const float s = std::min(iw - 4.0f, 88.0f);
    const float e = has_height_speaker(*f) ? 22.0f : 11.0f;
    L.panner = Rect{x0 + (iw - s) / 2.0f, p, x0 + (iw - s) / 2.0f + s, p + s + e};
  } else if (!track.mixer.pan.empty() && track.kind != TrackKind::Vca) {
    L.pan = PanControls::Knobs;
    // A track with more than two pan values shows knobs for the first two.
    L.knobs = static_cast<int>(std::min<std::size_t>(track.mixer.pan.size(), 2));
    // Two knobs share the inner width: with 60 points, 60 / 2 - 6 gives 24 each, and wider strips
    // stop at 32.
    L.knob_size = L.knobs == 1 ? 34.0f : std::min(iw / 2.0f - 6.0f, 32.0f);
  }
  // Uses the shared helper instead of the rectangles above, so the rows below start where the
  // least height assumed.
  y = p + pan_rows_height(session, track, narrow);
  L.io_row = Rect{x0 + 2, y, xr - 2, y + 20};
  // The flag only hides the buttons. The row keeps its space, so the S/M row stays at the same
  // offset below the pan controls.
  L.show_io_row = track.kind == TrackKind::Audio || track.kind == TrackKind::Midi ||
                  track.kind == TrackKind::Instrument || track.kind == TrackKind::Video;
  L.sm_row = Rect{x0 + 2, y + 22, xr - 2, y + 42};
  L.show_sm_row = track.kind != TrackKind::Master;
  // Top of the 64 point bottom block, which holds the volume box, the kind label and the name
  // plate.
  const float b = L.strip.y1 - 64.0f;
  const float ft = L.sm_row.y0 + 26.0f;
  const ChannelFormat mf = meter_format(session, track);
  L.meter_channels = meter_channel_count(mf);
  // Ambisonics counts as more than two channels here, like the surround beds.
  const bool two_or_less = mf.layout == Layout::Mono || mf.layout == Layout::Stereo;
  // With more than two channels the fader gives up width so that the meter has room for its bars.
  L.fader = Rect{x0, ft, x0 + iw * (two_or_less ? 0.60f : 0.45f), ft + std::max(b - ft, kMinFaderHeight)};
  // The 15 points above the meter hold the gain reduction figure that strip_meters draws there.
  L.meter = Rect{L.fader.x1 + 4.0f, ft + 15.0f, xr - 2.0f, L.fader.y1 - (L.meter_channels < 3 ? 19.0f : 3.0f)};
  L.meter_scale = !narrow && L.meter_channels < 3;
  // The kind label is centred 9 points under this box, and the name plate starts 19 points under
  // it.
  L.volume_box = Rect{x0 + 4, b + 4, xr - 4, b + 19};
  L.name_plate = Rect{x0, L.strip.y1 - 26, xr, L.strip.y1 - 8};
  // The bar needs the "color" view itself; "all" alone does not turn it on.
  L.colour_bar = std::find(views.begin(), views.end(), "color") != views.end();
  return L;
}

// Splits the strip into rectangles that do not overlap and leave out the solid sections. The solid
// ones must come in order from top to bottom. A strip of 100 by 200 with one solid at (4, 4) to
// (96, 54) gives a band from 0 to 7, side pieces 0 to 5 and 95 to 100 between 7 and 51, and a band
// from 51 to 200.
GroundPieces ground_pieces(const Rect& strip, const Rect* solid, std::size_t solid_count) {
  GroundPieces out;
  auto add = [&](float x0, float y0, float x1, float y1) {
    // Pieces without area are dropped, so count covers just those worth painting.
    if (x1 > x0 && y1 > y0) out.rects[out.count++] = Rect{x0, y0, x1, y1};
  };
  float y = strip.y0;
  // One solid adds up to three pieces and the closing band one more, so the loop goes on only
  // while four places are free. Solids left over are simply painted on top of the last band.
  for (std::size_t i = 0; i < solid_count && out.count + 3 < out.rects.size(); ++i) {
    // Inside the rounded corners (radius 2) and off the edge pixels, which
    // blend with what lies below.
    const Rect& s = solid[i];
    const float x0 = std::max(s.x0 + 1.0f, strip.x0), x1 = std::min(s.x1 - 1.0f, strip.x1);
    // Starting no higher than y keeps a solid that overlaps the one before from producing pieces
    // that are painted twice.
    const float y0 = std::max(s.y0 + 3.0f, y), y1 = std::min(s.y1 - 3.0f, strip.y1);
    if (x1 <= x0 || y1 <= y0) continue;
    add(strip.x0, y, strip.x1, y0);
    add(strip.x0, y0, x0, y1);
    add(x1, y0, strip.x1, y1);
    y = y1;
  }
  add(strip.x0, y, strip.x1, strip.y1);
  return out;
}

void strip_panel(ImDrawList* dl, const Rect& r, Color fill) { strip_panel(dl, r, fill, {}); }

// Fills a rounded panel but leaves out the holes, which the caller covers itself. Holes must lie
// on whole pixels, strictly inside the sides, in order from top to bottom and clear of the rounded
// corners. If one condition fails the whole panel is filled, so holes change how much is painted
// and not how it should look. The outline and edge lines are drawn either way.
void strip_panel(ImDrawList* dl, const Rect& r, Color fill, std::span<const Rect> holes) {
  auto whole = [](float v) { return std::floor(v) == v; };
  bool pieces = !holes.empty() && whole(r.x0) && whole(r.y0) && whole(r.x1) && whole(r.y1);
  float y = r.y0 + 3.0f;  // below the rounded top corners
  for (const Rect& h : holes) {
    // y carries the end of the previous hole, so this also turns down holes that overlap or come
    // out of order.
    pieces = pieces && whole(h.x0) && whole(h.y0) && whole(h.x1) && whole(h.y1) && h.x0 > r.x0 && h.x1 < r.x1 &&
             h.y0 >= y && h.y1 > h.y0;
    y = h.y1;
  }
  // The last hole must end above the rounded bottom corners.
  pieces = pieces && y <= r.y1 - 3.0f;
  const ImU32 c = to_im(fill);
  if (pieces) {
    // On whole pixels the anti-aliased edges where pieces meet add nothing,
    // so the pieces paint exactly what the whole panel paints there.
    fill_rect_rounded(dl, tl(r), ImVec2(r.x1, holes.front().y0), c, 2.0f, ImDrawFlags_RoundCornersTop);
    for (std::size_t i = 0; i < holes.size(); ++i) {
      const Rect& h = holes[i];
      dl->AddRectFilled(ImVec2(r.x0, h.y0), ImVec2(h.x0, h.y1), c);
      dl->AddRectFilled(ImVec2(h.x1, h.y0), ImVec2(r.x1, h.y1), c);
      // The full-width band between this hole and the next; the bands above the first and below
      // the last are the two rounded fills.
      if (i + 1 < holes.size()) dl->AddRectFilled(ImVec2(r.x0, h.y1), ImVec2(r.x1, holes[i + 1].y0), c);
    }
    fill_rect_rounded(dl, ImVec2(r.x0, holes.back().y1), br(r), c, 2.0f, ImDrawFlags_RoundCornersBottom);
  } else {
    fill_rect_rounded(dl, tl(r), br(r), c, 2.0f);
  }
  dl->AddRect(tl(r), br(r), to_im(strip_colors::outline.get()), 2.0f, 0, 1.0f);
  dl->AddLine(ImVec2(r.x0 + 1, r.y0 + 1.5f), ImVec2(r.x1 - 1, r.y0 + 1.5f), to_im(black_alpha(60)), 1.0f);
  dl->AddLine(ImVec2(r.x0 + 2, r.y1 + 0.5f), ImVec2(r.x1 - 2, r.y1 + 0.5f), to_im(strip_colors::highlight.get()), 1.0f);
}

namespace {

void set_cursor(float x, float y) { ImGui::SetCursorScreenPos(ImVec2(x, y)); }

// Runs a continuous gesture's command; its errors are not shown.
void merged(UiApp& app, std::string_view id, const nlohmann::json& params, const std::string& key) {
  app.run_merged(id, params, key);
}

void send_pan(UiApp& app, std::uint64_t track, int index, float value) {
  // The key holds the track and the knob's index, so the two knobs of a stereo track do not share
  // one gesture.
  merged(app, "mix.pan", {{"track", track}, {"pan", number_or_null(value)}, {"index", index}},
         fmt::format("pan:{}:{}", track, index));
}

void send_volume(UiApp& app, const model::Track& track, float value) {
  // The fader and the typed volume both come through here, so both set this mark and use the same
  // key.
  app.volume_drag_track = track.id;
  merged(app, "mix.volume", {{"track", track.id}, {"db", number_or_null(value)}}, fmt::format("fader:{}", track.id));
}

void strip_meters(UiApp& app, ImDrawList* dl, const model::Session& session, const model::Track& track,
                  const StripLayout& L, const playback::MeterFrame* meters) {
  // Stands in for a track that has no meter state yet. It is static so that the reference m stays
  // valid.
  static const MeterState kSilent{};
  auto it = app.meters.find(track.id);
  const MeterState& m = it != app.meters.end() ? it->second : kSilent;
  const Rect& r = L.meter;
  // One or two channels are drawn from the app's smoothed meter state; wider formats take their
  // levels from this frame's readings further down.
  if (L.meter_channels < 3) {
    if (L.meter_scale) meter_scale_ui(dl, r, r.x0 - 1.0f);
    if (meter_format(session, track).layout == Layout::Mono) {
      level_meter(dl, r, m.peak_l, m.hold_l, m.clipped);
    } else {
      // Two bars of this width and the 2 point gap fill the meter exactly.
      const float bw = r.width() / 2.0f - 1.0f;
      level_meter(dl, Rect{r.x0, r.y0, r.x0 + bw, r.y1}, m.peak_l, m.hold_l, m.clipped);
      level_meter(dl, Rect{r.x0 + bw + 2.0f, r.y0, r.x0 + 2.0f * bw + 2.0f, r.y1}, m.peak_r, m.hold_r, m.clipped);
    }
  } else {
    const std::size_t n = std::min<std::size_t>(L.meter_channels, 16);
    const playback::MeterReading* reading = nullptr;
    if (meters) {
      auto rit = meters->tracks.find(track.id);
      // With no live readings, or none for this track, this stays null and the bars fall from
      // their last levels.
      if (rit != meters->tracks.end()) reading = &rit->second;
    }
    // Keeps the levels shown last frame. The id is made inside the strip's id scope, so strips do
    // not share it.
    auto& shown = app.widget_memory.get_or_insert_with<std::vector<float>>(ImGui::GetID("mc_meter"),
                                                                          [] { return std::vector<float>{}; });
    // When the format changes, new channels start from silence and the rest keep their level.
    shown.resize(n, 0.0f);
    const float dt = static_cast<float>(clamp_frame_dt(ImGui::GetIO().DeltaTime));
    // Bars fall by 26 dB per second whatever the frame rate. At 60 frames per second that is 0.433
    // dB a frame, a factor of about 0.951.
    const float fall = std::pow(10.0f, -26.0f * dt / 20.0f);
    for (std::size_t i = 0; i < n; ++i) {
      float peak = 0.0f;
      if (reading && i < reading->levels().size() && std::isfinite(reading->levels()[i])) peak = reading->levels()[i];
      // A louder peak shows at once, while a quieter one waits for the fall to reach it.
      shown[i] = std::max(peak, shown[i] * fall);
      // Cuts the fall off at -100 dB, since multiplying alone would only creep towards zero.
      if (shown[i] < 0.00001f) shown[i] = 0.0f;
    }
    const auto f = meter_format(session, track);
    const std::vector<std::string> labels = channel_labels(f, 0, n);
    strip_meter_ui(dl, r, shown, labels, m.clipped);
  }
  // Reductions of 0.1 dB or less show no figure.
  if (m.level3 > 0.1f) {
    draw_text_aligned(dl, FontFamily::Proportional, 8.0f, ImVec2(r.cx(), r.y0 - 3.0f), 0.5f, 1.0f,
                      kGainReduction.get(), fmt::format("-{:.0f}", m.level3));
  }
}

}  // namespace

// Reads the state of the last ImGui item, so it must run while the plate's invisible button is
// still that item. It also needs the strip's id scope, which gives the popup an id of its own for
// each track.
void name_plate_actions(UiApp& app, const model::Track& track) {
  if (ImGui::IsItemHovered() && ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left)) {
    // The first click of the pair has already selected.
    app.dialog = modal::RenameTrack{track.name, track.id};
  } else if (ImGui::IsItemClicked(ImGuiMouseButton_Left)) {
    // The mixer's track order is passed along with the modifiers held in this frame.
    select_track_click(app, track.id, frame_modifiers(), mix_window_track_ids(app.engine().session().tracks));
  }
  if (ImGui::IsItemClicked(ImGuiMouseButton_Right)) ImGui::OpenPopup("strip-track-menu");
  if (ImGui::BeginPopup("strip-track-menu")) {
    track_context_menu(app, track.id);
    ImGui::EndPopup();
  }
}

// Draws the panner for a track that panner_format accepts and sends what the user changed. For
// other tracks it does nothing.
void surround_panner_section(UiApp& app, ImDrawList*, const model::Session& session, const model::Track& track,
                             const Rect& area) {
  const auto format = panner_format(session, track);
  if (!format) return;
  float x = 0.0f, y = 1.0f, z = 0.0f, divergence = 0.0f;
  if (track.mixer.surround) {
    x = track.mixer.surround->x;
    y = track.mixer.surround->y;
    z = track.mixer.surround->z;
    divergence = track.mixer.surround->divergence;
  } else if (track.mixer.pan.size() == 1) {
    // With no surround position stored, a single pan value gives the starting x, limited to -1 to
    // 1; y starts at 1 and the rest at 0.
    const float p = track.mixer.pan.front();
    x = std::isfinite(p) ? std::clamp(p, -1.0f, 1.0f) : 0.0f;
  }
  set_cursor(area.x0, area.y0);
  const PanEdit edit =
      surround_panner_ui(area.width(), speaker_marks(*format), x, y, divergence, has_height_speaker(*format), z);
  const std::string key = fmt::format("span:{}", track.id);
  // Position, divergence and elevation go out as separate commands that carry only their own
  // fields. They share one key per track, so they belong to the same gesture.
  if (edit.position) {
    merged(app, "mix.surround_pan",
           {{"track", track.id}, {"x", number_or_null(edit.position->first)}, {"y", number_or_null(edit.position->second)}},
           key);
  }
  if (edit.divergence) merged(app, "mix.surround_pan", {{"track", track.id}, {"divergence", number_or_null(*edit.divergence)}}, key);
  if (edit.elevation) merged(app, "mix.surround_pan", {{"track", track.id}, {"z", number_or_null(*edit.elevation)}}, key);
}

namespace {

// The strip of a track already looked up.
void strip_of_track(UiApp& app, const model::Track* found, const playback::MeterFrame* meters, bool reveal,
                    float row_height) {
  // Held for the whole strip: a command run by one of its controls (a merged
  // one leaves no undo step behind holding the session it replaced) must
  // not take it away under the controls drawn after it.
  const engine::SessionRef held = app.engine().snapshot();
  // This snapshot does not by itself protect the track passed in, which belongs to the session the
  // caller read. Callers look it up just before the call or hold their own snapshot.
  const model::Session& session = *held;
  const std::uint64_t track_id = found->id;
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  // A strip outside the visible part of the row only takes its place (the
  // size strip_layout gives it), unless it is to be scrolled into view.
  const ImVec2 size(app.ui_state.narrow_mix ? kNarrowStripWidth : kStripWidth, std::max(row_height, kMinStripHeight));
  // Tested before the layout to save its work. The size is right only when row_height already
  // covers the strip's least height, which mix_window_ui makes sure of through
  // strip_row_min_height.
  if (!reveal && !ImGui::IsRectVisible(origin, ImVec2(origin.x + size.x, origin.y + size.y))) {
    ImGui::Dummy(size);
    return;
  }
  const StripLayout L = strip_layout(session, *found, origin.x, origin.y, row_height, app.ui_state.narrow_mix,
                                     app.ui_state.mix_views);
  // PushID takes an int, so the 64-bit id is pushed as two halves to keep it whole. Both must be
  // popped on each way out below.
  ImGui::PushID(static_cast<int>(track_id));
  ImGui::PushID(static_cast<int>(track_id >> 32));
  // Reserves the strip's space in the scrolling row; the controls are then placed over it at fixed
  // positions.
  ImGui::Dummy(ImVec2(L.strip.width(), L.strip.height()));
  const ImVec2 after = ImGui::GetCursorScreenPos();
  // The new scroll position takes effect in a later frame, so a strip being revealed can still be
  // out of sight in this one.
  if (reveal) ImGui::ScrollToRect(ImGui::GetCurrentWindow(), ImRect(tl(L.strip), br(L.strip)));
  // A strip outside the visible part of the row is laid out, not painted.
  if (!ImGui::IsRectVisible(tl(L.strip), br(L.strip))) {
    ImGui::PopID();
    ImGui::PopID();
    return;
  }
  // The strip's commands run after the frame is drawn: the track stays as
  // read for the whole strip.
  const model::Track& track = *found;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const auto& selected = session.edit.selected_tracks;
  const bool is_selected = std::find(selected.begin(), selected.end(), track.id) != selected.end();
  const Color bg = (is_selected ? kStripBgSelected : kStripBg).get();
  const Color top = strip_top(bg);
  // The ground runs from `top` to `bg` over the whole strip; it is painted
  // only where no solid section covers it.
  const GroundPieces ground = ground_pieces(L.strip, L.solid_sections.data(), L.solid_count);
  for (std::size_t i = 0; i < ground.count; ++i) {
    const Rect& g = ground.rects[i];
    const float h = L.strip.height();
    // Colours are taken from the piece's place in the whole strip, so the gradient runs on
    // unbroken from piece to piece. In a strip 500 high, a piece from 100 to 200 runs from 0.2 to
    // 0.4 of the way.
    const Color c0 = lerp_color(top, bg, h > 0 ? (g.y0 - L.strip.y0) / h : 0.0f);
    const Color c1 = lerp_color(top, bg, h > 0 ? (g.y1 - L.strip.y0) / h : 1.0f);
    mesh_add_quad(dl, g, c0, c0, c1, c1);
  }
  dl->AddLine(ImVec2(L.strip.x0 + 0.5f, L.strip.y0), ImVec2(L.strip.x0 + 0.5f, L.strip.y1),
              to_im(strip_colors::highlight.get()), 1.0f);

  const bool narrow = app.ui_state.narrow_mix;
  draw_strip_sections(app, dl, session, track, L, narrow);

  // Group button.
  std::string group = narrow ? "nogrp" : "no group";
  // A track that is in several groups shows the first of them.
  for (const auto& g : session.groups) {
    if (std::find(g.members.begin(), g.members.end(), track.id) != g.members.end()) {
      group = g.name;
      break;
    }
  }
  set_cursor(L.group_button.x0, L.group_button.y0);
  dropdown_button(L.group_button.width(), L.group_button.height(), group, strip_colors::dim_text.get(), "");
  describe_rect("group", L.group_button, WidgetKind::Button, group);

  // Pan.
  const float x0 = L.strip.x0 + 4.0f, iw = L.strip.width() - 8.0f;
  // The same step down from the group button as in strip_layout, which gives no rectangles for the
  // knobs.
  const float p = L.group_button.y0 + 22.0f;
  if (L.pan == PanControls::SurroundPanner) {
    surround_panner_section(app, dl, session, track, L.panner);
  } else if (L.pan == PanControls::Knobs) {
    for (int i = 0; i < L.knobs; ++i) {
      ImGui::PushID(i);
      // A single knob sits in the middle, two at a quarter and three quarters of the width.
      const float cx = L.knobs == 1 ? x0 + iw * 0.5f : x0 + iw * (i == 0 ? 0.25f : 0.75f);
      const float k = L.knob_size;
      set_cursor(cx - k / 2.0f, p + 17.0f - k / 2.0f);
      float v = track.mixer.pan[static_cast<std::size_t>(i)];
      const float before = v;
      // Very small differences are dropped, so a knob held still does not send a command in each
      // frame.
      if (pan_knob(k, v, "Pan (drag; double-click centres)") && std::fabs(v - before) > 1.1920929e-7f)
        send_pan(app, track.id, i, v);
      describe_widget(ImGui::GetItemID(), WidgetRect{cx - k / 2.0f, p + 17.0f - k / 2.0f, cx + k / 2.0f, p + 17.0f + k / 2.0f},
                      [] { return WidgetDescription{WidgetKind::Slider, true, "Pan", std::nullopt}; });
      // Two boxes side by side each keep to their half of the strip (narrow
      // knobs would make them overlap).
      const float half = L.knobs == 1 ? (k + 8) / 2.0f : std::min((k + 8) / 2.0f, iw / 4.0f - 1.0f);
      const Rect box{cx - half, p + 35.5f, cx + half, p + 48.5f};
      strip_panel(dl, box, strip_colors::value_box.get());
      const float shown = track.mixer.pan[static_cast<std::size_t>(i)];
      // The box starts editing from a percentage: a pan of 0.5 is offered as 50.
      const auto r = value_field_ui(box, ImGui::GetID("pan-value"), pan_value_text(shown),
                                    fmt::format("{:.0f}", shown * 100.0f), parse_pan_text, 0.0f);
      describe_rect("pan-value-box", box, WidgetKind::TextEdit, "Pan value");
      if (r.value) send_pan(app, track.id, i, *r.value);
      ImGui::PopID();
    }
  }

  // I/R and S/M.
  const float bw = (L.io_row.width() + 4.0f - 6.0f) / 2.0f;
  auto two_buttons = [&](const Rect& row) { return std::pair{row.x0, row.x0 + bw + 6.0f}; };
  if (L.show_io_row) {
    const auto [a, b] = two_buttons(L.io_row);
    set_cursor(a, L.io_row.y0);
    // The result says that the button was clicked, not whether monitoring is on.
    const bool monitor = toggle_button(bw, 18, "I", track.mixer.input_monitor, kInputOn.get(), "Input monitoring");
    {
      // The rectangle is read straight after the button, because ImGui keeps it just for the last
      // item.
      const ImVec2 lo = ImGui::GetItemRectMin(), hi = ImGui::GetItemRectMax();
      describe_widget(ImGui::GetItemID(), WidgetRect{lo.x, lo.y, hi.x, hi.y}, [&] {
        return WidgetDescription{WidgetKind::Button, true, "Input monitoring", track.mixer.input_monitor};
      });
    }
    if (monitor) (void)app.run_command("mix.input_monitor", {{"track", track.id}});
    set_cursor(b, L.io_row.y0);
    if (record_arm_button(bw, 18, track.mixer.record_arm, "Record enable"))
      (void)app.run_command("mix.record_arm", {{"track", track.id}});
  }
  // The master has neither solo nor mute.
  if (L.show_sm_row) {
    const auto [a, b] = two_buttons(L.sm_row);
    set_cursor(a, L.sm_row.y0);
    const bool solo = toggle_button(bw, 18, "S", track.mixer.solo, kSoloOn.get(), "Solo");
    {
      const ImVec2 lo = ImGui::GetItemRectMin(), hi = ImGui::GetItemRectMax();
      describe_widget(ImGui::GetItemID(), WidgetRect{lo.x, lo.y, hi.x, hi.y},
                      [&] { return WidgetDescription{WidgetKind::Button, true, "Solo", track.mixer.solo}; });
    }
    set_cursor(b, L.sm_row.y0);
    const bool mute = toggle_button(bw, 18, "M", track.mixer.mute, kMuteOn.get(), "Mute");
    {
      const ImVec2 lo = ImGui::GetItemRectMin(), hi = ImGui::GetItemRectMax();
      describe_widget(ImGui::GetItemID(), WidgetRect{lo.x, lo.y, hi.x, hi.y},
                      [&] { return WidgetDescription{WidgetKind::Button, true, "Mute", track.mixer.mute}; });
    }
    if (solo) (void)app.run_command("mix.solo", {{"track", track.id}});
    if (mute) (void)app.run_command("mix.mute", {{"track", track.id}});
  }

  // Fader and meter.
  const ImGuiID fader_id = ImGui::GetID("fader");
  set_cursor(L.fader.x0, L.fader.y0);
  if (const auto v = fader_ui(L.fader, track.mixer.volume_db, fader_id)) send_volume(app, track, *v);
  describe_widget(fader_id, WidgetRect{L.fader.x0, L.fader.y0, L.fader.x1, L.fader.y1}, [&] {
    return WidgetDescription{WidgetKind::Slider, true, "Volume", std::nullopt};
  });
  // Must stay inside the strip's id scope, since the multichannel levels are stored under an id
  // made there.
  strip_meters(app, dl, session, track, L, meters);
  describe_widget(ImGui::GetID("meter"), WidgetRect{L.meter.x0, L.meter.y0, L.meter.x1, L.meter.y1},
                  [] { return WidgetDescription{WidgetKind::ProgressIndicator, true, "Meter", std::nullopt}; });

  // Volume value.
  strip_panel(dl, L.volume_box, strip_colors::value_box.get());
  {
    // The box shows "-inf" at the bottom of the range, while editing starts from the plain number.
    const auto r = value_field_ui(L.volume_box, ImGui::GetID("volume-value"), volume_text(track.mixer.volume_db),
                                  fmt::format("{:.1f}", track.mixer.volume_db), parse_db_text, 0.0f);
    describe_rect("volume-value-box", L.volume_box, WidgetKind::TextEdit, "Volume value");
    if (r.value) send_volume(app, track, *r.value);
  }
  {
    const ImVec2 at(L.volume_box.cx(), L.volume_box.y1 + 9.0f);
    // The label is not an ImGui item, so its rectangle has to be worked out from the measured
    // text.
    const ImVec2 size = text_size(FontFamily::Proportional, 9.5f, kind_label(track.kind));
    draw_text_aligned(dl, FontFamily::Proportional, 9.5f, at, 0.5f, 0.5f, strip_colors::dim_text.get(),
                      kind_label(track.kind));
    describe_rect("kind", Rect{at.x - size.x / 2, at.y - size.y / 2, at.x + size.x / 2, at.y + size.y / 2},
                  WidgetKind::Label, kind_label(track.kind));
  }

  // Name plate.
  const Rect& np = L.name_plate;
  fill_rect_rounded(dl, tl(np), br(np), to_im((is_selected ? kNamePlateSelected : kNamePlate).get()), 2.0f);
  dl->AddRect(tl(np), br(np), IM_COL32_BLACK, 2.0f, 0, 1.0f);
  // A name wider than the plate shows its start and ends in "…" (centred,
  // a long name would show only its middle); hovering shows it whole.
  const FittedText plate = fit_text(FontFamily::Bold, 12.0f, track.name, std::max(np.width() - 6.0f, 1.0f));
  const std::string& plate_text = plate.shown;
  {
    const ImVec2 sz = text_size(FontFamily::Bold, 12.0f, plate_text);
    // The clip keeps the text inside the plate even where the shortened name is still too wide.
    const ImVec4 clip(np.x0, np.y0, np.x1, np.y1);
    draw_text(dl, FontFamily::Bold, 12.0f, ImVec2(np.cx() - sz.x / 2.0f, np.cy() - sz.y / 2.0f), kNameText.get(),
              plate_text, &clip);
  }
  set_cursor(np.x0, np.y0);
  // Both mouse buttons are accepted, because name_plate_actions selects or renames with the left
  // and opens the menu with the right.
  ImGui::InvisibleButton("strip_name", ImVec2(np.width(), np.height()),
                         ImGuiButtonFlags_MouseButtonLeft | ImGuiButtonFlags_MouseButtonRight);
  // Taken at once, while the plate's button is still the last item.
  const ImGuiID plate_id = ImGui::GetItemID();
  hover_whole_text(plate, track.name, ImGui::IsItemHovered());
  describe_widget(plate_id, WidgetRect{np.x0, np.y0, np.x1, np.y1},
                  [&] { return WidgetDescription{WidgetKind::Button, true, track.name, is_selected}; });
  name_plate_actions(app, track);

  // Fills the lowest 5 points; the name plate ends 8 points above the strip's lower edge, so the
  // two do not touch.
  if (L.colour_bar) {
    const model::Rgb c = track.color;
    dl->AddRectFilled(ImVec2(L.strip.x0, L.strip.y1 - 5), ImVec2(L.strip.x1, L.strip.y1), IM_COL32(c.r, c.g, c.b, 255));
  }
  dl->AddLine(ImVec2(L.strip.x1 - 0.5f, L.strip.y0), ImVec2(L.strip.x1 - 0.5f, L.strip.y1),
              to_im(strip_colors::outline.get()), 1.0f);
  ImGui::PopID();
  ImGui::PopID();
  // Back below the strip without widening the scroll extent by the item
  // spacing: that extent would show a scroll bar, shrink the row and make
  // the strip height flip between frames.
  ImGui::GetCurrentWindow()->DC.CursorPos = after;
}

// The track of `id`, looked for from `hint` on: the strips come in the
// session's order, so the walk over all strips stays linear.
const model::Track* track_from(const model::Session& session, std::uint64_t id, std::size_t& hint) {
  const auto& tracks = session.tracks;
  // Wraps round, so an id out of order is still found. A miss returns null and leaves the hint
  // where it was for the next id.
  for (std::size_t n = 0; n < tracks.size(); ++n) {
    const std::size_t i = (hint + n) % tracks.size();
    if (tracks[i].id == id) {
      hint = i + 1;
      return &tracks[i];
    }
  }
  return nullptr;
}

}  // namespace

// Draws one strip by track id at the current cursor; an id that matches no track draws nothing.
void channel_strip_ui(UiApp& app, std::uint64_t track_id, const playback::MeterFrame* meters, bool reveal,
                      float row_height) {
  if (const model::Track* found = app.engine().session().track_by_id(track_id))
    strip_of_track(app, found, meters, reveal, row_height);
}

void mix_window_ui(UiApp& app, const Rect& area) {
  // Held for the whole row of strips (see strip_of_track).
  const engine::SessionRef held = app.engine().snapshot();
  const model::Session& session = *held;
  const std::vector<std::uint64_t> ids = mix_tracks(session);
  // While the transport is stopped and no input is monitored, the strips get no readings and the
  // multichannel bars fall to zero.
  const bool meters_live = app.playback() &&
                           (app.engine().transport().playing || app.input_monitoring_active());
  const playback::MeterFrame* meters = meters_live ? &app.meter_readings : nullptr;
  std::optional<std::uint64_t> reveal = app.mix_scroll_to_track;
  // Cleared as it is read, so a request scrolls the row once and does not fight the user's own
  // scrolling afterwards.
  app.mix_scroll_to_track.reset();

  // The view paints every pixel of `area` once: the strips, the one-point
  // gaps between them, and the canvas colour on the rest (past the last
  // strip, under the scroll bars), so nothing needs painting below it.
  const ImU32 canvas = light_appearance(app) ? IM_COL32(0xcc, 0xce, 0xd2, 255) : IM_COL32(0x25, 0x25, 0x26, 255);
  ImGui::SetCursorScreenPos(tl(area));
  ImGui::BeginChild("mix_strips", ImVec2(area.width(), area.height()), false, ImGuiWindowFlags_HorizontalScrollbar);
  // Strips taller than the area scroll: all of them share the height the
  // tallest layout needs, so their sections and bottom blocks line up.
  const float row_h = std::max(ImGui::GetContentRegionAvail().y,
                               strip_row_min_height(session, ids, app.ui_state.narrow_mix, app.ui_state.mix_views));
  const ImVec2 start = ImGui::GetCursorScreenPos();
  const float strip_w = app.ui_state.narrow_mix ? kNarrowStripWidth : kStripWidth;
  const float strip_h = row_h;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  // The part of the row that can be seen; gaps outside it are skipped, and the same bounds limit
  // the covered area worked out below.
  const ImRect clip = ImGui::GetCurrentWindow()->InnerClipRect;
  float x = start.x;
  std::size_t hint = 0;
  for (std::uint64_t id : ids) {
    const model::Track* track = track_from(session, id, hint);
    // A track that is not found takes no place, so the next strip closes up.
    if (!track) continue;
    // The gap first: the strip's outline is blended over its edge.
    const float gap = x + strip_w;
    if (gap < clip.Max.x && gap + 1.0f > clip.Min.x)
      dl->AddRectFilled(ImVec2(gap, start.y), ImVec2(gap + 1.0f, start.y + strip_h), canvas);
    ImGui::SetCursorScreenPos(ImVec2(x, start.y));
    // Each strip gets the shared height, which already covers the tallest of them.
    strip_of_track(app, track, meters, reveal && *reveal == id, row_h);
    x += strip_w + 1.0f;
  }
  // The rest of the row: a double click there opens the New Tracks dialog.
  const float right = ImGui::GetCurrentWindow()->InnerRect.Max.x;  // left of a vertical scroll bar
  if (right - x > 4.0f) {
    ImGui::SetCursorScreenPos(ImVec2(x, start.y));
    // ImGui does not accept a button of zero size, hence the least height of 1.
    ImGui::InvisibleButton("past_strips", ImVec2(right - x, std::max(row_h, 1.0f)));
    if (ImGui::IsItemHovered() && ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left))
      (void)open_command_dialog(app, "track.new");
  }
  // What the strips and gaps cover on screen.
  const ImVec2 lo(std::max(start.x, clip.Min.x), std::max(start.y, clip.Min.y));
  // By now x lies past the last strip and its gap, so it marks the right end of what the row
  // painted.
  const ImVec2 hi(std::min(x, clip.Max.x), std::min(start.y + strip_h, clip.Max.y));
  ImGui::EndChild();
  // The rest of the area, in the enclosing window's list: drawn under the
  // strip row and its scroll bars; only what can show is filled.
  ImDrawList* under = ImGui::GetWindowDrawList();
  // After EndChild the current draw list is the enclosing window's, so this clip rectangle is also
  // its own and not the strip row's.
  const ImVec2 c0 = under->GetClipRectMin(), c1 = under->GetClipRectMax();
  auto fill = [&](ImVec2 p0, ImVec2 p1) {
    p0 = ImVec2(std::max(p0.x, c0.x), std::max(p0.y, c0.y));
    p1 = ImVec2(std::min(p1.x, c1.x), std::min(p1.y, c1.y));
    if (p1.x > p0.x && p1.y > p0.y) under->AddRectFilled(p0, p1, canvas);
  };
  const ImVec2 a0 = tl(area), a1 = br(area);
  // No strip is in view, so the canvas colour covers the whole area.
  if (!(hi.x > lo.x && hi.y > lo.y)) {
    fill(a0, a1);
  } else {
    // Four pieces surround the covered part without overlapping: full-width bands above and below
    // it, then the sides between them. With an area of 1000 by 600 and strips covering 700 by 585
    // from its corner, the lower band is 15 high, the right piece 300 wide, and the other two are
    // empty and skipped.
    fill(a0, ImVec2(a1.x, lo.y));
    fill(ImVec2(a0.x, hi.y), a1);
    fill(ImVec2(a0.x, lo.y), ImVec2(lo.x, hi.y));
    fill(ImVec2(hi.x, lo.y), ImVec2(a1.x, hi.y));
  }
}

}  // namespace ostrel::ui_shell::mix
