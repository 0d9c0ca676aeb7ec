/*
 * Turns rendered audio into sources of a session, and writes clips out as WAV files. A render on
 * its way into the session is first brought to the session's sample rate, then gets an id, a name
 * and a path under "Audio Files/", and is listed as unsaved with its samples kept beside it.
 * Export leaves the session as it is: for each clip it reserves memory, renders, picks a free file
 * name and writes, one clip at a time.
 */
#include "ostrel/engine/rendered_audio.hpp"

#include <algorithm>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "ostrel/audio_io/encode.hpp"
#include "ostrel/engine/rate_conversion.hpp"
#include "ostrel/engine/file_access.hpp"
#include "ostrel/engine/helpers.hpp"
#include "ostrel/engine/source_wav.hpp"
#include "ostrel/platform/saturating.hpp"

namespace fs = std::filesystem;

namespace ostrel::engine {

namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

// The last component of a path written with either separator; none when it
// ends in ".." or has no component at all.
std::optional<std::string_view> last_component(std::string_view name) {
  std::optional<std::string_view> last;
  std::size_t i = 0;
  // Runs up to and including the end of the name, where an empty part is taken and ignored; `i`
  // then passes the size and the loop ends.
  while (i <= name.size()) {
    std::size_t j = i;
    while (j < name.size() && !is_separator(name[j])) ++j;
    std::string_view part = name.substr(i, j - i);
    // A ".." is recorded like a name, so only one that comes last counts: "a/../b" gives "b",
    // "a/.." gives none.
    if (!part.empty() && part != ".") last = part;
    i = j + 1;
  }
  if (last && *last == "..") return std::nullopt;
  return last;
}

// "n" of "<prefix><n>.wav" with n >= 2 written without sign or leading zeros.
std::optional<std::uint64_t> numbered_path(std::string_view path, std::string_view prefix) {
  // The 4 is the length of ".wav". The size test keeps prefix and extension from overlapping,
  // which would make the length below wrap.
  if (path.size() < prefix.size() + 4 || !path.starts_with(prefix) || !path.ends_with(".wav")) return std::nullopt;
  std::string_view digits = path.substr(prefix.size(), path.size() - prefix.size() - 4);
  if (digits.empty() || digits.front() == '0') return std::nullopt;
  std::uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    // Stops before the next digit could overflow; a number that large is treated as no number.
    if (n > (UINT64_MAX - 9) / 10) return std::nullopt;
    n = n * 10 + std::uint64_t(c - '0');
  }
  return n >= 2 ? std::optional(n) : std::nullopt;
}

// Reads all source paths anew on each call and reserves nothing in the session: until the source
// is added, a second call with the same name gives the same path.
std::string unused_audio_path(const model::Session& session, std::string_view source_name) {
  return AudioPathNumbers(session).take(source_name);
}

// Converts the audio to the session rate in place; a rate of 0 is kept.
tl::expected<void, CommandError> bring_to_session_rate(const model::Session& session, audio_io::DecodedAudio& audio) {
  if (audio.sample_rate == 0 || audio.sample_rate == session.sample_rate) return {};
  // The channels are moved out here, so after a failure `audio` has lost them and must not be
  // used.
  auto converted = convert_rate(std::move(audio.channels), audio.sample_rate, session.sample_rate);
  if (!converted) return tl::unexpected(CommandError::failed(converted.error()));
  audio.channels = std::move(*converted);
  audio.sample_rate = session.sample_rate;
  return {};
}

}  // namespace

// Collects the numbers the session's sources already use, by stem. Only paths of the form "Audio
// Files/<something>.wav" count.
AudioPathNumbers::AudioPathNumbers(const model::Session& session) {
  constexpr std::string_view kFolder = "Audio Files/", kExt = ".wav";
  for (const auto& s : session.sources) {
    std::string_view p = s.path;
    if (p.size() < kFolder.size() + kExt.size() || !p.starts_with(kFolder) || !p.ends_with(kExt)) continue;
    const std::string_view middle = p.substr(kFolder.size(), p.size() - kFolder.size() - kExt.size());
    // "<stem>.wav" takes number 1 of that stem; "<stem>-<n>.wav" number n.
    taken_[std::string(middle)].used.insert(1);
    // Only the last dash can introduce a number, as a number holds digits alone. "Take-2" is
    // therefore entered twice: as number 1 of "Take-2" and as number 2 of "Take".
    const auto dash = middle.rfind('-');
    if (dash == std::string_view::npos) continue;
    const std::string_view stem = middle.substr(0, dash);
    if (auto n = numbered_path(p, fmt::format("{}{}-", kFolder, stem))) taken_[std::string(stem)].used.insert(*n);
  }
}

