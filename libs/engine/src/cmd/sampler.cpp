// The Sampler of an instrument track: an audio file decoded into a new
// source that the built-in `sampler` plays, and the sample cleared again.
#include <fmt/format.h>

#include <cmath>
#include <filesystem>

#include "edit_common.hpp"
#include "event_more_handlers.hpp"
#include "ostrel/dsp/catalog.hpp"
#include "ostrel/engine/audio_import.hpp"
#include "ostrel/engine/json_forms.hpp"
#include "ostrel/engine/media_file.hpp"
#include "ostrel/engine/path_param.hpp"
#include "ostrel/engine/record_helpers.hpp"
#include "ostrel/engine/rendered_audio.hpp"
#include "ostrel/platform/stored_path.hpp"
#include "ostrel/platform/utf8.hpp"

namespace ostrel::engine::cmd {

namespace {

// Puts an audio file into the built-in sampler of an instrument track, and takes the sample off
// again. A load checks the path, track and parameter overrides first, then decodes the file under
// a budget, converts it to the session rate, stores it as a new source and points the instrument
// at it. The session is opened for change only after decoding and conversion have succeeded, so a
// file refused there leaves the instrument as it was. The memory hold taken for the decode moves
// into the store with the audio. Clearing uses the same track lookup and drops only the
// instrument's reference.
constexpr std::string_view kSampler = "sampler";
// Larger files are decoded by position, so only what the decoder takes
// before the sample budget stops it is ever read.
constexpr std::uint64_t kSamplerWholeReadLimit = std::uint64_t{256} << 20;

// Only the first resolved track counts; any others are ignored. The id is returned rather than a
// pointer, so callers look the track up again through the mutable session.
tl::expected<std::uint64_t, CommandError> sampler_track_arg(const Engine& e, std::string_view id, const Json& p) {
  auto tracks = resolve_tracks_arg(e, id, p);
  if (!tracks) return tl::unexpected(tracks.error());
  if (tracks->empty()) return bad(id, "no track");
  const model::Track* t = e.session().track_by_id(tracks->front());
  if (!t || t->kind != model::TrackKind::Instrument) return bad(id, "only instrument tracks have a sampler");
  return tracks->front();
}

model::Insert default_sampler(const dsp::PluginDescriptor& d) {
  model::Insert insert = new_insert(kSampler);
  // Each default is written out, so a fresh insert holds a value for every parameter before the
  // overrides are laid over it.
  for (const auto& param : d.params) insert.params[std::string(param.id)] = param.default_value;
  return insert;
}

// The decoded file, or the refusals of the command: the decoder's message,
// "no audio", or too long once the budget stopped the decode.
tl::expected<audio_io::DecodedFile, CommandError> decode_sample(const std::filesystem::path& path,
                                                                const std::string& name, std::uint32_t rate,
                                                                platform::AudioMemoryHold& hold) {
  auto source = open_media_file_checked(path);
  if (!source) return tl::unexpected(source.error());
  const auto hint = import_format_hint(name);
  const std::optional<std::string_view> ext = hint ? std::optional<std::string_view>(*hint) : std::nullopt;
  audio_io::DecodeBudget budget{kSamplerSampleBudget, rate, false, &hold};
  tl::expected<audio_io::DecodedFile, audio_io::AudioError> decoded;
  // The bytes read whole count while they are held; where they do not fit
  // beside everything held, the file is read by position.
  std::optional<platform::AudioMemoryHold> bytes_hold;
  // A file of exactly 268435456 bytes may still be read whole; one byte more leaves the hold empty
  // and goes to the positional reader.
  if ((*source)->len() <= kSamplerWholeReadLimit) bytes_hold = reserve_whole_read((*source)->len());
  if (!bytes_hold) {
    decoded = audio_io::decode_audio_reader(positional_reader(*source), ext, &budget);
  } else {
    auto bytes = read_whole_source(**source, path);
    if (!bytes) return tl::unexpected(bytes.error());
    decoded = audio_io::decode_audio_file(*bytes, ext, &budget);
  }
  const std::string too_long = fmt::format("{}: too long for a sample (ten minutes of 192 kHz stereo at most)", name);
  // The budget's flags are asked before the decoder's result, so a decode that the budget stopped
  // is reported by its cause and not as a decoder error or a finished sample.
  if (budget.refused) return tl::unexpected(CommandError::failed(platform::memory_refusal_text(name, *budget.refused)));
  if (budget.exceeded) return tl::unexpected(CommandError::failed(too_long));
  if (!decoded) return tl::unexpected(CommandError::failed(fmt::format("{}: {}", name, decoded.error().message())));
  const audio_io::DecodedAudio& audio = decoded->audio;
  if (audio.channels.empty() || audio.frames() == 0)
    return tl::unexpected(CommandError::failed(fmt::format("{}: no audio", name)));
  // The finished audio is measured once more with its real frame count, channels and rate.
  // `refused` was clear above, so if it is set now this call set it, and the memory message wins
  // over the length message.
  if (budget.over(audio.frames(), audio.channels.size(), audio.sample_rate)) {
    if (budget.refused)
      return tl::unexpected(CommandError::failed(platform::memory_refusal_text(name, *budget.refused)));
    return tl::unexpected(CommandError::failed(too_long));
  }
  return std::move(*decoded);
}

}  // namespace

CommandResult mix_sampler_load(Engine& e, const Json& p) {
  constexpr std::string_view id = "mix.sampler_load";
  auto given = required_path_param(id, p);
  if (!given) return tl::unexpected(given.error());
  auto track = sampler_track_arg(e, id, p);
  if (!track) return tl::unexpected(track.error());
  const dsp::PluginDescriptor* sampler = dsp::builtin_descriptor(kSampler);
  if (!sampler) return bad(id, "the sampler is not available");

  std::vector<std::pair<std::string, float>> overrides;
  if (p.contains("params")) {
    const Json& params = p["params"];
    if (!params.is_object()) return bad(id, "`params` must be an object");
    for (auto it = params.begin(); it != params.end(); ++it) {
      // One unknown name refuses the whole command, and this happens before the file is opened, so
      // a misspelt parameter costs no decode.
      const dsp::ParamInfo* info = sampler->param(it.key());
      if (!info) return tl::unexpected(sampler_has_no_param(id, it.key()));
      if (!it->is_number() || !std::isfinite(it->get<double>())) return tl::unexpected(param_must_be_number(id, it.key()));
      overrides.emplace_back(it.key(), info->clamp(static_cast<float>(it->get<double>())));
    }
  }

  const std::filesystem::path& path = *given;
  const std::string file_name = path.filename().string();
  // A path without a file name, or with one that is not valid UTF-8, gives the source the plain
  // name "Sample".
  const std::string name =
      !file_name.empty() && !platform::utf8_error(file_name).has_value() ? file_name : std::string("Sample");
  const std::uint32_t rate = e.session().sample_rate;
  platform::AudioMemoryHold hold;
  auto decoded = decode_sample(path, name, rate, hold);
  if (!decoded) return tl::unexpected(decoded.error());
  // The budget applies again here because a rate conversion changes the frame count: 44100 frames
  // at 44.1 kHz become about 96000 at 96 kHz.
  auto audio = resample_for_session(std::move(decoded->audio), rate, kSamplerSampleBudget);
  if (!audio)
    return tl::unexpected(
        CommandError::failed(fmt::format("{}: too long for a sample (ten minutes of 192 kHz stereo at most)", name)));

  model::Session& s = e.session_mut();
  // Counted now because the audio is moved away in the next call.
  const std::uint64_t channels = audio->channels.size();
  // Only `decoded->audio` was moved out earlier, so `decoded->info` can still be read for the
  // container.
  auto source = store_rendered_audio(s, name, std::move(*audio), platform::stored_path_text(path),
                                     model_file_format(decoded->info.container), std::move(hold));
  if (!source) return tl::unexpected(source.error());
  // Looked up by id after the store has changed the session, so no track pointer is carried across
  // that change.
  model::Track* t = s.track_by_id(*track);
  // A sampler already on the track keeps its parameter values and only gets the new sample; any
  // other instrument, or none, is replaced by a default sampler.
  if (!t->instrument || t->instrument->plugin != kSampler) t->instrument = default_sampler(*sampler);
  t->instrument->sample = *source;
  // Overrides go last so that they win over both the defaults and the values already there.
  for (auto& [param, value] : overrides) t->instrument->params[param] = value;

  const model::Source* made = s.source_by_id(*source);
  Json out = Json::object();
  out["channels"] = channels;
  out["frames"] = made ? made->frames : 0;
  out["name"] = made ? made->name : name;
  out["sample_rate"] = made ? made->sample_rate : rate;
  out["source"] = *source;
  out["track"] = *track;
  return out;
}

CommandResult mix_sampler_clear(Engine& e, const Json& p) {
  constexpr std::string_view id = "mix.sampler_clear";
  auto track = sampler_track_arg(e, id, p);
  if (!track) return tl::unexpected(track.error());
  model::Session& s = e.session_mut();
  model::Track* t = s.track_by_id(*track);
  if (!t->instrument || t->instrument->plugin != kSampler) return bad(id, "the track's instrument is not the sampler");
  const std::optional<std::uint64_t> previous = t->instrument->sample;
  // The insert and its parameters stay, and the source is not removed here. Clearing a sampler
  // that has no sample succeeds and answers `cleared` as null.
  t->instrument->sample.reset();
  Json out = Json::object();
  out["cleared"] = previous ? Json(*previous) : Json(nullptr);
  out["track"] = *track;
  return out;
}

}  // namespace ostrel::engine::cmd
