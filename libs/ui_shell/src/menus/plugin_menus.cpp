// The plug-in choice menus: built-in effects by category, the built-in
// instruments, and installed plug-ins by vendor.
#include <algorithm>

#include <imgui.h>

#include "imgui_guards.hpp"
#include "menus/menu_widgets.hpp"
#include "described_items.hpp"
#include "ostrel/dsp/catalog.hpp"
#include "ostrel/ui_shell/widget_descriptions.hpp"

namespace ostrel::ui_shell {

namespace {

// Draws the menus for choosing a plug-in and reports the pick as an id through a PluginChoice.
// Built-in plug-ins are filtered straight from the catalogue table, while CLAP and VST3 ones come
// from the two registries kept in a single static object, which set_hosted_plugin_registries
// replaces. Hosted rows pass through hosted_plugins_menu_ui to plugins_by_vendor, which draws one
// submenu per vendor, and vendor_plugin_rows_ui sets the choice on a click. A choice is written
// only on a pick, so the caller's value otherwise stays as it was.
struct HostedRegistries {
  HostedPluginRegistry clap;
  HostedPluginRegistry vst3;
};

// Built on the first call, so the registries are usable before anything is installed. The
// reference stays valid for the life of the process.
HostedRegistries& hosted_registries() {
  static HostedRegistries registries;
  return registries;
}

void hosted_plugins_menu_ui(const HostedPluginRegistry& registry, bool instrument, std::string_view empty_text,
                            PluginChoice& choice) {
  std::vector<PluginCatalogueEntry> rows;
  // The listing function may be unset, as it is before installation. Calling it then would throw,
  // so the rows stay empty and the empty text is shown.
  if (registry.plugins)
    for (auto& p : registry.plugins())
      if (p.is_instrument == instrument) rows.push_back({std::move(p.id), std::move(p.name), std::move(p.vendor)});
  if (auto chosen = plugins_by_vendor(rows, empty_text)) choice = std::move(*chosen);
}

}  // namespace

// Assigns into the existing object, so references handed out earlier by clap_registry and
// vst3_registry see the new contents.
void set_hosted_plugin_registries(HostedPluginRegistry clap, HostedPluginRegistry vst3) {
  hosted_registries() = HostedRegistries{std::move(clap), std::move(vst3)};
}

const HostedPluginRegistry& clap_registry() { return hosted_registries().clap; }
const HostedPluginRegistry& vst3_registry() { return hosted_registries().vst3; }

std::vector<const dsp::PluginDescriptor*> builtin_effects_of(dsp::PluginCategory category) {
  std::vector<const dsp::PluginDescriptor*> out;
  // Iterates by reference on purpose: the returned pointers refer to entries of the table itself,
  // and a copy in the loop variable would leave them dangling.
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

void builtin_instruments_menu_ui(PluginChoice& choice) {
  for (const auto* d : builtin_instruments())
    if (gui::menu_item(std::string(d->name).c_str())) choice = std::string(d->id);
}

void clap_plugins_menu_ui(bool instrument, PluginChoice& choice) {
  hosted_plugins_menu_ui(clap_registry(), instrument, "No CLAP plugins found", choice);
}

void vst3_plugins_menu_ui(bool instrument, PluginChoice& choice) {
  hosted_plugins_menu_ui(vst3_registry(), instrument, "No VST3 plugins found", choice);
}

// A content height of 720 gives 640; one of 200 would give 120 and is raised to 160.
float vendor_list_height(float content_height) { return std::max(content_height - 80.0f, 160.0f); }

std::optional<std::string> plugins_by_vendor(std::span<const PluginCatalogueEntry> rows, std::string_view empty_text) {
  if (rows.empty()) {
    // The text goes through "%s" so that a percent sign in it is not read as a format.
    ImGui::TextDisabled("%s", std::string(empty_text).c_str());
    return std::nullopt;
  }
  std::vector<PluginCatalogueEntry> sorted(rows.begin(), rows.end());
  sort_catalogue_by_vendor(sorted);
  PluginChoice choice;
  const auto vendors = distinct_vendors(sorted);
  // The program's window is the content area the lists may fill.
  const float max_height = vendor_list_height(ImGui::GetMainViewport()->WorkSize.y);
  std::vector<std::string> labels;
  labels.reserve(vendors.size());
  float widest = 0.0f;
  for (const std::string& v : vendors) {
    // The substitute name is for display only. The rows are still matched against the raw, empty
    // vendor below.
    labels.push_back(v.empty() ? std::string("Unknown vendor") : v);
    widest = std::max(widest, ImGui::CalcTextSize(labels.back().c_str()).x);
  }
  // One row's height per vendor, capped at max_height. With 30 vendors at 24 points the list wants
  // 720; under a cap of 640 it gets 640 and scrolls, and the width is then told to leave room for
  // the scroll bar.
  const float wanted = static_cast<float>(vendors.size()) * ImGui::GetFrameHeightWithSpacing();
  const float height = std::min(wanted, max_height);
  if (ImGui::BeginChild("vendors", ImVec2(menu_list_width(widest, wanted > height), height), false)) {
    for (std::size_t i = 0; i < vendors.size(); ++i) {
      // Scoping by index keeps a vendor really called "Unknown vendor" apart from the empty one,
      // which shows the same label.
      gui::IdScope id(static_cast<int>(i));
      if (described_menu(labels[i].c_str())) {
        vendor_plugins_menu_ui(sorted, vendors[i], choice, max_height);
        ImGui::EndMenu();
      }
    }
  }
  // ImGui requires EndChild whatever BeginChild returned, so it stands outside the if; EndMenu, by
  // contrast, is called only for a menu that opened.
  ImGui::EndChild();
  return choice;
}

void vendor_plugins_menu_ui(std::span<const PluginCatalogueEntry> rows, std::string_view vendor, PluginChoice& choice,
                            float max_height) {
  std::size_t count = 0;
  float widest = 0.0f;
  // Counts and measures just this vendor's rows, because rows holds the whole catalogue. The area
  // then fits its own names, under the same height cap as the vendor list.
  for (const auto& r : rows) {
    if (r.vendor != vendor) continue;
    ++count;
    widest = std::max(widest, ImGui::CalcTextSize(r.name.c_str()).x);
  }
  const float wanted = static_cast<float>(count) * ImGui::GetFrameHeightWithSpacing();
  const float height = std::min(wanted, max_height);
  if (ImGui::BeginChild("plugins", ImVec2(menu_list_width(widest, wanted > height), height), false))
    vendor_plugin_rows_ui(rows, vendor, choice);
  ImGui::EndChild();
}

void vendor_plugin_rows_ui(std::span<const PluginCatalogueEntry> rows, std::string_view vendor, PluginChoice& choice) {
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].vendor != vendor) continue;
    // The index in the full list serves as the id, so two plug-ins of one vendor with the same
    // name remain separate items.
    gui::IdScope id(static_cast<int>(i));
    const bool clicked = ImGui::MenuItem(rows[i].name.c_str());
    describe_widget(ImGui::GetItemID(), WidgetRect{ImGui::GetItemRectMin().x, ImGui::GetItemRectMin().y,
                                                   ImGui::GetItemRectMax().x, ImGui::GetItemRectMax().y},
                    [&] { return WidgetDescription{WidgetKind::Button, true, rows[i].name, std::nullopt}; });
    if (clicked) {
      choice = rows[i].id;
      // Inside a scroll area the item does not close its menus itself.
      ImGui::CloseCurrentPopup();
    }
  }
}

}  // namespace ostrel::ui_shell
