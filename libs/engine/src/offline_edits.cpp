/*
 * Implements the edits that must hear a track first: finding transients, cutting away silence and
 * replacing a range by one consolidated clip. Each comes as two overloads; the shorter one passes
 * default_renderer on to the longer, which takes any ClipRenderer, so the algorithms do not depend
 * on where the audio comes from. Transients and silence are scanned window by window, while
 * consolidation renders its range in a single call under a size limit. Positions are session
 * samples and ranges are half-open. The session is changed only after every render of the edit has
 * succeeded.
 */
#include "ostrel/engine/offline_edits.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "clip_edit_detail.hpp"
#include "ostrel/dsp/transients.hpp"
#include "ostrel/engine/args.hpp"
#include "ostrel/engine/clip_edits.hpp"
#include "ostrel/engine/engine.hpp"
#include "ostrel/engine/rendered_audio.hpp"

namespace ostrel::engine {

namespace {

using detail::active_playlist;
using detail::sat_add;
using detail::sat_sub;
using Span = std::pair<std::int64_t, std::int64_t>;

// Windows of analysis: long ranges are rendered a piece at a time.
constexpr double kWindowSeconds = 10.0;
// Extra audio on both sides of a transient window, so that an attack near a window edge is judged
// together with the sound around it.
constexpr double kWindowPadSeconds = 0.25;

// At 48000 Hz the window of 10 s becomes 480000 samples and the pad of 0.25 s becomes 12000.
std::int64_t seconds_to_samples(double seconds, std::uint32_t rate) {
  return saturating_round(seconds * static_cast<double>(rate));
}

// The parts of [start, end) that clips of the track cover, merged.
std::vector<Span> clip_material(const model::Session& session, std::uint64_t track, std::int64_t start,
                                std::int64_t end) {
  std::vector<Span> spans;
  const model::Playlist* p = active_playlist(session, track);
  if (!p) return spans;
  for (const auto& c : p->clips) {
    std::int64_t lo = std::max(c.start, start), hi = std::min(c.end(), end);
    if (lo < hi) spans.emplace_back(lo, hi);
  }
  // With the spans in start order, each one needs comparing only with the last merged one.
  // Touching spans join too: [0, 100), [50, 80) and [100, 200) become [0, 200). Without merging,
  // overlapping clips would be rendered and counted twice.
  std::sort(spans.begin(), spans.end());
  std::vector<Span> merged;
  for (const auto& s : spans) {
    if (!merged.empty() && s.first <= merged.back().second) {
      merged.back().second = std::max(merged.back().second, s.second);
    } else {
      merged.push_back(s);
    }
  }
  return merged;
}

// The lambda keeps the view, not a copy of the text, so `what` must outlive the renderer; the
// callers here pass string literals.
ClipRenderer default_renderer(std::string_view what) {
  return [what](const model::Session& s, std::uint64_t track, std::int64_t start, std::int64_t end) {
    return render_track_clips(s, track, start, end, what);
  };
}

}  // namespace

tl::expected<ChannelBuffers, CommandError> render_track_clips(const model::Session&, std::uint64_t, std::int64_t,
                                                              std::int64_t, std::string_view what) {
  // The engine does not render audio yet: the offline renderer of the mix
  // library fills this in.
  return tl::unexpected(
      CommandError::unsupported(fmt::format("{} needs the offline renders, which are not built yet", what)));
}

tl::expected<std::vector<std::int64_t>, CommandError> find_track_transients(const model::Session& session,
                                                                            std::uint64_t track, std::int64_t start,
                                                                            std::int64_t end, float sensitivity) {
  return find_track_transients(session, track, start, end, sensitivity, default_renderer("transient detection"));
}

tl::expected<std::vector<std::int64_t>, CommandError> find_track_transients(const model::Session& session,
                                                                            std::uint64_t track, std::int64_t start,
                                                                            std::int64_t end, float sensitivity,
                                                                            const ClipRenderer& render) {
  std::vector<std::int64_t> out;
  if (start >= end) return out;
  // At least one sample, or the loop would not advance when the rate rounds the window down to
  // zero.
  const std::int64_t window = std::max<std::int64_t>(1, seconds_to_samples(kWindowSeconds, session.sample_rate));
  const std::int64_t pad = seconds_to_samples(kWindowPadSeconds, session.sample_rate);
  for (std::int64_t ws = start; ws < end; ws = sat_add(ws, window)) {
    std::int64_t we = std::min(end, sat_add(ws, window));
    // The padded range may begin before `start`, even below zero, and run past `end`; the renderer
    // has to accept that.
    std::int64_t rs = sat_sub(ws, pad), re = sat_add(we, pad);
    auto audio = render(session, track, rs, re);
    if (!audio) return tl::unexpected(audio.error());
    auto found = dsp::detect_transients(*audio, static_cast<float>(session.sample_rate), sensitivity);
    if (!found)
      return tl::unexpected(CommandError::failed(fmt::format("transient detection failed: {}", found.error())));
    for (std::uint64_t offset : *found) {
      // Offsets count from the padded start, not from `ws`. The clamp keeps a huge unsigned offset
      // from turning negative in the cast.
      std::int64_t at = sat_add(rs, static_cast<std::int64_t>(std::min<std::uint64_t>(offset, INT64_MAX)));
      // Hits in the padding belong to the neighbouring window, so each position is reported by one
      // window only. At 48000 Hz from 0, the second window renders from 468000: offset 12100 gives
      // 480100 and is kept, offset 11900 gives 479900 and is left to the first window.
      if (at >= ws && at < we) out.push_back(at);
    }
    if (we == end) break;
  }
  return out;
}

SoundingRuns::SoundingRuns(float threshold_db) : threshold_(std::pow(10.0f, threshold_db / 20.0f)) {}

// A frame sounds when any channel exceeds the threshold in either direction; a sample exactly at
// it is silent. Channels may differ in length, the shorter ones counting as silent past their end.
// Blocks must be fed in time order, since only the last run can grow.
void SoundingRuns::feed(std::span<const std::vector<float>> channels, std::int64_t origin) {
  std::size_t frames = 0;
  for (const auto& c : channels) frames = std::max(frames, c.size());
  for (std::size_t i = 0; i < frames; ++i) {
    bool loud = false;
    for (const auto& c : channels) {
      if (i < c.size() && std::fabs(c[i]) > threshold_) {
        loud = true;
        break;
      }
    }
    if (!loud) continue;
    std::int64_t at = sat_add(origin, static_cast<std::int64_t>(i));
    // This also joins a run across two blocks: if one block ends in sound at 480000 and the next
    // has origin 480000 and starts loud, the run simply continues.
    if (!runs_.empty() && runs_.back().second == at) {
      runs_.back().second = sat_add(at, 1);
    } else {
      runs_.emplace_back(at, sat_add(at, 1));
    }
  }
}

// Expects runs in time order. Gaps are judged before padding is added, so the padding does not
// alter which silences count as long enough.
std::vector<Span> strip_silence_regions(std::span<const Span> runs, std::int64_t start, std::int64_t end,
                                        std::int64_t min_silence, std::int64_t pad_before, std::int64_t pad_after) {
  std::vector<Span> joined;
  for (const auto& r : runs) {
    // A gap of exactly `min_silence` still separates. With a minimum of 60, [0, 100) and [150,
    // 200) join into [0, 200), while a second run starting at 160 would stay apart.
    if (!joined.empty() && sat_sub(r.first, joined.back().second) < min_silence) {
      joined.back().second = std::max(joined.back().second, r.second);
    } else {
      joined.push_back(r);
    }
  }
  std::vector<Span> out;
  for (const auto& r : joined) {
    std::int64_t lo = std::max(start, sat_sub(r.first, pad_before));
    std::int64_t hi = std::min(end, sat_add(r.second, pad_after));
    if (lo >= hi) continue;
    // Padding can make neighbours meet: [100, 200) and [260, 300) padded by 40 on each side become
    // [60, 240) and [220, 340), which are returned as [60, 340).
    if (!out.empty() && lo <= out.back().second) {
      out.back().second = std::max(out.back().second, hi);
    } else {
      out.emplace_back(lo, hi);
    }
  }
  return out;
}

tl::expected<std::uint64_t, CommandError> strip_silence(model::Session& session, std::uint64_t track,
                                                        std::int64_t start, std::int64_t end, float threshold_db,
                                                        std::int64_t min_length, std::int64_t pad_before,
                                                        std::int64_t pad_after) {
  return strip_silence(session, track, start, end, threshold_db, min_length, pad_before, pad_after,
                       default_renderer("strip silence"));
}

tl::expected<std::uint64_t, CommandError> strip_silence(model::Session& session, std::uint64_t track,
                                                        std::int64_t start, std::int64_t end, float threshold_db,
                                                        std::int64_t min_length, std::int64_t pad_before,
                                                        std::int64_t pad_after, const ClipRenderer& render) {
  const model::Track* t = session.track_by_id(track);
  if (!t) return 0;
  auto material = clip_material(session, track, start, end);
  if (material.empty()) return 0;
  // Summed in 128 bits, because the difference of two extreme 64-bit positions may not fit in 64
  // bits. At 48000 Hz the limit is 4147200000 samples, checked before anything is rendered.
  __int128 total = 0;
  for (const auto& m : material) total += static_cast<__int128>(m.second) - m.first;
  if (total > static_cast<__int128>(86400) * session.sample_rate) {
    return tl::unexpected(CommandError::bad_params("edit.strip_silence",
                                                   fmt::format("`{}` has more than a day of clips to scan", t->name)));
  }

  SoundingRuns runs(threshold_db);
  const std::int64_t window = std::max<std::int64_t>(1, seconds_to_samples(kWindowSeconds, session.sample_rate));
  for (const auto& [lo, hi] : material) {
    for (std::int64_t ws = lo; ws < hi; ws = sat_add(ws, window)) {
      std::int64_t we = std::min(hi, sat_add(ws, window));
      auto audio = render(session, track, ws, we);
      if (!audio) return tl::unexpected(audio.error());
      // One SoundingRuns takes all windows, so sound that crosses a window edge stays one run. The
      // sorted material supplies the time order it needs.
      runs.feed(*audio, ws);
      if (we == hi) break;
    }
  }
  auto regions = strip_silence_regions(runs.runs(), start, end, min_length, pad_before, pad_after);

  // The silent parts: the scanned material outside every region.
  std::vector<Span> silent;
  for (const auto& [lo, hi] : material) {
    std::int64_t at = lo;
    for (const auto& r : regions) {
      // Regions are sorted, and `at` marks how far this span is accounted for. Material [0, 1000)
      // with the region [200, 500) yields the silent parts [0, 200) and [500, 1000). With no
      // regions at all, the whole span is silent.
      if (r.second <= at || r.first >= hi) continue;
      if (r.first > at) silent.emplace_back(at, r.first);
      at = std::max(at, r.second);
    }
    if (at < hi) silent.emplace_back(at, hi);
  }
  if (silent.empty()) return regions.size();
  std::vector<std::int64_t> cuts;
  for (const auto& s : silent) {
    cuts.push_back(s.first);
    cuts.push_back(s.second);
  }
  // Cutting at both edges of every silent part comes first, so that a clip lies either inside a
  // silent part or outside it and can be removed whole.
  split_clips_at_positions(session, track, cuts);
  model::Playlist* p = active_playlist(session, track);
  std::erase_if(p->clips, [&](const model::Clip& c) {
    // The silent parts are sorted and disjoint, so the only one that can contain the clip is the
    // last that starts at or before it. With [0, 100) and [300, 400), a clip starting at 300 is
    // tested against the second.
    auto it = std::upper_bound(silent.begin(), silent.end(), c.start,
                               [](std::int64_t x, const Span& s) { return x < s.first; });
    if (it == silent.begin()) return false;
    --it;
    return c.start >= it->first && c.end() <= it->second;
  });
  return regions.size();
}

tl::expected<std::uint64_t, CommandError> consolidate_clips(Engine& engine, std::string_view command,
                                                            std::uint64_t track, std::int64_t start, std::int64_t end) {
  return consolidate_clips(engine, command, track, start, end, default_renderer("consolidation"));
}

tl::expected<std::uint64_t, CommandError> consolidate_clips(Engine& engine, std::string_view command,
                                                            std::uint64_t track, std::int64_t start, std::int64_t end,
                                                            const ClipRenderer& render) {
  const model::Session& s = engine.session();
  const model::Track* t = s.track_by_id(track);
  if (!t || (t->kind != model::TrackKind::Audio && t->kind != model::TrackKind::Video)) return 0;
  start = std::max<std::int64_t>(start, 0);
  if (start >= end) return 0;
  const std::int64_t channels = std::max<std::uint32_t>(1, t->format.channels());
  // The cap is on samples over all channels: stereo gets 268435456 frames, which the message shows
  // as 5592 s at 48000 Hz.
  const std::int64_t limit = (std::int64_t{1} << 29) / channels;
  if (sat_sub(end, start) > limit) {
    return tl::unexpected(CommandError::bad_params(
        std::string(command), fmt::format("selection is too long to consolidate on `{}` (at most {} s)", t->name,
                                          limit / std::max<std::uint32_t>(1, s.sample_rate))));
  }
  auto audio = render(s, track, start, end);
  if (!audio) return tl::unexpected(audio.error());
  const auto length = static_cast<std::size_t>(end - start);
  // The clip below is given the length of the selection, so every channel must have exactly that
  // many samples.
  if (audio->empty() || std::any_of(audio->begin(), audio->end(), [&](const auto& c) { return c.size() != length; })) {
    return tl::unexpected(CommandError::internal(std::string(command), "consolidate rendered the wrong length"));
  }
  std::string name = fmt::format("{}_consolidated", t->name);
  model::Session& w = engine.session_mut();
  audio_io::DecodedAudio decoded{std::move(*audio), w.sample_rate};
  auto source = store_rendered_audio(w, name, std::move(decoded), std::nullopt, model::FileFormat::Wav);
  if (!source) return tl::unexpected(source.error());
  auto id = w.new_id();
  if (!id) return tl::unexpected(CommandError::failed(id.error().message()));
  model::Clip clip;
  clip.id = *id;
  clip.name = name;
  clip.start = start;
  clip.length = end - start;
  // The new clip plays its source from sample 0, since the rendered audio begins at the clip's own
  // start.
  clip.content = model::AudioContent{*source, 0};
  place_clip(w, track, std::move(clip));
  return 1;
}

}  // namespace ostrel::engine
