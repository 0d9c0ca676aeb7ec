#pragma once
// The registry record shared by the registry and the entry points.
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ostrel/clap_host/registry.hpp"

namespace ostrel::clap_host::detail {

struct ClapRegistry {
  std::mutex lock;
  std::optional<std::vector<ClapPluginInfo>> plugins;  // none: not scanned since start or rescan
  std::map<std::string, const dsp::PluginDescriptor*, std::less<>> descriptors;
  std::set<std::string, std::less<>> failed;
};

ClapRegistry& registry();

// The list, scanning the search folders first when it is absent. The caller
// holds the registry lock.
const std::vector<ClapPluginInfo>& ensure_scanned(ClapRegistry& r);

}  // namespace ostrel::clap_host::detail
