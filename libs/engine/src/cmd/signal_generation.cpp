// Generated audio (test tones, noise) as new clips on audio tracks. Every
// limit is checked for all tracks before any audio is made.
#include <algorithm>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "edit_common.hpp"
#include "offline_handlers.hpp"
#include "ostrel/engine/clip_edits.hpp"
#include "ostrel/engine/export_checks.hpp"
#include "ostrel/engine/json_forms.hpp"
#include "ostrel/engine/rendered_audio.hpp"

namespace ostrel::engine::cmd {

namespace {

// Also used as the command name in the error texts, whichever kind of signal is being generated.
constexpr std::string_view kId = "offline_fx.process";

// Null both for an unknown id and for a track that is not audio, so the two loops below skip the
// same targets.
const model::Track* audio_track(const model::Session& s, std::uint64_t id) {
  const model::Track* t = s.track_by_id(id);
  return t && t->kind == model::TrackKind::Audio ? t : nullptr;
}

// Never below 1, because the callers divide the render limit by it.
std::int64_t channels_of(const model::Track& t) { return std::max<std::int64_t>(t.format.channels(), 1); }

}  // namespace

CommandResult generate_signal(Engine& e, const Json& p, std::string_view process, const ProcessParams& process_params,
                              std::int64_t start, std::int64_t end) {
  auto targets = resolve_tracks_or_selection(e, kId, p);
  if (!targets) return tl::unexpected(targets.error());
  const std::int64_t length = end - start;
  const std::uint32_t rate = e.session().sample_rate;

  // One allowance shared by all targets, counted in samples over all channels: 1000 frames on a
  // stereo track use up 2000.
  std::int64_t budget = kOfflineRenderLimit;
  for (std::uint64_t id : *targets) {
    const model::Track* t = audio_track(e.session(), id);
    if (!t) continue;
    const std::int64_t c = channels_of(*t);
    // The length allowed for one track shrinks with its channel count, so a stereo track gets half
    // the frames of a mono one.
    if (auto ok = check_too_long(rate, kId, t->name, "generate on", length, kOfflineRenderLimit / c); !ok) {
      return tl::unexpected(ok.error());
    }
    // Compared before the subtraction, so the remaining budget does not drop below zero.
    if (c * length > budget) return bad(kId, "too much audio to generate in one command");
    budget -= c * length;
  }

  std::vector<std::uint64_t> created;
  for (std::uint64_t id : *targets) {
    const model::Track* t = audio_track(e.session(), id);
    if (!t) continue;
    const std::int64_t c = channels_of(*t);
    const std::string name = fmt::format("{}-{}", t->name, process_tag(process));
    // The memory is reserved before the buffers exist, so a refusal comes before the large
    // allocation. The reservation then moves on with the finished audio.
    auto hold = reserve_render_memory(fmt::format("generating on `{}`", t->name),
                                      static_cast<std::uint64_t>(c) * static_cast<std::uint64_t>(length));
    if (!hold) return tl::unexpected(hold.error());
    // One zeroed vector per channel, handed to the processor to work on in place.
    ProcessBuffers buffers(
        static_cast<std::size_t>(c),
        std::vector<float>(static_cast<std::size_t>(std::min(kOfflineRenderLimit / c, length)), 0.0f));
    if (auto r = process_with_builtin_plugin(kId, process, process_params, buffers, rate); !r) {
      return tl::unexpected(r.error());
    }
    // Read now, because the buffers are moved away in the store call below.
    const auto frames = static_cast<std::int64_t>(buffers.front().size());
    model::Session& s = e.session_mut();
    auto source = store_rendered_audio(s, name, audio_io::DecodedAudio{std::move(buffers), rate}, std::nullopt,
                                       model::FileFormat::Wav, std::move(*hold));
    if (!source) return tl::unexpected(source.error());
    auto clip_id = s.new_id();
    if (!clip_id) return tl::unexpected(CommandError::failed(clip_id.error().message()));
    model::Clip clip;
    clip.id = *clip_id;
    clip.name = name;
    clip.content = model::AudioContent{*source, 0};
    clip.start = start;
    // A clip keeps a length of at least one sample, even if no frames were made.
    clip.length = std::max<std::int64_t>(frames, 1);
    place_clip(s, id, std::move(clip));
    created.push_back(*clip_id);
  }
  // Reached with nothing made when no target is an audio track. The session has not been opened
  // for change in that case.
  if (created.empty()) return bad(kId, "select an audio track to generate on");
  Json out = Json::object();
  out["processed"] = created.size();
  out["process"] = std::string(process);
  out["clips"] = u64_slice_to_json(created);
  return out;
}

}  // namespace ostrel::engine::cmd
