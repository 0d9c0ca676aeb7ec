/*
 * Builds the JSON list of commands with their current availability. list_commands takes an
 * optional text filter from its parameters, passes it with the registry and the engine to the
 * matcher, and turns the returned CommandInfo values into one JSON array. Availability is a
 * snapshot: it is asked of the engine when an info is made, not when the JSON is read.
 */
#include "ostrel/engine/listing.hpp"

#include <nlohmann/json.hpp>

#include "ostrel/engine/engine.hpp"
#include "ostrel/engine/gather.hpp"
#include "ostrel/engine/json_forms.hpp"

namespace ostrel::engine {

namespace {
// Only A to Z change, so the bytes of multi-byte UTF-8 text pass through untouched and the locale
// has no effect.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}
}  // namespace

CommandInfo CommandInfo::make(const CommandSpec& spec, const Engine& engine) {
  CommandInfo info;
  Availability ok = spec.available(engine);
  info.id = spec.id;
  info.label = spec.label;
  for (auto m : spec.menu) info.menu.emplace_back(m);
  info.params = spec.params;
  if (spec.shortcut) info.shortcut = std::string(*spec.shortcut);
  info.enabled = ok.has_value();
  if (!ok) info.disabled_reason = std::move(ok.error());
  return info;
}

Json command_info_to_json(const CommandInfo& info) {
  Json o = Json::object();
  o["id"] = info.id;
  o["label"] = info.label;
  o["menu"] = string_slice_to_json(info.menu);
  o["shortcut"] = info.shortcut ? Json(*info.shortcut) : Json(nullptr);
  o["params"] = info.params;
  o["enabled"] = info.enabled;
  o["disabled_reason"] = info.disabled_reason ? Json(*info.disabled_reason) : Json(nullptr);
  return o;
}

Json command_infos_to_json(std::span<const CommandInfo> infos) {
  Json a = Json::array();
  a.get_ref<Json::array_t&>().reserve(infos.size());
  for (const auto& i : infos) a.push_back(command_info_to_json(i));
  return a;
}

Json list_commands(const Engine& engine, const Json& params) {
  std::optional<std::string> filter;
  if (params.is_object()) {
    auto it = params.find("filter");
    // A missing or non-string filter is ignored without an error; an empty string still counts as
    // a filter.
    if (it != params.end() && it->is_string()) filter = ascii_lower(it->get_ref<const std::string&>());
  }
  return command_infos_to_json(matching_command_infos(registry(), engine, filter));
}

}  // namespace ostrel::engine