// Gives the plain name while number 1 of the stem is free, then a numbered one. What it returns is
// marked as used, so one object can name several new files before their sources exist.
std::string AudioPathNumbers::take(std::string_view source_name) {
  const std::string stem = sanitize_file_name(source_name);
  Numbers& numbers = taken_[stem];
  if (numbers.used.insert(1).second) return fmt::format("Audio Files/{}.wav", stem);
  // Numbers are never given back, so the search resumes after the last one handed out rather than
  // from the start.
  std::uint64_t n = numbers.lowest_free;
  while (numbers.used.count(n)) ++n;
  numbers.used.insert(n);
  numbers.lowest_free = n + 1;
  return fmt::format("Audio Files/{}-{}.wav", stem, n);
}

// Drops the folders and the last extension: "Drums/kick.v2.wav" becomes "kick.v2". A leading dot
// is no extension, so ".wav" stays, and a name without a usable component is returned whole.
std::string source_name_from(std::string_view name) {
  auto last = last_component(name);
  if (!last) return std::string(name);
  std::string_view file = *last;
  std::size_t dot = file.rfind('.');
  if (dot != std::string_view::npos && dot > 0) file = file.substr(0, dot);
  return std::string(file);
}

// Expects audio already at the session rate, since that rate is what the source records. Null
// audio makes a source with no channels and no frames.
tl::expected<std::uint64_t, CommandError> add_unsaved_source(model::Session& session, std::string_view name,
                                                             model::SharedSourceAudio audio,
                                                             std::optional<std::string> path,
                                                             model::FileFormat format) {
  auto id = session.new_id();
  if (!id) return tl::unexpected(CommandError::failed(id.error().message()));
  model::Source source;
  source.id = *id;
  source.name = source_name_from(name);
  // A path given by the caller is used as it is, without comparing it with those of other sources.
  source.path = path ? std::move(*path) : unused_audio_path(session, source.name);
  // Both branches lvalues, so the audio is not copied to be counted.
  static const std::vector<std::vector<float>> kNoChannels;
  const auto& channels = audio ? audio->audio.channels : kNoChannels;
  // Clamped, as a plain cast would wrap: 65536 channels would be recorded as 0.
  source.channels = static_cast<std::uint16_t>(std::min<std::size_t>(channels.size(), 65535));
  source.frames = audio ? audio->audio.frames() : 0;
  source.sample_rate = session.sample_rate;
  source.format = format;
  source.time_reference = 0;
  source.unsaved = true;
  session.sources.push_back(std::move(source));
  // Moved last: the channel and frame counts above are read through `audio`.
  session.source_audio[*id] = std::move(audio);
  return *id;
}

tl::expected<std::uint64_t, CommandError> store_rendered_audio(model::Session& session, std::string_view name,
                                                               audio_io::DecodedAudio audio,
                                                               std::optional<std::string> path,
                                                               model::FileFormat format,
                                                               platform::AudioMemoryHold hold) {
  // Conversion comes before the count below because it changes how many samples are held.
  if (auto ok = bring_to_session_rate(session, audio); !ok) return tl::unexpected(ok.error());
  std::uint64_t samples = 0;
  for (const auto& c : audio.channels) samples += c.size();
  platform::note_audio_render_ended(audio_io::held_audio_bytes(samples));
  return store_rendered_audio(session, name, model::make_source_audio(std::move(audio), std::move(hold)),
                              std::move(path), format);
}

