// The query group: commands that look at the session, the command registry,
// the undo history and the plug-ins without changing anything.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "groups.hpp"
#include "ostrel/dsp/catalog.hpp"
#include "ostrel/engine/args.hpp"
#include "ostrel/engine/availability.hpp"
#include "ostrel/engine/catalog.hpp"
#include "ostrel/engine/engine.hpp"
#include "ostrel/engine/helpers.hpp"
#include "ostrel/engine/inspect.hpp"
#include "ostrel/engine/json_forms.hpp"
#include "ostrel/engine/listing.hpp"

namespace ostrel::engine::cmd {

namespace {

// Answers questions about the session, the commands, the history and the built-in plug-ins as
// JSON. The handlers read through the engine's non-mutable session access, check or resolve their
// arguments, and leave most of the formatting to shared inspection helpers. Bad arguments come
// back as errors carrying the command's id. The table at the end pairs each handler with an
// availability test and a parameter description.
CommandError bad(std::string_view id, std::string message) {
  return CommandError::bad_params(std::string(id), std::move(message));
}

CommandResult session_inspect(Engine& engine, const Json& params) {
  bool full = false;
  // Only the exact word "full" asks for the full form; an absent or different word gives the
  // summary without a refusal.
  if (auto detail = param_str(params, "detail")) full = *detail == "full";
  return inspect_session(engine, full);
}

CommandResult track_inspect(Engine& engine, const Json& params) {
  constexpr std::string_view id = "track.inspect";
  auto track = resolve_track_arg(engine, id, params, "track");
  if (!track) return tl::unexpected(track.error());
  // Resolving can end in three ways that need separate handling: an error, success with no track
  // given, and an id. The id is still looked up afterwards, since a null track must not reach the
  // inspection.
  if (!*track) return tl::unexpected(bad(id, "`track` required"));
  const model::Track* t = engine.session().track_by_id(**track);
  if (!t) return tl::unexpected(bad(id, fmt::format("no track with id {}", **track)));
  return inspect_track(engine, *t, true);
}

CommandResult clip_inspect(Engine& engine, const Json& params) {
  constexpr std::string_view id = "clip.inspect";
  // Stays empty when the parameters are not an object or have no `clip` key, and both cases then
  // meet the same refusal below.
  std::optional<std::uint64_t> clip;
  if (params.is_object()) {
    auto it = params.find("clip");
    if (it != params.end()) clip = json_u64(*it);
  }
  if (!clip) return tl::unexpected(bad(id, "`clip` id required"));
  auto found = inspect_clip(engine, *clip);
  if (!found) return tl::unexpected(bad(id, "no such clip"));
  return std::move(*found);
}

CommandResult engine_commands(Engine& engine, const Json& params) { return list_commands(engine, params); }

CommandResult engine_history(Engine& engine, const Json&) {
  Json o = Json::object();
  // Redo is reported only as a yes or no, while the undo stack is listed by its labels.
  o["can_redo"] = !engine.redo_stack().empty();
  o["undo"] = string_slice_to_json(undo_labels(engine.undo_stack()));
  return o;
}

Json builtin_plugin_record(const dsp::PluginDescriptor& d) {
  Json o = Json::object();
  o["id"] = std::string(d.id);
  o["name"] = std::string(d.name);
  o["category"] = std::string(dsp::category_text(d.category));
  o["instrument"] = d.is_instrument;
  o["params"] = param_infos_to_json(d.params);
  return o;
}

CommandResult engine_plugins(Engine&, const Json&) {
  Json out = Json::array();
  for (const auto& d : dsp::BUILTIN_PLUGINS) out.push_back(builtin_plugin_record(d));
  return out;
}

CommandResult engine_parity(Engine&, const Json&) { return parity_report({}); }

CommandResult session_format_time(Engine& engine, const Json& params) {
  auto at = parse_position_arg(engine, "session.format_time", params, "at");
  if (!at) return tl::unexpected(at.error());
  const model::Session& s = engine.session();
  // The session's main counter is the default format. A format name that does not parse keeps this
  // default and is not refused, so a caller cannot tell from the reply that the name was ignored.
  timebase::TimeFormat format = s.edit.main_counter;
  if (auto name = param_str(params, "format")) {
    if (auto parsed = timebase::parse_time_format(*name)) format = *parsed;
  }
  Json o = Json::object();
  // A missing `at` formats position 0.
  o["text"] = s.format_position(at->value_or(0), format);
  return o;
}

CommandSpec query(std::string_view id, std::string_view label, std::vector<std::string_view> menu,
                  AvailableFn available, HandlerFn handler, std::string_view params) {
  // Sets just the fields a query needs; whatever else the spec holds keeps its default, so a row
  // that needs more must set it separately.
  CommandSpec s;
  s.id = id;
  s.label = label;
  s.menu = std::move(menu);
  s.params = params;
  s.available = available;
  s.handler = handler;
  return s;
}

}  // namespace

std::vector<CommandSpec> query_commands() {
  auto any = &always_available;
  std::vector<CommandSpec> out;
  out.push_back(query("session.inspect", "Inspect Session", {}, any, &session_inspect, "{detail?: summary|full}"));
  // This row is the one with a real condition: inspecting a track needs a session that has tracks,
  // whereas the others are offered at any time and refuse bad arguments themselves.
  out.push_back(query("track.inspect", "Inspect Track", {}, &require_tracks, &track_inspect, "{track}"));
  out.push_back(query("clip.inspect", "Inspect Clip", {}, any, &clip_inspect, "{clip}"));
  out.push_back(query("engine.commands", "List Commands", {}, any, &engine_commands, "{filter?}"));
  out.push_back(query("engine.history", "Undo History", {"Window"}, any, &engine_history, "{}"));
  out.push_back(query("engine.plugins", "List Plugins", {}, any, &engine_plugins, "{}"));
  out.push_back(query("engine.parity", "Parity Report", {}, any, &engine_parity, "{}"));
  out.push_back(query("session.format_time", "Format Time", {}, any, &session_format_time,
                      "{at: samples, format?: bars_beats|min_secs|timecode|feet_frames|samples}"));
  return out;
}

}  // namespace ostrel::engine::cmd
