// The plug-in choice menus: built-in effects by category, the built-in
// instruments, and installed plug-ins by vendor.
#include <algorithm>

#include <fmt/format.h>
#include <imgui.h>
#include <nlohmann/json.hpp>

#include "imgui_guards.hpp"
#include "menus/menu_widgets.hpp"
#include "ostrel/dsp/catalog.hpp"
#include "ostrel/engine/engine.hpp"
#include "ostrel/ui_shell/ui_app.hpp"

namespace ostrel::ui_shell {

using Json = nlohmann::json;

namespace {

struct HostedLists {
  HostedPluginList clap;
  HostedPluginList vst3;
};

HostedLists& hosted_lists() {
  static HostedLists lists;
  return lists;
}

// Vendor submenus are at most this tall before they scroll.
constexpr float kVendorMenuHeight = 400.0f;

void hosted_plugins_menu_ui(const HostedPluginList& list, bool instrument, std::string_view empty_text,
                            PluginChoice& choice) {
  std::vector<PluginCatalogueEntry> rows;
  if (list) rows = list(instrument);
  if (auto chosen = plugins_by_vendor(rows, empty_text, kVendorMenuHeight)) choice = std::move(*chosen);
}

}  // namespace

void set_hosted_plugin_lists(HostedPluginList clap, HostedPluginList vst3) {
  hosted_lists() = HostedLists{std::move(clap), std::move(vst3)};
}

std::vector<const dsp::PluginDescriptor*> builtin_effects_of(dsp::PluginCategory category) {
  std::vector<const dsp::PluginDescriptor*> out;
  for (const auto& d : dsp::BUILTIN_PLUGINS)
    if (d.category == category && !d.is_instrument) out.push_back(&d);
  return out;
}

std::vector<const dsp::PluginDescriptor*> builtin_instruments() {
  std::vector<const dsp::PluginDescriptor*> out;
  for (const auto& d : dsp::BUILTIN_PLUGINS)
    if (d.is_instrument) out.push_back(&d);
  return out;
}

void builtin_effects_menu_ui(dsp::PluginCategory category, UiApp& app, std::uint64_t track, std::size_t slot) {
  for (const auto* d : builtin_effects_of(category)) {
    if (!ImGui::MenuItem(std::string(d->name).c_str())) continue;
    auto r = app.run_command("mix.insert", Json{{"track", track}, {"slot", slot}, {"plugin", d->id}});
    if (r) app.open_editor_request = std::make_pair(track, static_cast<std::uint64_t>(slot));
    ImGui::CloseCurrentPopup();
  }
}

void builtin_instruments_menu_ui(PluginChoice& choice) {
  for (const auto* d : builtin_instruments())
    if (ImGui::MenuItem(std::string(d->name).c_str())) choice = std::string(d->id);
}

void clap_plugins_menu_ui(bool instrument, PluginChoice& choice) {
  hosted_plugins_menu_ui(hosted_lists().clap, instrument, "No CLAP plugins found", choice);
}

void vst3_plugins_menu_ui(bool instrument, PluginChoice& choice) {
  hosted_plugins_menu_ui(hosted_lists().vst3, instrument, "No VST3 plugins found", choice);
}

std::optional<std::string> plugins_by_vendor(std::span<const PluginCatalogueEntry> rows, std::string_view empty_text,
                                             float max_height) {
  if (rows.empty()) {
    ImGui::TextDisabled("%s", std::string(empty_text).c_str());
    return std::nullopt;
  }
  std::vector<PluginCatalogueEntry> sorted(rows.begin(), rows.end());
  sort_catalogue_by_vendor(sorted);
  PluginChoice choice;
  const auto vendors = distinct_vendors(sorted);
  for (std::size_t i = 0; i < vendors.size(); ++i) {
    gui::IdScope id(static_cast<int>(i));
    if (gui::MenuScope m{vendors[i].c_str()}) vendor_plugins_menu_ui(sorted, vendors[i], choice, max_height);
  }
  return choice;
}

void vendor_plugins_menu_ui(std::span<const PluginCatalogueEntry> rows, std::string_view vendor, PluginChoice& choice,
                            float max_height) {
  std::size_t count = 0;
  for (const auto& r : rows) count += r.vendor == vendor ? 1 : 0;
  const float wanted = static_cast<float>(count) * ImGui::GetFrameHeightWithSpacing();
  float width = 0.0f;
  for (const auto& r : rows)
    if (r.vendor == vendor) width = std::max(width, ImGui::CalcTextSize(r.name.c_str()).x);
  width += ImGui::GetStyle().FramePadding.x * 2.0f + ImGui::GetStyle().ScrollbarSize;
  if (ImGui::BeginChild("plugins", ImVec2(width, std::min(wanted, max_height)), false)) vendor_plugin_rows_ui(rows, vendor, choice);
  ImGui::EndChild();
}

void vendor_plugin_rows_ui(std::span<const PluginCatalogueEntry> rows, std::string_view vendor, PluginChoice& choice) {
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].vendor != vendor) continue;
    gui::IdScope id(static_cast<int>(i));
    if (ImGui::MenuItem(rows[i].name.c_str())) {
      choice = rows[i].id;
      // Inside a scroll area the item does not close its menus itself.
      ImGui::CloseCurrentPopup();
    }
  }
}

void instrument_picker_ui(UiApp& app, std::uint64_t track) {
  PluginChoice choice;
  if (gui::MenuScope m{"Built-in"}) builtin_instruments_menu_ui(choice);
  if (gui::MenuScope m{"CLAP"}) clap_plugins_menu_ui(true, choice);
  if (gui::MenuScope m{"VST3"}) vst3_plugins_menu_ui(true, choice);
  if (choice) {
    (void)app.run_command("mix.instrument", Json{{"track", track}, {"plugin", *choice}});
    ImGui::CloseCurrentPopup();
  }
}

}  // namespace ostrel::ui_shell
