#pragma once
// Clip stretch: audio clips rendered to a new length with their pitch kept,
// vari-speed clips fitted to the session tempo, vari-speed pitch shift
// replaced by a rendered time stretch, and one clip of a playlist swapped for
// another. Options kept per clip id: "clip.bpm.{id}" (the tempo its material
// was recorded at), "clip.len0.{id}" (its unstretched length) and
// "clip.pitch.{id}".
#include <cstdint>
#include <optional>
#include <string_view>
#include <tl/expected.hpp>

#include "ostrel/engine/command_error.hpp"
#include "ostrel/model/session.hpp"

namespace ostrel::engine {

// `length` / stretch rounded, at least 1 (a stretch that is not a positive
// finite number counts as 1).
std::int64_t unstretched_length(const model::Clip& clip);

// A new source holding the clip's audio time-stretched (pitch kept) to
// exactly `target` samples, named "{clip name}-TCE"; none when the clip is not
// audio or its source is not loaded. BadParams (with `command`) when the
// target lies outside 1 sample .. one hour (at most 2^28 samples) or the
// ratio outside 0.1..10. Only the new source changes the session.
tl::expected<std::optional<std::uint64_t>, CommandError> stretch_clip_to_length(model::Session& session,
                                                                                std::string_view command,
                                                                                const model::Clip& clip,
                                                                                std::int64_t target);

// Drops every clip with `clip_id` from the track's active playlist, then puts
// `clip` there with `place_clip` (also when none was found).
void replace_clip(model::Session& session, std::uint64_t track, std::uint64_t clip_id, model::Clip clip);

// One conformed clip: its recorded tempo, the session tempo at its start and
// the vari-speed factor now set.
struct ConformedClip {
  std::uint64_t clip = 0;
  double source_bpm = 0.0;
  double bpm = 0.0;
  double stretch = 1.0;
};

// The tempo in force at a tick: the last event at or before it, the first
// event's before every event, 120 without events.
double tempo_at_tick(const timebase::TempoMap& map, std::int64_t tick);

// Fits an audio clip to the session tempo by vari-speed: the clip's recorded
// tempo (`source_bpm`, else the stored one, else the session tempo at its
// start) and unstretched length are stored, and its stretch becomes the
// ratio of the two tempos (0.05..20) with the length following. None for a
// clip that is not audio or is edit-locked (nothing changes then).
std::optional<ConformedClip> conform_clip_to_tempo(model::Session& session, model::Clip& clip,
                                                   std::optional<double> source_bpm);

// Removes the clip's "clip.pitch.{id}" option and, for a vari-speed audio
// clip with loaded audio, replaces it by a copy that plays a pitch-kept
// stretch of its audio at stretch 1. True when the clip was re-rendered;
// the first clip with the id on an active playlist is used.
tl::expected<bool, CommandError> remove_clip_pitch_shift(model::Session& session, std::string_view command,
                                                         std::uint64_t clip_id);

}  // namespace ostrel::engine
