#include "ostrel/engine/offline_edits.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <iterator>
#include <limits>

#include "edit/clip_edit_detail.hpp"
#include "ostrel/dsp/transients.hpp"
#include "ostrel/engine/args.hpp"
#include "ostrel/engine/clip_edits.hpp"
#include "ostrel/engine/clip_effects.hpp"
#include "ostrel/engine/engine.hpp"
#include "ostrel/engine/export_checks.hpp"
#include "ostrel/engine/helpers.hpp"
#include "ostrel/engine/rendered_audio.hpp"
#include "ostrel/mix/offline_render.hpp"

namespace ostrel::engine {

namespace {

using detail::active_playlist;
using detail::sat_add;
using detail::sat_sub;
using Span = std::pair<std::int64_t, std::int64_t>;

// Samples over all channels that one render may hold.
constexpr std::int64_t kRenderBudget = std::int64_t{1} << 29;
// Samples over all channels that the silence scan renders at a time: small
// enough that each chunk reuses the memory the one before freed instead of
// taking fresh pages.
constexpr std::int64_t kScanChunk = std::int64_t{1} << 20;
constexpr float kDefaultThresholdDb = -48.0f;

std::uint64_t sat_add_u64(std::uint64_t x, std::uint64_t y) {
  return x > std::numeric_limits<std::uint64_t>::max() - y ? std::numeric_limits<std::uint64_t>::max() : x + y;
}

std::int64_t channel_count(const model::Track& t) { return std::max<std::int64_t>(1, t.format.channels()); }

// The parts of [start, end) that the track's unmuted audio clips cover,
// sorted and merged where they overlap or touch.
std::vector<Span> audio_material(const model::Session& session, std::uint64_t track, std::int64_t start,
                                 std::int64_t end) {
  const model::Playlist* p = active_playlist(session, track);
  if (!p) return {};
  std::vector<Span> spans = unmuted_audio_spans(p->clips, {start, end});
  std::stable_sort(spans.begin(), spans.end(), [](const Span& x, const Span& y) { return x.first < y.first; });
  std::vector<Span> merged;
  for (const auto& sp : spans) {
    if (!merged.empty() && sp.first <= merged.back().second) {
      merged.back().second = std::max(merged.back().second, sp.second);
    } else {
      merged.push_back(sp);
    }
  }
  return merged;
}

ClipRenderer default_renderer(std::string_view what) {
  return [what](const model::Session& s, std::uint64_t track, std::int64_t start, std::int64_t end) {
    return render_track_clips(s, track, start, end, what);
  };
}

}  // namespace

tl::expected<ChannelBuffers, CommandError> render_track_clips(const model::Session& session, std::uint64_t track,
                                                              std::int64_t start, std::int64_t end, std::string_view) {
  return mix::render_track_offline(session, track, start, end);
}

std::pair<std::int64_t, std::int64_t> clamp_range_to_track_material(const model::Session& session, std::uint64_t track,
                                                                    std::int64_t start, std::int64_t end) {
  if (!session.track_by_id(track)) return {start, start};
  std::int64_t material = 0;
  if (const model::Playlist* p = active_playlist(session, track)) {
    for (const auto& c : p->clips) material = std::max(material, c.end());
  }
  const std::int64_t limit = sat_add(material, static_cast<std::int64_t>(session.sample_rate));
  const std::int64_t lo = std::min(std::max<std::int64_t>(start, 0), limit);
  const std::int64_t hi = std::max(std::min(end, limit), lo);
  return {lo, hi};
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
  if (end <= start) {
    // No range: the session's whole content.
    const std::int64_t content = session.content_end();
    start = std::min<std::int64_t>(0, content);
    end = std::max<std::int64_t>(0, content);
  }
  const auto [lo, hi] = clamp_range_to_track_material(session, track, start, end);
  auto audio = render(session, track, lo, hi);
  if (!audio) return tl::unexpected(audio.error());
  auto found = dsp::detect_transients(*audio, static_cast<float>(session.sample_rate), sensitivity);
  if (!found) return tl::unexpected(CommandError::failed(fmt::format("transient detection failed: {}", found.error())));
  std::vector<std::int64_t> out;
  out.reserve(found->size());
  for (std::uint64_t offset : *found)
    out.push_back(sat_add(lo, static_cast<std::int64_t>(std::min<std::uint64_t>(offset, INT64_MAX))));
  return out;
}

SilenceScanner::SilenceScanner(float threshold_db, std::int64_t min_silence) {
  if (std::isnan(threshold_db)) threshold_db = kDefaultThresholdDb;
  scan_.threshold = threshold_db <= -144.0f ? 0.0f : std::pow(10.0f, std::min(threshold_db, 200.0f) / 20.0f);
  scan_.min_gap = static_cast<std::uint64_t>(std::max<std::int64_t>(min_silence, 0));
}

void SilenceScanner::feed(std::span<const std::vector<float>> channels, std::uint64_t offset) {
  std::size_t frames = 0;
  for (const auto& c : channels) frames = std::max(frames, c.size());
  const std::uint64_t gap = std::max<std::uint64_t>(scan_.min_gap, 1);
  // Which frames are loud, a block at a time (a NaN or infinite sample is
  // not), then the regions they open and close.
  constexpr std::size_t kBlock = 4096;
  std::array<std::uint8_t, kBlock> loud;
  const float threshold = scan_.threshold;
  for (std::size_t at = 0; at < frames; at += kBlock) {
    const std::size_t n = std::min(kBlock, frames - at);
    std::fill_n(loud.begin(), n, std::uint8_t{0});
    for (const auto& c : channels) {
      const std::size_t m = c.size() > at ? std::min(n, c.size() - at) : 0;
      const float* x = c.data() + at;
      for (std::size_t i = 0; i < m; ++i) {
        const float a = std::fabs(x[i]);
        loud[i] |= static_cast<std::uint8_t>((a > threshold) & (a <= FLT_MAX));
      }
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (!loud[i]) continue;
      const std::uint64_t pos = sat_add_u64(offset, at + i);
      if (!scan_.open_region) {
        scan_.open_region = pos;
      } else if (pos - scan_.last_loud > gap) {
        scan_.closed_regions.emplace_back(*scan_.open_region, sat_add_u64(scan_.last_loud, 1));
        scan_.open_region = pos;
      }
      scan_.last_loud = pos;
    }
  }
}

dsp::SilenceScan SilenceScanner::finish(std::uint64_t length) && {
  scan_.length = length;
  return std::move(scan_);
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
  const auto [a, d] = clamp_range_to_track_material(session, track, start, end);
  const auto material = audio_material(session, track, a, d);
  __int128 total = 0;
  for (const auto& m : material) total += static_cast<__int128>(m.second) - m.first;
  if (total > static_cast<__int128>(86400) * session.sample_rate) {
    return tl::unexpected(CommandError::bad_params("edit.strip_silence",
                                                   fmt::format("`{}` has more than a day of clips to scan", t->name)));
  }

  // Only unmuted audio is heard; the gaps between it count as silence.
  SilenceScanner scanner(threshold_db, min_length);
  const std::int64_t chunk = std::max<std::int64_t>(1, kScanChunk / channel_count(*t));
  for (const auto& [lo, hi] : material) {
    for (std::int64_t ws = lo; ws < hi; ws = sat_add(ws, chunk)) {
      const std::int64_t we = std::min(hi, sat_add(ws, chunk));
      auto audio = render(session, track, ws, we);
      if (!audio) return tl::unexpected(audio.error());
      scanner.feed(*audio, static_cast<std::uint64_t>(ws - a));
      if (we == hi) break;
    }
  }
  const auto finished = dsp::finish_silence_regions(
      std::move(scanner).finish(static_cast<std::uint64_t>(d - a)),
      static_cast<std::uint64_t>(std::max<std::int64_t>(pad_before, 0)),
      static_cast<std::uint64_t>(std::max<std::int64_t>(pad_after, 0)));
  // Back to session positions; every region lies inside [a, d].
  std::vector<Span> regions;
  regions.reserve(finished.size());
  for (const auto& [rs, re] : finished) {
    regions.emplace_back(sat_add(a, static_cast<std::int64_t>(rs)), sat_add(a, static_cast<std::int64_t>(re)));
  }

  // Only audio is measured, so only audio is cut and removed: MIDI, video
  // and other clips in a "silent" gap are material of another kind and stay
  // exactly as they are.
  model::Playlist* playlist = active_playlist(session, track);
  std::vector<model::Clip> others;
  if (playlist) {
    std::erase_if(playlist->clips, [&](model::Clip& c) {
      if (std::holds_alternative<model::AudioContent>(c.content)) return false;
      others.push_back(std::move(c));
      return true;
    });
  }
  std::vector<std::int64_t> cuts{a};
  for (const auto& r : regions) {
    cuts.push_back(r.first);
    cuts.push_back(r.second);
  }
  cuts.push_back(d);
  split_clips_at_positions(session, track, cuts);

  std::vector<Span> silent;
  std::int64_t at = a;
  for (const auto& r : regions) {
    if (r.first > at) silent.emplace_back(at, r.first);
    at = std::max(at, r.second);
  }
  if (d > at) silent.emplace_back(at, d);
  if (playlist) {
    remove_clips_within_ranges(playlist->clips, silent);
    if (!others.empty()) {
      playlist->clips.insert(playlist->clips.end(), std::make_move_iterator(others.begin()),
                             std::make_move_iterator(others.end()));
      playlist->sort_clips();
    }
  }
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
  // Video tracks keep their pictures: consolidation is for audio only.
  if (!t || t->kind != model::TrackKind::Audio) return 0;
  start = std::max<std::int64_t>(start, 0);
  if (sat_sub(end, start) <= 0) return 0;
  const std::int64_t limit = kRenderBudget / channel_count(*t);
  if (sat_sub(end, start) > limit) {
    const double seconds = static_cast<double>(limit) / static_cast<double>(std::max<std::uint32_t>(1, s.sample_rate));
    return tl::unexpected(CommandError::bad_params(
        std::string(command),
        fmt::format("selection is too long to consolidate on `{}` (at most {:.0f} s)", t->name, seconds)));
  }
  auto hold = reserve_render_memory(fmt::format("consolidating `{}`", t->name),
                                    static_cast<std::uint64_t>(end - start) * channel_count(*t));
  if (!hold) return tl::unexpected(hold.error());
  auto audio = render(s, track, start, end);
  if (!audio) return tl::unexpected(audio.error());
  const auto length = static_cast<std::size_t>(end - start);
  if (std::any_of(audio->begin(), audio->end(), [&](const auto& c) { return c.size() != length; })) {
    return tl::unexpected(CommandError::internal(std::string(command), "consolidate rendered the wrong length"));
  }
  std::string name = fmt::format("{}_consolidated", t->name);
  model::Session& w = engine.session_mut();
  audio_io::DecodedAudio decoded{std::move(*audio), w.sample_rate};
  auto source =
      store_rendered_audio(w, name, std::move(decoded), std::nullopt, model::FileFormat::Wav, std::move(*hold));
  if (!source) return tl::unexpected(source.error());
  auto id = w.new_id();
  if (!id) return tl::unexpected(CommandError::failed(id.error().message()));
  model::Clip clip;
  clip.id = *id;
  clip.name = name;
  clip.start = start;
  clip.length = std::max<std::int64_t>(end - start, 1);
  clip.content = model::AudioContent{*source, 0};
  place_clip(w, track, std::move(clip));
  return 1;
}

tl::expected<bool, CommandError> render_clip_gain(Engine& engine, std::string_view command, std::uint64_t clip_id,
                                                  bool with_effects) {
  const model::Session& s = engine.session();
  auto found = s.clip_by_id(clip_id);
  if (!found || !std::holds_alternative<model::AudioContent>(found->clip->content)) return false;
  const model::Track* t = s.track_by_id(found->track_id);
  if (!t) return false;
  const model::Clip original = *found->clip;
  const std::int64_t limit = kRenderBudget / channel_count(*t);
  if (auto ok = check_too_long(s.sample_rate, command, original.name, "render", original.length, limit); !ok)
    return tl::unexpected(ok.error());
  auto hold = reserve_render_memory(fmt::format("the render of `{}`", original.name),
                                    static_cast<std::uint64_t>(std::max<std::int64_t>(original.length, 0)) *
                                        channel_count(*t));
  if (!hold) return tl::unexpected(hold.error());

  // The clip alone on its track, without fades: those stay on the clip.
  model::Session alone = s;
  model::Track* track = alone.track_by_id(found->track_id);
  model::Playlist* playlist = track ? track->active() : nullptr;
  if (!playlist) return false;
  model::Clip bare = original;
  bare.fade_in = model::Fade{};
  bare.fade_out = model::Fade{};
  playlist->clips = {bare};
  if (!with_effects) clear_clip_effects(alone.edit, clip_id);
  auto audio = mix::render_track_offline(alone, found->track_id, original.start, original.end());

  model::Session& w = engine.session_mut();
  audio_io::DecodedAudio decoded{std::move(audio), w.sample_rate};
  auto source = store_rendered_audio(w, fmt::format("{}_gain", original.name), std::move(decoded), std::nullopt,
                                     model::FileFormat::Wav, std::move(*hold));
  if (!source) return tl::unexpected(source.error());
  auto again = w.clip_by_id(clip_id);
  if (!again) return false;
  model::Clip& c = *again->clip;
  c.content = model::AudioContent{*source, 0};
  c.gain_db = 0.0f;
  c.gain_env.clear();
  c.stretch = 1.0;
  return true;
}

}  // namespace ostrel::engine
