/*
 * Brings encoded audio into a session in two stages: decoding it to an ImportedAudio at the
 * session rate, then placing that as a source, a track and a clip. The first stage needs no
 * engine: the decoder runs under a budget made from the session rate and a memory hold, and
 * finish_import converts the rate, refuses silence of zero length and moves the hold into the
 * finished audio. The second stage, import_media_file, edits a copy of the session and assigns it
 * back once its last fallible step is done. For a path, reserve_declared_import can obtain the
 * hold that decode_file_for_import takes.
 */
#include "ostrel/engine/audio_import.hpp"

#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ostrel/engine/clip_edits.hpp"
#include "ostrel/engine/file_access.hpp"
#include "ostrel/engine/media_file.hpp"
#include "ostrel/engine/rate_conversion.hpp"
#include "ostrel/engine/rendered_audio.hpp"
#include "ostrel/platform/utf8.hpp"

namespace fs = std::filesystem;

namespace ostrel::engine {

namespace {

bool valid_utf8(std::string_view s) { return !platform::utf8_error(s).has_value(); }

// The "name: " form is relied on elsewhere: named_as_file in movie_import.cpp looks for exactly
// this prefix to swap in the name the user knows.
CommandError named_failure(std::string_view name, std::string_view why) {
  return CommandError::failed(fmt::format("{}: {}", name, why));
}

// A decode the budget stopped is refused with the same words as a file
// found too large after decoding; so is a declared length that does not fit.
CommandError decode_failure(std::string_view name, const audio_io::AudioError& error,
                            const std::optional<platform::MemoryRefusal>& refused, bool exceeded) {
  // A stopped decode carries a decoder error too, so the budget's reasons are tested first and the
  // decoder's own message is the last resort. A memory refusal wins when both are set.
  if (refused) return CommandError::failed(platform::memory_refusal_text(name, *refused));
  if (exceeded) return named_failure(name, "file is too large to import");
  return named_failure(name, error.message());
}

// The budget must be the very object the decoder was given, since its refused and exceeded fields
// explain the stop.
CommandError decode_failure(std::string_view name, const audio_io::AudioError& error,
                            const audio_io::DecodeBudget& budget) {
  return decode_failure(name, error, budget.refused, budget.exceeded);
}

// Conversion, the audio check and the overview: the steps after decoding.
// The decoder ran under the import budget; a file it stopped is refused
// with the same words as one found too large after decoding.
tl::expected<ImportedAudio, CommandError> finish_import(std::string_view name,
                                                        tl::expected<audio_io::DecodedFile, audio_io::AudioError> result,
                                                        const audio_io::DecodeBudget& budget,
                                                        platform::AudioMemoryHold hold, std::uint32_t session_rate) {
  if (!result) return tl::unexpected(decode_failure(name, result.error(), budget));
  audio_io::DecodedFile& decoded = *result;
  // decoded.audio is moved from here on. decoded.info is left alone by the conversion, so its
  // sample_rate stays the one the decoder reported; import_media_file needs that to rescale the
  // time reference.
  auto converted = resample_for_session(std::move(decoded.audio), session_rate, kImportSampleBudget);
  if (!converted) return tl::unexpected(named_failure(name, "file is too large to import"));
  // Checked on the converted audio, so a file without channels, one without frames and one whose
  // conversion leaves no frames get the same refusal.
  if (converted->channels.empty() || converted->frames() == 0) {
    return tl::unexpected(named_failure(name, "no audio"));
  }
  ImportedAudio out;
  out.broadcast = std::move(decoded.broadcast);
  out.info = decoded.info;
  // The hold travels on with the samples; on the refusals above it ends with this call's parameter
  // instead.
  out.audio = model::make_source_audio(std::move(*converted), std::move(hold));
  return out;
}

model::FileFormat model_format(audio_io::FileFormat f) {
  // There is no default label, so a compiler that checks switches can point out an enumerator
  // added later; the return after the switch covers values outside the enumeration.
  switch (f) {
    case audio_io::FileFormat::Wav: return model::FileFormat::Wav;
    case audio_io::FileFormat::Aiff: return model::FileFormat::Aiff;
    case audio_io::FileFormat::Flac: return model::FileFormat::Flac;
    case audio_io::FileFormat::Mp3: return model::FileFormat::Mp3;
    case audio_io::FileFormat::Ogg: return model::FileFormat::Ogg;
    case audio_io::FileFormat::Aac: return model::FileFormat::Aac;
    case audio_io::FileFormat::Alac: return model::FileFormat::Alac;
    case audio_io::FileFormat::Caf: return model::FileFormat::Caf;
    case audio_io::FileFormat::Other: return model::FileFormat::Other;
  }
  return model::FileFormat::Other;
}

// The track name of an import: the file name without its last extension;
// ".wav" and ".." stay whole.
std::string track_stem(std::string_view name) {
  if (!valid_utf8(name)) return "Audio";
  // Without this test the last dot, at index 1, would cut ".." down to ".".
  if (name == "..") return std::string(name);
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::string(name);
  // Only the last extension goes: "take.1.wav" has its last dot at index 6 and gives "take.1".
  return std::string(name.substr(0, dot));
}

// reference x to / from, rounded half up, saturated to 64 bits.
std::uint64_t rescale_reference(std::uint64_t reference, std::uint32_t from, std::uint32_t to) {
  // `from` must not be 0; the caller tests that. The product can need 96 bits, hence the 128-bit
  // type. Adding half the divisor first makes the truncating division round: 100 from 44100 to
  // 48000 is (4800000 + 22050) / 44100 = 109, for an exact 108.84.
  unsigned __int128 v = (static_cast<unsigned __int128>(reference) * to + from / 2) / from;
  return v > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                       : static_cast<std::uint64_t>(v);
}

}  // namespace

// Takes the audio over and gives it back at the target rate, or TooLarge when the result would
// pass the budget, which counts samples over all channels together.
tl::expected<audio_io::DecodedAudio, TooLarge> resample_for_session(audio_io::DecodedAudio audio,
                                                                    std::uint32_t target, std::uint64_t budget) {
  const std::uint64_t frames = audio.frames();
  // A rate of 0 counts as 1 in the estimate, which avoids a division by zero.
  const double source_rate = audio.sample_rate == 0 ? 1.0 : double(audio.sample_rate);
  // The size after conversion is estimated before any converting is done, and in double so that a
  // huge product cannot wrap. Stereo, 441000 frames, 44100 to 48000: 48000 * 2 * 441000 / 44100 =
  // 960000 samples. A result equal to the budget passes.
  const double expected = double(target) * double(audio.channels.size()) * double(frames) / source_rate;
  if (expected > double(budget)) return tl::unexpected(TooLarge{});
  // Comes after the budget test, so audio already at the target rate is held to the same limit.
  if (audio.sample_rate == target) return audio;
  auto converted = convert_rate(std::move(audio.channels), audio.sample_rate, target);
  if (!converted) return tl::unexpected(TooLarge{});
  // The channels were moved into convert_rate, so they are refilled here, and the rate must change
  // together with them.
  audio.channels = std::move(*converted);
  audio.sample_rate = target;
  return audio;
}

model::FileFormat model_file_format(audio_io::FileFormat format) { return model_format(format); }

// Gives the lower-case text after the last dot, "Song.WAV" becoming "wav". Names without a dot, or
// with their only dot in front, give no hint, in step with what track_stem keeps whole.
std::optional<std::string> import_format_hint(std::string_view name) {
  if (name == "..") return std::nullopt;
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string hint(name.substr(dot + 1));
  if (!valid_utf8(hint)) return std::nullopt;
  for (char& c : hint) {
    // Only ASCII letters are folded, whatever the locale; the bytes of multi-byte UTF-8 characters
    // fall outside this range and stay intact.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return hint;
}

tl::expected<ImportedAudio, CommandError> import_audio_file(std::string_view name,
                                                            std::span<const std::uint8_t> bytes,
                                                            std::uint32_t session_rate,
                                                            platform::AudioMemoryHold hold) {
  // Kept in a local because the string_view handed to the decoder points into it.
  auto hint = import_format_hint(name);
  // Made while the hold is still here; the hold is moved on only after decoding. The decoder gets
  // the budget by address, so finish_import can read from it why a decode stopped.
  audio_io::DecodeBudget budget = import_decode_budget(session_rate, hold);
  auto decoded =
      audio_io::decode_audio_file(bytes, hint ? std::optional<std::string_view>(*hint) : std::nullopt, &budget);
  return finish_import(name, std::move(decoded), budget, std::move(hold), session_rate);
}

// The counterpart of import_audio_file for input read by position, which spares the caller from
// holding the whole file in memory. Both end in finish_import, so their refusals read alike.
tl::expected<ImportedAudio, CommandError> import_audio_reader(std::string_view name,
                                                              const audio_io::PositionalReader& reader,
                                                              std::uint32_t session_rate,
                                                              platform::AudioMemoryHold hold) {
  auto hint = import_format_hint(name);
  audio_io::DecodeBudget budget = import_decode_budget(session_rate, hold);
  auto decoded =
      audio_io::decode_audio_reader(reader, hint ? std::optional<std::string_view>(*hint) : std::nullopt, &budget);
  return finish_import(name, std::move(decoded), budget, std::move(hold), session_rate);
}

// Uses the given track, or makes one named after the file, and puts a clip of the whole source at
// `at`. The result holds the new ids with the frame and channel counts. No undo step is pushed
// here, unlike in finish_recorded_takes.
tl::expected<nlohmann::json, CommandError> import_media_file(Engine& engine, std::string_view name,
                                                             const ImportedAudio& audio,
                                                             std::optional<std::string> source_path,
                                                             std::optional<std::uint64_t> track, std::int64_t at) {
  // Worked on a copy, so that a refusal half-way leaves nothing behind.
  model::Session session = engine.session();
  if (track && session.track_by_id(*track) == nullptr) {
    return tl::unexpected(CommandError::failed(fmt::format("no track with id {}", *track)));
  }
  auto source_id =
      add_unsaved_source(session, name, audio.audio, std::move(source_path), model_format(audio.info.container));
  if (!source_id) return tl::unexpected(source_id.error());

  // The new source is the last one. This reference holds only while session.sources does not grow,
  // and the session is moved away at the end, so the values needed later are copied out below.
  model::Source& source = session.sources.back();
  if (audio.broadcast) {
    std::uint64_t reference = audio.broadcast->time_reference;
    const std::uint32_t file_rate = audio.info.sample_rate;
    // The time reference counts samples at the file's rate, so it must follow the conversion: one
    // hour, 158760000 at 44100, becomes 172800000 at 48000. The test for 0 protects the division
    // in rescale_reference.
    if (file_rate != 0 && file_rate != session.sample_rate) {
      reference = rescale_reference(reference, file_rate, session.sample_rate);
    }
    source.time_reference = reference;
  }
  const std::uint64_t frames = source.frames;
  const std::size_t channels = audio.audio ? audio.audio->audio.channels.size() : 0;
  const std::string clip_name = source.name;

  std::uint64_t track_id = 0;
  if (track) {
    track_id = *track;
  } else {
    auto added = session.add_track(model::TrackKind::Audio, model::ChannelFormat::from_channel_count(channels),
                                   track_stem(name));
    if (!added) return tl::unexpected(CommandError::failed(added.error().message()));
    track_id = *added;
  }
  auto clip_id = session.new_id();
  if (!clip_id) return tl::unexpected(CommandError::failed(clip_id.error().message()));

  model::Clip clip;
  clip.id = *clip_id;
  clip.name = clip_name;
  clip.start = at;
  constexpr std::uint64_t kLongest = std::uint64_t(std::numeric_limits<std::int64_t>::max());
  // Frames are unsigned and clip lengths signed, so the value is capped before the cast and cannot
  // turn negative. A source without frames still gets a clip of length 1.
  clip.length = frames == 0 ? 1 : static_cast<std::int64_t>(std::min(frames, kLongest));
  clip.content = model::AudioContent{*source_id, 0};
  clip.stretch = 1.0;
  place_clip(session, track_id, std::move(clip));
  // The point of commitment: no refusal follows it. The copy is moved from, so the result is built
  // from locals.
  engine.session_mut() = std::move(session);

  nlohmann::json result = nlohmann::json::object();
  result["track"] = track_id;
  result["clip"] = *clip_id;
  result["source"] = *source_id;
  result["frames"] = frames;
  result["channels"] = channels;
  return result;
}

namespace {

// The fallback has no dot, so a file whose name is not valid UTF-8 also gets no format hint from
// import_format_hint.
std::string import_name(const fs::path& path) {
  const std::string file_name = path.filename().native();
  return !file_name.empty() && valid_utf8(file_name) ? file_name : std::string("Audio");
}

}  // namespace

// Opens the file to reserve memory for the length it declares, without decoding it. Refusals go
// through decode_failure, so they read the same here as during the decode. The rate should be the
// one later used for decoding, since the share is worked out for it.
tl::expected<platform::AudioMemoryHold, CommandError> reserve_declared_import(const fs::path& path,
                                                                             std::uint32_t session_rate) {
  auto source = open_media_file_checked(path);
  if (!source) return tl::unexpected(source.error());
  auto share = reserve_declared_share(*source, session_rate);
  if (!share) {
    const DeclaredRefusal& why = share.error();
    return tl::unexpected(decode_failure(import_name(path), why.error, why.refused, why.exceeded));
  }
  return std::move(*share);
}

tl::expected<DecodedImport, CommandError> decode_file_for_import(const fs::path& path, std::uint32_t session_rate,
                                                                 platform::AudioMemoryHold hold) {
  // The checked open refuses folders, FIFOs and devices as not regular files.
  auto source = open_media_file_checked(path);
  if (!source) return tl::unexpected(source.error());

  const std::string name = import_name(path);
  const auto hint = import_format_hint(name);
  // One share for the file, from the check of its declared length through
  // the decode to the source that keeps it, so the file counts once.
  audio_io::DecodeBudget budget = import_decode_budget(session_rate, hold);
  auto decoded = decode_media_file(*source, path, hint, budget);
  // A read failure brings its own full message, so it is returned without the name prefix. It must
  // be tested before decoder_outcome takes the result over.
  if (!decoded && decoded.error().unreadable) return tl::unexpected(CommandError::failed(*decoded.error().unreadable));
  auto imported = finish_import(name, decoder_outcome(std::move(decoded)), budget, std::move(hold), session_rate);
  if (!imported) return tl::unexpected(imported.error());

  DecodedImport entry;
  std::error_code ec;
  // Resolving links and dots gives one path for a file reached in different ways. If that fails,
  // for instance because the file has just gone, the path is kept as given.
  fs::path key = fs::canonical(path, ec);
  entry.path = ec ? path : key;
  entry.imported = std::move(*imported);
  // The samples are fitted to this rate, so it is kept beside them.
  entry.sample_rate = session_rate;
  return entry;
}

}  // namespace ostrel::engine
