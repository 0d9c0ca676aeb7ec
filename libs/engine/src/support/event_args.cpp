/*
 * Checks command parameters further than the general parsers do and packs session settings into
 * JSON. The argument functions first call parse_range_args or resolve_track_arg, pass their errors
 * on, and then add their own demands: a range that is not empty in samples or ticks, or a track
 * that can hold MIDI. The JSON builders read the edit state and put defaults in place of missing
 * values.
 */
#include "ostrel/engine/event_args.hpp"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "ostrel/engine/args.hpp"
#include "ostrel/engine/engine.hpp"
#include "ostrel/engine/json_forms.hpp"

namespace ostrel::engine {

namespace {

CommandError bad(std::string_view command, std::string text) {
  return CommandError::bad_params(std::string(command), std::move(text));
}

bool is_midi_kind(model::TrackKind k) { return k == model::TrackKind::Midi || k == model::TrackKind::Instrument; }

// A stored NaN or infinity is treated like a missing key, which keeps non-finite numbers out of
// the JSON built below.
double value_or(const model::EditState& edit, const std::string& key, double fallback) {
  auto it = edit.values.find(key);
  return it != edit.values.end() && std::isfinite(it->second) ? it->second : fallback;
}

}  // namespace

tl::expected<SelectionRange, CommandError> selection_range_arg(const Engine& engine, const Json& params,
                                                               std::string_view command) {
  auto range = parse_range_args(engine, command, params);
  if (!range) return tl::unexpected(range.error());
  const auto [start, end] = *range;
  // parse_range_args can return an empty range, for example when only `start` is given, so that
  // case is refused here.
  if (start >= end) return tl::unexpected(bad(command, "select a range on the timeline"));
  const model::Session& s = engine.session();
  const std::int64_t a = timebase::sample_to_tick(s.tempo, start, s.sample_rate);
  const std::int64_t b = timebase::sample_to_tick(s.tempo, end, s.sample_rate);
  // Nearby samples can fall on the same tick. If a tick lasts 25 samples, a range of 10 samples
  // may have equal tick ends although its sample range is not empty.
  if (a >= b || b == std::numeric_limits<std::int64_t>::min())
    return tl::unexpected(bad(command, "the selection is too short"));
  return SelectionRange{start, end, a, b};
}

CommandError time_error_to_bad_params(std::string_view command, const timebase::TimeValueError& error) {
  return bad(command, error.message());
}

// A named track of the wrong kind is an error and does not fall back to the selection.
tl::expected<std::uint64_t, CommandError> midi_track_arg(const Engine& engine, const Json& params,
                                                         std::string_view command) {
  auto named = resolve_track_arg(engine, command, params, "track");
  if (!named) return tl::unexpected(named.error());
  const model::Session& s = engine.session();
  if (*named) {
    const model::Track* t = s.track_by_id(**named);
    if (!t || !is_midi_kind(t->kind)) return tl::unexpected(bad(command, "`track` is not a MIDI or instrument track"));
    return **named;
  }
  // Takes the first fitting track in the stored order of the selection, which need not be the
  // session's track order. Ids that no longer name a track are passed over.
  for (std::uint64_t id : s.edit.selected_tracks) {
    const model::Track* t = s.track_by_id(id);
    if (t && is_midi_kind(t->kind)) return id;
  }
  return tl::unexpected(bad(command, "select a MIDI or instrument track"));
}

Json ops_window_state(const model::Session& s) {
  Json out = Json::object();
  out["tempos"] = tempo_events_to_json(s.tempo.tempos);
  out["meters"] = meter_events_to_json(s.tempo.meters);
  out["song_start"] = value_or(s.edit, "song.start", 0.0);
  Json sel = Json::object();
  sel["start"] = s.edit.selection.start;
  sel["end"] = s.edit.selection.end;
  out["selection"] = std::move(sel);
  out["sample_rate"] = s.sample_rate;
  return out;
}

// An absent flag reads as disabled, and the numbers default to a grid of 240 ticks, strength 100
// and swing 0.
Json input_quantize_settings(const model::Session& s) {
  Json out = Json::object();
  out["enabled"] = s.edit.has_flag("midi.input_quantize");
  out["grid_ticks"] = value_or(s.edit, "midi.input_quantize.grid_ticks", 240.0);
  out["strength"] = value_or(s.edit, "midi.input_quantize.strength", 100.0);
  out["swing"] = value_or(s.edit, "midi.input_quantize.swing", 0.0);
  return out;
}

}  // namespace ostrel::engine
