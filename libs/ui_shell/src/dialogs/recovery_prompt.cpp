// The prompt that offers the autosaves left by earlier runs, one per frame
// at most: recover one into the engine, discard it, or close the window and
// leave its folder on disk.
#include <imgui.h>
#include <imgui_internal.h>

#include <chrono>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "dialog_widgets.hpp"
#include "imgui_guards.hpp"
#include "ostrel/engine/engine.hpp"
#include "ostrel/engine/file_access.hpp"
#include "ostrel/ui_shell/dialogs.hpp"
#include "ostrel/ui_shell/fonts.hpp"
#include "ostrel/ui_shell/ui_app.hpp"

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

void buttons(RecoveryChoice& choice, bool recording) {
  if (described_button("Discard")) choice = RecoveryChoice::Discard;
  ImGui::SameLine();
  if (!recording) ImGui::PushStyleColor(ImGuiCol_Button, accent_colour());
  if (described_button("Recover", !recording)) choice = RecoveryChoice::Recover;
  if (!recording) ImGui::PopStyleColor();
  if (recording && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) ImGui::SetTooltip("Stop recording first");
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
  if (app.recoverable_autosaves.empty()) return;
  const engine::AutosaveEntry entry = app.recoverable_autosaves.front();
  RecoveryChoice choice = RecoveryChoice::None;
  bool open = true;
  // It holds the keys as a modal dialog does: Escape closes it as its close
  // button does (a dialog over it takes Escape for itself).
  if (!app.dialog)
    for (const InputEvent& e : ctx.frame_events())
      if (e.kind == InputEvent::Kind::Key && e.key == Key::Escape && e.pressed) open = false;
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(ImVec2(vp->Pos.x + vp->Size.x * 0.5f, vp->Pos.y + vp->Size.y * 0.5f - 80.0f),
                          ImGuiCond_Always, ImVec2(0.5f, 0.5f));
  // The title in the bold family at 13 points.
  gui::TitleFontScope title_font(sized_font(FontFamily::Bold, 13.0f, "Recover Unsaved Work").font);
  // In front of the main window's other windows from its first frame on.
  if (const ImGuiWindow* was = ImGui::FindWindowByName("Recover Unsaved Work"); was == nullptr || !was->WasActive)
    ImGui::SetNextWindowFocus();
  const bool shown = ImGui::Begin("Recover Unsaved Work", &open,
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
    buttons(choice, app.engine().transport().recording);
  }
  ImGui::End();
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
  if (choice == RecoveryChoice::Discard) {
    std::error_code ec;
    std::filesystem::remove_all(entry.folder, ec);
  } else if (choice == RecoveryChoice::Recover) {
    // A replacement of the open session: unsaved work there is asked about
    // first.
    app.pending_recovery = entry;
    if (!app.confirm_unsaved_changes("ui.recover_autosave", nlohmann::json::object()))
      app.after_draw([](UiApp& a) { a.recover_pending(); });
  }
}

}  // namespace ostrel::ui_shell
