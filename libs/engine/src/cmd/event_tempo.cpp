// Tempo, meter and key changes. Positions arrive in samples and are turned
// into ticks through the tempo map as it stood before the command.
#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "edit_common.hpp"
#include "event_handlers.hpp"
#include "ostrel/engine/gather.hpp"
#include "ostrel/engine/names.hpp"

namespace ostrel::engine::cmd {

namespace {

// `bpm` as a double; NaN when missing or not a number, which the tempo
// check then refuses as "invalid tempo NaN".
double bpm_param(const Json& p) {
  if (p.is_object()) {
    auto it = p.find("bpm");
    if (it != p.end() && it->is_number()) return it->get<double>();
  }
  return std::numeric_limits<double>::quiet_NaN();
}

// Depends on the tempo map as it is at the moment of the call. Handlers therefore convert their
// positions before they change the map; afterwards the same sample could give another tick.
std::int64_t tick_of(const model::Session& s, std::int64_t sample) {
  return timebase::sample_to_tick(s.tempo, sample, s.sample_rate);
}

tl::unexpected<CommandError> time_error(std::string_view id, const timebase::TimeValueError& e) {
  return bad(id, e.message());
}

// `at` (or `start` when `with_start`) as a position; 0 when neither is given.
tl::expected<std::int64_t, CommandError> position_or_zero(const Engine& e, std::string_view id, const Json& p,
                                                          bool with_start) {
  // The result has two layers: the outer one fails when the argument cannot be read, the inner one
  // is empty when it is absent. Only the second case moves on to the fallback.
  auto at = parse_position_arg(e, id, p, "at");
  if (!at) return tl::unexpected(at.error());
  // When `at` is given, `start` is not even parsed, so an unreadable `start` beside it raises no
  // error.
  if (*at) return **at;
  if (with_start) {
    auto start = parse_position_arg(e, id, p, "start");
    if (!start) return tl::unexpected(start.error());
    if (*start) return **start;
  }
  return 0;
}

// The bpm in force at a tick: the last event at or before it, the first
// event's before all of them, 120 without events.
double bpm_at(const timebase::TempoMap& map, std::int64_t tick) {
  // The walk stops at the first later event, so it relies on the events being in tick order. With
  // 120 at tick 0 and 90 at tick 3840, tick 3839 gives 120 and tick 3840 gives 90.
  if (map.tempos.empty()) return 120.0;
  double bpm = map.tempos.front().bpm;
  for (const auto& ev : map.tempos) {
    if (ev.tick > tick) break;
    bpm = ev.bpm;
  }
  return bpm;
}

}  // namespace

CommandResult event_tempo(Engine& e, const Json& p) {
  constexpr std::string_view id = "event.tempo";
  const double bpm = bpm_param(p);
  auto pos = position_or_zero(e, id, p, true);
  if (!pos) return tl::unexpected(pos.error());
  // Converted before the new tempo goes in, since that changes how samples map to ticks.
  const std::int64_t tick = tick_of(e.session(), *pos);
  model::Session& s = e.session_mut();
  // A missing `bpm` arrives here as NaN and is refused by set_tempo, so there is no separate check
  // for it.
  if (auto r = s.tempo.set_tempo(std::max<std::int64_t>(tick, 0), bpm); !r) return time_error(id, r.error());
  Json out = Json::object();
  out["tick"] = tick;
  out["bpm"] = bpm;
  return out;
}

CommandResult event_tempo_remove(Engine& e, const Json& p) {
  auto pos = position_or_zero(e, "event.tempo_remove", p, false);
  if (!pos) return tl::unexpected(pos.error());
  const std::int64_t tick = tick_of(e.session(), *pos);
  model::Session& s = e.session_mut();
  // The tempo at the start of the session stays.
  const bool removed = tick != 0 && std::erase_if(s.tempo.tempos, [&](const timebase::TempoEvent& ev) {
                                      // The match is on the exact tick. A position between two
                                      // tempo events removes nothing and answers `removed: false`,
                                      // which is not an error.
                                      return ev.tick == tick;
                                    }) > 0;
  Json out = Json::object();
  out["removed"] = removed;
  return out;
}

CommandResult event_tempo_scale(Engine& e, const Json& p) {
  double factor = 1.0;
  if (p.is_object()) {
    auto it = p.find("factor");
    // A missing, non-numeric or infinite factor leaves 1.0; the range of any other value is for
    // scale_tempos to judge.
    if (it != p.end() && it->is_number() && std::isfinite(it->get<double>())) factor = it->get<double>();
  }
  model::Session& s = e.session_mut();
  if (auto r = s.tempo.scale_tempos(factor); !r) return time_error("event.tempo_scale", r.error());
  return Json::object();
}

CommandResult event_tempo_constant(Engine& e, const Json& p) {
  constexpr std::string_view id = "event.tempo_constant";
  auto range = parse_range_args(e, id, p);
  if (!range) return tl::unexpected(range.error());
  const std::int64_t l = tick_of(e.session(), range->first);
  const std::int64_t v = tick_of(e.session(), range->second);
  // An empty range, or one so short that both ends fall on the same tick, becomes a single tempo
  // change. The parameters are then read afresh by event_tempo, so errors from there carry its
  // command name.
  if (l >= v) return event_tempo(e, p);

  const double bpm = bpm_param(p);
  const timebase::TempoMap& before = e.session().tempo;
  // The tempo in force at the end of the range has to be noted before the map changes. With 120 at
  // tick 0 and 90 at 4000, a constant 100 over 2000..6000 notes 90 here, puts 100 at 2000, drops
  // the event at 4000 and puts 90 at 6000, so the music after the range keeps its tempo.
  const double earlier = bpm_at(before, v);
  const bool event_at_end = std::any_of(before.tempos.begin(), before.tempos.end(),
                                        [&](const timebase::TempoEvent& ev) { return ev.tick == v; });

  model::Session& s = e.session_mut();
  if (auto r = s.tempo.set_tempo(std::max<std::int64_t>(l, 0), bpm); !r) return time_error(id, r.error());
  // The events inside the range go, except one at tick 0.
  std::vector<std::int64_t> inside = tempo_ticks_between(s.tempo.tempos, l, v);
  // binary_search below needs the ticks in ascending order.
  std::sort(inside.begin(), inside.end());
  std::erase_if(s.tempo.tempos, [&](const timebase::TempoEvent& ev) {
    return ev.tick != 0 && std::binary_search(inside.begin(), inside.end(), ev.tick);
  });
  // An event that already sits at the end tick carries the following tempo itself, so nothing
  // needs to be restored.
  if (!event_at_end) {
    if (auto r = s.tempo.set_tempo(std::max<std::int64_t>(v, 0), earlier); !r) return time_error(id, r.error());
  }
  Json out = Json::object();
  out["tick"] = l;
  out["end_tick"] = v;
  out["bpm"] = bpm;
  return out;
}

CommandResult event_meter(Engine& e, const Json& p) {
  constexpr std::string_view id = "event.meter";
  // The clamps bound the size of both numbers; set_meter can still refuse the pair, and that error
  // is passed on.
  const auto numerator = static_cast<std::uint32_t>(std::clamp<std::int64_t>(param_i64_or(p, "numerator", 4), 1, 64));
  const auto denominator =
      static_cast<std::uint32_t>(std::clamp<std::int64_t>(param_i64_or(p, "denominator", 4), 1, 64));
  auto pos = position_or_zero(e, id, p, false);
  if (!pos) return tl::unexpected(pos.error());
  const std::int64_t tick = tick_of(e.session(), *pos);
  model::Session& s = e.session_mut();
  if (auto r = s.tempo.set_meter(tick, numerator, denominator); !r) return time_error(id, r.error());
  Json out = Json::object();
  out["meter"] = fmt::format("{}/{}", numerator, denominator);
  return out;
}

CommandResult event_add_key_change(Engine& e, const Json& p) {
  std::string key = "C major";
  TextCuts cuts;
  if (auto given = param_str(p, "key")) key = cuts.keep("key", *given);
  auto pos = position_or_zero(e, "event.add_key_change", p, false);
  if (!pos) return tl::unexpected(pos.error());
  model::Session& s = e.session_mut();
  auto& keys = s.key_signatures;
  // Key signatures are stored by sample position, so there is no conversion to ticks here.
  // Dropping those at the same position first makes the new key replace the old one and leaves one
  // key per position.
  std::erase_if(keys, [&](const model::KeySignature& k) { return k.first == *pos; });
  keys.emplace_back(*pos, std::move(key));
  // The new entry was appended last, so the list is put back in time order.
  std::stable_sort(keys.begin(), keys.end(),
                   [](const model::KeySignature& a, const model::KeySignature& b) { return a.first < b.first; });
  Json out = Json::object();
  cuts.tell(out);
  return out;
}

CommandResult event_renumber_bars(Engine&, const Json&) {
  Json out = Json::object();
  out["note"] = "bars start at 1";
  return out;
}

}  // namespace ostrel::engine::cmd
