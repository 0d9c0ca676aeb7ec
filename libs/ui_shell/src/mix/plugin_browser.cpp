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
  for (const PluginBrowserRow& r : hosted) out.push_back(BrowserItem{r.id, fmt::format("{} ({})", r.name, r.format)});
  return out;
}

std::optional<std::string> plugin_browser_ui(const SearchFieldOutput& search, bool instruments) {
  std::vector<PluginBrowserRow> hosted;
  const bool have_hosts = static_cast<bool>(hosted_source());
  if (have_hosts) hosted = hosted_source()(instruments);
  const std::vector<BrowserItem> items = browser_items(search.query, instruments, std::move(hosted));
  const PickerKeys keys = picker_keys(search.selected, search.up, search.down, search.enter, search.query.empty(),
                                      items.size());
  set_search_selection(search.id, keys.index);
  std::optional<std::string> picked;
  if (keys.choose) picked = items[keys.index].id;
  const float row_h = ImGui::GetFrameHeight() + ImGui::GetStyle().ItemSpacing.y;
  const float h = std::clamp(row_h * static_cast<float>(items.size()), 64.0f, 320.0f);
  ImGui::PushID(static_cast<int>(search.id));
  if (ImGui::BeginChild("rows", ImVec2(std::max(ImGui::GetContentRegionAvail().x, 160.0f), h))) {
    ImGuiListClipper clipper;
    clipper.Begin(static_cast<int>(items.size()));
    while (clipper.Step()) {
      for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i) {
        const auto idx = static_cast<std::size_t>(i);
        const bool highlighted = idx == keys.index && !search.query.empty();
        ImGui::PushID(i);
        if (ImGui::Selectable(items[idx].label.c_str(), highlighted)) picked = items[idx].id;
        if (highlighted && (search.up || search.down)) ImGui::SetScrollHereY();
        ImGui::PopID();
      }
    }
  }
  ImGui::EndChild();
  ImGui::PopID();
  if (items.empty()) ImGui::TextDisabled("No matches");
  if (!have_hosts) {
    // No host has a list yet; scanning comes with the hosts in the shell.
    ImGui::Separator();
    ImGui::SmallButton("Scan CLAP");
    ImGui::SameLine();
    ImGui::SmallButton("Scan VST3");
  }
  return picked;
}

}  // namespace ostrel::ui_shell::mix
