/*
 * Shows a value as plain text until it is pressed, then as a text editor in the same rectangle
 * until the edit ends. Each call reads the field's state from the window's storage, runs the idle
 * box or the editor, and stores the state for the next frame. The typed text lives in a map
 * outside the window for as long as the edit lasts. A new value leaves only through the result, so
 * the caller has to apply it.
 */
#include "ostrel/ui_shell/mix/value_field.hpp"

#include <cstring>
#include <string>
#include <unordered_map>

#include <imgui.h>
#include <imgui_internal.h>

#include "../text_field.hpp"
#include "paint_util.hpp"

namespace ostrel::ui_shell::mix {

namespace {

// Editing states kept in the toolkit's per-id storage.
constexpr int kIdle = 0;
constexpr int kEditing = 1;
constexpr int kFocusAgain = 2;  // editing; the editor must take the keys again

// The edited texts, per field, while editing (UI thread only).
std::unordered_map<ImGuiID, std::string>& edited_texts() {
  static std::unordered_map<ImGuiID, std::string> texts;
  return texts;
}

}  // namespace

ValueFieldResult value_field_ui(const Rect& r, std::uint32_t id, std::string_view display_text,
                                std::string_view edit_text, const ValueParser& parse, float default_value) {
  ValueFieldResult out;
  ImGuiStorage* storage = ImGui::GetStateStorage();
  // Both keys come from the field's id alone, so two fields with the same id would share one
  // edited text.
  const ImGuiID active_key = ImHashStr("active", 0, id);
  const ImGuiID text_key = ImHashStr("text", 0, id);
  const int state = storage->GetInt(active_key, kIdle);
  auto& texts = edited_texts();
  // True in a frame where the editor may not hold the keys yet, so that the focus test at the end
  // does not close it.
  bool first_frame = state == kFocusAgain;
  const ImRect bb(tl(r), br(r));

  if (state == kIdle) {
    const ImVec2 saved = ImGui::GetCursorScreenPos();
    ImGui::SetCursorScreenPos(bb.Min);
    ImGui::PushID(static_cast<int>(id));
    bool hovered = false, held = false;
    const ImGuiID box = ImGui::GetID("box");
    ImGui::ItemSize(bb);
    bool pressed = false;
    if (ImGui::ItemAdd(bb, box)) pressed = ImGui::ButtonBehavior(bb, box, &hovered, &held, ImGuiButtonFlags_PressedOnClick);
    ImGui::PopID();
    ImGui::SetCursorScreenPos(saved);
    out.hovered = hovered;
    const bool double_click = pressed && ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left);
    if (pressed && ImGui::GetIO().KeyAlt) {
      out.value = default_value;
    } else if (pressed && !double_click) {
      texts[text_key] = std::string(edit_text);
      first_frame = true;
    }
    if (!first_frame) {
      draw_text_aligned(ImGui::GetWindowDrawList(), FontFamily::Proportional, 9.0f, ImVec2(r.cx(), r.cy()), 0.5f, 0.5f,
                        palette::value_green.get(), display_text);
      storage->SetInt(active_key, kIdle);
      return out;
    }
  }

  // Editing.
  auto it = texts.find(text_key);
  if (it == texts.end()) it = texts.emplace(text_key, std::string(edit_text)).first;
  std::string& text = it->second;

  const ImVec2 saved = ImGui::GetCursorScreenPos();
  ImGui::SetCursorScreenPos(bb.Min);
  ImGui::PushID(static_cast<int>(id));
  ImGui::PushStyleColor(ImGuiCol_Text, ImGui::ColorConvertU32ToFloat4(to_im(palette::value_green.get())));
  // Centres the line: a 13-point font in a 20-point field gets 3.5 points above and below.
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(2.0f, std::max(0.0f, (r.height() - ImGui::GetFontSize()) * 0.5f)));
  ImGui::BeginChild("value_editor", ImVec2(r.width(), r.height()), false,
                    ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse | ImGuiWindowFlags_NoBackground);
  // After a refused Enter the frame before has already asked for the focus, so only a new edit
  // asks here.
  if (first_frame && state == kIdle) ImGui::SetKeyboardFocusHere(0);
  ImGui::SetNextItemWidth(r.width());
  const bool enter =
      gui::input_text("##editor", text, ImGuiInputTextFlags_EnterReturnsTrue | ImGuiInputTextFlags_AutoSelectAll);
  // A refused Enter gives the keys back to the editor at once.
  if (enter && !parse(text)) ImGui::SetKeyboardFocusHere(-1);
  const bool holds_focus = ImGui::IsItemActive();
  // Enter deactivates the item too, so it is kept apart from a loss of focus.
  const bool lost_focus = ImGui::IsItemDeactivated() && !enter;
  const bool window_focused = ImGui::IsWindowFocused(ImGuiFocusedFlags_RootAndChildWindows);
  ImGui::EndChild();
  ImGui::PopStyleVar();
  ImGui::PopStyleColor();
  ImGui::PopID();
  ImGui::SetCursorScreenPos(saved);
  out.hovered = ImGui::IsMouseHoveringRect(bb.Min, bb.Max);

  int next = kEditing;
  // Escape is tested first because it also deactivates the editor, which would otherwise count as
  // lost focus and hand out a value.
  if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false)) {
    next = kIdle;
  } else if (enter || lost_focus) {
    // On Enter this parses the same text a second time; both results must agree, as the first
    // decided whether the editor took the keys back.
    if (auto v = parse(text)) {
      out.value = v;
      next = kIdle;
    } else {
      // A refused Enter keeps the editor (which gave up the keys); a
      // refused focus loss drops the text.
      next = lost_focus ? kIdle : kFocusAgain;
    }
  } else if (!first_frame && !(window_focused && holds_focus)) {
    next = kIdle;
  }
  // `text` refers into this entry, so nothing may read it after the erase.
  if (next == kIdle) texts.erase(text_key);
  storage->SetInt(active_key, next);
  out.editing = next != kIdle;
  return out;
}

}  // namespace ostrel::ui_shell::mix
