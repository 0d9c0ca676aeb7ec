#pragma once
// Movies (MP4, MOV) into the session: the sound as an audio track and the
// picture as a video source with a clip on a Video track. Either half may
// fail while the other succeeds.
#include <cstdint>
#include <filesystem>

#include <nlohmann/json_fwd.hpp>
#include <tl/expected.hpp>

#include "ostrel/engine/command_error.hpp"
#include "ostrel/media/isobmff/source.hpp"

namespace ostrel::engine {

class Engine;

// Opens the movie once through the access check; the picture and the sound
// read from that open file by position, so nothing is loaded whole.
// Returns {video: {track, clip, source, length, info} or null, audio: the
// audio import's result or null, and audio_error or video_error}.
tl::expected<nlohmann::json, CommandError> import_movie(Engine& engine, const std::filesystem::path& path,
                                                        std::int64_t at);

// The same over an already opened source; `path` names it in the session and
// in messages.
tl::expected<nlohmann::json, CommandError> import_movie_source(Engine& engine, const std::filesystem::path& path,
                                                               media::SharedByteSource source, std::int64_t at);

// The clip length of a movie: round(duration x rate) within 1 sample and 48
// hours; 1 when the duration is not a number.
std::int64_t movie_clip_length(double duration, std::uint32_t rate);

}  // namespace ostrel::engine
