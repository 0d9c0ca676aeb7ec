// The Clip Effects window.
#include "ostrel/ui_shell/clip_effects.hpp"

#include <algorithm>
#include <utility>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <imgui.h>
#include <nlohmann/json.hpp>

#include "../imgui_guards.hpp"
#include "ostrel/dsp/catalog.hpp"
#include "ostrel/engine/engine.hpp"
#include "ostrel/model/session.hpp"
#include "ostrel/ui_shell/ui_app.hpp"
#include "tool_window_widgets.hpp"

namespace ostrel::ui_shell {

namespace {

// Draws the Clip Effects window and holds the lookups behind it: which clip it shows, the values
// its sliders start from and the parameters a change sends. The target clip is worked out anew
// from the edit selection whenever the body is drawn. Slider values come from `edit.values` and
// the bypass state from an edit flag, both under keys that carry the clip id. Changes leave as
// commands: sliders through `run_merged`, the header's buttons through `run_command`. The section
// table ties a built-in plugin's descriptor to the prefix of its parameter keys.
constexpr ClipEffectsSection kSections[] = {
    {"EQ", "eq_7band", "eq."},
    {"Dynamics", "compressor", "comp."},
};

// Half-open range: a clip at 100 with length 50 holds 100 to 149 but not 150, so where two clips
// abut only the later one matches. A sum too large for 64 bits is taken as the maximum, since
// signed overflow is undefined.
bool contains_start(const model::Clip& c, std::int64_t at) {
  std::int64_t end = 0;
  if (__builtin_add_overflow(c.start, c.length, &end)) end = std::numeric_limits<std::int64_t>::max();
  return c.start <= at && at < end;
}

}  // namespace

// The first selected clip wins whatever its content; only the fallback asks for audio. The
// fallback takes the earlier edge of the selection, whose ends may be in either order, and goes
// through the tracks in session order, not in the order they were selected.
std::optional<std::uint64_t> clip_effects_clip(const model::Session& s) {
  if (!s.edit.selected_clips.empty()) return s.edit.selected_clips.front();
  const auto& sel = s.edit.selected_tracks;
  const std::int64_t at = std::min(s.edit.selection.start, s.edit.selection.end);
  for (const auto& t : s.tracks) {
    if (std::find(sel.begin(), sel.end(), t.id) == sel.end()) continue;
    const model::Playlist* pl = t.active();
    if (!pl) continue;
    for (const auto& c : pl->clips)
      if (std::holds_alternative<model::AudioContent>(c.content) && contains_start(c, at)) return c.id;
  }
  return std::nullopt;
}

// Searches active playlists only, so a selected clip that lies elsewhere gives an empty name.
std::string clip_effects_clip_name(const model::Session& s, std::uint64_t clip) {
  for (const auto& t : s.tracks) {
    const model::Playlist* pl = t.active();
    if (!pl) continue;
    for (const auto& c : pl->clips)
      if (c.id == clip) return c.name;
  }
  return {};
}

bool clip_effects_bypassed(const model::EditState& edit, std::uint64_t clip) {
  return edit.has_flag(fmt::format("clip_fx.bypass.{}", clip));
}

std::span<const ClipEffectsSection> clip_effects_sections() { return kSections; }

// For clip 7 and key `gain` the entry is `clip_fx.7.gain`; without one the slider stands at the
// fallback.
float clip_effects_shown_value(const model::EditState& edit, std::uint64_t clip, std::string_view key, float fallback) {
  auto it = edit.values.find(fmt::format("clip_fx.{}.{}", clip, key));
  return it == edit.values.end() ? fallback : static_cast<float>(it->second);
}

// The tolerance is absolute, about 1.2e-7. A NaN on either side compares false and counts as not
// moved.
bool clip_effects_moved(float shown, float now) {
  return std::fabs(now - shown) > std::numeric_limits<float>::epsilon();
}

void clip_effects_set_params(std::uint64_t clip, std::string_view key, float value, nlohmann::json& params) {
  nlohmann::json values = nlohmann::json::object();
  // JSON has no NaN or infinity, so such a value is sent as null.
  values[std::string(key)] = std::isfinite(value) ? nlohmann::json(static_cast<double>(value)) : nlohmann::json(nullptr);
  params = nlohmann::json{{"clips", nlohmann::json::array({clip})}, {"params", std::move(values)}};
}

// Clip and parameter are both in the key, so one slider's moves never share a key with another's.
std::string clip_effects_merge_key(std::uint64_t clip, std::string_view key) {
  return fmt::format("cfx:{}:{}", clip, key);
}

namespace {

// One slider; a move is stored as one merged gesture, its outcome dropped.
void effect_slider(UiApp& app, std::uint64_t clip, const std::string& key, const char* label, float lo, float hi,
                   float fallback) {
  const float shown = clip_effects_shown_value(app.engine().session().edit, clip, key, fallback);
  float v = shown;
  ImGui::SliderFloat(label, &v, lo, hi);
  tools::describe_last_item(WidgetKind::Slider, label);
  if (!clip_effects_moved(shown, v)) return;
  nlohmann::json params;
  clip_effects_set_params(clip, key, v, params);
  app.run_merged("clip.effects_set", params, clip_effects_merge_key(clip, key));
}

void clip_effects_header_ui(const std::string& name, bool bypassed, UiApp& app, std::uint64_t clip) {
  tools::strong_text(name);
  ImGui::SameLine();
  const nlohmann::json clips = {{"clips", nlohmann::json::array({clip})}};
  // Given the size of its text, because a Selectable otherwise fills the line and leaves no room
  // for Render and Clear.
  const bool bypass = ImGui::Selectable("Bypass", bypassed, 0, ImGui::CalcTextSize("Bypass"));
  tools::describe_last_item(WidgetKind::SelectableLabel, "Bypass", bypassed);
  if (bypass) (void)app.run_command("clip.effects_bypass", clips);
  ImGui::SameLine();
  if (tools::button("Render")) (void)app.run_command("clip.effects_render", clips);
  ImGui::SameLine();
  if (tools::button("Clear")) (void)app.run_command("edit.clear_clip_effects", clips);
}

void clip_effects_plugin_columns_ui(std::uint64_t clip, UiApp& app) {
  for (const auto& section : clip_effects_sections()) {
    // `data()` passes no length, so `plugin` must stay null-terminated, as the literals in
    // `kSections` are.
    gui::IdScope id(section.plugin.data());
    tools::strong_text(section.title);
    if (const dsp::PluginDescriptor* d = dsp::builtin_descriptor(section.plugin)) {
      for (const auto& p : d->params) {
        const std::string key = fmt::format("{}{}", section.prefix, p.id);
        const std::string label(p.name);
        effect_slider(app, clip, key, label.c_str(), p.min, p.max, p.default_value);
      }
    }
    // Advances even without a descriptor, so the next section keeps its own column.
    ImGui::NextColumn();
  }
}

void clip_effects_sections_ui(std::uint64_t clip, UiApp& app) {
  ImGui::Columns(2, "clip_fx_columns", false);
  clip_effects_plugin_columns_ui(clip, app);
  ImGui::Columns(1);
  effect_slider(app, clip, "gain", "Clip effects gain (dB)", -36.0f, 24.0f, 0.0f);
}

void clip_effects_body_ui(UiApp& app) {
  const model::Session& s = app.engine().session();
  const auto clip = clip_effects_clip(s);
  if (!clip) {
    ImGui::TextUnformatted("Select an audio clip.");
    return;
  }
  clip_effects_header_ui(clip_effects_clip_name(s, *clip), clip_effects_bypassed(s.edit, *clip), app, *clip);
  ImGui::BeginChild("clip_fx_scroll", ImVec2(0, 0), false);
  clip_effects_sections_ui(*clip, app);
  ImGui::EndChild();
}

}  // namespace

void clip_effects_window_ui(UiApp& app, InputWindow in) {
  // Drawn only in the pass for the window that hosts it.
  if (!app.ui_state.show_clip_effects || app.floating_window_host(window_key(&UiState::show_clip_effects)) != in) return;
  bool open = true;
  ImGui::SetNextWindowSize(ImVec2(560, 420), ImGuiCond_FirstUseEver);
  {
    gui::WindowScope win("Clip Effects", &open);
    if (win) clip_effects_body_ui(app);
  }
  if (!open) app.ui_state.show_clip_effects = false;
}

}  // namespace ostrel::ui_shell
