// The floating windows of the panels, in their drawing order: Transport,
// Big Counter, one window per open plug-in, the send window, About and
// Session Info.
#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "described_items.hpp"
#include "menus/menu_widgets.hpp"
#include "ostrel/engine/engine.hpp"
#include "ostrel/engine/inspect.hpp"
#include "ostrel/engine/plugin_lookup.hpp"
#include "ostrel/ui_shell/fonts.hpp"
#include "ostrel/ui_shell/mix/sampler_panel.hpp"
#include "ostrel/ui_shell/mix/send_slots.hpp"
#include "ostrel/ui_shell/opened_window_authority.hpp"
#include "ostrel/ui_shell/panels.hpp"
#include "ostrel/ui_shell/tool_windows.hpp"
#include "ostrel/ui_shell/ui_app.hpp"

namespace ostrel::ui_shell {

namespace {

// A flag window held by the native window `in`: the close button clears
// the flag.
template <class Body>
void flag_window(UiApp& app, InputWindow in, const char* title, bool UiState::*flag_member, ImVec2 size,
                 ImGuiWindowFlags flags, Body&& body) {
  if (app.floating_window_host(window_key(flag_member)) != in) return;
  bool& flag = app.ui_state.*flag_member;
  if (!flag) return;
  bool open = true;
  if (size.x > 0) ImGui::SetNextWindowSize(size, ImGuiCond_FirstUseEver);
  if (ImGui::Begin(title, &open, flags)) body();
  ImGui::End();
  flag = open;
}

// The step between cascaded windows, as the Window menu's Cascade steps.
constexpr float kPluginWindowCascade = 28.0f;

// Where a plug-in window that has no place yet opens: the default place, or
// one step down and right of the last plug-in window drawn.
ImVec2 plugin_window_first_position(ImVec2 screen_pos, ImVec2 screen_size, std::optional<ImVec2> last) {
  const ImVec2 first(screen_pos.x + screen_size.x - 380.0f, screen_pos.y + 120.0f);
  if (!last) return first;
  const ImVec2 next(last->x + kPluginWindowCascade, last->y + kPluginWindowCascade);
  // Past the screen's right or lower part the cascade starts again.
  if (next.x + 340.0f > screen_pos.x + screen_size.x || next.y + 160.0f > screen_pos.y + screen_size.y) return first;
  return next;
}

}  // namespace

std::string plugin_window_title(const model::Track& track, std::uint64_t slot, std::string_view plugin) {
  const std::string slot_text =
      slot == kInstrumentSlot ? std::string("instrument") : std::string(1, static_cast<char>('a' + std::min<std::uint64_t>(slot, 25)));
  return fmt::format("{} \xC2\xB7 {} \xC2\xB7 {}", track.name, slot_text, plugin);
}

float big_counter_font_size(float height) { return std::clamp(height * 0.6f, 20.0f, 120.0f); }

void big_counter_ui(UiApp& app) {
  const auto& engine = app.engine();
  const auto& session = engine.session();
  const std::int64_t pos = engine.transport().playing ? engine.transport().position : session.edit.selection.start;
  const std::string text = session.format_position(pos, session.edit.main_counter);
  const ImVec2 a = ImGui::GetCursorScreenPos();
  const ImVec2 avail = ImGui::GetContentRegionAvail();
  auto r32 = [](float v) { return std::round(v * 32.0f) / 32.0f; };
  const ImVec2 lo(r32(a.x), r32(a.y)), hi(r32(a.x + avail.x), r32(a.y + avail.y));
  const bool light = light_appearance(app);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(lo, hi, light ? IM_COL32(0xE0, 0xE2, 0xE4, 255) : IM_COL32(0, 0, 0, 255), 4.0f);
  const SizedFont mono = sized_font(FontFamily::Monospace, big_counter_font_size(hi.y - lo.y), text);
  ImFont* font = mono.font ? mono.font : ImGui::GetFont();
  const ImVec2 ts = font->CalcTextSizeA(mono.size, FLT_MAX, 0.0f, text.c_str());
  dl->AddText(font, mono.size, ImVec2((lo.x + hi.x - ts.x) / 2, (lo.y + hi.y - ts.y) / 2),
              light ? IM_COL32(0x12, 0x6C, 0x28, 255) : IM_COL32(0x68, 0xDC, 0x78, 255), text.c_str());
  ImGui::Dummy(avail);
}

void session_info_window_ui(const engine::Engine& engine) {
  const std::string report = engine::export_session_text(engine);
  if (ImGui::BeginChild("session_info_scroll")) {
    // One label at 11 points.
    const SizedFont small = sized_font(FontFamily::Proportional, 11.0f, report);
    if (small.font) ImGui::PushFont(small.font);
    ImGui::PushTextWrapPos(0.0f);
    ImGui::TextUnformatted(report.c_str());
    ImGui::PopTextWrapPos();
    if (small.font) ImGui::PopFont();
  }
  ImGui::EndChild();
}

void panel_windows_ui(UiApp& app, GuiContext& ctx, InputWindow in) {
  UiState& s = app.ui_state;
  transport_window(app, in);
  flag_window(app, in, "Big Counter", &UiState::show_big_counter, ImVec2(520, 110), 0, [&] { big_counter_ui(app); });

  // Plug-in windows: entries whose track, slot or plug-in is gone drop out.
  const auto entries = s.plugin_windows;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> kept;
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  std::optional<ImVec2> last_plugin_window;
  for (const auto& [track_id, slot] : entries) {
    const std::string key = fmt::format("plugin_windows:{}:{}", track_id, slot);
    if (app.floating_window_host(key) != in) {
      kept.emplace_back(track_id, slot);  // the other window's to draw
      continue;
    }
    const model::Track* track = app.engine().session().track_by_id(track_id);
    if (track == nullptr) continue;
    const bool instrument = slot == kInstrumentSlot;
    const model::Insert* insert = nullptr;
    if (instrument) {
      if (track->instrument) insert = &*track->instrument;
    } else if (slot < track->mixer.inserts.size() && track->mixer.inserts[slot]) {
      insert = &*track->mixer.inserts[slot];
    }
    if (insert == nullptr) continue;
    const dsp::PluginDescriptor* descriptor = engine::find_plugin(insert->plugin);
    if (descriptor == nullptr) continue;
    const std::string title = fmt::format("{}###plugin{}_{}", plugin_window_title(*track, slot, descriptor->name),
                                          track_id, slot);
    // A window opened beside others steps down and right from the last one
    // drawn, as floating windows cascade, rather than covering it.
    if (ImGui::FindWindowByName(title.c_str()) == nullptr)
      ImGui::SetNextWindowPos(plugin_window_first_position(vp->Pos, vp->Size, last_plugin_window), ImGuiCond_Always);
    ImGui::SetNextWindowSize(ImVec2(340, 0), ImGuiCond_FirstUseEver);
    bool open = true;
    const model::Insert copy = *insert;
    const bool shown = ImGui::Begin(title.c_str(), &open);
    // The title follows renames of the track and the plug-in in the slot;
    // the window keeps its place through its fixed id.
    gui::keep_window_title(title.c_str());
    last_plugin_window = ImGui::GetWindowPos();
    if (shown) {
      // Its presets are listed and written with the authority of whoever
      // opened it.
      const OpenedWindowAuthority authority(app, key);
      plugin_window_ui(app, track_id, slot, instrument, copy, *descriptor);
      if (instrument && copy.plugin == "sampler") {
        const ImVec2 p = ImGui::GetWindowPos(), z = ImGui::GetWindowSize();
        mix::sample_drop_target(app, mix::Rect{p.x, p.y, p.x + z.x, p.y + z.y}, track_id);
      }
    }
    ImGui::End();
    if (open) kept.emplace_back(track_id, slot);
  }
  s.plugin_windows = std::move(kept);
  if (app.floating_window_host(app.send_window_key()) == in) mix::send_window_ui(app);
  about_window(app, ctx, in);

  flag_window(app, in, "Session Info", &UiState::show_session_info, ImVec2(480, 360), 0,
              [&] { session_info_window_ui(app.engine()); });
}

}  // namespace ostrel::ui_shell
