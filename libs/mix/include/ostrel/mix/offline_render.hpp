#pragma once
// Rendering away from the audio device, on the caller's thread with a
// private engine: the mix or one bus (bounces, loudness analysis) with the
// plug-in latency removed from the start, one track through its inserts
// (commits), one track's clips alone (consolidation, clip processing), and
// the stereo fold-down of a rendered block.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "ostrel/mix/mix_engine.hpp"
#include "ostrel/model/session.hpp"

namespace ostrel::mix {

// Samples over all channels that a whole-track render holds at most.
inline constexpr std::uint64_t kOfflineSampleLimit = 536870912;

// What render kind 1 means: one bus; any other kind renders the main mix.
inline constexpr std::uint64_t kRenderBus = 1;

// One block of a job: valid until the next call.
struct OfflineBlock {
  std::span<const std::vector<float>> buffers;
  std::size_t frames = 0;
};

// Channels a job of that kind produces: the bus's format (ambisonics up to
// 64; 0 for an unknown bus), else the main channel count.
std::uint64_t render_channel_count(const model::Session& session, std::uint64_t kind, std::uint64_t bus);

class OfflineRender {
 public:
  OfflineRender(const model::Session& session, std::uint64_t kind, std::uint64_t bus, std::int64_t start,
                std::int64_t end, std::uint32_t max_block);

  // The next block, or none when the job is complete. A block that lies
  // wholly within the latency comes back with 0 frames. `session` must be
  // the one the job was made with.
  std::optional<OfflineBlock> next_block(const model::Session& session);

  std::uint64_t kind;
  std::uint64_t bus;
  MixEngine engine;
  ChannelBufferList buffers;
  std::int64_t start;
  std::uint64_t position = 0;
  std::uint64_t length = 0;
  std::uint64_t skip = 0;
};

// Folds a block of at least 3 channels to stereo; 2 or fewer pass as copies.
ChannelBufferList downmix_to_stereo(model::ChannelFormat format, std::span<const std::vector<float>> channels);

// The clips of one track over [start, end): clip audio, gain, fades and clip
// effects, no mixer. Empty for an unknown track.
ChannelBufferList render_track_offline(const model::Session& session, std::uint64_t track_id, std::int64_t start,
                                       std::int64_t end);

// One clip alone over its own span, as it is given (muted or not): its
// audio, gain, envelope and fades, and its clip effects when `with_effects`
// (nothing else of the session is heard); `channels` buffers, each at most
// the whole-track limit long.
ChannelBufferList render_clip_offline(const model::Session& session, const model::Clip& clip, std::uint64_t channels,
                                      bool with_effects);

// One track alone through its inserts and instrument, in a changed copy of
// the session (fader at 0 dB, no sends, to a main output of its own format).
// A Mono track comes back as one channel: rendered panned hard left, the
// left output.
ChannelBufferList render_track_commit(const model::Session& session, std::uint64_t track_id, std::int64_t start,
                                      std::int64_t end);

}  // namespace ostrel::mix
