// The Transport and About windows.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

#include <fmt/format.h>
#include <imgui.h>
#include <nlohmann/json.hpp>

#include "../imgui_guards.hpp"
#include "ostrel/engine/engine.hpp"
#include "ostrel/model/session.hpp"
#include "ostrel/ui_shell/credits.hpp"
#include "ostrel/ui_shell/mix/fader_meter.hpp"
#include "ostrel/ui_shell/mix/icons.hpp"
#include "ostrel/ui_shell/scroll_gutter.hpp"
#include "ostrel/ui_shell/tool_rules.hpp"
#include "ostrel/ui_shell/tool_windows.hpp"
#include "ostrel/ui_shell/ui_app.hpp"
#include "tool_widgets.hpp"

namespace ostrel::ui_shell {

namespace {

using nlohmann::json;

// Draws the Transport and About windows in ImGui's immediate mode, rebuilding them from the app's
// state on each call. A transport click goes to `app.run_command`, which may replace the session,
// so session references are fetched again after a row that can run commands. Each window function
// first checks its show flag and its host window, draws its contents, then writes the close
// button's result back to that flag. The About tab has no field of its own and lives in the app's
// widget memory between frames.
struct TransportButton {
  const char* icon;
  const char* command;
};
constexpr TransportButton kButtons[] = {
    {"rtz", "transport.rtz"},   {"rewind", "transport.rewind"},      {"stop", "transport.stop"},
    {"play", "transport.play"}, {"ffwd", "transport.fast_forward"}, {"end", "transport.go_to_end"},
    {"record", "transport.record"},
};

void transport_buttons_row(UiApp& app, const TransportSections& sections) {
  const auto& t = app.engine().transport();
  for (const auto& b : kButtons) {
    // Compared as text, since `==` on two `const char*` would compare addresses.
    const bool active = (std::string_view(b.icon) == "play" && t.playing) ||
                        (std::string_view(b.icon) == "record" && t.recording);
    // The hover text is set below: the record hint may take its place.
    const bool clicked = mix::themed_button(34, 26, b.icon, active, "", b.command);
    bool hint_shown = false;
    if (std::string_view(b.icon) == "record" && app.record_hint) {
      const double now = app.last_frame_time.value_or(0.0);
      // Taken here: a click on an earlier button may have replaced the session.
      const auto& session = app.engine().session();
      // One armed track is enough to drop the hint, even before its time is up.
      const bool armed = std::any_of(session.tracks.begin(), session.tracks.end(),
                                     [](const auto& tr) { return tr.mixer.record_arm; });
      // A hint stamped 10.0 shows while the frame time is below 14.0. It needs no hovering, unlike
      // the command tooltip.
      if (now - app.record_hint->first < 4.0 && !armed) {
        tooltip_without_delay();
        ImGui::SetTooltip("%s", app.record_hint->second.c_str());
        hint_shown = true;
      }
    }
    // The text goes through "%s" so that a percent sign in it is not read as a format.
    if (!hint_shown && ImGui::IsItemHovered()) ImGui::SetTooltip("%s", b.command);
    if (clicked) (void)app.run_command(b.command, json::object());
    // Also runs after the last button, so the meters land on the same row. Without meters, the
    // `NewLine` below ends that row.
    ImGui::SameLine();
  }
  if (sections.output_meters) {
    const ImVec2 at = ImGui::GetCursorScreenPos();
    // Draw list calls take no room in the layout, so this reserves it: two bars 10 wide with a gap
    // of 2 make 22.
    ImGui::Dummy(ImVec2(22, 26));
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const MeterState& m = app.master_meter;
    mix::level_meter(dl, mix::Rect{at.x, at.y, at.x + 10, at.y + 26}, m.peak_l, m.hold_l, m.clipped);
    mix::level_meter(dl, mix::Rect{at.x + 12, at.y, at.x + 22, at.y + 26}, m.peak_r, m.hold_r, m.clipped);
  } else {
    ImGui::NewLine();
  }
}

void transport_times_grid(const model::Session& s, const model::EditState& edit) {
  // `EndTable` may only be called when `BeginTable` returned true, hence the early return.
  if (!ImGui::BeginTable("tx_exp", 4)) return;
  // Keeps the division below defined when the session has no valid rate. At 48000, a roll of 96000
  // samples reads "2.00 s".
  const double rate = s.sample_rate > 0 ? static_cast<double>(s.sample_rate) : 1.0;
  auto row = [&](const char* a, std::int64_t pos, const char* b, std::int64_t roll) {
    ImGui::TableNextRow();
    ImGui::TableNextColumn();
    ImGui::TextUnformatted(a);
    ImGui::TableNextColumn();
    tools::sized_text(s.format_position(pos, edit.main_counter), 11.0f);
    ImGui::TableNextColumn();
    ImGui::TextUnformatted(b);
    ImGui::TableNextColumn();
    tools::sized_text(fmt::format("{:.2f} s", static_cast<double>(roll) / rate), 11.0f);
  };
  row("Start", edit.selection.start, "Pre-roll", edit.pre_roll);
  row("End", edit.selection.end, "Post-roll", edit.post_roll);
  ImGui::EndTable();
}

void transport_midi_controls_row(UiApp& app, const model::EditState& edit) {
  struct Option {
    const char* label;
    bool on;
    const char* command;
  };
  // The on/off states are copied here, so a command run in the loop does not change what the
  // remaining options show this frame.
  const Option options[] = {
      {"Click", edit.click, "options.click"},
      {"Count Off", edit.countoff, "options.countoff"},
      {"MIDI Merge", edit.midi_merge, "options.midi_merge"},
      {"Loop Rec", edit.loop_record, "options.loop_record"},
      {"Pre/Post", edit.pre_post_roll, "options.pre_post_roll"},
  };
  bool first = true;
  for (const auto& o : options) {
    if (!first) ImGui::SameLine();
    first = false;
    // Pushed and popped under the same `o.on`, which stays fixed for the frame, so ImGui's style
    // stack stays balanced.
    if (o.on) ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 1.0f);
    // Without an explicit size a selectable fills the rest of the line and would leave no room for
    // the next option.
    const ImVec2 size = ImGui::CalcTextSize(o.label);
    const bool clicked = tools::selectable(o.label, o.on, 0, size);
    if (o.on) {
      const ImVec2 lo = ImGui::GetItemRectMin(), hi = ImGui::GetItemRectMax();
      ImGui::GetWindowDrawList()->AddRect(lo, hi, ImGui::GetColorU32(ImGuiCol_Border));
      ImGui::PopStyleVar();
    }
    if (clicked) (void)app.run_command(o.command, json::object());
  }
}

}  // namespace