// The shared audio is passed on uncopied unless its rate is known and differs from the session's.
// Others may hold it too, so the conversion works on a copy.
tl::expected<std::uint64_t, CommandError> store_rendered_audio(model::Session& session, std::string_view name,
                                                               model::SharedSourceAudio audio,
                                                               std::optional<std::string> path,
                                                               model::FileFormat format) {
  if (audio && audio->audio.sample_rate != 0 && audio->audio.sample_rate != session.sample_rate) {
    audio_io::DecodedAudio copy = audio->audio;
    if (auto ok = bring_to_session_rate(session, copy); !ok) return tl::unexpected(ok.error());
    audio = model::make_source_audio(std::move(copy));
  }
  return add_unsaved_source(session, name, std::move(audio), std::move(path), format);
}

// The caller must keep the returned hold for as long as the samples live, or hand it on with them.
tl::expected<platform::AudioMemoryHold, CommandError> reserve_render_memory(std::string_view what,
                                                                            std::uint64_t samples) {
  auto hold = platform::reserve_audio_memory(audio_io::held_audio_bytes(samples));
  if (!hold) return tl::unexpected(CommandError::failed(platform::memory_refusal_text(what, hold.error())));
  return std::move(*hold);
}

tl::expected<std::uint64_t, CommandError> export_clips(const model::Session& session,
                                                       std::span<const std::uint64_t> clip_ids,
                                                       const fs::path& folder) {
  return export_clips(session, clip_ids, folder,
                      [](const model::Session& s, std::uint64_t track, std::int64_t start, std::int64_t end) {
                        return render_track_clips(s, track, start, end, "clip export");
                      });
}

// Returns the number of files written. Ids that match no clip are skipped and not counted; the
// first failure ends the export.
tl::expected<std::uint64_t, CommandError> export_clips(const model::Session& session,
                                                       std::span<const std::uint64_t> clip_ids,
                                                       const fs::path& folder, const ClipRenderer& render) {
  // Every file goes into the folder opened here. A failed export keeps the
  // files it finished; a folder it made that holds none goes again.
  platform::CreatedFiles made;
  auto into = open_folder_checked(folder, &made);
  if (!into) return tl::unexpected(into.error());
  std::uint64_t written = 0;
  for (std::uint64_t id : clip_ids) {
    auto found = session.clip_by_id(id);
    if (!found) continue;
    const model::Clip& clip = *found->clip;
    // Saturates, so a clip near the end of the 64-bit range cannot get an end before its start by
    // overflow.
    const std::int64_t end = platform::sat_add(clip.start, clip.length);
    // The render is held from the memory for audio while it lives; the file
    // is streamed from it, so no encoded copy is held beside it.
    const model::Track* track = session.track_by_id(found->track_id);
    const std::int64_t channel_count = track ? std::max<std::uint32_t>(track->format.channels(), 1) : 1;
    // A negative length counts as 0, which keeps the cast below valid. A stereo clip of 480000
    // frames reserves 960000 samples.
    const std::int64_t samples = platform::sat_mul(std::max<std::int64_t>(clip.length, 0), channel_count);
    auto hold = reserve_render_memory(fmt::format("exporting `{}`", clip.name), static_cast<std::uint64_t>(samples));
    if (!hold) return tl::unexpected(hold.error());
    auto channels = render(session, found->track_id, clip.start, end);
    if (!channels) return tl::unexpected(channels.error());
    const audio_io::DecodedAudio audio{std::move(*channels), session.sample_rate};
    audio_io::EncodeOptions options;
    options.format = audio_io::FileFormat::Wav;
    options.encoding = audio_io::SampleEncoding::Int24;
    options.dither = false;

    const std::string stem = sanitize_file_name(clip.name);
    fs::path target = folder / fmt::format("{}.wav", stem);
    // Looks names up in the opened folder, so files from earlier clips count as taken: two clips
    // named "Vox" become "Vox.wav" and "Vox-2.wav". The last name tried ends in "-9999".
    for (int n = 2; into->entry(target.filename().native()); ++n) {
      if (n > 9999) {
        return tl::unexpected(
            CommandError::failed(fmt::format("{}: too many files named {}", display_path(folder), stem)));
      }
      target = folder / fmt::format("{}-{}.wav", stem, n);
    }
    if (auto w = write_audio_file_checked(*into, target, audio, options); !w) return tl::unexpected(w.error());
    ++written;
  }
  made.keep();
  return written;
}

}  // namespace ostrel::engine
