// The per-frame dispatcher of the modal dialog: draws the open dialog over
// a dimmed window, closes it on Escape or "Cancel", and runs the command
// its body produced (asking about unsaved changes first where needed).
#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string_view>

#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "../text_field.hpp"
#include "dialog_widgets.hpp"
#include "imgui_guards.hpp"
#include "ostrel/engine/engine.hpp"
#include "ostrel/platform/stored_path.hpp"
#include "ostrel/ui_shell/dialogs.hpp"
#include "ostrel/ui_shell/fonts.hpp"
#include "ostrel/ui_shell/menus.hpp"
#include "ostrel/ui_shell/opened_window_authority.hpp"
#include "ostrel/ui_shell/theme.hpp"
#include "ostrel/ui_shell/ui_app.hpp"

namespace ostrel::ui_shell {

namespace {

int key_presses(const GuiContext& ctx, Key key) {
  int n = 0;
  for (const auto& e : ctx.frame_events())
    if (e.kind == InputEvent::Kind::Key && e.key == key && e.pressed) ++n;
  return n;
}

// A dialog field's text, and while the field takes the keys the text it
// held before: the toolkit reads no characters in the frame a field takes
// the keys, so those typed in that frame are typed here.
struct FieldText {
  std::optional<std::string> taking_keys;
  std::string typed;  // the characters of that frame, read before the toolkit drops them
};

// Whether a field of one line takes `c` as typed text.
bool typed_character(ImWchar c) { return c >= 0x20 && c != 0x7F && !(c >= 0xE000 && c <= 0xF8FF); }

int field_callback(ImGuiInputTextCallbackData* data) {
  auto* field = static_cast<FieldText*>(data->UserData);
  if (data->EventFlag != ImGuiInputTextFlags_CallbackAlways || !field->taking_keys) return 0;
  const bool untouched = std::string_view(data->Buf, static_cast<std::size_t>(data->BufTextLen)) == *field->taking_keys;
  field->taking_keys.reset();
  const std::string& typed = field->typed;
  if (!untouched || typed.empty()) return 0;
  if (data->HasSelection()) {
    const int from = std::min(data->SelectionStart, data->SelectionEnd);
    data->DeleteChars(from, std::abs(data->SelectionEnd - data->SelectionStart));
    data->CursorPos = from;
  }
  data->InsertChars(data->CursorPos, typed.data(), typed.data() + typed.size());
  data->SelectionStart = data->SelectionEnd = data->CursorPos;
  return 0;
}

// Runs a command a dialog produced, with the two ids the GUI itself answers.
void run_dialog_command(UiApp& app, const std::string& id, nlohmann::json params) {
  if (id == "file.import_audio") {
    if (auto queued = app.queue_audio_import(std::move(params)); !queued) app.ui_state.status = queued.error();
    return;
  }
  if (id == "ui.open_pending_session") {
    app.open_pending_session();
    return;
  }
  if (id == "ui.recover_autosave") {
    app.recover_pending();
    return;
  }
  auto result = app.run_command(id, std::move(params));
  if (!result) {
    app.ui_state.status = result.error();
    return;
  }
  if (id == "file.export_clips" && result->is_object()) {
    const auto written = result->find("written");
    const auto dir = result->find("dir");
    app.ui_state.status = fmt::format("Exported {} clip(s) to {}", written == result->end() ? "null" : written->dump(),
                                      dir != result->end() && dir->is_string()
                                          ? platform::shown_stored_path(dir->get_ref<const std::string&>())
                                          : "");
  }
}

}  // namespace

std::uint32_t accent_colour() {
  return light_theme() ? IM_COL32(62, 116, 180, 255) : IM_COL32(64, 132, 196, 255);
}

bool text_field(const char* id, std::string& text, float width, bool take_keys) {
  const ImGuiID field = ImGui::GetID(id);
  // The toolkit's memory of the dialog window: a field that asked for the
  // keys selects its whole text once it has them. Without it a field of
  // the same id edited in an earlier dialog would come back with its old
  // cursor (at the end of the text), and typing would add to the text.
  ImGuiStorage* memory = ImGui::GetStateStorage();
  const ImGuiID select_pending = ImHashStr("select_pending", 0, field);
  if (take_keys && ImGui::GetActiveID() != field) {
    ImGui::SetKeyboardFocusHere();
    memory->SetBool(select_pending, true);
  }
  ImGui::SetNextItemWidth(width > 0.0f ? width : std::max(ImGui::GetContentRegionAvail().x, kDialogFieldWidth));
  // The text is selected as the field takes the keys, before it reads the
  // characters typed in that frame: those replace the text, in order, and
  // the next ones follow them.
  const bool selecting = memory->GetBool(select_pending);
  FieldText field_text;
  const bool taking = selecting && ImGui::GetActiveID() != field;
  if (taking) {
    for (ImWchar c : ImGui::GetIO().InputQueueCharacters) {
      if (!typed_character(c)) continue;
      char utf8[5] = {};
      ImTextCharToUtf8(utf8, c);
      field_text.typed += utf8;
    }
  }
  const ImGuiInputTextFlags flags =
      selecting ? ImGuiInputTextFlags_AutoSelectAll | ImGuiInputTextFlags_CallbackAlways : 0;
  // Through the shared field, which keeps characters above U+FFFF and
  // fits the string to the text the toolkit gives back.
  const bool changed = gui::input_text_with(id, text, [&](std::string* shown) {
    if (taking) field_text.taking_keys = *shown;
    return ImGui::InputText(id, shown, flags, field_callback, &field_text);
  });
  describe_last_item(WidgetKind::TextEdit, text);
  // Once it holds the keys, or when someone else took them meanwhile.
  if (selecting && (ImGui::GetActiveID() == field || !take_keys)) memory->SetBool(select_pending, false);
  return changed;
}

void dialog_text_field(std::string& text) {
  // Whenever the field lacks the keys and no other control is in use (a
  // button being pressed keeps its click).
  (void)text_field("##dialog_text", text, 0.0f, ImGui::GetActiveID() == 0);
}

void describe_last_item(WidgetKind kind, std::string_view label, bool enabled, std::optional<bool> selected) {
  const ImVec2 lo = ImGui::GetItemRectMin(), hi = ImGui::GetItemRectMax();
  describe_widget(ImGui::GetItemID(), WidgetRect{lo.x, lo.y, hi.x, hi.y}, [&] {
    WidgetDescription d;
    d.kind = kind;
    d.enabled = enabled;
    d.label = std::string(label);
    d.selected = selected;
    return d;
  });
}

bool described_button(const char* label, bool enabled) {
  if (!enabled) ImGui::BeginDisabled();
  const bool clicked = ImGui::Button(label);
  if (!enabled) ImGui::EndDisabled();
  // The visible part of the label ("Save##x" shows "Save").
  std::string_view shown(label);
  if (auto at = shown.find("##"); at != std::string_view::npos) shown = shown.substr(0, at);
  describe_last_item(WidgetKind::Button, shown, enabled);
  return clicked && enabled;
}

void close_popup_if_open(const char* name) {
  ImGuiContext& g = *ImGui::GetCurrentContext();
  const ImGuiID id = ImGui::GetID(name);
  for (int level = 0; level < g.OpenPopupStack.Size; ++level) {
    if (g.OpenPopupStack[level].PopupId == id) {
      ImGui::ClosePopupToLevel(level, true);
      return;
    }
  }
}

namespace {

constexpr ImGuiID kBackdropHookOwner = 0x6264726b;  // "bdrk"

// Puts the dim colour saved in the hook back once the frame is rendered.
void restore_backdrop(ImGuiContext* ctx, ImGuiContextHook* hook) {
  const auto saved = static_cast<ImU32>(reinterpret_cast<std::uintptr_t>(hook->UserData));
  ctx->Style.Colors[ImGuiCol_ModalWindowDimBg] = ImGui::ColorConvertU32ToFloat4(saved);
  ImGui::RemoveContextHook(ctx, hook->HookId);
}

}  // namespace

void modal_backdrop_this_frame(ImU32 colour) {
  ImGuiContext* ctx = ImGui::GetCurrentContext();
  ImVec4& dim = ctx->Style.Colors[ImGuiCol_ModalWindowDimBg];
  // The toolkit paints the backdrop when the frame is rendered, in the dim
  // colour of that moment: the colour stays set until then and is put back
  // after (once, however many windows asked this frame).
  const bool restoring = std::any_of(ctx->Hooks.begin(), ctx->Hooks.end(), [](const ImGuiContextHook& h) {
    return h.Owner == kBackdropHookOwner && h.Type == ImGuiContextHookType_RenderPost;
  });
  if (!restoring) {
    ImGuiContextHook hook;
    hook.Type = ImGuiContextHookType_RenderPost;
    hook.Owner = kBackdropHookOwner;
    hook.Callback = &restore_backdrop;
    hook.UserData = reinterpret_cast<void*>(static_cast<std::uintptr_t>(ImGui::ColorConvertFloat4ToU32(dim)));
    ImGui::AddContextHook(ctx, &hook);
  }
  dim = ImGui::ColorConvertU32ToFloat4(colour);
}

bool job_progress_window(const char* id, const GuiContext& ctx, const std::string& title, double fraction,
                         const std::function<void(bool& cancel)>& row, std::optional<std::string_view> bar_label) {
  bool cancel = key_presses(ctx, Key::Escape) > 0;
  if (!ImGui::IsPopupOpen(id)) ImGui::OpenPopup(id);
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(ImVec2(vp->Pos.x + vp->Size.x * 0.5f, vp->Pos.y + vp->Size.y * 0.5f), ImGuiCond_Always,
                          ImVec2(0.5f, 0.5f));
  ImGui::SetNextWindowSize(ImVec2(320, 0));
  const bool open = ImGui::BeginPopupModal(id, nullptr,
                                           ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                               ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings);
  if (open) {
    // Everything behind it is dimmed with black at alpha 100.
    modal_backdrop_this_frame(IM_COL32(0, 0, 0, 100));
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 8));
    // The title in bold at 13 points, whatever size the widgets' text has.
    const SizedFont bold = sized_font(FontFamily::Bold, 13.0f, title);
    ImFont* font = bold.font != nullptr ? bold.font : ImGui::GetFont();
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const ImVec2 extent = font->CalcTextSizeA(bold.size, 1e9f, 0.0f, title.c_str());
    ImGui::GetWindowDrawList()->AddText(font, bold.size, at, ImGui::GetColorU32(ImGuiCol_Text), title.c_str());
    ImGui::Dummy(extent);
    describe_last_item(WidgetKind::Label, title);
    ImGui::ProgressBar(static_cast<float>(fraction), ImVec2(-1, 0), "");
    if (bar_label) describe_last_item(WidgetKind::Other, *bar_label, false);
    row(cancel);
    ImGui::PopStyleVar();
    if (cancel) ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
  }
  return cancel;
}

