// Offline FX: each target audio clip is rendered alone, processed, stored as
// a new source and replaced in place by a clip that plays it. With the
// signal generator and a time range the command generates on tracks.
#include <algorithm>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "edit_common.hpp"
#include "offline_handlers.hpp"
#include "ostrel/engine/offline_edits.hpp"
#include "ostrel/dsp/catalog.hpp"
#include "ostrel/engine/clip_edits.hpp"
#include "ostrel/engine/clip_effects.hpp"
#include "ostrel/engine/gather.hpp"
#include "ostrel/engine/export_checks.hpp"
#include "ostrel/engine/helpers.hpp"
#include "ostrel/engine/rendered_audio.hpp"
#include "ostrel/platform/saturating.hpp"
#include "ostrel/platform/utf8.hpp"

namespace ostrel::engine::cmd {

namespace {

constexpr std::string_view kId = "offline_fx.process";

bool has(const Json& p, std::string_view key) { return p.is_object() && p.contains(key); }

// `duplicate` and `invert` leave the clip's gain and envelope to play on the
// replacement; every other process renders them in.
bool keeps_clip_gain(std::string_view process) { return process == "duplicate" || process == "invert"; }

// The clip alone on its track, without fades (the replacement keeps them),
// with or without its gain and envelope. A muted clip is heard too: the
// replacement keeps the mute, and rendering it silent would lose its audio.
model::Session solo_clip_session(const model::Session& s, std::uint64_t track, const model::Clip& clip,
                                 bool with_gain) {
  model::Session solo = s;
  model::Playlist* p = solo.track_by_id(track)->active();
  model::Clip alone = clip;
  alone.fade_in = model::Fade{};
  alone.fade_out = model::Fade{};
  alone.muted = false;
  if (!with_gain) {
    alone.gain_db = 0.0f;
    alone.gain_env.clear();
  }
  p->clips.assign(1, std::move(alone));
  return solo;
}

// The clip's effect settings were rendered into the new audio unless they
// are bypassed; the replacement keeps the clip's id, so they go.
void drop_rendered_clip_effects(model::EditState& edit, std::uint64_t clip) {
  if (!edit.has_flag(clip_effects_bypass_key(clip))) clear_clip_effects(edit, clip);
}

tl::expected<bool, CommandError> process_clip(Engine& e, std::uint64_t clip_id, std::string_view process,
                                              const ProcessParams& params, const OfflineProcessSettings& settings) {
  const model::Session& current = e.session();
  auto found = current.clip_by_id(clip_id);
  if (!found) return false;
  const model::Clip clip = *found->clip;
  const std::uint64_t track_id = found->track_id;
  if (!std::holds_alternative<model::AudioContent>(clip.content)) return false;
  const std::uint32_t channels = std::max<std::uint32_t>(current.track_by_id(track_id)->format.channels(), 1);
  const std::uint32_t rate = current.sample_rate;

  const std::int64_t limit = offline_process_limit(process, settings, rate, channels);
  if (auto ok = check_too_long(rate, kId, clip.name, "process", clip.length, limit); !ok) {
    return tl::unexpected(ok.error());
  }
  // The render and, for a process that changes the length, its result
  // beside it are taken from the memory for audio before anything is
  // rendered; the new source keeps the hold at its exact size.
  const std::int64_t peak = offline_process_peak_frames(process, settings, rate, clip.length);
  auto hold = reserve_render_memory(fmt::format("processing `{}`", clip.name),
                                    static_cast<std::uint64_t>(platform::sat_mul(peak, channels)));
  if (!hold) return tl::unexpected(hold.error());
  const bool keep_gain = keeps_clip_gain(process);
  auto rendered = render_track_clips(solo_clip_session(current, track_id, clip, !keep_gain), track_id, clip.start,
                                     clip.end(), "offline processing");
  if (!rendered) return tl::unexpected(rendered.error());
  auto result = apply_offline_process(kId, process, params, settings, std::move(*rendered), rate);
  if (!result) return tl::unexpected(result.error());
  if (result->empty() || result->front().empty()) return false;

  const std::string name = fmt::format("{}-{}", clip.name, process_tag(process));
  const auto frames = static_cast<std::int64_t>(result->front().size());
  model::Session& s = e.session_mut();
  auto source = store_rendered_audio(s, name, audio_io::DecodedAudio{std::move(*result), rate}, std::nullopt,
                                     model::FileFormat::Wav, std::move(*hold));
  if (!source) return tl::unexpected(source.error());

  model::Clip replacement = clip;
  replacement.name = name;
  replacement.content = model::AudioContent{*source, 0};
  replacement.length = std::max<std::int64_t>(frames, 1);
  replacement.stretch = 1.0;
  if (!keep_gain) {
    replacement.gain_db = 0.0f;
    replacement.gain_env.clear();
  }
  remove_clip_by_id(s.track_by_id(track_id)->active()->clips, clip_id);
  place_clip(s, track_id, std::move(replacement));
  drop_rendered_clip_effects(s.edit, clip_id);
  return true;
}

}  // namespace

CommandResult offline_fx_process(Engine& e, const Json& p) {
  std::optional<std::string_view> id = param_str(p, "process");
  if (!id) id = param_str(p, "plugin");
  if (!id) return bad(kId, "`process` required");
  const std::string process(*id);
  const ProcessParams params = p.contains("params") ? json_number_params(p["params"]) : ProcessParams{};

  const bool plugin = dsp::builtin_descriptor(process) != nullptr;
  if (!plugin && !is_offline_process_name(process)) return bad(kId, fmt::format("unknown process `{}`", platform::quoted_text(process)));
  if (process == "signal_generator" && !has(p, "clips") && !has(p, "clip")) {
    auto range = parse_range_args(e, kId, p);
    if (!range) return tl::unexpected(range.error());
    if (range->first < range->second) return generate_signal(e, p, process, params, range->first, range->second);
  }

  auto clips_arg = resolve_clips_arg(e, kId, p);
  if (!clips_arg) return tl::unexpected(clips_arg.error());
  const std::vector<std::uint64_t> clips = std::move(*clips_arg);
  if (clips.empty()) return bad(kId, "select audio clips first");
  const OfflineProcessSettings settings = offline_process_settings(params, e.session().sample_rate);
  std::uint64_t processed = 0;
  for (std::uint64_t clip : clips) {
    auto done = process_clip(e, clip, process, params, settings);
    if (!done) return tl::unexpected(done.error());
    if (*done) ++processed;
  }
  Json out = Json::object();
  out["processed"] = processed;
  out["process"] = process;
  return out;
}

}  // namespace ostrel::engine::cmd
