#pragma once
// The handlers behind the engine's own `event.*` rows (tempo and time
// operations, the operations windows, step input, MIDI performances and
// offsets, retrospective record, beat mapping and chord names), the
// instrument and sampler rows and the audio health report, and the number
// readers they share.
#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "ostrel/engine/args.hpp"
#include "ostrel/engine/engine.hpp"

namespace ostrel::engine::cmd {

CommandResult event_ops_window(Engine& engine, const Json& params);
CommandResult event_midi_ops_window(Engine& engine, const Json& params);
CommandResult event_move_song_start(Engine& engine, const Json& params);
CommandResult event_tempo_linear(Engine& engine, const Json& params);
CommandResult event_tempo_parabolic(Engine& engine, const Json& params);
CommandResult event_tempo_s_curve(Engine& engine, const Json& params);
CommandResult event_tempo_stretch(Engine& engine, const Json& params);
CommandResult event_identify_beat(Engine& engine, const Json& params);
CommandResult event_input_quantize(Engine& engine, const Json& params);
CommandResult event_midi_rtp(Engine& engine, const Json& params);

CommandResult event_step_input(Engine& engine, const Json& params);
CommandResult event_restore_performance(Engine& engine, const Json& params);
CommandResult event_flatten_performance(Engine& engine, const Json& params);
CommandResult event_select_split_notes(Engine& engine, const Json& params);
CommandResult event_midi_track_offsets(Engine& engine, const Json& params);
CommandResult event_retrospective_record(Engine& engine, const Json& params);

CommandResult event_beat_mapper(Engine& engine, const Json& params);
CommandResult event_extract_chords(Engine& engine, const Json& params);

CommandResult mix_instrument(Engine& engine, const Json& params);
CommandResult mix_instrument_param(Engine& engine, const Json& params);
CommandResult mix_sampler_load(Engine& engine, const Json& params);
CommandResult mix_sampler_clear(Engine& engine, const Json& params);

CommandResult session_audio_health(Engine& engine, const Json& params);

// A member that is a finite JSON number, as a double; none otherwise.
inline std::optional<double> finite_number(const Json& params, std::string_view key) {
  if (!params.is_object()) return std::nullopt;
  auto it = params.find(key);
  if (it == params.end() || !it->is_number()) return std::nullopt;
  const double v = it->get<double>();
  return std::isfinite(v) ? std::optional<double>(v) : std::nullopt;
}

// A member as a whole number: integers as given (saturating), finite floats
// rounded half away from zero; none for anything else.
inline std::optional<std::int64_t> whole_number(const Json& params, std::string_view key) {
  if (!params.is_object()) return std::nullopt;
  auto it = params.find(key);
  if (it == params.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    const auto u = it->get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(u);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_number_float()) {
    const double v = it->get<double>();
    if (std::isfinite(v)) return saturating_round(v);
  }
  return std::nullopt;
}

}  // namespace ostrel::engine::cmd
