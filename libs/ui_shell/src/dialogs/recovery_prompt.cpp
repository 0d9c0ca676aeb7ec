// The prompt that offers the autosaves left by earlier runs, one per frame
// at most: recover one into the engine, discard it, or close the window and
// leave its folder on disk.
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "dialog_widgets.hpp"
#include "imgui_guards.hpp"
#include "ostrel/engine/engine.hpp"
#include "ostrel/engine/file_access.hpp"
#include "ostrel/ui_shell/dialogs.hpp"
#include "ostrel/ui_shell/fonts.hpp"
#include "ostrel/ui_shell/ui_app.hpp"
#include "../shortcuts/keyboard_focus.hpp"

namespace ostrel::ui_shell {

namespace {

enum class RecoveryChoice { None, Discard, Recover };

// 100 ns ticks since 1601-01-01 UTC.
constexpr std::int64_t kEpochOffsetSeconds = 11644473600;
constexpr std::int64_t kTicksPerSecond = 10000000;

std::int64_t ticks_of(std::chrono::system_clock::time_point t) {
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count() / 100;
  return since + kEpochOffsetSeconds * kTicksPerSecond;
}

// Tab (Shift+Tab back) walks the keyboard focus over the prompt's buttons,
// shown, so that Enter or Space then takes the one reached. The toolkit's
// own Tab reaches only fields, which the prompt has none of.
void tab_between_buttons(int steps, bool recording) {
  if (steps == 0) return;
  std::vector<ImGuiID> ids{ImGui::GetID("Discard")};
  if (!recording) ids.push_back(ImGui::GetID("Recover"));
  ImGuiContext& g = *GImGui;
  const auto at = std::find(ids.begin(), ids.end(), g.NavId);
  const int n = static_cast<int>(ids.size());
  int i = at == ids.end() || g.NavDisableHighlight ? (steps > 0 ? -1 : n) : static_cast<int>(at - ids.begin());
  i = ((i + steps) % n + n) % n;
  ImGui::SetFocusID(ids[static_cast<std::size_t>(i)], ImGui::GetCurrentWindow());
  g.NavDisableHighlight = false;
  g.NavDisableMouseHover = true;
}

// `enter`: Enter was pressed with no button showing the keyboard focus; it
// takes the default button, "Recover", as in the other dialogs.
void buttons(RecoveryChoice& choice, bool recording, bool enter) {
  if (described_button("Discard")) choice = RecoveryChoice::Discard;
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("Delete the autosaved work for good");
  ImGui::SameLine();
  if (!recording) ImGui::PushStyleColor(ImGuiCol_Button, accent_colour());
  if (described_button("Recover", !recording) || (enter && !recording)) choice = RecoveryChoice::Recover;
  if (!recording) ImGui::PopStyleColor();
  if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
    ImGui::SetTooltip("%s", recording ? "Stop recording first" : "Open the autosaved work in place of the open session");
}

}  // namespace

std::int64_t file_time_ticks(std::filesystem::file_time_type t) {
  return ticks_of(std::chrono::file_clock::to_sys(t));
}

std::int64_t now_file_time_ticks() { return ticks_of(std::chrono::system_clock::now()); }

std::string recovery_age_text(std::int64_t now_ticks, std::int64_t saved_ticks) {
  const std::int64_t d = now_ticks - saved_ticks;
  if (d < 0) return "recently";
  constexpr std::int64_t kMinute = 60 * kTicksPerSecond, kHour = 60 * kMinute, kDay = 24 * kHour;
  if (d < kMinute) return "less than a minute ago";
  std::int64_t n = 0;
  std::string_view unit;
  if (d < kHour) {
    n = d / kMinute;
    unit = "minute";
  } else if (d < kDay) {
    n = d / kHour;
    unit = "hour";
  } else {
    n = d / kDay;
    unit = "day";
  }
  return fmt::format("{} {}{} ago", n, unit, n == 1 ? "" : "s");
}

std::string recovery_prompt_text(std::string_view name, bool recording, std::string_view age) {
  return fmt::format("\u201c{}\u201d has {} from an earlier run, autosaved {}.", name,
                     recording ? "unsaved changes and an unfinished recording" : "unsaved changes", age);
}

void recovery_prompt_ui(UiApp& app, GuiContext& ctx) {
  constexpr const char* kTitle = "Recover Unsaved Work";
  if (app.recoverable_autosaves.empty()) {
    close_popup_if_open(kTitle);
    return;
  }
  // A modal prompt: the windows behind it take no pointer and no keys. A
  // dialog or a job's progress window opened over it comes first; the
  // prompt waits behind it and comes back when it closes.
  const ImGuiWindow* top = ImGui::GetTopMostPopupModal();
  if (app.dialog || (top != nullptr && !ImGui::IsPopupOpen(kTitle))) return;
  const engine::AutosaveEntry entry = app.recoverable_autosaves.front();
  RecoveryChoice choice = RecoveryChoice::None;
  bool open = true;
  // Escape closes it as its close button does; Enter takes the button that
  // shows the keyboard focus (reached with Tab), else "Recover".
  bool enter = false;
  int tabs = 0;
  for (const InputEvent& e : ctx.frame_events()) {
    if (e.kind != InputEvent::Kind::Key || !e.pressed) continue;
    if (e.key == Key::Escape) open = false;
    if (e.key == Key::Enter) enter = true;
    if (e.key == Key::Tab) tabs += e.modifiers.shift ? -1 : 1;
  }
  if (enter && ImGui::IsPopupOpen(kTitle) && keyboard_focus_shown()) {
    activate_focus_with_enter();
    enter = false;
  }
  if (!ImGui::IsPopupOpen(kTitle)) ImGui::OpenPopup(kTitle);
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(ImVec2(vp->Pos.x + vp->Size.x * 0.5f, vp->Pos.y + vp->Size.y * 0.5f - 80.0f),
                          ImGuiCond_Always, ImVec2(0.5f, 0.5f));
  // The title in the bold family at 13 points.
  gui::TitleFontScope title_font(sized_font(FontFamily::Bold, 13.0f, kTitle).font);
  const bool shown = ImGui::BeginPopupModal(kTitle, &open,
                                            ImGuiWindowFlags_NoMove | ImGuiWindowFlags_AlwaysAutoResize |
                                                ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings);
  title_font.end();
  if (shown) {
    const std::string text = recovery_prompt_text(
        entry.name, entry.recording, recovery_age_text(now_file_time_ticks(), file_time_ticks(entry.saved)));
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 420.0f);
    ImGui::TextUnformatted(text.c_str());
    ImGui::PopTextWrapPos();
    describe_last_item(WidgetKind::Label, text);
    ImGui::Separator();
    tab_between_buttons(tabs, app.engine().transport().recording);
    buttons(choice, app.engine().transport().recording, enter && open);
    ImGui::EndPopup();
  }
  if (open && choice == RecoveryChoice::None) return;
  if (choice == RecoveryChoice::Recover && app.bounce_job) {
    // Recovering replaces the open session, which a running bounce reads.
    app.ui_state.status = "Finish or cancel the bounce first";
    return;
  }
  // The autosave folder is read or removed only under a file authority that
  // reaches it; a refusal keeps the work and the question.
  if (choice == RecoveryChoice::Discard || choice == RecoveryChoice::Recover) {
    auto allowed = choice == RecoveryChoice::Discard ? engine::check_write_access(entry.folder)
                                                     : engine::check_read_access(entry.folder);
    if (!allowed) {
      app.ui_state.status = allowed.error();
      return;
    }
  }
  std::erase_if(app.recoverable_autosaves, [&](const engine::AutosaveEntry& e) { return e.folder == entry.folder; });
  // The next entry's prompt starts with no button focused: an Enter there
  // takes "Recover", not the button Tab reached for this one.
  GImGui->NavId = 0;
  GImGui->NavDisableHighlight = true;
  if (choice == RecoveryChoice::Discard) {
    // Under its lock: a folder another running instance took up meanwhile
    // is that instance's now.
    if (auto lock = engine::AutosaveLock::acquire(entry.folder)) std::move(*lock).remove_folder(entry.folder);
  } else if (choice == RecoveryChoice::Recover) {
    // A replacement of the open session: unsaved work there is asked about
    // first.
    app.pending_recovery = entry;
    if (!app.confirm_unsaved_changes("ui.recover_autosave", nlohmann::json::object()))
      app.after_draw([](UiApp& a) { a.recover_pending(); });
  }
}

}  // namespace ostrel::ui_shell
