// MIDI of tracks: copying a track's MIDI clips to a new MIDI track, and
// writing a track's real-time properties into its notes.
#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "ostrel/engine/args.hpp"
#include "ostrel/engine/gather.hpp"
#include "ostrel/engine/track_folders.hpp"
#include "ostrel/midi/smf.hpp"
#include "ostrel/platform/saturating.hpp"
#include "track_more_handlers.hpp"

namespace ostrel::engine::cmd {

namespace {

// Copies MIDI clips onto newly added tracks, and writes stored per-track playback properties into
// the notes themselves. Both commands resolve their targets to ids and then work on one track at a
// time in the session. Adding, erasing or inserting a track can invalidate pointers into s.tracks,
// so values are copied out beforehand and tracks are found again by id or index. The property
// values live in the session's edit state under keys built from the track id, and are removed once
// they have been written.
CommandError model_failure(const model::ModelError& error) { return CommandError::failed(error.message()); }

std::optional<std::size_t> track_index(const model::Session& s, std::uint64_t id) {
  for (std::size_t i = 0; i < s.tracks.size(); ++i) {
    if (s.tracks[i].id == id) return i;
  }
  return std::nullopt;
}

}  // namespace

CommandResult track_extract_midi(Engine& e, const Json& p) {
  constexpr std::string_view id = "track.extract_midi";
  auto targets = resolve_tracks_arg(e, id, p);
  if (!targets) return tl::unexpected(targets.error());
  model::Session& s = e.session_mut();
  Json made = Json::array();
  for (std::uint64_t t : *targets) {
    const model::Track* source = s.track_by_id(t);
    if (!source || (source->kind != model::TrackKind::Midi && source->kind != model::TrackKind::Instrument)) continue;
    // The clips and the four values below are copies, because add_track may reallocate s.tracks
    // and leave source dangling.
    std::vector<model::Clip> clips = midi_clips(active_clips(*source));
    const std::string name = fmt::format("{} MIDI", source->name);
    const model::Rgb color = source->color;
    const bool ticks = source->ticks_timebase;
    const std::optional<std::uint64_t> folder = source->folder;

    auto added = s.add_track(model::TrackKind::Midi, model::ChannelFormat(model::ChannelFormat::Layout::Mono), name);
    if (!added) return tl::unexpected(model_failure(added.error()));
    // Directly below the source track.
    const std::size_t from = *track_index(s, *added);
    model::Track moved = std::move(s.tracks[from]);
    s.tracks.erase(s.tracks.begin() + static_cast<std::ptrdiff_t>(from));
    // Looked up after the erase, since removing an entry can shift the source. With the source at
    // 2 and the new track at 5, the track is taken out and goes back in at 3.
    const std::size_t below = *track_index(s, t) + 1;
    s.tracks.insert(s.tracks.begin() + static_cast<std::ptrdiff_t>(below), std::move(moved));

    // The copies still carry the ids of the source clips, so each gets its own before it enters
    // the session.
    for (auto& c : clips) {
      auto clip_id = s.new_id();
      if (!clip_id) return tl::unexpected(model_failure(clip_id.error()));
      c.id = *clip_id;
    }
    model::Track& track = s.tracks[below];
    track.color = color;
    track.ticks_timebase = ticks;
    // Placed inside the source's folder, it belongs to that folder, and in a
    // routing folder it feeds the folder's bus as the folder's tracks do.
    track.folder = folder;
    if (folder) {
      if (auto bus = track_input_bus(s, *folder)) s.tracks[below].mixer.output = model::Route::to_bus(*bus);
    }
    // Taken before the move below empties the vector.
    const std::size_t count = clips.size();
    if (model::Playlist* playlist = track.active()) {
      playlist->clips = std::move(clips);
      playlist->sort_clips();
    }
    made.push_back(Json{{"from", t}, {"track", *added}, {"clips", count}});
  }
  // Tracks of other kinds are skipped silently, and only a set without one suitable track fails. A
  // suitable track without MIDI clips still gets a new track, reported with 0 clips.
  if (made.empty()) return refuse(id, "select a MIDI or instrument track");
  return Json{{"tracks", std::move(made)}};
}

namespace {

// One real-time property: its value clamped, the default when absent or not finite.
double rtp_value(const model::EditState& edit, std::uint64_t track, std::string_view name, double fallback, double lo,
                 double hi) {
  // For track 7 the velocity is stored under "rtp.7.velocity".
  auto it = edit.values.find(fmt::format("rtp.{}.{}", track, name));
  const double v = it == edit.values.end() || !std::isfinite(it->second) ? fallback : it->second;
  return std::clamp(v, lo, hi);
}

// Rounded half away from zero, saturating, at least 1.
std::int64_t scaled_length(std::int64_t length, double percent) {
  // A length of 3 at 50 percent gives 1.5 and becomes 2; a length of 1 at 10 percent rounds to 0
  // and is raised to 1.
  const double scaled = std::round(static_cast<double>(length) * percent / 100.0);
  // The literal is 2^63 as a double. Casting a value that large to int64 would be undefined, so it
  // is caught before the cast.
  if (scaled >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  return scaled < 1.0 ? 1 : static_cast<std::int64_t>(scaled);
}

std::uint64_t write_rtp(model::Sequence& seq, std::int64_t velocity, std::int64_t transpose, double duration,
                        std::int64_t delay) {
  for (auto& n : seq.notes) {
    // The floor is 1 because a MIDI note-on with velocity 0 means note-off. The sum is formed in
    // 64 bits, so 120 + 20 clamps to 127 instead of wrapping.
    n.velocity = static_cast<std::uint8_t>(std::clamp<std::int64_t>(n.velocity + velocity, 1, 127));
    n.pitch = static_cast<std::uint8_t>(std::clamp<std::int64_t>(n.pitch + transpose, 0, 127));
    n.length = scaled_length(n.length, duration);
    // A note at 50 with a delay of -80 starts at 0 and keeps its full length.
    n.start = std::max<std::int64_t>(platform::sat_add(n.start, delay), 0);
  }
  for (auto& c : seq.ctrls) {
    // Events before the clip start stay where they are.
    if (c.tick >= 0) c.tick = std::max<std::int64_t>(platform::sat_add(c.tick, delay), 0);
  }
  // Clamped starts can coincide and pitches may have changed, so the order is restored after the
  // edits.
  midi::sort_sequence(seq);
  return seq.notes.size();
}

}  // namespace

CommandResult track_write_midi_rtp(Engine& e, const Json& p) {
  auto targets = resolve_tracks_arg(e, "track.write_midi_rtp", p);
  if (!targets) return tl::unexpected(targets.error());
  model::Session& s = e.session_mut();
  std::uint64_t notes = 0;
  for (std::uint64_t t : *targets) {
    // The cast drops the fraction, so 2.7 counts as 2; the clamp beforehand keeps the value within
    // what the cast can hold.
    const auto velocity = static_cast<std::int64_t>(rtp_value(s.edit, t, "velocity", 0, -127, 127));
    const auto transpose = static_cast<std::int64_t>(rtp_value(s.edit, t, "transpose", 0, -127, 127));
    const double duration = rtp_value(s.edit, t, "duration", 100, 1, 1000);
    const auto delay = static_cast<std::int64_t>(rtp_value(s.edit, t, "delay", 0, -10000000, 10000000));
    model::Track* track = s.track_by_id(t);
    // Skipping here also skips the removal below, so a track without an active playlist keeps its
    // properties.
    if (!track || !track->active()) continue;
    for (auto& clip : track->active()->clips) {
      if (auto* midi = std::get_if<model::MidiContent>(&clip.content)) {
        notes += write_rtp(midi->sequence, velocity, transpose, duration, delay);
      }
    }
    // The notes now carry the change; the mixer must not apply it again.
    const std::string prefix = fmt::format("rtp.{}.", t);
    // The keys are sorted, so those of one track form a single run from lower_bound on. The
    // closing dot of the prefix keeps track 1 from matching "rtp.12.".
    for (auto it = s.edit.values.lower_bound(prefix); it != s.edit.values.end() && it->first.starts_with(prefix);) {
      it = s.edit.values.erase(it);
    }
  }
  return Json{{"notes", notes}};
}

}  // namespace ostrel::engine::cmd