void transport_window_ui(UiApp& app) {
  // A click runs a command, which may replace the session: each row takes
  // the session afresh instead of holding one across the rows.
  const std::set<std::string> flags = app.engine().session().edit.flags;  // this frame's copy
  const TransportSections sections = transport_sections(flags);
  const ImU32 green = tools::counter_green(light_theme_applied());
  transport_buttons_row(app, sections);
  // Taken only after the buttons row, whose click may have replaced the session.
  const model::Session& s = app.engine().session();
  const auto& t = app.engine().transport();
  // While stopped, the counter and the tempo follow the start of the selection instead of the
  // playhead.
  const std::int64_t position = t.playing ? t.position : s.edit.selection.start;
  if (sections.counter) tools::sized_text(s.format_position(position, s.edit.main_counter), 20.0f, green);
  if (sections.expanded) {
    const model::EditState edit = s.edit;
    transport_times_grid(s, edit);
  }
  if (sections.midi_controls) {
    // A copy, because a click in the row may replace the session that `s` refers to.
    const model::EditState edit = s.edit;
    transport_midi_controls_row(app, edit);
    // `s` may be stale after the row above, so tempo and rate come from the current session.
    // `position` is a plain number and still usable.
    const model::Session& now = app.engine().session();
    tools::sized_text(transport_tempo_text(transport_tempo_meter_at(now.tempo, now.sample_rate, position)), 12.0f,
                      green);
  }
}