bool dialog_button_row(DialogBodyContext& ctx, std::string_view confirm, bool enter, bool enabled) {
  ImGui::Separator();
  return dialog_buttons(ctx, confirm, enter, enabled);
}

bool dialog_buttons(DialogBodyContext& ctx, std::string_view confirm, bool enter, bool enabled) {
  if (described_button("Cancel")) ctx.cancel = true;
  ImGui::SameLine();
  const std::string label = std::string(confirm);
  if (enabled) ImGui::PushStyleColor(ImGuiCol_Button, accent_colour());
  const bool clicked = described_button(label.c_str(), enabled);
  if (enabled) ImGui::PopStyleColor();
  return clicked || (enter && enabled);
}

void modal_dialogs_ui(UiApp& app, GuiContext& ctx) {
  bounce_progress_ui(app, ctx);
  clip_render_progress_ui(app, ctx);
  import_progress_ui(app, ctx);

  // A dialog opened while a job's progress window stands (by a request, say)
  // waits for the job: two modal windows at one level would close each other
  // every frame, and neither the dialog nor the job's Cancel would show.
  if (app.dialog && (app.bounce_job || app.clip_render_job)) return;
  if (!app.dialog) {
    close_popup_if_open("###ostrel_dialog");
    return;
  }
  ModalDialog working = std::move(*app.dialog);
  app.dialog.reset();

  const std::string title = working.title() + "###ostrel_dialog";
  // An Enter of the frame that opened the dialog chose it (in the palette,
  // say): the dialog opens and waits, as one picked from the menu bar does.
  const bool enter_pressed = working.shown && key_presses(ctx, Key::Enter) > 0;
  const int escapes = key_presses(ctx, Key::Escape);

  DialogBodyContext body{working, enter_pressed, std::nullopt, app, true, std::nullopt, false, !working.shown};
  body.down_presses = key_presses(ctx, Key::ArrowDown);
  body.up_presses = key_presses(ctx, Key::ArrowUp);
  // A new dialog starts with nothing in use: a field of the dialog it
  // replaced, still holding the keys, would write its text over the new
  // one's (the fields share ids).
  if (!working.shown) ImGui::ClearActiveID();
  if (!ImGui::IsPopupOpen("###ostrel_dialog")) ImGui::OpenPopup("###ostrel_dialog");
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(ImVec2(vp->Pos.x + vp->Size.x * 0.5f, vp->Pos.y + vp->Size.y * 0.5f - 80.0f),
                          ImGuiCond_Always, ImVec2(0.5f, 0.5f));
  // The title in the bold family at 13 points.
  gui::TitleFontScope title_font(sized_font(FontFamily::Bold, 13.0f, working.title()).font);
  const bool shown = ImGui::BeginPopupModal(title.c_str(), nullptr,
                                            ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoResize |
                                                ImGuiWindowFlags_NoMove | ImGuiWindowFlags_AlwaysAutoResize |
                                                ImGuiWindowFlags_NoSavedSettings);
  title_font.end();
  // A dialog a request opened checks and runs what it produces with that
  // request's authority until a person acts in it; the command it produces
  // runs after the frame with the same.
  std::optional<OpenedWindowAuthority> opened_by;
  bool escape_closes_popup = false;
  if (shown) {
    // An Escape while a list of the dialog (a combo's) was open closes that
    // list only: the toolkit may have closed it already this frame, so the
    // last frame's state decides.
    ImGuiStorage* memory = ImGui::GetStateStorage();
    const ImGuiID popup_key = ImGui::GetID("##popup_above");
    if (escapes > 0 && working.shown && memory->GetBool(popup_key, false)) {
      escape_closes_popup = true;
      if (ImGui::IsPopupOpen(ImGuiID{0}, ImGuiPopupFlags_AnyPopupId))
        ImGui::ClosePopupToLevel(GImGui->BeginPopupStack.Size, true);
    }
    opened_by.emplace(app, fmt::format("dialog:{}", working.kind_name()));
    dialogs_ui(body);
    memory->SetBool(popup_key, ImGui::IsPopupOpen(ImGuiID{0}, ImGuiPopupFlags_AnyPopupId));
    ImGui::EndPopup();
  }
  const FileAuthority authority = FileAuthority::in_force();
  opened_by.reset();

  if ((escapes > 0 && !escape_closes_popup) || body.cancel) {
    body.keep_open = false;
    body.command.reset();
    body.save_then.reset();
    app.pending_command.reset();
    app.pending_session.reset();
    app.pending_recovery.reset();
  }
  if (body.save_then) {
    body.keep_open = false;
    if (!open_command_dialog(app, "session.save")) body.command.emplace("session.save", nlohmann::json::object());
    app.pending_command = PendingCommand{body.save_then->first, JsonValueCopy(body.save_then->second)};
  }
  // A bundle picked for opening opens from its bytes, asking about unsaved
  // changes on its own way there.
  if (body.command && body.command->first == "session.open" &&
      !std::holds_alternative<modal::SaveChanges>(working.as_variant())) {
    const auto path = body.command->second.find("path");
    if (path != body.command->second.end() && path->is_string() &&
        is_session_bundle_name(path->get_ref<const std::string&>())) {
      body.keep_open = false;
      const std::string file = path->get<std::string>();
      body.command.reset();
      app.after_draw([file, authority](UiApp& a) {
        const engine::ScopedThreadPolicy scope(authority.thread_policy());
        (void)a.open_bundle_file(file);
      });
    }
  }
  if (body.command && !std::holds_alternative<modal::SaveChanges>(working.as_variant())) {
    // Asked with the authority the command will run with: a path it may not
    // use is refused without a question first.
    const engine::ScopedThreadPolicy scope(authority.thread_policy());
    if (app.confirm_unsaved_changes(body.command->first, body.command->second)) {
      body.keep_open = false;
      body.command.reset();
    }
  }
  // The command runs after the frame is drawn, like every command the
  // drawing produces.
  if (body.command) {
    body.keep_open = false;
    app.after_draw([command = std::move(*body.command), authority](UiApp& a) mutable {
      const engine::ScopedThreadPolicy scope(authority.thread_policy());
      const std::string& id = command.first;
      const bool saving = id.size() >= 12 && id.starts_with("session.save");
      run_dialog_command(a, id, std::move(command.second));
      if (!saving || !a.pending_command) return;
      PendingCommand held = std::move(*a.pending_command);
      a.pending_command.reset();
      // A save that failed or went on to the Save As dialog leaves the
      // session dirty: the held command is dropped, not run over the work.
      if (!a.engine().is_dirty()) run_dialog_command(a, held.id, held.params.get());
    });
  }
  if (body.keep_open) {
    working.shown = true;
    app.dialog = std::move(working);
  }
}

}  // namespace ostrel::ui_shell
