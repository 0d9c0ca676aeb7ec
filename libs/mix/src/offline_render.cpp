/*
 * Renders sessions, tracks and clips into memory outside live playback. OfflineRender drives its
 * own MixEngine block by block, learns the latency from the first block, drops that many frames
 * from the front and runs on by as many at the end. Tracks and clips can also be rendered at clip
 * level without the engine, by adding up clip audio and running the clips' effects.
 * render_track_commit uses the full engine on a copy of the session in which one track is left
 * active with neutral mixer settings. The session passed in is not changed.
 */
#include "ostrel/mix/offline_render.hpp"

#include <algorithm>
#include <cmath>

#include "ostrel/mix/pan_matrix.hpp"
#include "ostrel/platform/heap.hpp"
#include "ostrel/platform/saturating.hpp"

namespace ostrel::mix {
namespace {

using platform::sat_add;
using platform::sat_sub;

constexpr std::size_t kEffectBlock = 4096;
// The square root of one half: a signal put on both sides at this gain keeps its total power.
constexpr float kRootHalf = 0.70710677f;

// The number of frames per channel for [start, end), 0 if the range is empty or reversed. The
// sample limit covers all channels together, so two channels may each have half of it.
std::uint64_t range_length(std::int64_t start, std::int64_t end, std::uint64_t channels) {
  const std::int64_t d = sat_sub(end, start);
  if (d <= 0 || channels == 0) return 0;
  return std::min<std::uint64_t>(static_cast<std::uint64_t>(d), kOfflineSampleLimit / channels);
}

using Spans = std::vector<std::span<float>>;

Spans spans_of(ChannelBufferList& buffers, std::size_t from, std::size_t count) {
  Spans spans;
  spans.reserve(buffers.size());
  for (auto& b : buffers) {
    // Clamping makes a range past the end an empty span. For a buffer of 10 samples, from = 8 and
    // count = 4 give a span of 2.
    const std::size_t begin = std::min(from, b.size());
    spans.emplace_back(b.data() + begin, std::min(count, b.size() - begin));
  }
  return spans;
}

}  // namespace

// An unknown bus gives 0 channels, which leaves OfflineRender with length 0, so next_block ends at
// once.
std::uint64_t render_channel_count(const model::Session& session, std::uint64_t kind, std::uint64_t bus) {
  if (kind == kRenderBus) {
    const model::Bus* b = session.bus_by_id(bus);
    return b != nullptr ? b->format.channels() : 0;
  }
  return main_channel_count(session);
}

OfflineRender::OfflineRender(const model::Session& session, std::uint64_t kind_, std::uint64_t bus_,
                             std::int64_t start_, std::int64_t end, std::uint32_t max_block)
    : kind(kind_), bus(bus_), engine(static_cast<float>(session.sample_rate), max_block), start(start_) {
  const std::uint64_t channels = render_channel_count(session, kind, bus);
  // Sized by the engine's max_block, which may differ from the argument because the engine clamps
  // it.
  buffers.assign(channels, std::vector<float>(engine.max_block, 0.0f));
  const std::int64_t d = sat_sub(end, start);
  length = channels > 0 && d >= 0 ? static_cast<std::uint64_t>(d) : 0;
}

// Renders the next block and reports how many of its frames are wanted. Callers go on until
// nullopt; a block with 0 frames lies wholly inside the latency and is not the end.
std::optional<OfflineBlock> OfflineRender::next_block(const model::Session& session) {
  if (position >= length) return std::nullopt;
  const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(engine.max_block, length - position));
  const std::int64_t at = sat_add(start, static_cast<std::int64_t>(std::min<std::uint64_t>(position, platform::kI64Max)));
  if (kind == kRenderBus) {
    engine.process(session, at, n, {});
    // The bus is copied after process(), since the next call clears it. Silence goes in first, so
    // a bus that is missing or has fewer channels gives zeros and not the previous block.
    for (auto& b : buffers) std::fill_n(b.begin(), std::min(n, b.size()), 0.0f);
    const auto found = engine.bus_buffers.find(bus);
    if (found != engine.bus_buffers.end()) {
      const auto& source = found->second.buffers;
      for (std::size_t i = 0; i < std::min(source.size(), buffers.size()); ++i) {
        for (std::size_t t = 0; t < n && t < buffers[i].size(); ++t) {
          const float v = t < source[i].size() ? source[i][t] : 0.0f;
          // process() filters non-finite samples only on its way to the outputs, so a bus taken
          // directly needs its own check.
          buffers[i][t] = std::isfinite(v) ? v : 0.0f;
        }
      }
    }
  } else {
    std::vector<std::span<float>> outputs;
    outputs.reserve(buffers.size());
    for (auto& b : buffers) outputs.emplace_back(b);
    engine.process(session, at, n, outputs);
  }
  const std::uint64_t old = position;
  // The latency is known only once the engine has processed a block. A bus is taken before the
  // masters, so it counts the sources' latency, plus the returns' if a return feeds it; the main
  // mix counts the total.
  if (old == 0) {
    if (kind == kRenderBus) {
      skip = engine.source_latency;
      if (std::find(engine.aux_output_busses.begin(), engine.aux_output_busses.end(), bus) !=
          engine.aux_output_busses.end())
        skip += engine.return_latency;
    } else {
      skip = engine.total_latency;
    }
    // What is dropped in front is rendered on at the end. For 100 frames and a skip of 30, the
    // first block gives 70 and a second one of 30 completes the 100. The sum stops at the largest
    // value instead of wrapping.
    length = length > ~std::uint64_t{0} - skip ? ~std::uint64_t{0} : length + skip;
  }
  position += n;
  // How much of this block is still latency. With a skip of 1500 and blocks of 1024, the first
  // drops all 1024 and the second drops 476, leaving 548.
  const std::size_t d = skip > old ? static_cast<std::size_t>(std::min<std::uint64_t>(n, skip - old)) : 0;
  if (d > 0 && d < n) {
    for (auto& b : buffers)
      if (b.size() >= n) std::copy(b.begin() + static_cast<std::ptrdiff_t>(d), b.begin() + static_cast<std::ptrdiff_t>(n), b.begin());
  }
  return OfflineBlock{buffers, n - d};
}

