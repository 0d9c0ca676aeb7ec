// The Renderer window.
#include "ostrel/ui_shell/renderer_window.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <imgui.h>

#include "../imgui_guards.hpp"
#include "ostrel/engine/engine.hpp"
#include "ostrel/model/session.hpp"
#include "ostrel/ui_shell/fonts.hpp"
#include "ostrel/ui_shell/io_setup.hpp"
#include "ostrel/ui_shell/theme.hpp"
#include "ostrel/ui_shell/ui_app.hpp"
#include "mix/paint_util.hpp"

namespace ostrel::ui_shell {

namespace {

// Azimuths are in degrees while std::sin and std::cos take radians.
constexpr float kDegrees = 3.14159265358979f / 180.0f;

// NaN would pass through std::clamp unchanged, and casting it to an integer for the dot colour is
// undefined, so it counts as silence.
float clamp01(float v) { return std::isnan(v) ? 0.0f : std::clamp(v, 0.0f, 1.0f); }

}  // namespace

std::string_view speaker_label(SpeakerCode code) {
  if (is_lfe_code(code)) return "Lfe";
  return speaker_code_label(code);
}

// Returns one dot per speaker code, in the order of the codes, on a plan with the front at the
// top. Screen y grows downward, so the cosine is subtracted: with d = 100, azimuth 0 lands at (cx,
// cy - 100) and azimuth 30 at about (cx + 50, cy - 86.6).
std::vector<SpeakerDot> renderer_speaker_dots(const model::ChannelFormat& format, std::span<const float> levels,
                                              float cx, float cy, float d) {
  std::vector<SpeakerDot> out;
  const std::vector<SpeakerCode> codes = format_speaker_codes(format);
  out.reserve(codes.size());
  for (std::size_t i = 0; i < codes.size(); ++i) {
    const SpeakerCode code = codes[i];
    // Levels are matched to codes by index. A span that is shorter, or empty while playback is
    // stopped, leaves the remaining speakers at level 0.
    const float l = clamp01(i < levels.size() ? levels[i] : 0.0f);
    SpeakerDot dot;
    // The LFE is placed without using an azimuth: it sits just behind the listening centre, inside
    // both rings.
    if (is_lfe_code(code)) {
      dot.centre = {cx, cy + 0.2f * d};
    } else {
      // Height speakers go on the inner ring. The factor 0.55 must match the inner circle drawn in
      // renderer_window_body.
      const float r = is_height_code(code) ? 0.55f * d : d;
      const float a = speaker_code_azimuth(code) * kDegrees;
      dot.centre = {cx + r * std::sin(a), cy - r * std::cos(a)};
    }
    // The radius runs from 9 at silence to 15 at full level. The window outlines each dot at
    // radius 9, so the level shows as growth past that outline.
    dot.radius = 9.0f + 6.0f * l;
    // With l held to 0..1 the channels stay within 40-100, 90-230 and 70-110, so the narrowing
    // casts cannot wrap.
    dot.fill = {static_cast<std::uint8_t>(40 + static_cast<int>(std::floor(60.0f * l))),
                static_cast<std::uint8_t>(90 + static_cast<int>(std::floor(140.0f * l))),
                static_cast<std::uint8_t>(70 + static_cast<int>(std::floor(40.0f * l)))};
    dot.label = speaker_label(code);
    out.push_back(dot);
  }
  return out;
}

// A track counts as an object when the session's edit store holds "object.<id>" either as a flag
// or as a value. The master track is excluded before the lookup.
bool is_object_track(const model::Track& track, const model::Session& session) {
  if (track.kind == model::TrackKind::Master) return false;
  const std::string key = fmt::format("object.{}", track.id);
  return session.edit.has_flag(key) || session.edit.values.count(key) > 0;
}

std::vector<RendererObject> collect_object_tracks(const model::Session& session) {
  std::vector<RendererObject> out;
  for (const auto& t : session.tracks) {
    if (!is_object_track(t, session)) continue;
    RendererObject o;
    o.name = t.name;
    // A track without surround data is still listed, at the default position of RendererObject.
    if (t.mixer.surround) {
      o.x = t.mixer.surround->x;
      o.y = t.mixer.surround->y;
      o.z = t.mixer.surround->z;
    }
    out.push_back(std::move(o));
  }
  return out;
}

// Returns screen x, screen y and radius. With d = 144, x = 0.5, y = 1 and z = 0.5 give (cx + 72,
// cy - 144) and radius 6.5. NaN becomes the lower bound, so a NaN x lands on the left edge.
std::array<float, 3> renderer_object_dot(const RendererObject& o, float cx, float cy, float d) {
  auto clamp = [](float v, float lo, float hi) { return std::isnan(v) ? lo : std::clamp(v, lo, hi); };
  const float x = clamp(o.x, -1.0f, 1.0f), y = clamp(o.y, -1.0f, 1.0f), z = clamp(o.z, 0.0f, 1.0f);
  return {cx + d * x, cy - d * y, 5.0f + 3.0f * z};
}

std::string renderer_summary(std::size_t objects) {
  if (objects == 0) return "No object tracks. Use the Object view in the Mix window to route tracks as objects.";
  return fmt::format("{} object track(s)", objects);
}

namespace {

ImU32 rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) { return IM_COL32(r, g, b, 255); }

// The anchor is the fraction of the text's extent that lies before the given point: 0 starts the
// text there, 0.5 centres it.
void text_at(ImDrawList* dl, FontFamily family, float size, ImVec2 at, ImVec2 anchor, ImU32 colour, const char* text) {
  const SizedFont sized = sized_font(family, size, text);
  ImFont* font = sized.font ? sized.font : ImGui::GetFont();
  const ImVec2 extent = font->CalcTextSizeA(sized.size, 1e9f, 0.0f, text);
  dl->AddText(font, sized.size, ImVec2(at.x - anchor.x * extent.x, at.y - anchor.y * extent.y), colour, text);
}

void renderer_window_body(const model::ChannelFormat& format, ImU32 text_colour, ImU32 dim_colour,
                          std::span<const float> levels, const std::vector<RendererObject>& objects) {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const std::string heading = fmt::format("Main output: {}", format.label());
  text_at(dl, FontFamily::Proportional, 11.0f, ImGui::GetCursorScreenPos(), ImVec2(0.0f, 0.0f), text_colour,
          heading.c_str());
  // Text added through the draw list does not move the layout cursor, so a dummy item of the same
  // size reserves its place.
  ImGui::Dummy(mix::text_size(FontFamily::Proportional, 11.0f, heading));

  const float side = std::min(ImGui::GetContentRegionAvail().x, 360.0f);
  if (side <= 0.0f) return;
  // The corner has to be read before the dummy below moves the cursor past the square.
  const ImVec2 top_left = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(side, side));
  // For a side of 360 the outer ring has radius 144 and the inner one 79.2. Keeping d at 0.4 of
  // the side leaves room for object dots in the corners, which lie outside the ring.
  const float cx = top_left.x + side / 2, cy = top_left.y + side / 2, d = 0.4f * side;
  dl->AddRectFilled(top_left, ImVec2(top_left.x + side, top_left.y + side), rgb(16, 19, 23), 6.0f);
  dl->AddCircle(ImVec2(cx, cy), d, rgb(60, 68, 78), 64, 1.0f);
  dl->AddCircle(ImVec2(cx, cy), 0.55f * d, rgb(44, 50, 58), 64, 1.0f);
  text_at(dl, FontFamily::Proportional, 9.0f, ImVec2(cx, top_left.y + 8), ImVec2(0.5f, 0.0f), dim_colour, "front");
  for (const auto& dot : renderer_speaker_dots(format, levels, cx, cy, d)) {
    const ImVec2 c(dot.centre[0], dot.centre[1]);
    dl->AddCircleFilled(c, dot.radius, rgb(dot.fill[0], dot.fill[1], dot.fill[2]), 24);
    dl->AddCircle(c, 9.0f, rgb(150, 160, 170), 24, 1.0f);
    // A string_view need not end in a null character, and text_at takes a C string.
    const std::string label(dot.label);
    text_at(dl, FontFamily::Bold, 8.0f, c, ImVec2(0.5f, 0.5f), rgb(255, 255, 255), label.c_str());
  }
  // Objects are drawn after the speakers, so they stay visible where the two overlap.
  for (const auto& o : objects) {
    const auto [x, y, r] = renderer_object_dot(o, cx, cy, d);
    dl->AddCircleFilled(ImVec2(x, y), r, rgb(240, 180, 60), 16);
    text_at(dl, FontFamily::Proportional, 9.0f, ImVec2(x + 8, y), ImVec2(0.0f, 0.5f), rgb(240, 200, 120), o.name.c_str());
  }
  ImGui::Dummy(ImVec2(0, 4));
  const std::string summary = renderer_summary(objects.size());
  ImGui::PushStyleColor(ImGuiCol_Text, dim_colour);
  ImGui::PushTextWrapPos(0.0f);
  ImGui::TextUnformatted(summary.c_str());
  ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
}

}  // namespace

