// Tempo and time operations over a range (curves, stretch, identify beat),
// the song start, the operations-window queries, input quantize and MIDI
// real-time properties. Only the tempo map changes in the tempo operations:
// clips, markers and automation keep their sample positions.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "edit_common.hpp"
#include "event_more_handlers.hpp"
#include "ostrel/engine/clip_stretch.hpp"
#include "ostrel/engine/event_args.hpp"
#include "ostrel/engine/gather.hpp"
#include "ostrel/engine/option_store.hpp"
#include "ostrel/platform/saturating.hpp"

namespace ostrel::engine::cmd {

namespace {

using platform::sat_add;
using platform::sat_sub;

// At most this many curve steps (so 10001 events) in one range.
constexpr std::int64_t kMaxCurveSteps = kMaxTempoEventsPerCommand;

enum class CurveShape { Linear, Parabolic, SCurve };

// Looks for an event exactly at the tick; a tempo merely carried over from an earlier event does
// not count.
bool has_event_at(const timebase::TempoMap& map, std::int64_t tick) {
  return std::any_of(map.tempos.begin(), map.tempos.end(), [&](const auto& e) { return e.tick == tick; });
}

// Negative ticks are moved to 0, and a tempo the map rejects becomes a parameter error under the
// calling command's id.
tl::expected<void, CommandError> set_tempo_or_error(timebase::TempoMap& map, std::string_view id, std::int64_t tick,
                                                    double bpm) {
  if (auto r = map.set_tempo(std::max<std::int64_t>(tick, 0), bpm); !r)
    return tl::unexpected(time_error_to_bad_params(id, r.error()));
  return {};
}

// Replaces the tempo over the range with a staircase of events, one each `res` ticks, then puts
// the former tempo back at the end so that the music after the range keeps its speed.
CommandResult write_tempo_curve(Engine& e, const Json& p, CurveShape shape, std::string_view id) {
  auto range = selection_range_arg(e, p, id);
  if (!range) return tl::unexpected(range.error());
  const std::int64_t m = range->start_tick, n = range->end_tick;
  const std::int64_t len = sat_sub(n, m);
  const Json* res_value = p.is_object() && p.contains("resolution") ? &p["resolution"] : nullptr;
  // At least 1, since it is both the divisor below and the step of the loop.
  const std::int64_t res = std::max<std::int64_t>(note_length_param(res_value, 480), 1);
  // Refused before the session is touched. A range of 38400 ticks at a resolution of 480 makes 80
  // steps.
  if (len / res > kMaxCurveSteps) return bad(id, "too many tempo events: use a coarser resolution");

  model::Session& s = e.session_mut();
  double start_bpm = tempo_at_tick(s.tempo, m);
  if (auto v = finite_number(p, "start_bpm")) start_bpm = *v;
  const auto end_bpm = finite_number(p, "end_bpm");
  if (!end_bpm) return bad(id, "`end_bpm` required");
  const double curvature = std::clamp(finite_number(p, "curvature").value_or(0.5), -1.0, 1.0);
  // Maps the curvature to an exponent from 0.25 to 4. Curvature 0 gives 1, a straight line; the
  // default 0.5 gives 2, so halfway through the range a quarter of the change is done.
  const double power = std::exp2(2.0 * curvature);

  // Both values are read before events are erased and written, since afterwards the tempo at n
  // could come from the new curve.
  const double after = tempo_at_tick(s.tempo, n);
  const bool event_at_end = has_event_at(s.tempo, n);
  // The events inside the range go, except one at tick 0.
  std::vector<std::int64_t> inside = tempo_ticks_between(s.tempo.tempos, m, n);
  // binary_search below needs the ticks in ascending order.
  std::sort(inside.begin(), inside.end());
  std::erase_if(s.tempo.tempos, [&](const timebase::TempoEvent& ev) {
    return ev.tick != 0 && std::binary_search(inside.begin(), inside.end(), ev.tick);
  });

  std::uint64_t count = 0;
  // The range is half-open, so x stays below 1. From 120 to 180 bpm over 1920 ticks at 480, a
  // linear curve writes 120, 135, 150 and 165. The loop body runs only when m < n, which also
  // keeps len above zero.
  for (std::int64_t t = m; t < n;) {
    const double x = static_cast<double>(t - m) / static_cast<double>(len);
    double shaped = x;
    if (shape == CurveShape::Parabolic) shaped = std::pow(x, power);
    // Half a cosine wave: slow at both ends and steepest in the middle. An x of 0.25 gives about
    // 0.146 and 0.5 gives 0.5.
    if (shape == CurveShape::SCurve) shaped = 0.5 - std::cos(std::numbers::pi * x) / 2.0;
    if (auto r = set_tempo_or_error(s.tempo, id, t, start_bpm + (*end_bpm - start_bpm) * shaped); !r)
      return tl::unexpected(r.error());
    ++count;
    const std::int64_t next = sat_add(t, res);
    // sat_add stops at the largest integer; without this check the loop would then never end.
    if (next == t) break;
    t = next;
  }
  if (!event_at_end)
    if (auto r = set_tempo_or_error(s.tempo, id, n, after); !r) return tl::unexpected(r.error());

  Json out = Json::object();
  out["events"] = count;
  out["start_tick"] = m;
  out["end_tick"] = n;
  return out;
}

}  // namespace

CommandResult event_tempo_linear(Engine& e, const Json& p) {
  return write_tempo_curve(e, p, CurveShape::Linear, "event.tempo_linear");
}
CommandResult event_tempo_parabolic(Engine& e, const Json& p) {
  return write_tempo_curve(e, p, CurveShape::Parabolic, "event.tempo_parabolic");
}
CommandResult event_tempo_s_curve(Engine& e, const Json& p) {
  return write_tempo_curve(e, p, CurveShape::SCurve, "event.tempo_s_curve");
}

// Divides the tempos in the range by the factor, so the same beats take that many times as long.
// Clips stay at their sample positions.
CommandResult event_tempo_stretch(Engine& e, const Json& p) {
  constexpr std::string_view id = "event.tempo_stretch";
  auto range = selection_range_arg(e, p, id);
  if (!range) return tl::unexpected(range.error());
  auto length = parse_position_arg(e, id, p, "length");
  if (!length) return tl::unexpected(length.error());
  std::optional<double> factor;
  if (*length && **length > 0) {
    // A positive `length` takes precedence over `factor`. A range of 96000 samples with a new
    // length of 192000 gives 2, which turns 120 bpm into 60.
    factor = static_cast<double>(**length) / static_cast<double>(sat_sub(range->end, range->start));
  } else {
    factor = finite_number(p, "factor");
  }
  // The finite check also catches the infinity that a range of zero samples would give.
  if (!factor || !std::isfinite(*factor) || *factor < 0.05 || *factor > 20.0)
    return bad(id, "give `factor` (0.05..20) or a new `length`");

  model::Session& s = e.session_mut();
  const std::int64_t m = range->start_tick, n = range->end_tick;
  const double after = tempo_at_tick(s.tempo, n);
  const bool event_at_end = has_event_at(s.tempo, n);
  // The old tempos are gathered before the first write, so the division works on the original
  // values.
  auto events = collect_tempo_stretch_events(s.tempo.tempos, m, n);
  // Adds the tempo in force at the range start, so the stretch begins exactly there even when the
  // last event lies earlier.
  events.emplace_back(m, tempo_at_tick(s.tempo, m));
  for (const auto& [tick, bpm] : events)
    if (auto r = set_tempo_or_error(s.tempo, id, tick, bpm / *factor); !r) return tl::unexpected(r.error());
  if (!event_at_end)
    if (auto r = set_tempo_or_error(s.tempo, id, n, after); !r) return tl::unexpected(r.error());

  Json out = Json::object();
  out["factor"] = *factor;
  out["events"] = events.size();
  return out;
}

// Works out the tempo at which the selected range lasts the stated bars and beats, and writes it
// at the range start. No closing event is added, so the tempo holds until the next event in the
// map.
CommandResult event_identify_beat(Engine& e, const Json& p) {
  constexpr std::string_view id = "event.identify_beat";
  auto range = selection_range_arg(e, p, id);
  if (!range) return tl::unexpected(range.error());
  const timebase::MeterEvent meter = timebase::meter_at_tick(e.session().tempo, range->start_tick);
  // A zero in the meter is read as 1, which keeps the division by den valid.
  const double num = meter.numerator == 0 ? 1.0 : meter.numerator;
  const double den = meter.denominator == 0 ? 1.0 : meter.denominator;
  // `bars` defaults to 1 even when `beats` is given, so in 4/4 `beats` 2 alone means six beats.
  // Send `bars` 0 to count beats alone.
  const double bars = std::max(finite_number(p, "bars").value_or(1.0), 0.0);
  const double beats = std::max(finite_number(p, "beats").value_or(0.0), 0.0);
  const double total = num * bars + beats;
  if (!(total > 0.0)) return bad(id, "`bars`/`beats` must describe a positive length");

  model::Session& s = e.session_mut();
  const double seconds = static_cast<double>(sat_sub(range->end, range->start)) / static_cast<double>(s.sample_rate);
  // Beats of the meter are converted to quarter notes by 4 / den. One 4/4 bar over 2 seconds gives
  // 120 bpm; one 6/8 bar over 1.5 seconds is three quarter notes and gives 120 as well.
  const double bpm = 60.0 * total * 4.0 / den / seconds;
  if (auto r = set_tempo_or_error(s.tempo, id, range->start_tick, bpm); !r) return tl::unexpected(r.error());
  Json out = Json::object();
  out["bpm"] = bpm;
  out["tick"] = range->start_tick;
  return out;
}

CommandResult event_ops_window(Engine& e, const Json&) { return ops_window_state(e.session()); }

CommandResult event_midi_ops_window(Engine& e, const Json&) {
  const model::Session& s = e.session();
  Json out = Json::object();
  out["input_quantize"] = input_quantize_settings(s);
  out["performances"] = s.midi_originals.size();
  out["rtp"] = values_json(s.edit, "rtp.");
  return out;
}

// Shifts the tempo and meter events by the distance between the old and new start, along with the
// clips on tracks that follow ticks. Other tracks keep their clips where they are.
CommandResult event_move_song_start(Engine& e, const Json& p) {
  constexpr std::string_view id = "event.move_song_start";
  auto to = parse_position_arg(e, id, p, "to");
  if (!to) return tl::unexpected(to.error());
  if (!*to) return bad(id, "`to` required");
  const std::int64_t target = std::max<std::int64_t>(**to, 0);

  model::Session& s = e.session_mut();
  // An unset or non-finite stored start counts as 0, as does a negative one.
  std::int64_t old = 0;
  if (auto it = s.edit.values.find("song.start"); it != s.edit.values.end() && std::isfinite(it->second))
    old = saturating_round(std::trunc(std::max(it->second, 0.0)));
  const std::int64_t shift = sat_sub(target, old);
  Json out = Json::object();
  out["song_start"] = target;
  if (shift == 0) {
    out["moved"] = 0;
    return out;
  }

  const double bpm0 = tempo_at_tick(s.tempo, 0);
  const timebase::MeterEvent meter0 = timebase::meter_at_tick(s.tempo, 0);
  // The shift is converted at the tempo in force at tick 0. At 120 bpm and 48 kHz, 48000 samples
  // become 1920 ticks.
  const std::int64_t shift_ticks =
      timebase::round_to_i64(static_cast<double>(shift) * bpm0 * 960.0 / (static_cast<double>(s.sample_rate) * 60.0));
  // The new map is built on the side and replaces the session's map once each event has been
  // accepted, so an error leaves the session unchanged.
  auto fresh = timebase::tempo_map_from_changes(bpm0, meter0.numerator, meter0.denominator);
  if (!fresh) return tl::unexpected(time_error_to_bad_params(id, fresh.error()));
  for (const auto& ev : s.tempo.tempos) {
    // The tempo at tick 0 is already in the fresh map and does not move.
    if (ev.tick <= 0) continue;
    // Events pushed back past the beginning stop at tick 1, so they cannot overwrite the opening
    // tempo at tick 0.
    if (auto r = fresh->set_tempo(std::max<std::int64_t>(sat_add(ev.tick, shift_ticks), 1), ev.bpm); !r)
      return tl::unexpected(time_error_to_bad_params(id, r.error()));
  }
  for (const auto& ev : s.tempo.meters) {
    if (ev.tick <= 0) continue;
    if (auto r =
            fresh->set_meter(std::max<std::int64_t>(sat_add(ev.tick, shift_ticks), 1), ev.numerator, ev.denominator);
        !r)
      return tl::unexpected(time_error_to_bad_params(id, r.error()));
  }
  s.tempo = std::move(*fresh);

  std::uint64_t moved = 0;
  for (auto& t : s.tracks) {
    const bool kind = t.kind == model::TrackKind::Audio || t.kind == model::TrackKind::Midi ||
                      t.kind == model::TrackKind::Instrument || t.kind == model::TrackKind::Video;
    model::Playlist* playlist = t.active();
    if (!t.ticks_timebase || !kind || !playlist) continue;
    for (auto& c : playlist->clips) c.start = std::max<std::int64_t>(sat_add(c.start, shift), 0);
    // Moving back can press several clips against position 0; the stable sort keeps their former
    // order among equals.
    std::stable_sort(playlist->clips.begin(), playlist->clips.end(),
                     [](const model::Clip& a, const model::Clip& b) { return a.start < b.start; });
    moved += playlist->clips.size();
  }
  s.edit.values["song.start"] = static_cast<double>(target);
  out["moved"] = moved;
  return out;
}

// Each setting is optional and absent ones keep their value, so a call without parameters just
// reads the settings. event_retrospective_record uses them when it builds a clip.
CommandResult event_input_quantize(Engine& e, const Json& p) {
  model::Session& s = e.session_mut();
  if (p.is_object()) {
    // An `enabled` that is not a boolean is ignored.
    if (auto it = p.find("enabled"); it != p.end() && it->is_boolean()) {
      if (it->get<bool>()) {
        s.edit.flags.insert("midi.input_quantize");
      } else {
        s.edit.flags.erase("midi.input_quantize");
      }
    }
    if (auto it = p.find("grid"); it != p.end())
      s.edit.values["midi.input_quantize.grid_ticks"] = static_cast<double>(note_length_param(&*it, 240));
  }
  set_value_param(s.edit, p, "strength", "midi.input_quantize.strength", 0.0, 100.0);
  set_value_param(s.edit, p, "swing", "midi.input_quantize.swing", 0.0, 100.0);
  return input_quantize_settings(s);
}

// Stores the properties per track as values under `rtp.`, leaving the notes in the clips as they
// are.
CommandResult event_midi_rtp(Engine& e, const Json& p) {
  constexpr std::string_view id = "event.midi_rtp";
  auto targets = resolve_tracks_or_selection(e, id, p);
  if (!targets) return tl::unexpected(targets.error());
  model::Session& s = e.session_mut();
  const bool clear = p.is_object() && p.contains("clear") && p["clear"] == Json(true);
  struct Property {
    std::string_view name;
    double min, max;
  };
  static constexpr Property kProperties[] = {
      {"velocity", -127.0, 127.0}, {"transpose", -127.0, 127.0}, {"duration", 1.0, 1000.0}, {"delay", -1e7, 1e7}};
  for (std::uint64_t t : *targets) {
    // The closing dot matters for the clear below: `rtp.1.` does not match the keys of track 12.
    const std::string prefix = fmt::format("rtp.{}.", t);
    if (clear) {
      std::erase_if(s.edit.values, [&](const auto& kv) { return std::string_view(kv.first).starts_with(prefix); });
      // Clearing skips the writes, so property values sent along with `clear` have no effect.
      continue;
    }
    for (const auto& prop : kProperties)
      set_value_param(s.edit, p, prop.name, prefix + std::string(prop.name), prop.min, prop.max);
  }
  Json out = Json::object();
  out["rtp"] = values_json(s.edit, "rtp.");
  return out;
}

}  // namespace ostrel::engine::cmd