// Up to two channels come back as they are. More are folded into two by the gains of each speaker
// label. Ambisonic formats, and any whose labels do not match the channel count, put the first
// channel alone on both sides.
ChannelBufferList downmix_to_stereo(model::ChannelFormat format, std::span<const std::vector<float>> channels) {
  if (channels.size() <= 2) return ChannelBufferList(channels.begin(), channels.end());
  std::size_t longest = 0;
  for (const auto& c : channels) longest = std::max(longest, c.size());
  ChannelBufferList out(2, std::vector<float>(longest, 0.0f));
  const auto labels = format.is_ambisonics() ? std::span<const dsp::SpeakerLabel>{}
                                             : dsp::format_speaker_labels(layout_index(format));
  const auto add = [&](const std::vector<float>& in, float left, float right) {
    const std::size_t n = std::min(in.size(), longest);
    for (std::size_t k = 0; k < n; ++k) {
      out[0][k] += in[k] * left;
      out[1][k] += in[k] * right;
    }
  };
  if (labels.size() == channels.size()) {
    for (std::size_t i = 0; i < channels.size(); ++i) {
      const auto [l, r] = stereo_fold_down_gains(labels[i]);
      if (l != 0.0f || r != 0.0f) add(channels[i], l, r);
    }
  } else {
    add(channels[0], kRootHalf, kRootHalf);
  }
  return out;
}

namespace {

// Adds one clip at clip level over [start, start + length): its audio, gain,
// envelope and fades, then its effects when `with_effects` and it has any.
void add_clip_at_level(const model::Session& session, const model::Clip& clip, std::int64_t start,
                       std::size_t length, std::uint64_t channels, bool with_effects, ChannelBufferList& out) {
  // Without effects the clip is mixed straight into `out`. With effects it needs a buffer of its
  // own, or the chain would also process the clips already added there.
  const auto settings = with_effects ? clip_effect_settings(session, clip.id) : std::nullopt;
  if (!settings) {
    mix_clip_audio(session.source_audio, clip, start, length, spans_of(out, 0, length));
    return;
  }
  ChannelBufferList scratch(channels, std::vector<float>(length, 0.0f));
  mix_clip_audio(session.source_audio, clip, start, length, spans_of(scratch, 0, length));
  ClipEffectChain chain;
  chain.channels = channels;
  chain.rate = static_cast<float>(session.sample_rate);
  update_clip_effect_chain(chain, *settings, true);
  // The chain keeps its state from one pass to the next, so the passes must run in order. A clip
  // of 10000 frames takes 4096, 4096 and 1808.
  for (std::size_t from = 0; from < length; from += kEffectBlock) {
    const std::size_t count = std::min<std::size_t>(kEffectBlock, length - from);
    // A chain that produces a non-finite sample silences that block and
    // the rest of the clip.
    run_clip_effect_chain(chain, spans_of(scratch, from, count), count);
  }
  for (std::size_t c = 0; c < std::min(scratch.size(), out.size()); ++c) {
    if (out[c].size() < length) continue;
    for (std::size_t k = 0; k < length; ++k) out[c][k] += scratch[c][k];
  }
}

}  // namespace

