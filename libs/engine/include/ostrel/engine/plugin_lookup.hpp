#pragma once
// Plug-in descriptors by id: the built-in catalogue first, then the hosted
// plug-in registries (CLAP, then VST3).
#include <string_view>

#include "ostrel/dsp/plugin.hpp"

namespace ostrel::engine {

// A hosted registry's descriptor lookup: the descriptor of a plug-in id
// carrying the host's prefix ("clap:", "vst3:"), or null. Descriptors stay
// valid for the life of the process.
using HostedDescriptorLookup = const dsp::PluginDescriptor* (*)(std::string_view id);

// The lookups of the plug-in hosts. The hosts are not part of the engine;
// until a host installs its lookup, ids with its prefix find nothing.
struct HostedPluginLookups {
  HostedDescriptorLookup clap = nullptr;
  HostedDescriptorLookup vst3 = nullptr;
};

// Replaces the installed host lookups (thread-safe); returns the previous ones.
HostedPluginLookups install_hosted_plugin_lookups(HostedPluginLookups lookups);

// The descriptor of `id`, or null: the first built-in whose id equals it byte
// for byte, else the CLAP host's answer, else the VST3 host's. Each host is
// asked only for ids with its own prefix; "au:" ids and anything else are
// never found. Never fails.
const dsp::PluginDescriptor* find_plugin(std::string_view id);

}  // namespace ostrel::engine
