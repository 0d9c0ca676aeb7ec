#pragma once
// What the application installs so the mixer and the engine reach the VST3
// host: the mixer's plug-in host, the descriptor lookup and the plug-in list
// of `engine.vst3_plugins`.
#include <filesystem>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ostrel/mix/plugin_factory.hpp"
#include "ostrel/vst3_host/lib.hpp"

namespace ostrel::vst3_host {

// The mixer's host of "vst3:" ids (create_plugin).
mix::PluginHost& vst3_plugin_host();

// One list entry as `engine.vst3_plugins` writes it, but for `path`, which
// the engine adds from the bundle's path.
nlohmann::json plugin_info_json(const Vst3PluginInfo& info);
// The whole list as (entry, bundle path) pairs (scanning again first when
// `rescan`), for engine::HostedPluginLookups::vst3_list.
std::vector<std::pair<nlohmann::json, std::filesystem::path>> plugin_list_entries(bool rescan);
// The descriptor of an id, null for an id nobody lists, or the text saying
// why a listed plug-in cannot be loaded or created, for
// engine::HostedPluginLookups::vst3_reason.
tl::expected<const dsp::PluginDescriptor*, std::string> descriptor_or_reason(std::string_view id);

}  // namespace ostrel::vst3_host