ChannelBufferList render_track_offline(const model::Session& session, std::uint64_t track_id, std::int64_t start,
                                       std::int64_t end) {
  const model::Track* track = session.track_by_id(track_id);
  // An unknown track gives an empty list, while a track without an active playlist gives silence
  // of the full length.
  if (track == nullptr) return {};
  const std::uint64_t channels = track->format.channels();
  const std::uint64_t length = range_length(start, end, channels);
  // A whole track's range can be long: its pages are readied in one go
  // rather than faulted in one by one as the clips are added.
  ChannelBufferList out;
  out.reserve(channels);
  for (std::uint64_t c = 0; c < channels; ++c) out.push_back(platform::large_buffer<float>(length));
  const model::Playlist* playlist = track->active();
  if (playlist == nullptr) return out;
  for (const auto& clip : playlist->clips) {
    // Both ranges leave out their end: a clip covering 100 to 200 does not touch a render that
    // starts at 200.
    if (clip.muted || !(clip.start < end && sat_add(clip.start, clip.length) > start)) continue;
    add_clip_at_level(session, clip, start, length, channels, true, out);
  }
  return out;
}

ChannelBufferList render_clip_offline(const model::Session& session, const model::Clip& clip, std::uint64_t channels,
                                      bool with_effects) {
  const std::uint64_t length = range_length(clip.start, sat_add(clip.start, clip.length), channels);
  ChannelBufferList out;
  out.reserve(channels);
  for (std::uint64_t c = 0; c < channels; ++c) out.push_back(platform::large_buffer<float>(length));
  add_clip_at_level(session, clip, clip.start, length, channels, with_effects, out);
  return out;
}

ChannelBufferList render_track_commit(const model::Session& session, std::uint64_t track_id, std::int64_t start,
                                      std::int64_t end) {
  // All changes go into this copy. The same object is passed to the engine for each block, so it
  // counts as one session there.
  model::Session copy = session;
  using Layout = model::ChannelFormat::Layout;
  model::ChannelFormat format(Layout::Stereo);
  bool mono = false;
  if (const model::Track* t = session.track_by_id(track_id)) {
    format = t->format;
    mono = format.layout == Layout::Mono;
    // A mono track is rendered through a stereo main output, and the right side is dropped at the
    // end.
    if (mono) format = Layout::Stereo;
  }
  copy.outputs = {model::OutputPath{"Out", 0, format}};
  for (auto& t : copy.tracks) {
    if (t.id != track_id) {
      t.inactive = true;
      continue;
    }
    t.mixer.volume_db = 0.0f;
    t.mixer.mute = false;
    t.mixer.solo = false;
    t.mixer.output = model::Route::main();
    // A Mono track panned hard left reaches the left output at unity under
    // every pan law; that side alone is its render.
    t.mixer.pan = t.format.layout == Layout::Mono ? std::vector<float>{-1.0f} : std::vector<float>{-1.0f, 1.0f};
    // Volume, pan and other mixer lanes would override the neutral settings above; the plugin
    // lanes stay because they shape the sound of the inserts.
    std::erase_if(t.automation,
                  [](const model::AutomationLane& lane) { return lane.param.tag != model::AutoParam::Tag::Plugin; });
    for (auto& send : t.mixer.sends) send.reset();
    t.mixer.surround.reset();
  }
  const std::uint64_t channels = main_channel_count(copy);
  const std::uint64_t length = range_length(start, end, channels);
  ChannelBufferList result(channels);
  for (auto& c : result) c.reserve(length);
  // The end is derived from the capped length, so the job produces no more frames than were
  // reserved in `result`.
  OfflineRender job(copy, 0, 0, start, sat_add(start, static_cast<std::int64_t>(length)), 1024);
  // New inserts would glide from their defaults to the track's settings over
  // the first block; one frame hands them the settings, a reset settles them.
  if (length > 0) {
    ChannelBufferList scratch(channels, std::vector<float>(1, 0.0f));
    std::vector<std::span<float>> outputs(scratch.begin(), scratch.end());
    // This goes to the engine directly, not through next_block, so the job's own position stays 0
    // and the render still begins at `start`.
    job.engine.process(copy, start, 1, outputs);
    job.engine.reset_plugins();
  }
  while (auto block = job.next_block(copy)) {
    for (std::size_t c = 0; c < std::min(result.size(), block->buffers.size()); ++c) {
      const auto& b = block->buffers[c];
      if (b.size() < block->frames) continue;
      // Only the first `frames` samples count; the buffers are a full block long and hold older
      // samples behind them.
      result[c].insert(result[c].end(), b.begin(), b.begin() + static_cast<std::ptrdiff_t>(block->frames));
    }
  }
  if (mono) result.resize(1);
  return result;
}

}  // namespace ostrel::mix
