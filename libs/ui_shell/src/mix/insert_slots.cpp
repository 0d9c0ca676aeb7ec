// One insert slot of a strip and its plug-in picker.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <nlohmann/json.hpp>

#include "menus/menu_widgets.hpp"
#include "described_items.hpp"
#include "ostrel/dsp/catalog.hpp"
#include "ostrel/engine/engine.hpp"
#include "ostrel/engine/plugin_lookup.hpp"
#include "ostrel/model/session.hpp"
#include "ostrel/ui_shell/list_builders.hpp"
#include "ostrel/ui_shell/mix/pickers.hpp"
#include "ostrel/ui_shell/mix/plugin_browser.hpp"
#include "ostrel/ui_shell/mix/plugin_slots.hpp"
#include "ostrel/ui_shell/ui_app.hpp"
#include "ostrel/ui_shell/widget_descriptions.hpp"
#include "paint_util.hpp"
#include "strip_internal.hpp"

namespace ostrel::ui_shell::mix {

namespace {

using namespace slot_colors;
// The box gradient of a bypassed insert, top and bottom. kUnknown is the text colour for a plug-in
// id that the lookup does not find.
constexpr ThemedColor kBypassTop{rgb(66, 96, 146), rgb(190, 210, 240)};
constexpr ThemedColor kBypassBottom{rgb(50, 76, 120), rgb(160, 186, 228)};
constexpr ThemedColor kUnknown{rgb(150, 150, 152), rgb(68, 70, 76)};

}  // namespace

// An id the lookup does not find is returned as its own text with known set to false, so a slot
// can still name what it holds. Callers differ: the insert slot shows that text in a duller
// colour, while the instrument slot treats it as empty.
SlotLabel plugin_slot_label(std::string_view plugin_id) {
  if (const dsp::PluginDescriptor* d = engine::find_plugin(plugin_id)) return SlotLabel{std::string(d->short_name), true};
  return SlotLabel{std::string(plugin_id), false};
}

// Call it on every frame, not just on a click, and from the same window, because its last line
// records the open state for the next press. Example: the popup is open and the slot is pressed;
// the press closes the popup, but the stored "open" is still true and is copied to
// "open-at-press", so the click on release opens nothing. At the next press "open" is false, and
// the click opens the popup.
void toggle_popup(ImGuiID popup, bool activated, bool clicked) {
  // The press that reaches the slot has already closed its open popup (a
  // click outside a popup closes it), so whether it was open is taken from
  // the frame before the press.
  ImGuiStorage* st = ImGui::GetStateStorage();
  // Both keys are seeded with the popup's id, so several popups can share one window's storage
  // without mixing their flags.
  const ImGuiID open_key = ImHashStr("open", 0, popup), at_press_key = ImHashStr("open-at-press", 0, popup);
  // Must come before the click test, as a keyboard activation can press and click in one frame,
  // and before the last line overwrites the old open state.
  if (activated) st->SetBool(at_press_key, st->GetBool(open_key));
  if (clicked && !st->GetBool(at_press_key)) ImGui::OpenPopupEx(popup);
  st->SetBool(open_key, ImGui::IsPopupOpen(popup, 0));
}

// The id and rectangle are those of the item submitted last, so the description has to follow the
// button before anything else is drawn.
bool listed_popup_button(const char* label, bool small) {
  const bool clicked = small ? ImGui::SmallButton(label) : ImGui::Button(label);
  const ImVec2 lo = ImGui::GetItemRectMin(), hi = ImGui::GetItemRectMax();
  describe_widget(ImGui::GetItemID(), WidgetRect{lo.x, lo.y, hi.x, hi.y},
                  [&] { return WidgetDescription{WidgetKind::Button, true, label, std::nullopt}; });
  return clicked;
}

void picker_width() {
  // Wide enough for the search hint and the rows of hosted plug-ins.
  ImGui::Dummy(ImVec2(kPickerMinWidth, 0.0f));
}

// The id comes from the fixed word "label", so the caller must have pushed an id of its own slot
// first; otherwise the labels of two slots would share one id.
void describe_slot_text(const Rect& r, const std::string& text) {
  describe_widget(ImGui::GetID("label"), WidgetRect{r.x0, r.y0, r.x1, r.y1},
                  [&] { return WidgetDescription{WidgetKind::Label, true, text, std::nullopt}; });
}

// Also used for plug-ins picked in the browser and the format menus. The editor is requested in
// the callback, and only if the command succeeded, while the picker closes at once either way.
// track and slot are captured by value, so the callback does not lean on this call's locals.
void insert_builtin_plugin(UiApp& app, std::uint64_t track, std::size_t slot, const std::string& plugin) {
  app.run_command("mix.insert", nlohmann::json{{"track", track}, {"slot", slot}, {"plugin", plugin}},
                  [track, slot](UiApp& a, const CommandOutcome& inserted) {
                    if (!inserted) return;
                    a.open_editor_request = std::make_pair(track, static_cast<std::uint64_t>(slot));
                    a.open_editor_request_window = a.acting_window;
                  });
  ImGui::CloseCurrentPopup();
}

// Must run inside the open popup, since its choices close the current one. Typing a search
// replaces the menus with the browser's results; an empty query brings them back. The search
// field's id names track and slot, such as "plugin-search:7:2", which keeps the fields of
// different slots apart.
void insert_picker_ui(UiApp& app, std::uint64_t track, std::size_t slot, bool occupied) {
  picker_width();
  const SearchFieldOutput search =
      search_field_ui(ImHashStr(fmt::format("plugin-search:{}:{}", track, slot).c_str()), "Search plugins…");
  if (!search.query.empty()) {
    if (auto id = plugin_browser_ui(app, search, false)) insert_builtin_plugin(app, track, slot, *id);
    return;
  }
  // Bypass needs an insert to act on, so it is left out for an empty slot.
  if (occupied && listed_popup_button("Bypass"))
    run_command_and_close(app, "mix.insert_bypass", nlohmann::json{{"track", track}, {"slot", slot}});
  if (listed_popup_button("no insert"))
    run_command_and_close(app, "mix.insert_remove", nlohmann::json{{"track", track}, {"slot", slot}});
  ImGui::Separator();
  // Categories keep the order in which they first occur in the table, without repeats: effects in
  // A, B, A give menus A, B. Instruments are skipped first, so a category holding nothing else
  // gets no menu.
  std::vector<dsp::PluginCategory> categories;
  for (const auto& d : dsp::BUILTIN_PLUGINS) {
    if (d.is_instrument) continue;
    if (std::find(categories.begin(), categories.end(), d.category) == categories.end()) categories.push_back(d.category);
  }
  for (dsp::PluginCategory c : categories) {
    const std::string label(dsp::category_text(c));
    if (gui::begin_menu(label.c_str())) {
      for (const auto* d : builtin_effects_of(c)) {
        if (gui::menu_item(std::string(d->name).c_str())) insert_builtin_plugin(app, track, slot, std::string(d->id));
      }
      ImGui::EndMenu();
    }
  }
  if (auto choice = plugin_format_menus(false)) insert_builtin_plugin(app, track, slot, *choice);
}

// An empty slot toggles its picker on a left click. A filled one opens the plug-in window on a
// left click, flips bypass with the command modifier, and opens the picker on a right click. Both
// share one popup, drawn at the end.
void insert_slot_ui(UiApp& app, const model::Session&, const model::Track& track, std::size_t slot, const Rect& r) {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const model::Insert* insert = nullptr;
  // A slot past the end of the list counts as empty, so a strip can show more slots than the track
  // has stored.
  if (slot < track.mixer.inserts.size() && track.mixer.inserts[slot]) insert = &*track.mixer.inserts[slot];
  // The slot number in the id stack keeps "slot", "label" and "insert-picker" distinct between
  // slots. Both pushes are undone at the end, after the popup has been drawn.
  ImGui::PushID("ins");
  ImGui::PushID(static_cast<int>(slot));
  const ImRect bb(tl(r), br(r));
  const ImGuiID id = ImGui::GetID("slot");
  bool hovered = false, held = false, clicked = false;
  // When the slot is clipped, ItemAdd returns false and the three flags stay false, so nothing
  // below reacts to the pointer.
  if (ImGui::ItemAdd(bb, id)) clicked = ImGui::ButtonBehavior(bb, id, &hovered, &held, ImGuiButtonFlags_MouseButtonLeft);
  describe_widget(id, WidgetRect{r.x0, r.y0, r.x1, r.y1}, [&] { return insert_slot_description(slot); });
  // Taken once under this id stack, so that opening, positioning and drawing the popup use the
  // same id.
  const ImGuiID popup = ImGui::GetID("insert-picker");
  if (!insert) {
    fill_rect_rounded(dl, tl(r), br(r), to_im((hovered ? kEmptyHovered : kEmpty).get()), 2.0f);
    paint_slot_marker(dl, r, SlotMarker{SlotMarkerKind::Dot, 0}, kDot.get());
    toggle_popup(popup, ImGui::IsItemActivated(), clicked);
    // A menu under the slot.
    ImGui::SetNextWindowPos(ImVec2(r.x0, r.y1), ImGuiCond_Appearing);
  } else {
    const SlotLabel label = plugin_slot_label(insert->plugin);
    paint_slot_box(dl, r, (insert->bypass ? kBypassTop : kUsedTop).get(), (insert->bypass ? kBypassBottom : kUsedBottom).get(),
                   SlotMarker{SlotMarkerKind::Dot, 0}, label.text, (label.known ? kLabel : kUnknown).get(), false, 0.0f);
    describe_slot_text(r, label.text);
    const ImGuiIO& io = ImGui::GetIO();
    // The command modifier: Cmd where the toolkit follows macOS, else Ctrl.
    const bool mac = io.ConfigMacOSXBehaviors;
    if (clicked) {
      // Bypass goes through a command, while opening a window just adds the track and slot to the
      // interface's list. A pair already listed is not added again, so a second click neither
      // duplicates nor closes the window.
      if (mac ? io.KeySuper : io.KeyCtrl) {
        (void)app.run_command("mix.insert_bypass", nlohmann::json{{"track", track.id}, {"slot", slot}});
      } else {
        const std::pair<std::uint64_t, std::uint64_t> key{track.id, slot};
        auto& windows = app.ui_state.plugin_windows;
        if (std::find(windows.begin(), windows.end(), key) == windows.end()) windows.push_back(key);
      }
    }
    if (hovered)
      ImGui::SetTooltip("%s: click to open · %sclick to bypass · right-click to change", label.text.c_str(),
                        mac ? "⌘" : "Ctrl+");
    // A context menu at the pointer.
    if (hovered && ImGui::IsMouseReleased(ImGuiMouseButton_Right)) ImGui::OpenPopupEx(popup);
  }
  // Reached from the keyboard, the slot shows it: Enter or Space acts as a
  // click.
  ImGui::RenderNavHighlight(bb, id);
  keep_popup_on_screen(popup);
  // EndPopup may be called only when BeginPopupEx returned true. The popup sizes itself to its
  // content, which is why the picker sets a minimum width first.
  if (ImGui::BeginPopupEx(popup, ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoTitleBar |
                                     ImGuiWindowFlags_NoSavedSettings)) {
    insert_picker_ui(app, track.id, slot, insert != nullptr);
    ImGui::EndPopup();
  }
  ImGui::PopID();
  ImGui::PopID();
}

}  // namespace ostrel::ui_shell::mix
