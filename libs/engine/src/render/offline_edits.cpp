/*
 * Renders track and clip audio offline and edits the session with the result: it locates
 * transients, cuts silent stretches out of a track, turns a range into one new clip and writes a
 * clip's gain into fresh audio. The track-wide operations take the renderer as a parameter, and
 * shorter overloads supply a default one. Clip renders can also be made beforehand:
 * ClipRendersAhead works through a list of ids against its own session, and render_clip_gain picks
 * the audio up through ClipRenderRun if the inputs still match. Memory is reserved before audio
 * that will be stored is rendered, and clips are changed only once that audio has a source.
 */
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
#include "ostrel/mix/clip_source.hpp"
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

// Tests against max - y because x + y would already have wrapped round by the time it could be
// compared.
std::uint64_t sat_add_u64(std::uint64_t x, std::uint64_t y) {
  return x > std::numeric_limits<std::uint64_t>::max() - y ? std::numeric_limits<std::uint64_t>::max() : x + y;
}

// A format with no channels counts as one, so the divisions of the render budget by this value
// never divide by zero.
std::int64_t channel_count(const model::Track& t) { return std::max<std::int64_t>(1, t.format.channels()); }

// The parts of [start, end) that the track's unmuted audio clips cover,
// sorted and merged where they overlap or touch.
std::vector<Span> audio_material(const model::Session& session, std::uint64_t track, std::int64_t start,
                                 std::int64_t end) {
  // A track without an active playlist has no material, which callers see as an empty list and not
  // as an error.
  const model::Playlist* p = active_playlist(session, track);
  if (!p) return {};
  std::vector<Span> spans = unmuted_audio_spans(p->clips, {start, end});
  // The merge below compares each span only with the last merged one, which is enough only when
  // the spans come in order of their start.
  std::stable_sort(spans.begin(), spans.end(), [](const Span& x, const Span& y) { return x.first < y.first; });
  std::vector<Span> merged;
  for (const auto& sp : spans) {
    // Spans are half-open, so [0, 100) and [100, 200) touch and become [0, 200). The max keeps the
    // longer end when one span lies inside another: [20, 50) after [0, 100) still ends at 100.
    if (!merged.empty() && sp.first <= merged.back().second) {
      merged.back().second = std::max(merged.back().second, sp.second);
    } else {
      merged.push_back(sp);
    }
  }
  return merged;
}

// The lambda keeps a view of the label, not a copy, so the text must outlive the renderer. The
// callers here pass string literals.
ClipRenderer default_renderer(std::string_view what) {
  return [what](const model::Session& s, std::uint64_t track, std::int64_t start, std::int64_t end) {
    return render_track_clips(s, track, start, end, what);
  };
}

}  // namespace

// The label is part of the signature but is left unnamed here, so it has no effect on the render.
tl::expected<ChannelBuffers, CommandError> render_track_clips(const model::Session& session, std::uint64_t track,
                                                              std::int64_t start, std::int64_t end, std::string_view) {
  return mix::render_track_offline(session, track, start, end);
}

// Limits a requested range to what the track can hold: from 0 up to one second past the end of its
// last clip, muted clips and clips of every kind included. With a last clip ending at 100000 and a
// rate of 48000, [-500, 900000) becomes [0, 148000). An unknown track gives an empty range at the
// start asked for.
std::pair<std::int64_t, std::int64_t> clamp_range_to_track(const model::Session& session, std::uint64_t track,
                                                                    std::int64_t start, std::int64_t end) {
  if (!session.track_by_id(track)) return {start, start};
  std::int64_t material = 0;
  if (const model::Playlist* p = active_playlist(session, track)) {
    for (const auto& c : p->clips) material = std::max(material, c.end());
  }
  const std::int64_t limit = sat_add(material, static_cast<std::int64_t>(session.sample_rate));
  const std::int64_t lo = std::min(std::max<std::int64_t>(start, 0), limit);
  // Taking the max with lo turns a reversed range, or one wholly past the limit, into an empty
  // range instead of one with a negative length.
  const std::int64_t hi = std::max(std::min(end, limit), lo);
  return {lo, hi};
}

tl::expected<std::vector<std::int64_t>, CommandError> find_track_transients(const model::Session& session,
                                                                            std::uint64_t track, std::int64_t start,
                                                                            std::int64_t end, float sensitivity) {
  return find_track_transients(session, track, start, end, sensitivity, default_renderer("transient detection"));
}