void transport_window(UiApp& app, InputWindow in) {
  bool& open = app.ui_state.show_transport;
  if (!open || app.floating_window_host(window_key(&UiState::show_transport)) != in) return;
  // ImGui clears this through the window's close button; the result is stored once the window
  // scope has ended.
  bool local = open;
  ImGui::SetNextWindowPos(ImVec2(400, 500), ImGuiCond_FirstUseEver);
  {
    gui::WindowScope w("Transport", &local, ImGuiWindowFlags_NoResize | ImGuiWindowFlags_AlwaysAutoResize);
    if (w) {
      transport_window_ui(app);
    }
  }
  app.ui_state.show_transport = local;
}

// ---- About

namespace {

constexpr ImGuiID kAboutTabKey = 0xAB0C7AB5u;

}  // namespace

// The divisor is at least 111, so a total of zero cannot divide by zero. The result is not
// rounded: 1 of 200 gives "0.5%".
std::string model_share_text(std::uint64_t commits, std::uint64_t total) {
  const double d = static_cast<double>(std::max<std::uint64_t>(total, 111));
  return fmt::format("{}%", static_cast<double>(commits) * 100.0 / d);
}

namespace {

// The About window's tab row: About, Contributors, Models.
void about_tabs_ui(std::uint8_t& tab) {
  // The captions also serve as the ImGui ids of the tabs, so they must differ from each other.
  const char* labels[] = {"关于", "贡献者", "模型"};
  for (std::uint8_t i = 0; i < 3; ++i) {
    if (i > 0) ImGui::SameLine();
    if (tools::selectable(labels[i], tab == i, 0, ImGui::CalcTextSize(labels[i]))) tab = i;
  }
}

}  // namespace

void about_window_ui(UiApp& app, const OpenUrl& open_url) {
  // Nothing is stored before the first draw, which then opens on tab 0.
  std::uint8_t tab = app.widget_memory.get<std::uint8_t>(kAboutTabKey).value_or(0);
  about_tabs_ui(tab);
  // Stored after the tab row has run, so a click changes the content in this same frame and is
  // kept for the next.
  app.widget_memory.insert<std::uint8_t>(kAboutTabKey, tab);
  ImGui::Separator();
  if (tab == 0) {
    tools::sized_text("Varnel", 22.0f, 0, FontFamily::Bold);
    ImGui::TextUnformatted("Version 0.12.1");
    ImGui::TextUnformatted("A multitrack audio and MIDI workstation for recording, editing, mixing and rendering.");
    ImGui::TextUnformatted("Sessions, settings and presets are plain files you can keep and share.");
  } else if (tab == 1) {
    credits_view_ui(open_url);
  } else {
    about_models_tab_ui(built_in_credits().models);
  }
}

void about_models_tab_ui(std::span<const ModelCredit> models) {
  // `EndChild` must follow whatever `BeginChild` returns, so the result is not tested.
  ImGui::BeginChild("credits_models_scroll");
  credits_models_grid_ui(models, kModelsTabCommitTotal);
  ImGui::EndChild();
}

void about_window(UiApp& app, GuiContext& ctx, InputWindow in) {
  if (!app.ui_state.show_about || app.floating_window_host(window_key(&UiState::show_about)) != in) return;
  bool local = true;
  // Applies only while ImGui has no saved size for this window; later the user's size holds.
  ImGui::SetNextWindowSize(ImVec2(640, 420), ImGuiCond_FirstUseEver);
  {
    gui::WindowScope w("关于 Varnel", &local, ImGuiWindowFlags_NoCollapse);
    if (w) {
      about_window_ui(app, [&](const std::string& url) { ctx.open_url(url); });
    }
  }
  app.ui_state.show_about = local;
}

}  // namespace ostrel::ui_shell
