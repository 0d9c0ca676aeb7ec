#pragma once
// The CLAP host's process-wide memory of installed plug-ins: the list found
// on disk (scanned once per run when first needed, again only on rescan),
// the descriptors built by describing (one per id, never freed), and the ids
// whose library or instance failed ("failed before" until the next rescan).
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "ostrel/clap_host/error.hpp"
#include "ostrel/clap_host/lib.hpp"
#include "ostrel/dsp/plugin.hpp"

namespace ostrel::clap_host {

inline constexpr std::string_view kRegistryLogTarget = "ostrel_clap_host::registry";

// One entry of the plug-in list, fields in their JSON order.
struct ClapPluginInfo {
  std::string id;         // "clap:" + plugin_id
  std::string plugin_id;  // the factory id
  std::string name;
  std::string vendor;
  std::string version;
  std::string description;
  std::vector<std::string> features;
  dsp::PluginCategory category = dsp::PluginCategory::Other;
  bool is_instrument = false;
  std::filesystem::path path;  // the .clap file or bundle, as the walk found it

  bool operator==(const ClapPluginInfo&) const = default;
};

// The first group of words that any feature equals (ASCII case ignored)
// decides: instrument words, then EQ, dynamics, reverb, delay, modulation,
// distortion, pitch; else Other.
dsp::PluginCategory clap_feature_category(const std::vector<std::string>& features);
// A feature equals "instrument" (ASCII case ignored).
bool clap_features_instrument(const std::vector<std::string>& features);
// The first eight characters (Unicode scalar values) of a name.
std::string clap_short_name(std::string_view name);
// Full Unicode lower-case mapping: the key the list is sorted by.
std::string clap_sort_key(std::string_view name);

// The list entries of all plug-ins in one .clap file or bundle (loads the
// library, creates no instance).
tl::expected<std::vector<ClapPluginInfo>, ClapError> list_clap_file(const std::filesystem::path& path);

// The plug-ins under the roots: files in path order, the first entry of an
// id kept, then sorted stably by the lower-cased name. A file that fails is
// logged at warn under ostrel_clap_host::registry and skipped.
std::vector<ClapPluginInfo> scan(const std::vector<std::filesystem::path>& roots);

// A new initialised instance of an installed plug-in with its descriptor,
// which the registry keeps for the rest of the run. Logs nothing.
struct DescribedPlugin {
  ClapInstance instance;
  const dsp::PluginDescriptor* descriptor = nullptr;
};
tl::expected<DescribedPlugin, ClapError> describe(std::string_view id);

}  // namespace ostrel::clap_host
