// One insert slot of a strip and its plug-in picker.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <nlohmann/json.hpp>

#include "menus/menu_widgets.hpp"
#include "ostrel/dsp/catalog.hpp"
#include "ostrel/engine/engine.hpp"
#include "ostrel/model/session.hpp"
#include "ostrel/ui_shell/list_builders.hpp"
#include "ostrel/ui_shell/mix/pickers.hpp"
#include "ostrel/ui_shell/mix/plugin_browser.hpp"
#include "ostrel/ui_shell/ui_app.hpp"
#include "ostrel/ui_shell/widget_descriptions.hpp"
#include "paint_util.hpp"
#include "strip_internal.hpp"

namespace ostrel::ui_shell::mix {

namespace {

constexpr ThemedColor kEmpty{rgb(39, 39, 39), rgb(198, 200, 205)};
constexpr ThemedColor kEmptyHovered{rgb(52, 52, 52), rgb(201, 203, 208)};
constexpr ThemedColor kDot{rgb(159, 159, 159), rgb(92, 95, 102)};
constexpr ThemedColor kUsedTop{rgb(92, 92, 92), rgb(244, 245, 247)};
constexpr ThemedColor kUsedBottom{rgb(75, 75, 75), rgb(214, 216, 220)};
constexpr ThemedColor kBypassTop{rgb(66, 96, 146), rgb(190, 210, 240)};
constexpr ThemedColor kBypassBottom{rgb(50, 76, 120), rgb(160, 186, 228)};
constexpr ThemedColor kKnown{rgb(214, 214, 214), rgb(24, 25, 28)};
constexpr ThemedColor kUnknown{rgb(150, 150, 152), rgb(68, 70, 76)};

}  // namespace

const dsp::PluginDescriptor* find_plugin_descriptor(std::string_view id) {
  for (const auto& d : dsp::BUILTIN_PLUGINS)
    if (d.id == id) return &d;
  // Hosted plug-ins are described once the plug-in hosts are linked into
  // the shell; until then their ids show as they are.
  return nullptr;
}

void pick_insert_plugin(UiApp& app, std::uint64_t track, std::size_t slot, const std::string& plugin) {
  if (app.run_command("mix.insert", nlohmann::json{{"track", track}, {"slot", slot}, {"plugin", plugin}}))
    app.open_editor_request = std::make_pair(track, static_cast<std::uint64_t>(slot));
  ImGui::CloseCurrentPopup();
}

void insert_picker_ui(UiApp& app, std::uint64_t track, std::size_t slot, bool occupied) {
  const SearchFieldOutput search =
      search_field_ui(ImHashStr(fmt::format("plugin-search:{}:{}", track, slot).c_str()), "Search plugins…");
  if (!search.query.empty()) {
    if (auto id = plugin_browser_ui(search, false)) pick_insert_plugin(app, track, slot, *id);
    return;
  }
  if (occupied && ImGui::Button("Bypass"))
    run_command_and_close(app, "mix.insert_bypass", nlohmann::json{{"track", track}, {"slot", slot}});
  if (ImGui::Button("no insert"))
    run_command_and_close(app, "mix.insert_remove", nlohmann::json{{"track", track}, {"slot", slot}});
  ImGui::Separator();
  std::vector<dsp::PluginCategory> categories;
  for (const auto& d : dsp::BUILTIN_PLUGINS) {
    if (d.is_instrument) continue;
    if (std::find(categories.begin(), categories.end(), d.category) == categories.end()) categories.push_back(d.category);
  }
  for (dsp::PluginCategory c : categories) {
    const std::string label(dsp::category_text(c));
    if (ImGui::BeginMenu(label.c_str())) {
      for (const auto* d : builtin_effects_of(c)) {
        if (ImGui::MenuItem(std::string(d->name).c_str())) pick_insert_plugin(app, track, slot, std::string(d->id));
      }
      ImGui::EndMenu();
    }
  }
  PluginChoice choice;
  if (ImGui::BeginMenu("CLAP")) {
    clap_plugins_menu_ui(false, choice);
    ImGui::EndMenu();
  }
  if (ImGui::BeginMenu("VST3")) {
    vst3_plugins_menu_ui(false, choice);
    ImGui::EndMenu();
  }
  if (choice) pick_insert_plugin(app, track, slot, *choice);
}

void insert_slot_ui(UiApp& app, const model::Session&, const model::Track& track, std::size_t slot, const Rect& r) {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const model::Insert* insert = nullptr;
  if (slot < track.mixer.inserts.size() && track.mixer.inserts[slot]) insert = &*track.mixer.inserts[slot];
  ImGui::PushID("ins");
  ImGui::PushID(static_cast<int>(slot));
  const ImRect bb(tl(r), br(r));
  const ImGuiID id = ImGui::GetID("slot");
  bool hovered = false, held = false, clicked = false;
  if (ImGui::ItemAdd(bb, id)) clicked = ImGui::ButtonBehavior(bb, id, &hovered, &held, ImGuiButtonFlags_MouseButtonLeft);
  describe_widget(id, WidgetRect{r.x0, r.y0, r.x1, r.y1}, [&] { return insert_slot_description(slot); });
  const char* popup = "insert-picker";
  if (!insert) {
    fill_rect_rounded(dl, tl(r), br(r), to_im((hovered ? kEmptyHovered : kEmpty).get()), 2.0f);
    paint_slot_marker(dl, r, SlotMarker{SlotMarkerKind::Dot, 0}, kDot.get());
    if (clicked) {
      if (ImGui::IsPopupOpen(popup)) ImGui::CloseCurrentPopup();
      else ImGui::OpenPopup(popup);
    }
  } else {
    const dsp::PluginDescriptor* d = find_plugin_descriptor(insert->plugin);
    const std::string label = d ? std::string(d->short_name) : insert->plugin;
    paint_slot_box(dl, r, (insert->bypass ? kBypassTop : kUsedTop).get(), (insert->bypass ? kBypassBottom : kUsedBottom).get(),
                   SlotMarker{SlotMarkerKind::Dot, 0}, label, (d ? kKnown : kUnknown).get(), false, 0.0f);
    const ImGuiIO& io = ImGui::GetIO();
    if (clicked) {
      if (io.KeyCtrl || io.KeySuper) {
        (void)app.run_command("mix.insert_bypass", nlohmann::json{{"track", track.id}, {"slot", slot}});
      } else {
        const std::pair<std::uint64_t, std::uint64_t> key{track.id, slot};
        auto& windows = app.ui_state.plugin_windows;
        if (std::find(windows.begin(), windows.end(), key) == windows.end()) windows.push_back(key);
      }
    }
    if (hovered) ImGui::SetTooltip("%s: click to open · Ctrl+click to bypass · right-click to change", label.c_str());
    if (hovered && ImGui::IsMouseReleased(ImGuiMouseButton_Right)) ImGui::OpenPopup(popup);
  }
  if (ImGui::BeginPopup(popup)) {
    insert_picker_ui(app, track.id, slot, insert != nullptr);
    ImGui::EndPopup();
  }
  ImGui::PopID();
  ImGui::PopID();
}

}  // namespace ostrel::ui_shell::mix
