/*
 * Joins the plug-in hosts to the three places that use them. Small adapters and conversion
 * functions reshape the CLAP and Audio Unit calls and the lists for the GUI, while several VST3
 * functions are passed on directly. The install function at the end hands over addresses and
 * callbacks, which the mixer, engine and GUI can then call.
 */
#include "plugin_hosts.hpp"

#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "ostrel/au_host/au_host.hpp"
#include "ostrel/clap_host/clap_host.hpp"
#include "ostrel/engine/json_forms.hpp"
#include "ostrel/engine/plugin_lookup.hpp"
#include "ostrel/mix/plugin_factory.hpp"
#include "ostrel/ui_shell/menus.hpp"
#include "ostrel/vst3_host/lib.hpp"
#include "ostrel/vst3_host/hosting.hpp"

namespace ostrel::app {

namespace {

class ClapHost final : public mix::PluginHost {
 public:
  std::unique_ptr<dsp::Plugin> create_plugin(std::string_view id) override { return clap_host::create_plugin(id); }
};

class AuHost final : public mix::PluginHost {
 public:
  std::unique_ptr<dsp::Plugin> create_plugin(std::string_view id) override { return au_host::create_plugin(id); }
};

// The list entries as `engine.clap_plugins` answers them.
engine::HostedPluginEntries clap_plugin_list(bool rescan) {
  const auto list = rescan ? clap_host::rescan() : clap_host::plugins();
  engine::HostedPluginEntries out;
  out.reserve(list.size());
  for (const auto& p : list) {
    nlohmann::json entry = nlohmann::json::object();
    entry["id"] = p.id;
    entry["plugin_id"] = p.plugin_id;
    entry["name"] = p.name;
    entry["vendor"] = p.vendor;
    entry["version"] = p.version;
    entry["description"] = p.description;
    entry["features"] = p.features;
    entry["category"] = engine::plugin_category_name(p.category);
    entry["is_instrument"] = p.is_instrument;
    // The path travels beside the JSON object, not as a field in it.
    out.emplace_back(std::move(entry), p.path);
  }
  return out;
}

// A listed plug-in that cannot be created answers with the host's reason;
// one the host does not know is left to the caller's "unknown plugin".
tl::expected<const dsp::PluginDescriptor*, std::string> clap_descriptor_or_reason(std::string_view id) {
  auto found = clap_host::find_descriptor(id);
  if (found) return *found;
  // Null here is a successful result, so a caller must test the pointer as well as the expected
  // before using it.
  if (found.error().kind == clap_host::ClapError::Kind::NotFound) return nullptr;
  return tl::unexpected(found.error().to_string());
}

// A host's list as the GUI reads it, in registry order.
template <typename Info>
std::vector<ui_shell::HostedPluginEntry> gui_entries(const std::vector<Info>& list) {
  std::vector<ui_shell::HostedPluginEntry> out;
  out.reserve(list.size());
  for (const auto& p : list) out.push_back({p.id, p.name, p.vendor, p.is_instrument});
  return out;
}

// Keeps "no list" apart from an empty list: nullopt stays nullopt, and an empty vector comes back
// empty.
template <typename Info>
std::optional<std::vector<ui_shell::HostedPluginEntry>> gui_entries(const std::optional<std::vector<Info>>& list) {
  if (!list) return std::nullopt;
  return gui_entries(*list);
}

}  // namespace

void install_plugin_hosts() {
  // Static because their addresses are stored in the hosts registered below and must outlive this
  // call.
  static ClapHost clap;
  static AuHost au;
  // Starts from the current set, so any host not assigned here is kept.
  mix::PluginHosts hosts = mix::plugin_hosts();
  hosts.clap = &clap;
  hosts.au = &au;
  hosts.vst3 = &vst3_host::vst3_plugin_host();
  mix::set_plugin_hosts(hosts);

  // The returned set is filled in and installed by the second call; fields not assigned here stay
  // as returned.
  engine::HostedPluginLookups lookups = engine::install_hosted_plugin_lookups({});
  lookups.clap = &clap_host::descriptor;
  lookups.clap_list = &clap_plugin_list;
  lookups.clap_reason = &clap_descriptor_or_reason;
  lookups.vst3 = &vst3_host::descriptor;
  lookups.vst3_list = &vst3_host::plugin_list_entries;
  lookups.vst3_reason = &vst3_host::descriptor_or_reason;
  engine::install_hosted_plugin_lookups(lookups);

  clap_host::set_editor_window_factory(clap_host::x11_editor_window_factory());

  // Each pair gives plugins() first and cached_plugins() second. The lambdas convert the list anew
  // whenever they are called, so they hold no copy from registration.
  ui_shell::set_hosted_plugin_registries(
      {[] { return gui_entries(clap_host::plugins()); }, [] { return gui_entries(clap_host::cached_plugins()); }},
      {[] { return gui_entries(vst3_host::plugins()); }, [] { return gui_entries(vst3_host::cached_plugins()); }});
}

}  // namespace ostrel::app
