// The menu strip of the main window and the bodies of its menus.
#include <algorithm>

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <nlohmann/json.hpp>

#include "imgui_guards.hpp"
#include "described_items.hpp"
#include "menus/menu_widgets.hpp"
#include "ostrel/engine/command_spec.hpp"
#include "ostrel/engine/engine.hpp"
#include "ostrel/model/session.hpp"
#include "ostrel/ui_shell/mix/plugin_slots.hpp"
#include "ostrel/ui_shell/mix/window_pieces.hpp"
#include "ostrel/ui_shell/scroll_gutter.hpp"
#include "ostrel/ui_shell/shortcuts.hpp"
#include "ostrel/ui_shell/theme.hpp"
#include "ostrel/ui_shell/ui_app.hpp"
#include "ostrel/ui_shell/ui_commands.hpp"
#include "ostrel/ui_shell/widget_descriptions.hpp"

namespace ostrel::ui_shell {

using Json = nlohmann::json;

namespace {

// Draws the main window's menu strip and turns a tree of MenuNode values into ImGui menus.
// show_menu_bar opens the strip as a side bar window and passes the dim text colour on through
// menu_bar_contents_ui to the top bar. top_menu_ui and submenu_ui hand their children to
// menu_node_ui, which either recurses into a submenu or resolves the node's path to a command id,
// asks for its state and label, draws the item and invokes the command when it is picked. The id,
// state and label are worked out again on each draw, so an item follows the session without being
// told of changes.
constexpr float kMenuBarHeight = 24.0f;

// The engine's table is asked first and ends the search for an id it knows, so UI_COMMANDS is read
// only for ids the engine lacks.
std::optional<std::string_view> shortcut_of(std::string_view id) {
  if (const auto* spec = engine::find_command(id)) return spec->shortcut;
  for (const auto& c : UI_COMMANDS)
    if (c.id == id) return c.shortcut;
  return std::nullopt;
}

void hover_text(const char* text) {
  // Without AllowWhenDisabled ImGui reports a greyed item as not hovered, and the text that
  // explains it would not appear.
  if (!ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) return;
  // The flags and id are those of the last item submitted, so this function has to be called
  // before another item is drawn.
  if (ImGui::GetItemFlags() & ImGuiItemFlags_Disabled) note_disabled_hover(ImGui::GetItemID());
  gui::hover_text(text);
}

// The "Open Recent" entry: a submenu of the recent sessions.
void open_recent_menu(UiApp& app) {
  if (gui::SubmenuScope m{"Open Recent"}) open_recent_menu_ui(app);
}

}  // namespace

ImU32 menu_bar_fill(bool light) { return light ? IM_COL32(204, 206, 210, 255) : IM_COL32(22, 22, 23, 255); }

ImVec4 menu_dim_text_colour(bool light) {
  return light ? ImVec4(68 / 255.0f, 70 / 255.0f, 76 / 255.0f, 1.0f) : ImVec4(150 / 255.0f, 150 / 255.0f, 152 / 255.0f, 1.0f);
}

// The appearance the frame last applied, not the stored preference: both
// change in the same frame only once the style is applied.
bool light_appearance(const UiApp&) { return light_theme_applied(); }

float show_menu_bar(UiApp& app) {
  const bool light = light_appearance(app);
  const ImU32 fill = menu_bar_fill(light);
  ImGuiContext& g = *ImGui::GetCurrentContext();
  bool open = false;
  {
    // Begin paints the window and menu bar backgrounds, so both colours must be pushed before it.
    // They are popped right after it, which keeps the strip's fill away from the menus drawn
    // later.
    ImGui::PushStyleColor(ImGuiCol_WindowBg, fill);
    ImGui::PushStyleColor(ImGuiCol_MenuBarBg, fill);
    gui::StyleVarScope padding(ImGuiStyleVar_WindowPadding, ImVec2(8.0f, 2.0f));
    gui::StyleVarScope border(ImGuiStyleVar_WindowBorderSize, 0.0f);
    gui::StyleVarScope rounding(ImGuiStyleVar_WindowRounding, 0.0f);
    // Begin reads this offset for its menu bar, and ImGui does not clear it by itself. It is set
    // just before the side bar and zeroed just after, or the next window with a menu bar would
    // inherit it.
    g.NextWindowData.MenuBarOffsetMinVal = ImVec2(8.0f, 2.0f);
    open = ImGui::BeginViewportSideBar("menu_bar", ImGui::GetMainViewport(), ImGuiDir_Up, kMenuBarHeight,
                                       ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoSavedSettings |
                                           ImGuiWindowFlags_MenuBar);
    g.NextWindowData.MenuBarOffsetMinVal = ImVec2(0.0f, 0.0f);
    ImGui::PopStyleColor(2);
  }
  // ImGui wants End after Begin even when Begin returned false, so this guard stands outside the
  // test of open. EndMenuBar is owed only after BeginMenuBar returned true, so its guard sits
  // inside the branch and runs first.
  struct EndWindow {
    ~EndWindow() { ImGui::End(); }
  } end_window;
  if (open && ImGui::BeginMenuBar()) {
    struct EndBar {
      ~EndBar() { ImGui::EndMenuBar(); }
    } end_bar;
    menu_bar_contents_ui(app, menu_dim_text_colour(light));
  }
  return kMenuBarHeight;
}

void menu_bar_contents_ui(UiApp& app, const ImVec4& dim) {
  // Turns a 0..1 channel back into a byte, rounding to nearest: 68/255 becomes 68.5 before the
  // cast and truncates to 68. The clamp keeps out-of-range channels from overflowing the cast.
  const auto ch = [](float v) { return static_cast<std::uint8_t>(std::clamp(v * 255.0f + 0.5f, 0.0f, 255.0f)); };
  mix::top_bar_ui(app, mix::rgb(ch(dim.x), ch(dim.y), ch(dim.z)));
}

void app_menu_ui(UiApp& app) {
  if (gui::menu_item("关于 Varnel")) app.ui_state.show_about = true;
  if (gui::menu_item("会话信息")) app.ui_state.show_session_info = true;
  if (gui::menu_item("会话音频健康")) (void)app.run_command("window.audio_health", Json{{"value", true}});
  ImGui::Separator();
  if (gui::menu_item("退出")) {
    const Json params = Json::object();
    // A true result means the unsaved-changes question has taken over, so quitting runs from here
    // only on false.
    if (!app.confirm_unsaved_changes("app.quit", params)) (void)app.run_command("app.quit", params);
  }
}

void top_menu_ui(const MenuNode& node, UiApp& app, std::span<const engine::MenuBinding> bindings, const ImVec4& dim) {
  for (const auto& child : node.children) {
    menu_node_ui(app, child, bindings);
    // Matched on the full path rather than the label, so the extra entry lands directly under this
    // one item even if another menu has an entry of the same name.
    if (child.path == "文件 > Open") {
      open_recent_menu(app);
    } else if (child.path == "音轨 > New...") {
      instrument_menu_item(app);
    }
  }
  if (node.label == "离线效果") {
    ImGui::Separator();
    ImGui::TextColored(dim, "%s", "Processes selected clips offline");
  } else if (node.label == "窗口") {
    ImGui::Separator();
    // The checkbox works on a local copy. The new value travels in the command's parameters, and
    // the stored flag is left to the command's handler.
    bool separate = app.ui_state.mix_separate;
    if (gui::menu_checkbox("Mix in Separate Window", separate)) {
      (void)handle_ui_command(app, "window.mix_separate", Json{{"value", separate}});
      ImGui::CloseCurrentPopup();
    }
    hover_text("Show Edit and Mix at once, e.g. one per monitor");
  }
}

void submenu_ui(const MenuNode& node, UiApp& app, std::span<const engine::MenuBinding> bindings) {
  for (const auto& child : node.children) menu_node_ui(app, child, bindings);
}

void menu_node_ui(UiApp& app, const MenuNode& node, std::span<const engine::MenuBinding> bindings) {
  // Ids by path: two items may share a label in one menu's lifetime.
  gui::IdScope id_scope(node.path.c_str());
  // A node with children is drawn purely as a submenu: its own path is never looked up as a
  // command.
  if (!node.children.empty()) {
    if (gui::SubmenuScope m{node.label.c_str()}) submenu_ui(node, app, bindings);
    return;
  }
  const std::optional<std::string_view> id = menu_command_for_path(node.path, bindings);
  const MenuItemState state = menu_item_state(app, node.path, id);
  // The undo and redo entries replace the tree's label; other items, and items with no id, keep
  // node.label.
  std::string label = undo_redo_menu_label(app, id).value_or(node.label);
  // The check mark is part of the label text, because the selected argument of MenuItem below
  // stays false. ImGui derives the item id from the label, so that id changes when the mark or the
  // undo text does.
  if (state.checked) label = fmt::format("✔ {}", label);
  std::string shortcut;
  if (id) {
    if (auto s = shortcut_of(*id)) shortcut = shown_shortcut_text(*s);
  }
  // An entry with no command does nothing when picked, so its menu stays.
  if (!id) ImGui::PushItemFlag(ImGuiItemFlags_SelectableDontClosePopup, true);
  const bool picked = ImGui::MenuItem(label.c_str(), shortcut.empty() ? nullptr : shortcut.c_str(), false, state.enabled);
  if (!id) ImGui::PopItemFlag();
  // The rectangle and the id belong to the item just drawn, so both are read before anything else
  // is submitted.
  const ImVec2 lo = ImGui::GetItemRectMin(), hi = ImGui::GetItemRectMax();
  // Described as drawn: "Undo Rating", not the tree's "Can't Undo".
  describe_widget(ImGui::GetItemID(), WidgetRect{lo.x, lo.y, hi.x, hi.y}, [&] {
    return WidgetDescription{WidgetKind::Button, state.enabled, label,
                             state.checked ? std::optional<bool>(true) : std::nullopt};
  });
  // A greyed item says why it cannot run now (worked out for the item under
  // the pointer only).
  if (!state.enabled && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
    const std::string reason = menu_item_disabled_reason(app, node.path, id);
    if (!reason.empty()) hover_text(reason.c_str());
  }
  if (picked && id) {
    // The id views a constant; the path is copied before anything can change.
    const std::string path = node.path;
    invoke_menu_command(app, *id, path);
  }
}

void instrument_menu_item(UiApp& app) {
  const model::Session& s = app.engine().session();
  const auto& selected = s.edit.selected_tracks;
  const model::Track* target = nullptr;
  // The walk follows track order, not selection order: with instrument tracks 2 and 3 both
  // selected, track 2 is the target even if 3 was selected first.
  for (const auto& t : s.tracks) {
    if (t.kind == model::TrackKind::Instrument && std::find(selected.begin(), selected.end(), t.id) != selected.end()) {
      target = &t;
      break;
    }
  }
  if (target == nullptr) {
    (void)gui::menu_item("Instrument", nullptr, false);
    hover_text("Select an instrument track");
    return;
  }
  // Only the id is handed on, so the pointer into the session's track list is not used while the
  // slot's menu runs and may change that list.
  const std::uint64_t track = target->id;
  if (gui::SubmenuScope m{"Instrument"}) mix::instrument_slot_ui(app, track);
}

}  // namespace ostrel::ui_shell