// Renders the clamped range, runs the detector on it and shifts the offsets it finds back to
// session positions. A failed render or detection returns its error.
tl::expected<std::vector<std::int64_t>, CommandError> find_track_transients(const model::Session& session,
                                                                            std::uint64_t track, std::int64_t start,
                                                                            std::int64_t end, float sensitivity,
                                                                            const ClipRenderer& render) {
  if (end <= start) {
    // No range: the session's whole content.
    const std::int64_t content = session.content_end();
    // The min and max keep start at or below end whatever the sign of the content end.
    start = std::min<std::int64_t>(0, content);
    end = std::max<std::int64_t>(0, content);
  }
  const auto [lo, hi] = clamp_range_to_track(session, track, start, end);
  auto audio = render(session, track, lo, hi);
  if (!audio) return tl::unexpected(audio.error());
  auto found = dsp::detect_transients(*audio, static_cast<float>(session.sample_rate), sensitivity);
  if (!found) return tl::unexpected(CommandError::failed(fmt::format("transient detection failed: {}", found.error())));
  std::vector<std::int64_t> out;
  out.reserve(found->size());
  // Offsets count from lo, the start of the rendered range. They are capped before the cast
  // because an unsigned value above INT64_MAX would turn negative.
  for (std::uint64_t offset : *found)
    out.push_back(sat_add(lo, static_cast<std::int64_t>(std::min<std::uint64_t>(offset, INT64_MAX))));
  return out;
}

// Converts the threshold from decibels to a linear amplitude once, so that feed can compare
// samples directly: -48 dB becomes 10^(-2.4), about 0.004. At -144 dB or below it becomes 0, and
// then every finite sample other than zero is loud.
SilenceScanner::SilenceScanner(float threshold_db, std::int64_t min_silence) {
  // A NaN threshold would make every comparison in feed false, and all the material would count as
  // silence.
  if (std::isnan(threshold_db)) threshold_db = kDefaultThresholdDb;
  scan_.threshold = threshold_db <= -144.0f ? 0.0f : std::pow(10.0f, std::min(threshold_db, 200.0f) / 20.0f);
  scan_.min_gap = static_cast<std::uint64_t>(std::max<std::int64_t>(min_silence, 0));
}

