#include "ostrel/engine/movie_import.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ostrel/engine/audio_import.hpp"
#include "ostrel/engine/clip_edits.hpp"
#include "ostrel/engine/engine.hpp"
#include "ostrel/engine/file_access.hpp"
#include "ostrel/engine/helpers.hpp"
#include "ostrel/engine/media_file.hpp"
#include "ostrel/engine/session_open.hpp"
#include "ostrel/engine/video_info.hpp"
#include "ostrel/media/isobmff/demux.hpp"
#include "ostrel/platform/saturating.hpp"
#include "ostrel/platform/stored_path.hpp"
#include "ostrel/platform/utf8.hpp"
#include "ostrel/video/movie.hpp"

namespace fs = std::filesystem;

namespace ostrel::engine {

namespace {

struct MovieNames {
  std::string stem;       // "Video" without a usable file name
  std::string file_name;  // "movie" without one
  std::string extension;  // lower-case; "mp4" without one
};

MovieNames names_of(const fs::path& path) {
  MovieNames n;
  const std::string file = path.filename().native();
  const std::string stem = path.stem().native();
  std::string ext = path.extension().native();
  n.file_name = !file.empty() && platform::is_valid_utf8(file) ? file : "movie";
  n.stem = !stem.empty() && platform::is_valid_utf8(stem) ? stem : "Video";
  if (!ext.empty()) ext.erase(0, 1);
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  n.extension = !ext.empty() && platform::is_valid_utf8(ext) ? ext : "mp4";
  return n;
}

// The decoder's messages start with the name it read the sound under
// ("clip audio.mp4"); the user knows the file as it is named ("clip.mov").
std::string named_as_file(const std::string& error, std::string_view audio_name, std::string_view file_name) {
  const std::string prefix = fmt::format("{}: ", audio_name);
  if (!error.starts_with(prefix)) return error;
  return fmt::format("{}: {}", file_name, std::string_view(error).substr(prefix.size()));
}

// A clip of the track's active playlist overlaps [start, end).
bool overlaps(const model::Track& track, std::int64_t start, std::int64_t end) {
  for (const auto& c : active_clips(track)) {
    if (c.start < end && c.end() > start) return true;
  }
  return false;
}

// Where the sound begins on the movie's timeline, in seconds: the initial
// empty edits of its first audio track, the one the decoder reads. A movie
// shifted with an offset starts its tracks with such an edit.
double sound_start_seconds(const media::Movie& movie) {
  if (movie.timescale == 0) return 0.0;
  for (const auto& t : movie.tracks) {
    if (t.kind != media::HandlerKind::Audio || t.samples.empty()) continue;
    double empty = 0.0;
    for (const auto& e : t.edits) {
      if (e.media_time != -1) break;
      empty += double(e.segment_duration);
    }
    return empty / double(movie.timescale);
  }
  return 0.0;
}

}  // namespace

std::int64_t movie_clip_length(double duration, std::uint32_t rate) {
  const double samples = std::round(duration * double(rate));
  if (!std::isfinite(samples)) return 1;
  const double longest = std::max(double(rate) * 172800.0, 1.0);
  return static_cast<std::int64_t>(std::clamp(samples, 1.0, longest));
}

tl::expected<nlohmann::json, CommandError> import_movie(Engine& engine, const fs::path& path, std::int64_t at) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(path, ec);
  if (ec) return tl::unexpected(CommandError::failed(fmt::format("{}: {}", display_path(path), ec.message())));
  auto source = open_media_file_checked(absolute);
  if (!source) return tl::unexpected(source.error());
  return import_movie_source(engine, absolute, *source, at);
}

