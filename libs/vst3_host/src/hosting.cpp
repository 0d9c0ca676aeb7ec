/*
 * Connects the rest of the program to VST3 hosting: it offers plug-in creation through the mixer's
 * PluginHost interface, turns the plug-in list into JSON paired with bundle paths, and looks up
 * descriptors with a printable reason on failure.
 */
#include "ostrel/vst3_host/hosting.hpp"

#include <nlohmann/json.hpp>

namespace ostrel::vst3_host {

namespace {
class Host final : public mix::PluginHost {
 public:
  std::unique_ptr<dsp::Plugin> create_plugin(std::string_view id) override { return vst3_host::create_plugin(id); }
};

}  // namespace

mix::PluginHost& vst3_plugin_host() {
  // Created on first use and never deleted, so the returned reference holds until the process
  // ends.
  static Host* host = new Host;
  return *host;
}

nlohmann::json plugin_info_json(const Vst3PluginInfo& info) {
  return nlohmann::json{{"id", info.id},
                        {"class_id", info.class_id},
                        {"name", info.name},
                        {"vendor", info.vendor},
                        {"version", info.version},
                        {"sdk_version", info.sdk_version},
                        {"sub_categories", info.sub_categories},
                        {"category", dsp::category_text(info.category)},
                        {"is_instrument", info.is_instrument}};
}

std::vector<std::pair<nlohmann::json, std::filesystem::path>> plugin_list_entries(bool rescan_first) {
  const auto list = rescan_first ? rescan() : plugins();
  std::vector<std::pair<nlohmann::json, std::filesystem::path>> out;
  out.reserve(list.size());
  for (const auto& info : list) out.emplace_back(plugin_info_json(info), info.path);
  return out;
}

// Has three outcomes: a descriptor, a null pointer when the id is unknown, or an error text when
// the plug-in was found but could not be described. Callers must test for null even on success.
tl::expected<const dsp::PluginDescriptor*, std::string> descriptor_or_reason(std::string_view id) {
  auto found = find_descriptor(id);
  if (found) return *found;
  if (found.error().kind == Vst3Error::Kind::NotFound) return nullptr;
  return tl::unexpected(found.error().text());
}

}  // namespace ostrel::vst3_host
