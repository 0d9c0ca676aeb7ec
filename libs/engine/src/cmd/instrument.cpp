// The instrument of an instrument track: a plug-in put into the track's
// instrument slot with its parameters at their defaults, and one parameter of
// a built-in instrument set. Hosted instruments are found through the
// plug-in hosts' lookups; until a host is installed its ids are unknown.
#include <fmt/format.h>

#include <cmath>

#include "edit_common.hpp"
#include "event_more_handlers.hpp"
#include "ostrel/dsp/catalog.hpp"
#include "ostrel/engine/json_forms.hpp"
#include "ostrel/engine/plugin_lookup.hpp"
#include "ostrel/engine/record_helpers.hpp"
#include "ostrel/platform/utf8.hpp"

namespace ostrel::engine::cmd {

namespace {

bool finite_json_number(const Json& v) { return v.is_number() && std::isfinite(v.get<double>()); }

}  // namespace

CommandResult mix_instrument(Engine& e, const Json& p) {
  constexpr std::string_view id = "mix.instrument";
  if (p.is_object()) {
    for (auto it = p.begin(); it != p.end(); ++it) {
      const std::string& key = it.key();
      if (key != "track" && key != "tracks" && key != "plugin" && key != "params")
        return bad(id, fmt::format("unknown field `{}`: an instrument's parameters go in `params` ({{id: value}}), or "
                                   "one at a time in mix.instrument_param",
                                   platform::quoted_text(key)));
    }
  }
  auto plugin = param_str(p, "plugin");
  if (!plugin) return bad(id, "`plugin` required");
  const auto found = find_plugin_or_reason(*plugin);
  if (!found) return bad(id, found.error());
  const dsp::PluginDescriptor* d = *found;
  if (!d->is_instrument) return bad(id, fmt::format("`{}` is not an instrument", platform::quoted_text(*plugin)));
  auto tracks = resolve_tracks_arg(e, id, p);
  if (!tracks) return tl::unexpected(tracks.error());
  const model::Track* target = tracks->empty() ? nullptr : e.session().track_by_id(tracks->front());
  if (!target || target->kind != model::TrackKind::Instrument)
    return bad(id, "only instrument tracks have an instrument");

  model::Insert insert = new_insert(d->id);
  for (const auto& param : d->params) insert.params[std::string(param.id)] = param.default_value;
  if (p.contains("params")) {
    const Json& params = p["params"];
    if (!params.is_object()) return bad(id, "`params` must be an object");
    for (auto it = params.begin(); it != params.end(); ++it) {
      const dsp::ParamInfo* info = d->param(it.key());
      if (!info) return tl::unexpected(instrument_has_no_param(id, d->id, it.key()));
      if (!finite_json_number(*it)) return tl::unexpected(param_must_be_number(id, it.key()));
      insert.params[it.key()] = info->clamp(static_cast<float>(it->get<double>()));
    }
  }

  const std::uint64_t track = target->id;
  e.session_mut().track_by_id(track)->instrument = std::move(insert);
  Json out = Json::object();
  out["track"] = track;
  out["plugin"] = std::string(d->id);
  return out;
}

CommandResult mix_instrument_param(Engine& e, const Json& p) {
  constexpr std::string_view id = "mix.instrument_param";
  auto param = param_str(p, "param");
  if (!param) return bad(id, "`param` required");
  if (!p.contains("value") || !finite_json_number(p["value"])) return bad(id, "`value` must be a number");
  const double value = p["value"].get<double>();
  auto tracks = resolve_tracks_arg(e, id, p);
  if (!tracks) return tl::unexpected(tracks.error());

  model::Session& s = e.session_mut();
  model::Track* t = tracks->empty() ? nullptr : s.track_by_id(tracks->front());
  if (!t || !t->instrument) return bad(id, "the track has no instrument");
  const dsp::PluginDescriptor* d = dsp::builtin_descriptor(t->instrument->plugin);
  if (!d) return tl::unexpected(not_builtin_instrument(id, t->instrument->plugin));
  const dsp::ParamInfo* info = d->param(*param);
  if (!info) return tl::unexpected(instrument_has_no_param(id, d->id, *param));
  const float stored = info->clamp(static_cast<float>(value));
  t->instrument->params[std::string(*param)] = stored;

  Json out = Json::object();
  out["track"] = t->id;
  out["param"] = std::string(*param);
  out["value"] = stored;
  return out;
}

}  // namespace ostrel::engine::cmd
