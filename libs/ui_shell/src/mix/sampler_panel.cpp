// The sampler's panel, its drop targets and its parameter texts.
#include "ostrel/ui_shell/mix/sampler_panel.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <nlohmann/json.hpp>

#include "ostrel/audio_io/peaks.hpp"
#include "ostrel/dsp/plugin.hpp"
#include "ostrel/engine/engine.hpp"
#include "ostrel/engine/plugin_lookup.hpp"
#include "ostrel/model/session.hpp"
#include "ostrel/ui_shell/list_builders.hpp"
#include "ostrel/ui_shell/sampler_row.hpp"
#include "ostrel/ui_shell/ui_app.hpp"
#include "paint_util.hpp"

namespace ostrel::ui_shell::mix {

namespace {

// Each themed colour holds two values, and `get()` is called at paint time so that a theme change
// shows in the next frame.
constexpr ThemedColor kBoxFill{rgb(0x24, 0x24, 0x25), rgb(0xd2, 0xd4, 0xd8)};
constexpr ThemedColor kBoxOutline{rgb(0x0e, 0x0e, 0x0e), rgb(0x64, 0x67, 0x6d)};
constexpr ThemedColor kWave{rgb(0xd6, 0xd6, 0xd6), rgb(0x18, 0x19, 0x1c)};
constexpr ThemedColor kStartMarker{rgb(0xe8, 0x3c, 0x32), rgb(0xd2, 0x30, 0x2a)};
constexpr ThemedColor kLetter{rgb(0x10, 0x10, 0x10), rgb(0x10, 0x11, 0x14)};
constexpr ThemedColor kDropText{rgb(0x96, 0x96, 0x98), rgb(0x44, 0x46, 0x4c)};
// Distance in screen units, to either side, within which the pointer can grab a marker.
constexpr float kMarkerReach = 10.0f;

// Changes A to Z and leaves other bytes alone, independent of the locale and without the trouble
// `std::tolower` has with negative `char` values.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

// Judges by name alone and does not open the file. The extension is looked for after the last
// slash of either kind, so "loops.wav/readme" is refused although its folder has a dot, while
// "kick.WAV" is compared as "wav".
bool is_audio_file_name(std::string_view path) {
  const auto slash = path.find_last_of("/\\");
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  // A dot in first place marks a hidden file such as ".wav", which has no extension.
  if (dot == std::string_view::npos || dot == 0 || name == "..") return false;
  std::string ext(name.substr(dot + 1));
  for (char& c : ext) c = ascii_lower(c);
  return std::find(kSamplerSampleExtensions.begin(), kSamplerSampleExtensions.end(), ext) !=
         kSamplerSampleExtensions.end();
}

// Takes the value stored on the insert, else the default declared by the sampler's descriptor,
// else 0. An insert therefore need not store parameters that were left at their defaults.
float sampler_param_value(const model::Insert& insert, std::string_view param) {
  if (const auto it = insert.params.find(std::string(param)); it != insert.params.end()) return it->second;
  if (const dsp::PluginDescriptor* d = engine::find_plugin("sampler"))
    if (const dsp::ParamInfo* info = d->param(param)) return info->default_value;
  return 0.0f;
}

// Checks the plug-in name too, since another plug-in may use the same parameter names for
// fractional values.
bool sampler_param_is_integer(std::string_view plugin, std::string_view param) {
  return plugin == "sampler" && (param == "key_low" || param == "key_high" || param == "vel_low" ||
                                 param == "vel_high" || param == "root_note");
}

// Words notes and velocities itself and leaves other parameters, and other plug-ins, to the
// descriptor's own formatting with the unrounded value.
std::string sampler_param_text(std::string_view plugin, const dsp::ParamInfo& info, float value) {
  if (plugin == "sampler") {
    const std::string_view id = info.id;
    // A NaN or infinite value becomes 0, because converting it to `int` below would be undefined.
    const double v = std::isfinite(value) ? std::round(static_cast<double>(value)) : 0.0;
    if (id == "root_note" || id == "key_low" || id == "key_high") {
      static constexpr std::array<std::string_view, 12> kNames = {"C",  "C#", "D",  "D#", "E",  "F",
                                                                   "F#", "G",  "G#", "A",  "A#", "B"};
      const int n = static_cast<int>(std::clamp(v, 0.0, 127.0));
      // Note 60 gives 60 % 12 = 0 and 60 / 12 - 2 = 3, so "C3 (60)". The ends of the range read
      // "C-2 (0)" and "G8 (127)".
      return fmt::format("{}{} ({})", kNames[static_cast<std::size_t>(n % 12)], n / 12 - 2, n);
    }
    if (id == "vel_low" || id == "vel_high") return fmt::format("{:.0f}", v);
  }
  return info.format_value(value);
}

// Gets the markers from the `ui_shell` function of the same name, which deals in packed 32-bit
// colours. Colours are packed on the way in and unpacked on the way out, so both lambdas must keep
// the same byte order: red on top, alpha at the bottom.
std::vector<SamplerMarker> sampler_markers(const model::Insert& insert) {
  auto pack = [](Color c) {
    return static_cast<std::uint32_t>(c.r) << 24 | static_cast<std::uint32_t>(c.g) << 16 |
           static_cast<std::uint32_t>(c.b) << 8 | c.a;
  };
  auto unpack = [](std::uint32_t v) {
    return Color{static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                 static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
  };
  // The loop mode is stored as a float, so anything from 0.5 up counts as on.
  const bool loop = sampler_param_value(insert, "loop_mode") >= 0.5f;
  std::vector<SamplerMarker> out;
  for (const auto& m : ui_shell::sampler_markers(loop, pack(kStartMarker.get()), pack(palette::accent.get()),
                                                 [&](std::string_view name) { return sampler_param_value(insert, name); }))
    out.push_back({m.name, m.value, unpack(m.color), m.label});
  return out;
}

// Maps 0 to 100 percent onto the box. With a left edge of 100 and a width of 300, 25 gives 175;
// 150 is held at the right edge, 400, and a NaN lands on the left edge.
float marker_x(float box_left, float box_width, float percent) {
  const float f = std::isfinite(percent) ? std::clamp(percent / 100.0f, 0.0f, 1.0f) : 0.0f;
  return box_left + f * box_width;
}

// Returns the index of the nearest marker within reach, or -1. With markers at 100 and 108 and the
// pointer at 104, both are 4 away and the first one wins.
int marker_at(std::span<const SamplerMarker> markers, float box_left, float box_width, float x) {
  int best = -1;
  float best_d = kMarkerReach;
  for (std::size_t i = 0; i < markers.size(); ++i) {
    const float d = std::fabs(marker_x(box_left, box_width, markers[i].percent) - x);
    // A later marker must be strictly nearer to take the drag.
    if (d <= kMarkerReach && (best < 0 || d < best_d)) {
      best = static_cast<int>(i);
      best_d = d;
    }
  }
  return best;
}

// Tells an insert without a usable source ("No sample") from a source whose audio is not loaded
// ("missing"). 96000 stereo frames at 48000 Hz read as 2.00 s, stereo, 48.0 kHz.
std::string sampler_info_text(const model::Session& session, const model::Insert& insert) {
  const model::Source* source = insert.sample ? session.source_by_id(*insert.sample) : nullptr;
  if (source == nullptr) return "No sample";
  const auto it = session.source_audio.find(source->id);
  if (it == session.source_audio.end() || !it->second) return fmt::format("{}: missing", source->name);
  const audio_io::DecodedAudio& a = it->second->audio;
  // A rate of 0 is replaced by 1 to keep the division for the length finite.
  const double rate = a.sample_rate == 0 ? 1.0 : static_cast<double>(a.sample_rate);
  const std::size_t ch = a.channels.size();
  const std::string channels = ch == 1 ? "mono" : ch == 2 ? "stereo" : fmt::format("{} ch", ch);
  return fmt::format("{} \u00b7 {:.2f} s \u00b7 {} \u00b7 {:.1f} kHz", source->name,
                     static_cast<double>(a.frames()) / rate, channels, rate / 1000.0);
}

MinMax overview_min_max(const model::WaveformOverview& ov, std::span<const float> samples, std::uint64_t start,
                        std::uint64_t end) {
  // The audio library's range query, over the levels the model keeps.
  const audio_io::PeakEntry e = audio_io::peak_range_query(
      ov.levels, [](const model::WaveformPeak& p) { return audio_io::PeakEntry{p.min, p.max, p.sum_squares}; },
      ov.frames, samples, start, end);
  // Written as a negation so that it catches a NaN as well as a minimum above the maximum; either
  // way the default `MinMax` is returned.
  if (!(e.min <= e.max)) return {};
  return {e.min, e.max};
}

namespace {

void paint_sample_drop_highlight(const Rect& rect, std::uint64_t track) {
  // A layer of its own above every window, the size of the outline, which
  // takes no input.
  const std::string layer = fmt::format("##sample_drop/{}", track);
  ImGui::SetNextWindowPos(ImVec2(rect.x0 - 2.0f, rect.y0 - 2.0f));
  ImGui::SetNextWindowSize(ImVec2(rect.width() + 4.0f, rect.height() + 4.0f));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  // Without a smaller minimum size, ImGui could enlarge the window around a small target.
  ImGui::PushStyleVar(ImGuiStyleVar_WindowMinSize, ImVec2(1, 1));
  constexpr ImGuiWindowFlags kFlags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoInputs |
                                      ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoSavedSettings |
                                      ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNav;
  if (ImGui::Begin(layer.c_str(), nullptr, kFlags)) {
    // Repeated in each frame the highlight is shown, as another window may have come to the front
    // meanwhile.
    ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
    // A 2-pixel stroke just outside the rectangle.
    ImGui::GetWindowDrawList()->AddRect(ImVec2(rect.x0 - 1.0f, rect.y0 - 1.0f), ImVec2(rect.x1 + 1.0f, rect.y1 + 1.0f),
                                        to_im(palette::accent.get()), 2.0f, 0, 2.0f);
  }
  // `End` is required even when `Begin` returns false, and the pop must match the three style
  // pushes above.
  ImGui::End();
  ImGui::PopStyleVar(3);
}

}  // namespace

// Records the rectangle with its track, so that a dropped file can be matched to it, and outlines
// it while a dragged file is over it. All four edges count as inside.
void sample_drop_target(UiApp& app, const Rect& rect, std::uint64_t track) {
  app.drop_targets.emplace_back(track, std::array<float, 4>{rect.x0, rect.y0, rect.x1, rect.y1});
  if (const auto& p = app.file_drag_pointer;
      p && (*p)[0] >= rect.x0 && (*p)[0] <= rect.x1 && (*p)[1] >= rect.y0 && (*p)[1] <= rect.y1)
    paint_sample_drop_highlight(rect, track);
}

// Lays out the load row, the info line and the sample box, then handles marker drags. One
// invisible button covers the box and takes the mouse, while waveform and markers are painted over
// it and are not items themselves. Both ways out of the function must pop the pushed id.
void sampler_panel_ui(UiApp& app, std::uint64_t track, const model::Insert& instrument) {
  const model::Session& session = app.engine().session();
  ImGui::PushID("sampler_panel");
  sampler_load_row(app, track, instrument.sample.has_value());

  const std::string info = sampler_info_text(session, instrument);
  {
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    const SizedFont f = text_font(FontFamily::Proportional, 11.0f, info);
    ImGui::GetWindowDrawList()->AddText(f.font, f.size, pos, ImGui::GetColorU32(ImGuiCol_Text), info.c_str());
    // Text painted through the draw list takes no layout space, so a dummy of the same size moves
    // the cursor past it.
    ImGui::Dummy(text_size(FontFamily::Proportional, 11.0f, info));
  }

  const float w = std::max(ImGui::GetContentRegionAvail().x, 300.0f);
  const float h = 96.0f;
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::InvisibleButton("sample_box", ImVec2(w, h));
  // Read at once, because these calls refer to the last submitted item. `active` stays true while
  // the button is held, even outside the box, so a drag can go on past the edges.
  const bool activated = ImGui::IsItemActivated(), active = ImGui::IsItemActive(), hovered = ImGui::IsItemHovered();
  const Rect box{at.x, at.y, at.x + w, at.y + h};
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(tl(box), br(box), to_im(kBoxFill.get()), 4.0f);
  dl->AddRect(tl(box), br(box), to_im(kBoxOutline.get()), 4.0f, 0, 1.0f);

  // Points to the map's own entry, so it must not be kept beyond this call. It stays null if the
  // source is gone or its audio is not loaded.
  const model::SharedSourceAudio* decoded = nullptr;
  if (instrument.sample && session.source_by_id(*instrument.sample) != nullptr) {
    const auto it = session.source_audio.find(*instrument.sample);
    if (it != session.source_audio.end() && it->second) decoded = &it->second;
  }
  const std::uint64_t drag_key = ImGui::GetID(fmt::format("sample_marker{}", track).c_str());
  if (decoded == nullptr) {
    draw_text_aligned(dl, FontFamily::Proportional, 12.0f, ImVec2(box.cx(), box.cy()), 0.5f, 0.5f, kDropText.get(),
                      "Drop an audio file here");
    // With no waveform there are no markers, so a drag that was under way is forgotten.
    app.widget_memory.remove<std::string>(drag_key);
    ImGui::PopID();
    return;
  }
  const model::SourceAudio& audio = **decoded;
  const std::vector<SamplerMarker> markers = sampler_markers(instrument);

  // Loop region, under the waveform.
  if (markers.size() == 3) {
    // Index 1 and 2 are the two loop markers, present when there are three in all. They can stand
    // in either order, hence the min and max below.
    const float a = marker_x(box.x0, w, markers[1].percent), b = marker_x(box.x0, w, markers[2].percent);
    dl->AddRectFilled(ImVec2(std::min(a, b), box.y0), ImVec2(std::max(a, b), box.y1),
                      to_im(scale_color(palette::accent.get(), 0.18f)));
  }

  // Waveform: up to two lanes, one column per point.
  const std::size_t channels = audio.audio.channels.size();
  // At least one lane, so that a file without channels does not divide by zero; of six channels
  // the first two are drawn.
  const std::size_t lanes = std::max<std::size_t>(1, std::min<std::size_t>(channels, 2));
  const std::uint64_t frames = std::max<std::uint64_t>(audio.audio.frames(), 1);
  const std::uint64_t columns = std::max<std::uint64_t>(static_cast<std::uint64_t>(std::floor(w)), 1);
  const float lane_h = h / static_cast<float>(lanes);
  const ImU32 wave = to_im(scale_color(kWave.get(), 0.8f));
  const ImVec4 clip = dl->GetClipRectMax().x > 0 ? ImVec4(dl->GetClipRectMin().x, dl->GetClipRectMin().y,
                                                          dl->GetClipRectMax().x, dl->GetClipRectMax().y)
                                                 : ImVec4();
  for (std::size_t k = 0; k < lanes && k < channels; ++k) {
    const auto& samples = audio.audio.channels[k];
    // With two lanes in the 96 high box each is 48 high, the centres lie at 24 and 72, and a
    // full-scale wave reaches 21.6 to either side.
    const float cy = box.y0 + lane_h * (static_cast<float>(k) + 0.5f);
    const float amp = 0.45f * lane_h;
    for (std::uint64_t m = 0; m < columns; ++m) {
      const float x = box.x0 + static_cast<float>(m) + 0.5f;
      if (x < clip.x || x > clip.z) continue;  // outside the window's visible part
      // Multiplying before dividing keeps the columns free of drift. With 1000 frames over 300
      // columns, column 1 covers frames 3 to 6 and column 2 starts at 6.
      const std::uint64_t a = m * frames / columns;
      // A sample with fewer frames than columns would give empty ranges. With 100 frames over 300
      // columns, column 0 would be 0 to 0 and becomes 0 to 1.
      const std::uint64_t b = std::max(a + 1, (m + 1) * frames / columns);
      const MinMax mm = k < audio.peaks.size() ? overview_min_max(audio.peaks[k], samples, a, b) : MinMax{};
      // Screen y grows downwards, so the maximum is subtracted from the centre. The clamp keeps
      // samples beyond full scale inside their lane.
      dl->AddLine(ImVec2(x, cy - std::clamp(mm.max, -1.0f, 1.0f) * amp),
                  ImVec2(x, cy - std::clamp(mm.min, -1.0f, 1.0f) * amp), wave, 1.0f);
    }
  }

  // Markers with their lettered flags.
  for (const SamplerMarker& mk : markers) {
    const float x = marker_x(box.x0, w, mk.percent);
    dl->AddLine(ImVec2(x, box.y0), ImVec2(x, box.y1), to_im(mk.colour), 1.5f);
    dl->AddRectFilled(ImVec2(x, box.y0), ImVec2(x + 12.0f, box.y0 + 12.0f), to_im(mk.colour), 1.0f);
    const char letter[2] = {mk.letter, '\0'};
    draw_text_aligned(dl, FontFamily::Proportional, 9.0f, ImVec2(x + 6.0f, box.y0 + 6.0f), 0.5f, 0.5f,
                      kLetter.get(), letter);
  }

  // Marker drags: each is one undo step through the merged command.
  const ImGuiIO& io = ImGui::GetIO();
  if (hovered && marker_at(markers, box.x0, w, io.MousePos.x) >= 0) ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeEW);
  if (activated) {
    // Uses the place of the press, not the current pointer, which may already have moved away from
    // the marker.
    const int i = marker_at(markers, box.x0, w, io.MouseClickedPos[0].x);
    // Remembers the parameter name, not the index, so the drag keeps its target while the marker
    // list is rebuilt in each frame. A press away from the markers clears it, and moving then
    // changes nothing.
    if (i >= 0) app.widget_memory.insert<std::string>(drag_key, std::string(markers[static_cast<std::size_t>(i)].param));
    else app.widget_memory.remove<std::string>(drag_key);
  }
  if (active) {
    if (const auto param = app.widget_memory.get<std::string>(drag_key);
        param && ImGui::IsMouseDragging(ImGuiMouseButton_Left, 0.0f) && (io.MouseDelta.x != 0.0f)) {
      // The inverse of `marker_x`: in a box from 100 with a width of 300, a pointer at 175 gives
      // 25. Beyond the edges the value stays at 0 or 100.
      const float value = std::clamp((io.MousePos.x - box.x0) / std::max(w, 1.0f) * 100.0f, 0.0f, 100.0f);
      const nlohmann::json number = std::isfinite(value) ? nlohmann::json(static_cast<double>(value)) : nlohmann::json();
      // The last argument is the merge key. It is the same for each step of a drag, and differs by
      // track and parameter so that edits of different values stay apart.
      app.run_merged("mix.instrument_param",
                     nlohmann::json{{"track", track}, {"param", *param}, {"value", number}},
                     fmt::format("instrument_param:{}:{}", track, *param));
    }
  } else {
    // Forgets the marker once the button is released, so the next press has to choose one again.
    app.widget_memory.remove<std::string>(drag_key);
  }
  ImGui::PopID();
}

}  // namespace ostrel::ui_shell::mix
