/*
 * Stretches audio clips in two ways: by rendering new audio of an exact length, or by changing
 * only the clip's stretch factor and length. The render path reads the loaded source in place,
 * stores its result as a new source and leaves it to the caller to point a clip at it, as removing
 * a pitch shift does. The tempo path renders nothing; it keeps the source tempo and unstretched
 * length in the session's edit values, so conforming again starts from the same basis instead of
 * compounding ratios.
 */
#include "ostrel/engine/clip_stretch.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <vector>

#include "ostrel/dsp/resample.hpp"
#include "ostrel/engine/args.hpp"
#include "ostrel/engine/clip_edits.hpp"
#include "ostrel/engine/helpers.hpp"
#include "ostrel/engine/rendered_audio.hpp"
#include "ostrel/platform/saturating.hpp"

namespace ostrel::engine {

namespace {

constexpr std::int64_t kMaxStretchSamples = std::int64_t{1} << 28;

// Zero, negative and non-finite factors count as 1.0, so callers can divide by the result.
double effective_stretch(double s) { return std::isfinite(s) && s > 0.0 ? s : 1.0; }

tl::unexpected<CommandError> bad(std::string_view id, std::string text) {
  return tl::unexpected(CommandError::bad_params(std::string(id), std::move(text)));
}

// A stored NaN or infinity reads as absent, which sends callers to their fallback value.
std::optional<double> finite_value(const model::EditState& edit, const std::string& key) {
  auto it = edit.values.find(key);
  if (it == edit.values.end() || !std::isfinite(it->second)) return std::nullopt;
  return it->second;
}

}  // namespace

// A clip of 48000 samples at stretch 2.0 gives 24000. The floor of 1 matters because the result is
// used as a divisor for the stretch ratio.
std::int64_t unstretched_length(const model::Clip& clip) {
  const double u = static_cast<double>(clip.length) / effective_stretch(clip.stretch);
  return std::max<std::int64_t>(timebase::round_to_i64(u), 1);
}

// An empty optional means there was nothing to render: the clip is not audio, or its source is not
// loaded. Only a real failure comes back as an error.
tl::expected<std::optional<std::uint64_t>, CommandError> stretch_clip_to_length(model::Session& session,
                                                                                std::string_view command,
                                                                                const model::Clip& clip,
                                                                                std::int64_t target) {
  const auto* audio = std::get_if<model::AudioContent>(&clip.content);
  if (!audio) return std::optional<std::uint64_t>{};
  auto loaded = session.source_audio.find(audio->source);
  if (loaded == session.source_audio.end() || !loaded->second) return std::optional<std::uint64_t>{};

  const std::uint32_t rate = session.sample_rate;
  // At 48000 Hz an hour is 172800000 samples and sets the limit; at 96000 Hz it would be
  // 345600000, so the cap of 268435456 applies instead.
  const std::int64_t max_len = std::min(timebase::round_to_i64(3600.0 * static_cast<double>(rate)), kMaxStretchSamples);
  if (target < 1 || target > max_len) {
    // A zero rate makes max_len zero, so every target is refused, and the message must not divide
    // by that rate.
    const double seconds = rate == 0 ? 0.0 : static_cast<double>(max_len) / static_cast<double>(rate);
    return bad(command, fmt::format("the target length must be between 1 sample and {:.0f} s", seconds));
  }
  const std::int64_t u = unstretched_length(clip);
  // The ratio is taken against the unstretched length, not the current one: 24000 source samples
  // stretched to 36000 give 1.5 whatever the clip's present stretch.
  const double ratio = static_cast<double>(target) / static_cast<double>(u);
  if (!(ratio >= 0.1 && ratio <= 10.0))
    return bad(command, fmt::format("stretch ratio {:.3f} is outside 0.1..10", ratio));

  const auto& source = loaded->second->audio.channels;
  // The render holds target samples per channel (the length check above
  // keeps each within the stretch's cap); all of them are taken from the
  // memory for audio before the stretch runs.
  const std::uint64_t total = static_cast<std::uint64_t>(target) * std::max<std::uint64_t>(source.size(), 1);
  auto hold = reserve_render_memory(fmt::format("stretching `{}`", clip.name), total);
  if (!hold) return tl::unexpected(hold.error());

  // The stretch reads the source in place, only the samples it holds: it
  // reads silence past the end of its input, which is what zero padding
  // would give.
  const std::int64_t from = std::max<std::int64_t>(audio->offset, 0);
  std::vector<std::span<const float>> input;
  input.reserve(source.size());
  for (const auto& ch : source) {
    const auto len = static_cast<std::int64_t>(ch.size());
    // With 5000 samples in a channel, an offset of 4500 and u of 1000, the span holds 500. An
    // offset at or past the end still adds an empty span, which keeps the channel count equal to
    // the source's.
    if (from < len)
      input.emplace_back(ch.data() + from, static_cast<std::size_t>(std::min(u, len - from)));
    else
      input.emplace_back();
  }
  auto stretched =
      dsp::time_stretch_offline(input, ratio, static_cast<float>(rate), static_cast<std::size_t>(target));
  if (!stretched) return tl::unexpected(CommandError::failed(stretched.error()));

  audio_io::DecodedAudio out{std::move(*stretched), rate};
  auto id = store_rendered_audio(session, fmt::format("{}-TCE", clip.name), std::move(out), std::nullopt,
                                 model::FileFormat::Wav, std::move(*hold));
  if (!id) return tl::unexpected(id.error());
  return std::optional<std::uint64_t>{*id};
}

// The old clip is removed before the new one is placed, so the two are never on the playlist
// together.
void replace_clip(model::Session& session, std::uint64_t track, std::uint64_t clip_id, model::Clip clip) {
  if (model::Track* t = session.track_by_id(track)) {
    if (model::Playlist* p = t->active()) remove_clip_by_id(p->clips, clip_id);
  }
  place_clip(session, track, std::move(clip));
}

// The walk stops at the first event past the tick, so it relies on tempos sorted by tick. With 120
// at tick 0 and 90 at tick 960, tick 500 gives 120 and tick 960 gives 90.
double tempo_at_tick(const timebase::TempoMap& map, std::int64_t tick) {
  if (map.tempos.empty()) return 120.0;
  double bpm = map.tempos.front().bpm;
  for (const auto& ev : map.tempos) {
    if (ev.tick > tick) break;
    bpm = ev.bpm;
  }
  return bpm;
}

std::optional<ConformedClip> conform_clip_to_tempo(model::Session& session, model::Clip& clip,
                                                   std::optional<double> source_bpm) {
  if (!std::holds_alternative<model::AudioContent>(clip.content) || clip.edit_locked) return std::nullopt;
  const std::int64_t tick = timebase::sample_to_tick(session.tempo, clip.start, session.sample_rate);
  const double session_bpm = tempo_at_tick(session.tempo, tick);
  const std::string bpm_key = fmt::format("clip.bpm.{}", clip.id);
  const std::string len_key = fmt::format("clip.len0.{}", clip.id);

  // The caller's tempo wins over the stored one. With neither, the session tempo is recorded as
  // the source tempo, giving a ratio of 1 now and a reference for later tempo changes.
  double source = session_bpm;
  if (source_bpm) {
    source = *source_bpm;
  } else if (auto stored = finite_value(session.edit, bpm_key)) {
    source = *stored;
  }
  double unstretched = static_cast<double>(clip.length) / effective_stretch(clip.stretch);
  if (auto stored = finite_value(session.edit, len_key)) unstretched = *stored;
  unstretched = std::max(unstretched, 1.0);
  session.edit.values[bpm_key] = source;
  session.edit.values[len_key] = unstretched;

  // Source material at 100 in a session at 120 gives 0.833, so 120000 unstretched samples become
  // 100000.
  const double ratio = std::clamp(source / session_bpm, 0.05, 20.0);
  // A stored length from a hand-edited file may be absurd: the clip stays
  // within the timeline's position limit.
  const std::int64_t length = std::clamp<std::int64_t>(timebase::round_to_i64(unstretched * ratio), 1, kPositionLimit);
  clip.stretch = ratio;
  clip.length = length;
  clip.fade_in.len = std::min(clip.fade_in.len, length);
  clip.fade_out.len = std::min(clip.fade_out.len, length);
  return ConformedClip{clip.id, source, session_bpm, ratio};
}

// A false result means that no audio was rendered; for a clip that exists, its stored pitch value
// has been erased by then.
tl::expected<bool, CommandError> remove_clip_pitch_shift(model::Session& session, std::string_view command,
                                                         std::uint64_t clip_id) {
  auto found = session.clip_by_id(clip_id);
  if (!found) return false;
  session.edit.values.erase(fmt::format("clip.pitch.{}", clip_id));
  // A copy is needed because found->clip points into the session, which storing the render and
  // replacing the clip both change.
  model::Clip copy = *found->clip;
  const std::uint64_t track = found->track_id;
  if (!std::holds_alternative<model::AudioContent>(copy.content) || !std::isfinite(copy.stretch) ||
      std::fabs(copy.stretch - 1.0) < 1e-9)
    return false;
  auto source = stretch_clip_to_length(session, command, copy, copy.length);
  if (!source) return tl::unexpected(source.error());
  if (!*source) return false;
  // The render already contains the stretch and begins at the clip's first sample, hence offset 0
  // and stretch 1.0. The clip's length stays valid because it was the render target.
  copy.content = model::AudioContent{**source, 0};
  copy.stretch = 1.0;
  replace_clip(session, track, clip_id, std::move(copy));
  return true;
}

}  // namespace ostrel::engine
