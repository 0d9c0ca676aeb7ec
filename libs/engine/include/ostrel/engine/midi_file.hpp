#pragma once
// Standard MIDI Files and the session: each file track with events becomes an
// Instrument track with one MIDI clip; MIDI tracks export as one file.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <tl/expected.hpp>

#include "ostrel/engine/command_error.hpp"

namespace ostrel::engine {

class Engine;

// Imports at `at` samples, merging the file's tempos (5..1000 bpm) and
// meters into the session's map when asked. Returns the new tracks' ids in
// file order.
tl::expected<std::vector<std::uint64_t>, CommandError> import_midi_file(Engine& engine,
                                                                        std::span<const std::uint8_t> bytes,
                                                                        std::int64_t at, bool import_tempo_map);

// The MIDI and Instrument tracks (only those in `track_ids` when given) with
// the session's tempos, meters and markers, as the bytes of a format-1 file.
tl::expected<std::vector<std::uint8_t>, CommandError> export_midi_file(
    const Engine& engine, std::optional<std::span<const std::uint64_t>> track_ids);

}  // namespace ostrel::engine
