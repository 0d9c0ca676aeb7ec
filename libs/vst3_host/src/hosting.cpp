#include "ostrel/vst3_host/hosting.hpp"

#include <nlohmann/json.hpp>

#include "ostrel/platform/utf8.hpp"

namespace ostrel::vst3_host {

namespace {
class Host final : public mix::PluginHost {
 public:
  std::unique_ptr<dsp::Plugin> create_plugin(std::string_view id) override { return vst3_host::create_plugin(id); }
};

std::string_view category_name(dsp::PluginCategory c) {
  static constexpr std::string_view kNames[] = {"Eq",         "Dynamics", "PitchShift", "Reverb",     "Delay",
                                                "Modulation", "Harmonic", "Dither",     "Instrument", "Other"};
  const auto i = static_cast<std::size_t>(c);
  return i < std::size(kNames) ? kNames[i] : "Other";
}
}  // namespace

mix::PluginHost& vst3_plugin_host() {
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
                        {"category", category_name(info.category)},
                        {"is_instrument", info.is_instrument},
                        // Paths are bytes; JSON strings are Unicode.
                        {"path", platform::lossy_utf8(info.path)}};
}

nlohmann::json plugin_list_json(bool rescan_first) {
  auto out = nlohmann::json::array();
  for (const auto& info : rescan_first ? rescan() : plugins()) out.push_back(plugin_info_json(info));
  return out;
}

}  // namespace ostrel::vst3_host