tl::expected<nlohmann::json, CommandError> import_movie_source(Engine& engine, const fs::path& path,
                                                               media::SharedByteSource source, std::int64_t at) {
  const MovieNames names = names_of(path);
  const std::uint32_t rate = engine.session().sample_rate;

  // The reader lives only for the description.
  double sound_start = 0.0;
  tl::expected<VideoInfo, std::string> described = [&]() -> tl::expected<VideoInfo, std::string> {
    auto movie = video::open_movie(source);
    if (!movie) return tl::unexpected(movie.error().message());
    sound_start = sound_start_seconds(movie->movie);
    return video_info_from(*movie);
  }();
  // The sound is placed where it plays in the movie, in line with the
  // picture, which the Video clip shows from the movie's start at `at`.
  const std::int64_t sound_at =
      sound_start > 0.0 ? platform::sat_add(at, movie_clip_length(sound_start, rate)) : at;

  // The sound, decoded like any audio file; "mov" is read as "mp4". A movie
  // without a usable sound (none at all, damaged or empty) is told, so that
  // the user knows the import brought no audio.
  const std::string audio_name =
      fmt::format("{} audio.{}", names.stem, names.extension == "mov" ? "mp4" : names.extension);
  nlohmann::json audio_result = nullptr;
  std::optional<std::string> audio_error;
  auto sound = import_audio_reader(audio_name, positional_reader(source), rate);
  if (sound) {
    auto placed =
        import_media_file(engine, audio_name, *sound, platform::stored_path_text(path), std::nullopt, sound_at);
    if (!placed) return tl::unexpected(placed.error());
    audio_result = std::move(*placed);
  } else {
    audio_error = named_as_file(sound.error().text(), audio_name, names.file_name);
  }

  if (!described) {
    const std::string& video_error = described.error();
    if (audio_error) {
      return tl::unexpected(CommandError::failed(
          fmt::format("{}: {}; no usable audio stream ({})", display_path(path), video_error, *audio_error)));
    }
    engine.notice(fmt::format("{}: imported the audio; no picture ({})", names.stem, video_error));
    nlohmann::json out = nlohmann::json::object();
    out["audio"] = std::move(audio_result);
    out["video"] = nullptr;
    out["video_error"] = video_error;
    return out;
  }
  const VideoInfo& info = *described;

  const std::string stored_path = platform::stored_path_text(absolute_path_or_self(path));
  // Worked on a copy, so that a refusal half-way leaves only the sound.
  model::Session session = engine.session();
  // The clip lasts as long as the movie plays (the presented duration):
  // what its edit list cuts away is not held as a last picture.
  const std::int64_t length = movie_clip_length(info.duration, session.sample_rate);
  const std::int64_t end = platform::sat_add(at, length);

  auto video_id = session.new_id();
  if (!video_id) return tl::unexpected(CommandError::failed(video_id.error().message()));
  model::VideoSource video;
  video.id = *video_id;
  video.name = names.file_name;
  video.path = stored_path;
  video.width = info.width;
  video.height = info.height;
  video.frame_rate = info.frame_rate;
  video.duration = info.duration;
  video.codec = info.codec;
  session.videos.push_back(std::move(video));

  std::optional<std::uint64_t> track_id;
  for (const auto& t : session.tracks) {
    if (t.kind != model::TrackKind::Video) continue;
    if (!overlaps(t, at, end)) track_id = t.id;
    break;  // only the first Video track is ever reused
  }
  if (!track_id) {
    auto added = session.add_track(model::TrackKind::Video, model::ChannelFormat::Layout::Mono, names.stem);
    if (!added) return tl::unexpected(CommandError::failed(added.error().message()));
    auto it = std::find_if(session.tracks.begin(), session.tracks.end(),
                           [&](const model::Track& t) { return t.id == *added; });
    std::rotate(session.tracks.begin(), it, it + 1);
    track_id = *added;
  }

  auto clip_id = session.new_id();
  if (!clip_id) return tl::unexpected(CommandError::failed(clip_id.error().message()));
  model::Clip clip;
  clip.id = *clip_id;
  clip.name = names.stem;
  clip.start = at;
  clip.length = length;
  clip.content = model::VideoContent{*video_id, 0};
  clip.stretch = 1.0;
  place_clip(session, *track_id, std::move(clip));
  engine.session_mut() = std::move(session);

  if (!info.decodable) {
    engine.notice(fmt::format("{}: {} pictures cannot be shown yet; the Video track shows the clip only", names.stem,
                              info.codec_detail));
  }
  if (audio_error) engine.notice(fmt::format("{}: no usable audio stream ({})", names.stem, *audio_error));

  nlohmann::json video_result = nlohmann::json::object();
  video_result["track"] = *track_id;
  video_result["clip"] = *clip_id;
  video_result["source"] = *video_id;
  video_result["length"] = length;
  video_result["info"] = movie_info_to_value(info);
  nlohmann::json out = nlohmann::json::object();
  out["video"] = std::move(video_result);
  out["audio"] = std::move(audio_result);
  out["audio_error"] = audio_error ? nlohmann::json(*audio_error) : nlohmann::json(nullptr);
  return out;
}

}  // namespace ostrel::engine
