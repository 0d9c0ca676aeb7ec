#pragma once
// Plug-in descriptors by id: the built-in catalogue first, then the hosted
// plug-in registries (CLAP, then VST3).
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "ostrel/dsp/plugin.hpp"

namespace ostrel::engine {

// A hosted registry's descriptor lookup: the descriptor of a plug-in id
// carrying the host's prefix ("clap:", "vst3:"), or null. Descriptors stay
// valid for the life of the process.
using HostedDescriptorLookup = const dsp::PluginDescriptor* (*)(std::string_view id);

// The same with a reason: the descriptor, null for an id the host does not
// know, or the host's text saying why a plug-in it lists cannot be loaded or
// created.
using HostedDescriptorReason = tl::expected<const dsp::PluginDescriptor*, std::string> (*)(std::string_view id);

// A hosted registry's plug-in list, in registry order: for each plug-in the
// fields the engine's list queries answer (an object) and the file that holds
// it, which the query adds as `path`. Scans again first when `rescan`.
using HostedPluginEntries = std::vector<std::pair<nlohmann::json, std::filesystem::path>>;
using HostedPluginList = HostedPluginEntries (*)(bool rescan);

// The lookups of the plug-in hosts. The hosts are not part of the engine;
// until a host installs its lookup, ids with its prefix find nothing.
struct HostedPluginLookups {
  HostedDescriptorLookup clap = nullptr;
  HostedDescriptorLookup vst3 = nullptr;
  // `engine.clap_plugins` and `engine.vst3_plugins`; until installed they
  // answer Unsupported.
  HostedPluginList clap_list = nullptr;
  HostedPluginList vst3_list = nullptr;
  // Asked instead of `clap` and `vst3` where installed, so that a listed
  // plug-in that fails is reported with its reason.
  HostedDescriptorReason clap_reason = nullptr;
  HostedDescriptorReason vst3_reason = nullptr;
};

// Replaces the installed host lookups (thread-safe); returns the previous ones.
HostedPluginLookups install_hosted_plugin_lookups(HostedPluginLookups lookups);

// The descriptor of `id`, or null: the first built-in whose id equals it byte
// for byte, else the CLAP host's answer, else the VST3 host's. Each host is
// asked only for ids with its own prefix; "au:" ids and anything else are
// never found. Never fails.
const dsp::PluginDescriptor* find_plugin(std::string_view id);

// As find_plugin, but without a descriptor the text that says why: the
// host's reason for a plug-in it lists and cannot create, else
// "unknown plugin `{id}`".
tl::expected<const dsp::PluginDescriptor*, std::string> find_plugin_or_reason(std::string_view id);

// The installed list functions (null when none is installed).
HostedPluginList clap_plugin_list();
HostedPluginList vst3_plugin_list();

}  // namespace ostrel::engine