void renderer_window_ui(UiApp& app, InputWindow in) {
  // The window is drawn only in the pass of the host window it is assigned to; passes for other
  // hosts return here.
  if (!app.show_renderer || app.floating_window_host(UiApp::kRendererWindowKey) != in) return;
  const model::Session& s = app.engine().session();
  const model::ChannelFormat format = current_main_format(s.outputs);
  const bool light = light_theme();
  const ImU32 text = light ? rgb(24, 25, 28) : rgb(214, 214, 214);
  const ImU32 dim = light ? rgb(68, 70, 76) : rgb(150, 150, 152);
  std::span<const float> levels;
  // While nothing plays the span stays empty, which renderer_speaker_dots reads as silence.
  if (app.playback() && app.engine().transport().playing) levels = app.meter_readings.output.levels();
  const std::vector<RendererObject> objects = collect_object_tracks(s);
  bool open = true;
  ImGui::SetNextWindowSize(ImVec2(380, 440), ImGuiCond_FirstUseEver);
  {
    // The title font has to be active when the window begins, and it is ended before the body is
    // laid out so that the body does not inherit it.
    gui::TitleFontScope title_font(sized_font(FontFamily::Bold, 13.0f, "Renderer").font);
    gui::WindowScope win("Renderer", &open);
    title_font.end();
    if (win) renderer_window_body(format, text, dim, levels, objects);
  }
  if (!open) app.show_renderer = false;
}

}  // namespace ostrel::ui_shell
