/*
 * Finds a plugin's descriptor by id, from the built-in catalogue or from a plugin host that has
 * installed its functions here. The hosts are reached only through atomic function pointers, so
 * this code works with none installed. Both public finders share one lookup and differ in how they
 * report failure.
 */
#include "ostrel/engine/plugin_lookup.hpp"

#include <atomic>

#include <fmt/format.h>

#include "ostrel/dsp/catalog.hpp"
#include "ostrel/platform/utf8.hpp"

namespace ostrel::engine {

namespace {

std::atomic<HostedDescriptorLookup> g_clap{nullptr};
std::atomic<HostedDescriptorLookup> g_vst3{nullptr};
std::atomic<HostedPluginList> g_clap_list{nullptr};
std::atomic<HostedPluginList> g_vst3_list{nullptr};
std::atomic<HostedDescriptorReason> g_clap_reason{nullptr};
std::atomic<HostedDescriptorReason> g_vst3_reason{nullptr};

// The host's answer: its reasoned lookup where installed, else its plain one.
tl::expected<const dsp::PluginDescriptor*, std::string> ask_host(std::string_view id,
                                                                 const std::atomic<HostedDescriptorReason>& reasoned,
                                                                 const std::atomic<HostedDescriptorLookup>& plain) {
  // Where a reasoned lookup is installed its answer is final; even a null does not fall through to
  // the plain one.
  if (auto lookup = reasoned.load()) return lookup(id);
  if (auto lookup = plain.load()) return lookup(id);
  return nullptr;
}

}  // namespace

// Hands back the former set, so a caller can restore it by installing it again. Null entries
// uninstall. Each pointer is swapped by itself, not the set as one step.
HostedPluginLookups install_hosted_plugin_lookups(HostedPluginLookups lookups) {
  HostedPluginLookups previous;
  previous.clap = g_clap.exchange(lookups.clap);
  previous.vst3 = g_vst3.exchange(lookups.vst3);
  previous.clap_list = g_clap_list.exchange(lookups.clap_list);
  previous.vst3_list = g_vst3_list.exchange(lookups.vst3_list);
  previous.clap_reason = g_clap_reason.exchange(lookups.clap_reason);
  previous.vst3_reason = g_vst3_reason.exchange(lookups.vst3_reason);
  return previous;
}

namespace {

// The descriptor, null when nobody knows the id, or a host's reason.
tl::expected<const dsp::PluginDescriptor*, std::string> lookup(std::string_view id) {
  // Built-ins come first, so a host cannot replace one.
  if (const auto* d = dsp::builtin_descriptor(id)) return d;
  if (id.starts_with("clap:")) return ask_host(id, g_clap_reason, g_clap);
  if (id.starts_with("vst3:")) return ask_host(id, g_vst3_reason, g_vst3);
  return nullptr;
}

}  // namespace

const dsp::PluginDescriptor* find_plugin(std::string_view id) {
  auto found = lookup(id);
  // A host's reason is dropped here and looks the same as an unknown id.
  return found ? *found : nullptr;
}

tl::expected<const dsp::PluginDescriptor*, std::string> find_plugin_or_reason(std::string_view id) {
  auto found = lookup(id);
  // A host's own reason and a real descriptor pass unchanged; only a null result gets the generic
  // message.
  if (!found || *found) return found;
  return tl::unexpected(fmt::format("unknown plugin `{}`", platform::quoted_text(id)));
}

HostedPluginList clap_plugin_list() { return g_clap_list.load(); }

HostedPluginList vst3_plugin_list() { return g_vst3_list.load(); }

}  // namespace ostrel::engine
