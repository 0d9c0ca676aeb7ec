#include "ostrel/engine/track_commit.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "ostrel/engine/engine.hpp"
#include "ostrel/engine/gather.hpp"
#include "ostrel/engine/rendered_audio.hpp"
#include "ostrel/engine/track_material.hpp"
#include "ostrel/mix/offline_render.hpp"
#include "ostrel/platform/saturating.hpp"

namespace ostrel::engine {

namespace {

constexpr std::string_view kCommand = "track.commit";
// Ambisonics beyond third order has more channels than a commit renders.
constexpr std::uint32_t kMaxCommitChannels = 16;

CommandError bad(std::string message) { return CommandError::bad_params(std::string(kCommand), std::move(message)); }

bool commits(model::TrackKind kind) {
  using K = model::TrackKind;
  return kind == K::Audio || kind == K::Aux || kind == K::Instrument || kind == K::Folder;
}

// Puts `track` below `anchor` and everything nested in it.
void place_after(model::Session& s, std::uint64_t track, std::uint64_t anchor) {
  auto& tracks = s.tracks;
  auto it = std::find_if(tracks.begin(), tracks.end(), [&](const model::Track& t) { return t.id == track; });
  if (it == tracks.end()) return;
  model::Track moving = std::move(*it);
  tracks.erase(it);
  auto at = std::find_if(tracks.begin(), tracks.end(), [&](const model::Track& t) { return t.id == anchor; });
  if (at != tracks.end()) {
    ++at;
    while (at != tracks.end() && is_nested_in(tracks, *at, anchor)) ++at;
  }
  tracks.insert(at, std::move(moving));
}

// What committing one track renders: its length (from 0 to two seconds past
// its last clip) and the samples over the channels the render holds.
struct CommitRender {
  std::int64_t length = 0;
  std::uint64_t samples = 0;
};

// None when the track commits nothing (another kind of track, no clips).
tl::expected<std::optional<CommitRender>, CommandError> plan_commit(const model::Session& now, std::uint64_t track) {
  const model::Track* t = now.track_by_id(track);
  if (!t || !commits(t->kind)) return std::nullopt;
  const std::int64_t end = track_material_end(now, track);
  if (end <= 0) return std::nullopt;

  const model::ChannelFormat format = t->format;
  const std::uint32_t channels = format.channels();
  if (channels > kMaxCommitChannels) {
    return tl::unexpected(bad(fmt::format("track commit supports at most {} channels; cannot render {}",
                                          kMaxCommitChannels, format.label())));
  }
  // A Mono track renders through a stereo output, so it counts as two.
  const std::uint32_t held = std::max<std::uint32_t>(2, channels);
  const std::int64_t tail = static_cast<std::int64_t>(now.sample_rate) * 2;
  const std::int64_t length = platform::sat_add(end, tail);
  if (length == platform::kI64Max || length < 0 || static_cast<std::uint64_t>(length) > kCommitSampleBudget / held) {
    return tl::unexpected(bad(fmt::format("`{}` is too long to commit within the offline render limit", t->name)));
  }
  return CommitRender{length, static_cast<std::uint64_t>(length) * held};
}

}  // namespace

tl::expected<void, CommandError> check_commit_request(const Engine& engine, std::span<const std::uint64_t> tracks) {
  std::uint64_t total = 0;
  std::size_t rendering = 0;
  for (std::uint64_t track : tracks) {
    auto plan = plan_commit(engine.session(), track);
    if (!plan) return tl::unexpected(plan.error());
    if (!*plan) continue;
    // Each is at most the budget (2^29): no list of tracks can overflow this.
    total += (*plan)->samples;
    ++rendering;
  }
  if (total > kCommitSampleBudget) {
    return tl::unexpected(bad(fmt::format(
        "{} tracks together are too long to commit within the offline render limit; commit fewer at a time",
        rendering)));
  }
  return {};
}

tl::expected<std::optional<std::uint64_t>, CommandError> commit_track_render(Engine& engine, std::uint64_t track) {
  const model::Session& now = engine.session();
  auto plan = plan_commit(now, track);
  if (!plan) return tl::unexpected(plan.error());
  if (!*plan) return std::nullopt;
  const model::Track* t = now.track_by_id(track);
  const model::ChannelFormat format = t->format;
  const std::uint32_t channels = format.channels();
  const std::int64_t length = (*plan)->length;
  auto hold = reserve_render_memory(fmt::format("the commit of `{}`", t->name), (*plan)->samples);
  if (!hold) return tl::unexpected(hold.error());

  std::vector<std::vector<float>> rendered = mix::render_track_commit(now, track, 0, length);
  const bool complete = rendered.size() == channels &&
                        std::all_of(rendered.begin(), rendered.end(), [&](const std::vector<float>& c) {
                          return c.size() == static_cast<std::size_t>(length);
                        });
  if (!complete) return tl::unexpected(CommandError::failed("track commit did not render the complete channel format and range"));

  const std::string name = fmt::format("{}.cm", t->name);
  const model::Track committed = *t;
  model::Session& s = engine.session_mut();
  auto source = store_rendered_audio(s, name, audio_io::DecodedAudio{std::move(rendered), s.sample_rate},
                                     std::nullopt, model::FileFormat::Wav, std::move(*hold));
  if (!source) return tl::unexpected(source.error());
  auto added = s.add_track(model::TrackKind::Audio, format, name);
  if (!added) return tl::unexpected(CommandError::failed(added.error().message()));
  // Beside the committed track and at its folder level, so a folder keeps
  // its run of members.
  s.track_by_id(*added)->folder = committed.folder;
  place_after(s, *added, track);
  auto clip_id = s.new_id();
  if (!clip_id) return tl::unexpected(CommandError::failed(clip_id.error().message()));

  model::Track& out = *s.track_by_id(*added);
  out.mixer.volume_db = committed.mixer.volume_db;
  out.mixer.output = committed.mixer.output;
  out.mixer.sends = committed.mixer.sends;
  // What the render left out: pan, surround position and the automation of
  // fader, pan, mute and sends. Plug-in lanes (trim among them) are in it.
  out.mixer.pan = committed.mixer.pan;
  out.mixer.surround = committed.mixer.surround;
  for (const auto& lane : committed.automation) {
    if (lane.param.tag != model::AutoParam::Tag::Plugin) out.automation.push_back(lane);
  }
  if (model::Playlist* lane = out.active()) {
    model::Clip clip;
    clip.id = *clip_id;
    clip.name = name;
    clip.start = 0;
    clip.length = std::max<std::int64_t>(length, 1);
    clip.content = model::AudioContent{*source, 0};
    lane->clips.push_back(std::move(clip));
  }
  model::Track& old = *s.track_by_id(track);
  old.hidden = true;
  old.inactive = true;
  return std::optional<std::uint64_t>(*added);
}

}  // namespace ostrel::engine