// Adds one rendered chunk to the scan. The open region and the last loud position live in scan_,
// so a region can run on from one call to the next. Chunks must come in rising order of offset,
// since the distance to the last loud frame is an unsigned subtraction.
void SilenceScanner::feed(std::span<const std::vector<float>> channels, std::uint64_t offset) {
  std::size_t frames = 0;
  for (const auto& c : channels) frames = std::max(frames, c.size());
  // Neighbouring loud frames are 1 apart, so a gap of 0 would close a region after every single
  // frame.
  const std::uint64_t gap = std::max<std::uint64_t>(scan_.min_gap, 1);
  // Which frames are loud, a block at a time (a NaN or infinite sample is
  // not), then the regions they open and close.
  constexpr std::size_t kBlock = 4096;
  // Left uninitialised, as the first n entries are cleared for each block and no entry past them
  // is read.
  std::array<std::uint8_t, kBlock> loud;
  const float threshold = scan_.threshold;
  for (std::size_t at = 0; at < frames; at += kBlock) {
    const std::size_t n = std::min(kBlock, frames - at);
    std::fill_n(loud.begin(), n, std::uint8_t{0});
    for (const auto& c : channels) {
      // Channels may differ in length. One that ends before this block gives m = 0 and takes no
      // part in it.
      const std::size_t m = c.size() > at ? std::min(n, c.size() - at) : 0;
      const float* x = c.data() + at;
      for (std::size_t i = 0; i < m; ++i) {
        const float a = std::fabs(x[i]);
        // A frame is loud if it is loud in at least one channel. NaN fails the first comparison
        // and infinity the second; the bitwise operators combine the results without a branch for
        // each sample.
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

// Moves the collected state out, which is why it can be called only on an rvalue; the scanner is
// spent afterwards. A region still open is handed over as open, with the last loud position and
// the total length beside it.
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

// Works in two halves: first the audio is rendered and measured, then the playlist is cut. Every
// error returns from the first half, before the playlist is touched. The result is the number of
// regions kept, so 0 can mean an unknown track as well as a range that was silent throughout and
// lost its audio.
tl::expected<std::uint64_t, CommandError> strip_silence(model::Session& session, std::uint64_t track,
                                                        std::int64_t start, std::int64_t end, float threshold_db,
                                                        std::int64_t min_length, std::int64_t pad_before,
                                                        std::int64_t pad_after, const ClipRenderer& render) {
  const model::Track* t = session.track_by_id(track);
  if (!t) return 0;
  const auto [a, d] = clamp_range_to_track(session, track, start, end);
  const auto material = audio_material(session, track, a, d);
  __int128 total = 0;
  for (const auto& m : material) total += static_cast<__int128>(m.second) - m.first;
  // The limit counts the merged clip material and not the range, so a few short clips spread over
  // many days still pass. At 48000 Hz it is 4147200000 frames.
  if (total > static_cast<__int128>(86400) * session.sample_rate) {
    return tl::unexpected(CommandError::bad_params("edit.strip_silence",
                                                   fmt::format("`{}` has more than a day of clips to scan", t->name)));
  }

  // Only unmuted audio is heard; the gaps between it count as silence.
  SilenceScanner scanner(threshold_db, min_length);
  // The chunk size is a total over all channels: a stereo track gets 524288 frames at a time. The
  // lower bound of 1 keeps the loop moving when there are more channels than samples in a chunk.
  const std::int64_t chunk = std::max<std::int64_t>(1, kScanChunk / channel_count(*t));
  for (const auto& [lo, hi] : material) {
    for (std::int64_t ws = lo; ws < hi; ws = sat_add(ws, chunk)) {
      const std::int64_t we = std::min(hi, sat_add(ws, chunk));
      auto audio = render(session, track, ws, we);
      if (!audio) return tl::unexpected(audio.error());
      // Positions in the scan are relative to a. The material is sorted and merged, so the offsets
      // rise from call to call as feed requires, and the holes between spans show up as distance
      // without being rendered.
      scanner.feed(*audio, static_cast<std::uint64_t>(ws - a));
      if (we == hi) break;
    }
  }
  // Negative padding counts as none. It has to be raised to 0 before the cast, or -1 would become
  // an enormous unsigned value.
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
    // The other clips are moved out before the split and put back after the removal, so neither
    // step ever sees them.
    std::erase_if(playlist->clips, [&](model::Clip& c) {
      if (std::holds_alternative<model::AudioContent>(c.content)) return false;
      others.push_back(std::move(c));
      return true;
    });
  }
  // The range ends are cut positions too, so that audio reaching across a or d is divided there
  // and its outer part is kept. One region [100, 200) in the range [0, 300) gives the cuts 0, 100,
  // 200 and 300.
  std::vector<std::int64_t> cuts{a};
  for (const auto& r : regions) {
    cuts.push_back(r.first);
    cuts.push_back(r.second);
  }
  cuts.push_back(d);
  split_clips_at_positions(session, track, cuts);

  std::vector<Span> silent;
  // Walks the regions and collects what lies between them. For the region [100, 200) in [0, 300)
  // that is [0, 100) and [200, 300); with no regions at all it is the whole range.
  std::int64_t at = a;
  for (const auto& r : regions) {
    if (r.first > at) silent.emplace_back(at, r.first);
    // The max stops the position from moving back if a region ends before an earlier one does.
    at = std::max(at, r.second);
  }
  if (d > at) silent.emplace_back(at, d);
  if (playlist) {
    remove_clips_within_ranges(playlist->clips, silent);
    if (!others.empty()) {
      playlist->clips.insert(playlist->clips.end(), std::make_move_iterator(others.begin()),
                             std::make_move_iterator(others.end()));
      // The clips were appended at the end, so the playlist order has to be restored.
      playlist->sort_clips();
    }
  }
  return regions.size();
}

tl::expected<std::uint64_t, CommandError> consolidate_clips(Engine& engine, std::string_view command,
                                                            std::uint64_t track, std::int64_t start, std::int64_t end) {
  return consolidate_clips(engine, command, track, start, end, default_renderer("consolidation"));
}

// Renders a range of an audio track into one new source and places a clip for it at the start of
// the range. Returns 1 when it did so and 0 when there was nothing to do: an unknown track,
// another kind of track or an empty range.
tl::expected<std::uint64_t, CommandError> consolidate_clips(Engine& engine, std::string_view command,
                                                            std::uint64_t track, std::int64_t start, std::int64_t end,
                                                            const ClipRenderer& render) {
  const model::Session& s = engine.session();
  const model::Track* t = s.track_by_id(track);
  // Video tracks keep their pictures: consolidation is for audio only.
  if (!t || t->kind != model::TrackKind::Audio) return 0;
  start = std::max<std::int64_t>(start, 0);
  // The saturating difference also holds for extreme values of end. Once start is at least 0 and
  // end lies above it, the plain subtractions further down cannot overflow.
  if (sat_sub(end, start) <= 0) return 0;
  // The budget is shared by the channels: stereo leaves 268435456 frames, which the message below
  // gives as 5592 s at 48000 Hz.
  const std::int64_t limit = kRenderBudget / channel_count(*t);
  if (sat_sub(end, start) > limit) {
    const double seconds = static_cast<double>(limit) / static_cast<double>(std::max<std::uint32_t>(1, s.sample_rate));
    return tl::unexpected(CommandError::bad_params(
        std::string(command),
        fmt::format("selection is too long to consolidate on `{}` (at most {:.0f} s)", t->name, seconds)));
  }
  // Reserved before rendering, so that a refusal comes before the samples are allocated. The hold
  // then goes along with the audio into store_rendered_audio.
  auto hold = reserve_render_memory(fmt::format("consolidating `{}`", t->name),
                                    static_cast<std::uint64_t>(end - start) * channel_count(*t));
  if (!hold) return tl::unexpected(hold.error());
  auto audio = render(s, track, start, end);
  if (!audio) return tl::unexpected(audio.error());
  const auto length = static_cast<std::size_t>(end - start);
  // The clip's length is taken from the range and not from the audio, so each channel must have
  // exactly that many frames.
  if (std::any_of(audio->begin(), audio->end(), [&](const auto& c) { return c.size() != length; })) {
    return tl::unexpected(CommandError::internal(std::string(command), "consolidate rendered the wrong length"));
  }
  // Built while t is still at hand: from the next line on the code works through the mutable
  // session and reads neither s nor t again.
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

// ---- clip renders ----

namespace {

// What a clip render reads: the clip without its fades, the channel count of
// its track, its source's audio and, with effects, its effect settings.
struct ClipRenderInputs {
  model::Clip bare;
  std::uint64_t channels = 0;
  std::uint32_t rate = 0;
  model::SharedSourceAudio audio;
  bool with_effects = false;
  std::vector<std::pair<std::string, double>> effects;

  // The comparison covers every member. Anything more that a clip render comes to depend on
  // belongs in this struct, or audio made from old values would pass as current.
  friend bool operator==(const ClipRenderInputs&, const ClipRenderInputs&) = default;
};

// Fades are left out of the render and stay on the clip. As the bare clip is also what gets
// compared, a change to the fades alone does not discard audio rendered ahead.
model::Clip without_fades(const model::Clip& clip) {
  model::Clip bare = clip;
  bare.fade_in = model::Fade{};
  bare.fade_out = model::Fade{};
  return bare;
}

// Used both when rendering ahead and when taking the result, so the two sides are gathered in the
// same way. A source without loaded audio leaves the audio member at its default.
ClipRenderInputs render_inputs(const model::Session& session, const model::Clip& clip, std::uint64_t channels,
                               bool with_effects) {
  ClipRenderInputs in;
  in.bare = without_fades(clip);
  in.channels = channels;
  in.rate = session.sample_rate;
  if (const auto* a = std::get_if<model::AudioContent>(&clip.content)) {
    const auto it = session.source_audio.find(a->source);
    if (it != session.source_audio.end()) in.audio = it->second;
  }
  in.with_effects = with_effects;
  if (with_effects) {
    if (auto settings = mix::clip_effect_settings(session, clip.id))
      for (const auto [name, value] : *settings) in.effects.emplace_back(std::string(name), value);
  }
  return in;
}

// Maps each clip id in the active playlists to its track and clip index, so that a run over many
// clips need not search for each one. The indices go stale once clips are added, removed or
// reordered. If an id occurs twice, the first place is kept.
std::unordered_map<std::uint64_t, ClipRenderRun::Place> clip_places(const model::Session& session) {
  std::unordered_map<std::uint64_t, ClipRenderRun::Place> places;
  for (std::size_t t = 0; t < session.tracks.size(); ++t) {
    const model::Playlist* p = session.tracks[t].active();
    if (!p) continue;
    for (std::size_t c = 0; c < p->clips.size(); ++c) places.try_emplace(p->clips[c].id, ClipRenderRun::Place{t, c});
  }
  return places;
}

// One pointer per thread: renders put in force on one thread are not visible to commands on
// another.
thread_local const ClipRendersAhead* t_renders_ahead = nullptr;

}  // namespace

struct ClipRendersAhead::Impl {
  std::shared_ptr<const model::Session> session;
  std::vector<std::uint64_t> ids;
  bool with_effects = true;
  // Index of the next id to try. Clips that were passed over count as well, so done() reports
  // progress through the list and not the number of renders.
  std::size_t next = 0;
  std::unordered_map<std::uint64_t, ClipRenderRun::Place> places;
  struct Rendered {
    ClipRenderInputs inputs;
    std::optional<ChannelBuffers> audio;  // until the command takes it
    platform::AudioMemoryHold hold;       // the memory the audio takes
  };
  std::unordered_map<std::uint64_t, Rendered> rendered;
};

struct ClipRenderRun::Paths {
  explicit Paths(const model::Session& session) : numbers(session) {}
  AudioPathNumbers numbers;
};

ClipRenderRun::ClipRenderRun(const Engine& engine, const ClipRendersAhead* ahead)
    : places_(clip_places(engine.session())), ahead_(ahead) {}

// Defined here, where Paths is complete, as destroying the pointer to it requires.
ClipRenderRun::~ClipRenderRun() = default;

std::optional<ClipRenderRun::Place> ClipRenderRun::find(std::uint64_t clip_id) const {
  const auto it = places_.find(clip_id);
  if (it == places_.end()) return std::nullopt;
  return it->second;
}

// Checks the indices against the session as it is now and returns null when they no longer fit. It
// does not compare the clip's id, so the order of clips must not change during a run.
model::Clip* ClipRenderRun::clip_at(model::Session& session, const Place& place) const {
  if (place.track >= session.tracks.size()) return nullptr;
  model::Playlist* p = session.tracks[place.track].active();
  return p && place.clip < p->clips.size() ? &p->clips[place.clip] : nullptr;
}

const model::Clip* ClipRenderRun::clip_at(const model::Session& session, const Place& place) const {
  if (place.track >= session.tracks.size()) return nullptr;
  const model::Playlist* p = session.tracks[place.track].active();
  return p && place.clip < p->clips.size() ? &p->clips[place.clip] : nullptr;
}

std::string ClipRenderRun::source_path(const model::Session& session, std::string_view name) {
  // Built at the first request and kept for the rest of the run, so later names go through the
  // same numbering instead of reading the session again.
  if (!paths_) paths_ = std::make_unique<Paths>(session);
  return paths_->numbers.take(source_name_from(name));
}

// Hands over audio rendered ahead, once per clip. It gives nothing if no renders are attached, the
// clip was not rendered, the audio is already taken or the inputs have changed since; the caller
// then renders the clip itself.
std::optional<ClipRenderRun::Ahead> ClipRenderRun::take_ahead(const model::Session& session, const model::Clip& clip,
                                                               std::uint64_t channels, bool with_effects) {
  if (!ahead_) return std::nullopt;
  const auto it = ahead_->impl_->rendered.find(clip.id);
  if (it == ahead_->impl_->rendered.end() || !it->second.audio) return std::nullopt;
  if (!(it->second.inputs == render_inputs(session, clip, channels, with_effects))) return std::nullopt;
  Ahead taken{std::move(*it->second.audio), std::move(it->second.hold)};
  // Moving out of an optional leaves it engaged, so without the reset a second request would
  // receive emptied buffers. The entry itself stays, and step() will not render the clip again.
  it->second.audio.reset();
  return taken;
}

// Replaces an audio clip's content with a render that has its gain, envelope and stretch worked
// in. False means there was nothing to render, as when the clip is gone or is not audio; errors
// return before the clip is changed.
tl::expected<bool, CommandError> render_clip_gain(Engine& engine, std::string_view command, std::uint64_t clip_id,
                                                  ClipRenderRun& run, bool with_effects) {
  const auto place = run.find(clip_id);
  if (!place) return false;
  const model::Session& s = engine.session();
  const model::Clip* found = run.clip_at(s, *place);
  if (!found || !std::holds_alternative<model::AudioContent>(found->content)) return false;
  const model::Track& t = s.tracks[place->track];
  const std::uint64_t channels = static_cast<std::uint64_t>(channel_count(t));
  const std::int64_t limit = kRenderBudget / channel_count(t);
  if (auto ok = check_too_long(s.sample_rate, command, found->name, "render", found->length, limit); !ok)
    return tl::unexpected(ok.error());

  // The clip alone, without fades: those stay on the clip. Rendered from
  // what it needs, never from a copy of the whole session, once its memory
  // is taken (audio rendered ahead brings the memory it took).
  ChannelBuffers audio;
  platform::AudioMemoryHold hold;
  if (auto ahead = run.take_ahead(s, *found, channels, with_effects)) {
    audio = std::move(ahead->audio);
    hold = std::move(ahead->hold);
  } else {
    auto reserved = reserve_render_memory(fmt::format("the render of `{}`", found->name),
                                          static_cast<std::uint64_t>(std::max<std::int64_t>(found->length, 0)) *
                                              channels);
    if (!reserved) return tl::unexpected(reserved.error());
    hold = std::move(*reserved);
    audio = mix::render_clip_offline(s, without_fades(*found), channels, with_effects);
  }
  const std::string name = fmt::format("{}_gain", found->name);

  model::Session& w = engine.session_mut();
  audio_io::DecodedAudio decoded{std::move(audio), w.sample_rate};
  auto source = store_rendered_audio(w, name, std::move(decoded), run.source_path(w, name), model::FileFormat::Wav,
                                     std::move(hold));
  if (!source) return tl::unexpected(source.error());
  // Looked up afresh, because `found` came from the read-only session and a new source has been
  // stored since.
  model::Clip* c = run.clip_at(w, *place);
  if (!c) return false;
  // The new audio already contains the gain, the envelope and the stretch. Leaving them set would
  // apply them a second time.
  c->content = model::AudioContent{*source, 0};
  c->gain_db = 0.0f;
  c->gain_env.clear();
  c->stretch = 1.0;
  return true;
}

ClipRendersAhead::ClipRendersAhead(std::shared_ptr<const model::Session> session, std::vector<std::uint64_t> clip_ids,
                                   bool with_effects)
    : impl_(std::make_unique<Impl>()) {
  // Has to come before the next line, which moves the session pointer away.
  impl_->places = clip_places(*session);
  impl_->session = std::move(session);
  impl_->ids = std::move(clip_ids);
  impl_->with_effects = with_effects;
}

ClipRendersAhead::~ClipRendersAhead() = default;
ClipRendersAhead::ClipRendersAhead(ClipRendersAhead&&) noexcept = default;
ClipRendersAhead& ClipRendersAhead::operator=(ClipRendersAhead&&) noexcept = default;

// Handles one id per call and returns whether more are left, so the caller can stop or report
// progress in between. The ids 7, 7, 9 take three calls, returning true, true and false, and the
// second 7 is not rendered again.
bool ClipRendersAhead::step() {
  Impl& m = *impl_;
  if (m.next >= m.ids.size()) return false;
  // Advanced before anything is checked, so a clip that cannot be rendered never holds up the
  // list.
  const std::uint64_t id = m.ids[m.next++];
  const auto place = m.places.find(id);
  if (place != m.places.end() && !m.rendered.count(id)) {
    const model::Session& s = *m.session;
    // The places were built from this same const session, so the playlist and the indices need no
    // further checks.
    const model::Playlist* p = s.tracks[place->second.track].active();
    const model::Clip& clip = p->clips[place->second.clip];
    const model::Track& t = s.tracks[place->second.track];
    // Clips the command refuses or skips (too long, past the memory for
    // audio) are left to it.
    const auto channels = static_cast<std::uint64_t>(channel_count(t));
    if (std::holds_alternative<model::AudioContent>(clip.content) && clip.length <= kRenderBudget / channel_count(t)) {
      if (auto hold = reserve_render_memory(clip.name, static_cast<std::uint64_t>(std::max<std::int64_t>(clip.length, 0)) *
                                                           channels)) {
        Impl::Rendered r{render_inputs(s, clip, channels, m.with_effects), std::nullopt, std::move(*hold)};
        // Renders the very copy kept in the inputs, so what take_ahead compares later is what was
        // rendered.
        r.audio = mix::render_clip_offline(s, r.inputs.bare, channels, m.with_effects);
        m.rendered.emplace(id, std::move(r));
      }
    }
  }
  return m.next < m.ids.size();
}

std::size_t ClipRendersAhead::done() const { return impl_->next; }
std::size_t ClipRendersAhead::total() const { return impl_->ids.size(); }

// Saves the pointer in force before setting its own, and the destructor puts it back, so uses can
// be nested. They must end in reverse order on the same thread, and `ahead` must outlive them.
UseRendersAhead::UseRendersAhead(const ClipRendersAhead& ahead) : outer_(t_renders_ahead) { t_renders_ahead = &ahead; }
UseRendersAhead::~UseRendersAhead() { t_renders_ahead = outer_; }
const ClipRendersAhead* UseRendersAhead::in_force() { return t_renders_ahead; }

}  // namespace ostrel::engine
