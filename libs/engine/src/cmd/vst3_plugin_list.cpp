// `engine.vst3_plugins`, answered through the list the VST3 host installs
// (the host is not part of the engine).
#include "groups.hpp"
#include "ostrel/engine/plugin_lookup.hpp"

namespace ostrel::engine::cmd {

CommandResult engine_vst3_plugins(Engine&, const Json& params) {
  const HostedPluginList list = vst3_plugin_list();
  if (list == nullptr) return tl::unexpected(CommandError::unsupported("the VST3 plug-in host is not installed"));
  // Only a JSON true rescans; anything else counts as absent.
  const auto it = params.is_object() ? params.find("rescan") : params.end();
  const bool rescan = it != params.end() && it->is_boolean() && it->get<bool>();
  return list(rescan);
}

}  // namespace ostrel::engine::cmd
