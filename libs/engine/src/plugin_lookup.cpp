#include "ostrel/engine/plugin_lookup.hpp"

#include <atomic>

#include "ostrel/dsp/catalog.hpp"

namespace ostrel::engine {

namespace {

std::atomic<HostedDescriptorLookup> g_clap{nullptr};
std::atomic<HostedDescriptorLookup> g_vst3{nullptr};
std::atomic<HostedPluginList> g_clap_list{nullptr};
std::atomic<HostedPluginList> g_vst3_list{nullptr};

}  // namespace

HostedPluginLookups install_hosted_plugin_lookups(HostedPluginLookups lookups) {
  HostedPluginLookups previous;
  previous.clap = g_clap.exchange(lookups.clap);
  previous.vst3 = g_vst3.exchange(lookups.vst3);
  previous.clap_list = g_clap_list.exchange(lookups.clap_list);
  previous.vst3_list = g_vst3_list.exchange(lookups.vst3_list);
  return previous;
}

const dsp::PluginDescriptor* find_plugin(std::string_view id) {
  if (const auto* d = dsp::builtin_descriptor(id)) return d;
  if (id.starts_with("clap:")) {
    if (auto lookup = g_clap.load()) return lookup(id);
    return nullptr;
  }
  if (id.starts_with("vst3:")) {
    if (auto lookup = g_vst3.load()) return lookup(id);
  }
  return nullptr;
}

HostedPluginList clap_plugin_list() { return g_clap_list.load(); }

HostedPluginList vst3_plugin_list() { return g_vst3_list.load(); }

}  // namespace ostrel::engine
