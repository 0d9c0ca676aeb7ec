// Copy Special › Audio as MIDI: the monophonic melody of one audio track's
// selected range, pitch-tracked into one MIDI clip on the clipboard. The
// session does not change.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "edit_common.hpp"
#include "offline_handlers.hpp"
#include "ostrel/dsp/pitch_track.hpp"
#include "ostrel/engine/offline_edits.hpp"
#include "ostrel/midi/smf.hpp"
#include "ostrel/platform/saturating.hpp"

namespace ostrel::engine::cmd {

namespace {

// Turns the selected audio of one track into a MIDI clip: render the range, average the channels,
// detect notes, convert their sample offsets to ticks. The session is only read. The clipboard is
// replaced in one step at the end, so an error on the way leaves its former content in place.
constexpr std::string_view kId = "edit.copy_audio_as_midi";

// The channels averaged into one, as long as the first channel.
std::vector<float> mono_mix(const ChannelBuffers& channels) {
  // Without this, `front()` would be called on an empty vector and the average would divide by
  // zero.
  if (channels.empty()) return {};
  std::vector<float> mono(channels.front().size(), 0.0f);
  for (const auto& c : channels) {
    // A channel shorter than the first counts as silence past its end, and a longer one is cut
    // off. The sum is still divided by the full channel count, so 1.0 and 0.5 give 0.75.
    const std::size_t n = std::min(c.size(), mono.size());
    for (std::size_t i = 0; i < n; ++i) mono[i] += c[i];
  }
  const auto count = static_cast<float>(channels.size());
  for (float& v : mono) v /= count;
  return mono;
}

// Detected notes in ticks from the tick of `origin`, through the tempo map.
model::Sequence notes_in_ticks(std::span<const dsp::DetectedNote> detected, const model::Session& s,
                               std::int64_t origin) {
  auto tick = [&](std::uint64_t offset) {
    // The unsigned offset is capped before the cast so that it can't turn negative, and the sum
    // saturates instead of overflowing.
    const auto at = platform::sat_add(origin, static_cast<std::int64_t>(std::min<std::uint64_t>(offset, INT64_MAX)));
    return timebase::sample_to_tick(s.tempo, at, s.sample_rate);
  };
  // Both ends of a note are converted as absolute positions and the base is subtracted afterwards.
  // Converting the bare offsets would apply the tempo at the session start instead of the tempo at
  // the selection.
  const std::int64_t base = timebase::sample_to_tick(s.tempo, origin, s.sample_rate);
  model::Sequence seq;
  seq.notes.reserve(detected.size());
  for (const auto& d : detected) {
    const std::int64_t a = tick(d.start), b = tick(d.end);
    model::Note n;
    n.start = std::max<std::int64_t>(platform::sat_sub(a, base), 0);
    // Start and end of a very short note can fall on the same tick, so the length is at least 1.
    n.length = std::max<std::int64_t>(platform::sat_sub(b, a), 1);
    n.pitch = d.note;
    n.velocity = d.velocity;
    n.release_velocity = 64;
    n.channel = 0;
    seq.notes.push_back(n);
  }
  midi::sort_sequence(seq);
  return seq;
}

}  // namespace

CommandResult edit_copy_audio_as_midi(Engine& e, const Json& p) {
  auto tracks = resolve_tracks_arg(e, kId, p);
  if (!tracks) return tl::unexpected(tracks.error());
  auto range = parse_range_args(e, kId, p);
  if (!range) return tl::unexpected(range.error());
  if (range->first >= range->second) return bad(kId, "select some audio first");
  const model::Session& s = e.session();
  // Only the first of the resolved tracks is converted.
  const std::uint64_t track = tracks->front();
  const model::Track* t = s.track_by_id(track);
  if (!t || t->kind != model::TrackKind::Audio) return bad(kId, "select audio on an audio track");

  const auto [start, end] = clamp_range_to_track(s, track, range->first, range->second);
  std::vector<dsp::DetectedNote> detected;
  // Clamping can leave nothing to render. The command then still succeeds, with a clip that holds
  // no notes and a count of 0.
  if (start < end) {
    auto rendered = render_track_clips(s, track, start, end, "audio to MIDI conversion");
    if (!rendered) return tl::unexpected(rendered.error());
    const std::vector<float> mono = mono_mix(*rendered);
    detected = dsp::detect_notes(mono, static_cast<float>(s.sample_rate));
  }

  Clipboard board = clipboard_for_range(s, start, end);
  model::Clip clip;
  clip.id = 0;
  clip.name = "Audio as MIDI";
  clip.start = 0;
  // An empty range gives a board length of 0, but the clip keeps a length of at least 1.
  clip.length = std::max<std::int64_t>(board.length, 1);
  clip.content = model::MidiContent{notes_in_ticks(detected, s, start)};
  // Count and board length are read before the moves below, which leave `clip` and `board` without
  // usable content.
  const std::size_t count = std::get<model::MidiContent>(clip.content).sequence.notes.size();
  board.clips.push_back({std::move(clip)});
  // An empty automation entry goes with the one clip lane, so that both lists have one entry for
  // the track.
  board.automation.push_back({});
  const std::int64_t length = board.length;
  e.clipboard_mut() = std::move(board);

  Json out = Json::object();
  out["notes"] = count;
  out["length"] = length;
  return out;
}

}  // namespace ostrel::engine::cmd
