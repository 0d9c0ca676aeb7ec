// The list queries of the plug-in hosts, answered through the lists the
// hosts install (the hosts are not part of the engine).
#include "groups.hpp"
#include "ostrel/engine/plugin_lookup.hpp"

namespace ostrel::engine::cmd {

CommandResult engine_clap_plugins(Engine&, const Json& params) {
  const HostedPluginList list = clap_plugin_list();
  if (list == nullptr) return tl::unexpected(CommandError::unsupported("the CLAP plug-in host is not installed"));
  // Only a JSON true rescans; anything else counts as absent.
  const auto it = params.is_object() ? params.find("rescan") : params.end();
  const bool rescan = it != params.end() && it->is_boolean() && it->get<bool>();
  return list(rescan);
}

}  // namespace ostrel::engine::cmd
