// The list queries of the plug-in hosts, answered through the lists the
// hosts install (the hosts are not part of the engine).
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "groups.hpp"
#include "ostrel/engine/json_forms.hpp"
#include "ostrel/engine/plugin_lookup.hpp"

namespace ostrel::engine::cmd {

namespace {

// The host's entries with their paths written as text. One path that is not
// text fails the whole list rather than showing a plug-in under a wrong name.
CommandResult list_result(HostedPluginList list, std::string_view host, const Json& params) {
  if (list == nullptr) {
    return tl::unexpected(CommandError::unsupported(fmt::format("the {} plug-in host is not installed", host)));
  }
  // Only a JSON true rescans; anything else counts as absent.
  const auto it = params.is_object() ? params.find("rescan") : params.end();
  const bool rescan = it != params.end() && it->is_boolean() && it->get<bool>();
  HostedPluginEntries entries = list(rescan);
  Json out = Json::array();
  out.get_ref<Json::array_t&>().reserve(entries.size());
  for (auto& [fields, path] : entries) {
    auto text = path_to_json(path);
    if (!text) return tl::unexpected(CommandError::failed(text.error()));
    fields["path"] = std::move(*text);
    out.push_back(std::move(fields));
  }
  return out;
}

}  // namespace

CommandResult engine_clap_plugins(Engine&, const Json& params) { return list_result(clap_plugin_list(), "CLAP", params); }

CommandResult engine_vst3_plugins(Engine&, const Json& params) { return list_result(vst3_plugin_list(), "VST3", params); }

}  // namespace ostrel::engine::cmd
