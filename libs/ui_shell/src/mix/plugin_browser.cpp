#include "ostrel/ui_shell/mix/plugin_browser.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <imgui.h>

namespace ostrel::ui_shell::mix {

namespace {

std::function<std::vector<PluginBrowserRow>(bool)>& hosted_source() {
  static std::function<std::vector<PluginBrowserRow>(bool)> source;
  return source;
}

}  // namespace

void set_browser_hosted_rows(std::function<std::vector<PluginBrowserRow>(bool instruments)> rows) {
  hosted_source() = std::move(rows);
}

std::vector<BrowserItem> browser_items(std::string_view query, bool instruments, std::vector<PluginBrowserRow> hosted) {
  std::vector<BrowserItem> out;
  for (const dsp::PluginDescriptor* d : builtin_plugins_matching(instruments, query))
    out.push_back(BrowserItem{std::string(d->id), std::string(d->name)});
  // CLAP before VST3 among equal names: a stable sort over CLAP-first input.
  std::stable_partition(hosted.begin(), hosted.end(), [](const PluginBrowserRow& r) { return r.format == "CLAP"; });
  filter_plugin_rows(hosted, query);
  sort_browser_rows(hosted);
  for (const PluginBrowserRow& r : hosted) out.push_back(BrowserItem{r.id, plugin_row_text(r.name, r.vendor, r.format)});
  return out;
}

std::optional<std::string> plugin_browser_ui(const SearchFieldOutput& search, bool instruments) {
  std::vector<PluginBrowserRow> hosted;
  const bool have_hosts = static_cast<bool>(hosted_source());
  if (have_hosts) hosted = hosted_source()(instruments);
  const std::vector<BrowserItem> items = browser_items(search.query, instruments, std::move(hosted));
  std::vector<std::string> labels;
  labels.reserve(items.size());
  for (const BrowserItem& item : items) labels.push_back(item.label);
  std::optional<std::string> picked;
  if (const auto row = picker_list_ui(search, labels, 320.0f, 160.0f, PickerRowKind::Plugin, std::nullopt))
    picked = items[*row].id;
  if (items.empty()) ImGui::TextDisabled("No matches");
  if (!have_hosts) {
    ImGui::Separator();
    ImGui::SmallButton("Scan CLAP");
    ImGui::SameLine();
    ImGui::SmallButton("Scan VST3");
  }
  return picked;
}

}  // namespace ostrel::ui_shell::mix
