#include "ostrel/ui_shell/mix/plugin_browser.hpp"

#include <algorithm>

#include <imgui.h>
#include <nlohmann/json.hpp>

#include "menus/menu_widgets.hpp"
#include "ostrel/ui_shell/list_builders.hpp"
#include "ostrel/ui_shell/ui_app.hpp"
#include "strip_internal.hpp"

namespace ostrel::ui_shell::mix {

namespace {

// The rows of one registry's list of the kind, in registry order.
void append_rows(std::vector<PluginBrowserRow>& out, const HostedPluginRegistry& registry, std::string_view format,
                 bool instruments) {
  if (!registry.cached_plugins) return;
  auto list = registry.cached_plugins();
  if (!list) return;
  for (auto& p : *list)
    if (p.is_instrument == instruments) out.push_back({std::move(p.id), std::move(p.name), std::move(p.vendor), format});
}

bool has_list(const HostedPluginRegistry& registry) {
  return registry.cached_plugins && registry.cached_plugins().has_value();
}

// Asks a host for its list, which makes it scan its folders once; the list
// itself is read from the host's memory on the next frame.
void scan_once(const HostedPluginRegistry& registry) {
  if (registry.plugins) (void)registry.plugins();
}

// The scan row: one button per host that has no list yet. The scan runs in
// this frame; from the next one the host's plug-ins are listed.
void plugin_scan_buttons(bool clap_listed, bool vst3_listed) {
  if (!clap_listed && listed_popup_button("Scan CLAP", true)) scan_once(clap_registry());
  if (!clap_listed && !vst3_listed) ImGui::SameLine();
  if (!vst3_listed && listed_popup_button("Scan VST3", true)) scan_once(vst3_registry());
}

}  // namespace

std::vector<BrowserItem> browser_items(std::string_view query, bool instruments) {
  std::vector<BrowserItem> out;
  for (const dsp::PluginDescriptor* d : builtin_plugins_matching(instruments, query))
    out.push_back(BrowserItem{std::string(d->id), std::string(d->name)});
  // CLAP rows go in first: the stable sort keeps them ahead among equal names.
  std::vector<PluginBrowserRow> hosted;
  append_rows(hosted, clap_registry(), "CLAP", instruments);
  append_rows(hosted, vst3_registry(), "VST3", instruments);
  filter_plugin_rows(hosted, query);
  sort_browser_rows(hosted);
  for (const PluginBrowserRow& r : hosted) out.push_back(BrowserItem{r.id, plugin_row_text(r.name, r.vendor, r.format)});
  return out;
}

std::optional<std::string> plugin_format_menus(bool instruments) {
  PluginChoice choice;
  if (described_menu("CLAP")) {
    clap_plugins_menu_ui(instruments, choice);
    ImGui::EndMenu();
  }
  if (described_menu("VST3")) {
    vst3_plugins_menu_ui(instruments, choice);
    ImGui::EndMenu();
  }
  return choice;
}

std::optional<std::string> plugin_browser_ui(UiApp&, const SearchFieldOutput& search, bool instruments) {
  const std::vector<BrowserItem> items = browser_items(search.query, instruments);
  std::vector<std::string> labels;
  labels.reserve(items.size());
  for (const BrowserItem& item : items) labels.push_back(item.label);
  std::optional<std::string> picked;
  if (const auto row = picker_list_ui(search, labels, 320.0f, kPickerMinWidth, PickerRowKind::Plugin, std::nullopt))
    picked = items[*row].id;
  if (items.empty()) ImGui::TextDisabled("No matches");
  const bool clap_listed = has_list(clap_registry()), vst3_listed = has_list(vst3_registry());
  if (!clap_listed || !vst3_listed) {
    ImGui::Separator();
    plugin_scan_buttons(clap_listed, vst3_listed);
  }
  return picked;
}

}  // namespace ostrel::ui_shell::mix
