#pragma once
// Arguments and session reads the tempo, time and MIDI operations share: the
// range of an operation in samples and ticks, the MIDI track it works on,
// the time base's errors as command errors, and the state the operations
// windows show.
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string_view>
#include <tl/expected.hpp>

#include "ostrel/engine/command_error.hpp"
#include "ostrel/model/session.hpp"
#include "ostrel/timebase/time_value_error.hpp"

namespace ostrel::engine {

class Engine;
using Json = nlohmann::json;

// The most tempo events one command writes: the steps of a tempo curve, the
// tempo changes of an imported MIDI file. A map of millions of events would
// make every position conversion and every ruler frame crawl.
inline constexpr std::int64_t kMaxTempoEventsPerCommand = 10000;

// An operation's range in samples and, through the tempo map, in ticks.
struct SelectionRange {
  std::int64_t start = 0;
  std::int64_t end = 0;
  std::int64_t start_tick = 0;
  std::int64_t end_tick = 0;
};

// The range from `start`/`end`/`length` or the edit selection: "select a
// range on the timeline" when it is empty, "the selection is too short" when
// it covers less than one tick.
tl::expected<SelectionRange, CommandError> selection_range_arg(const Engine& engine, const Json& params,
                                                               std::string_view command);

// BadParams of the command with the time base's text.
CommandError time_error_to_bad_params(std::string_view command, const timebase::TimeValueError& error);

// The MIDI or instrument track named by `track`, else the first such track
// among the selected ones.
tl::expected<std::uint64_t, CommandError> midi_track_arg(const Engine& engine, const Json& params,
                                                         std::string_view command);

// {tempos, meters, song_start, selection, sample_rate} for the Time and Tempo
// Operations windows.
Json ops_window_state(const model::Session& session);

// {enabled, grid_ticks, strength, swing}: the input-quantize options as
// stored (defaults 240 ticks, 100 %, 0 %), not clamped.
Json input_quantize_settings(const model::Session& session);

}  // namespace ostrel::engine
