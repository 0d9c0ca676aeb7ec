#pragma once
// Small record helpers of the engine's commands: the clip form of
// clip-group files, the audio health report's issue entries, the parameter
// errors of the instrument and sampler commands, and the list steps of clip
// moves and shifts.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>
#include <tl/expected.hpp>

#include "ostrel/audio_io/decoded_audio.hpp"

#include "ostrel/engine/command_error.hpp"
#include "ostrel/engine/group_file.hpp"
#include "ostrel/model/clip.hpp"
#include "ostrel/model/playlist.hpp"
#include "ostrel/model/session.hpp"
#include "ostrel/model/source.hpp"
#include "ostrel/model/track.hpp"
#include "ostrel/platform/audio_memory.hpp"

namespace ostrel::json {
class TextWriter;
}

namespace ostrel::engine {

using Json = nlohmann::json;

// Clip-group files. A clip is written with all 18 keys of the session
// file's clip form, in its order, absent values as null; fades and content
// as the session file writes them.
void write_clip_json(json::TextWriter& w, const model::Clip& clip);
void write_fade_json(json::TextWriter& w, const model::Fade& fade);
void write_clip_content_json(json::TextWriter& w, const model::ClipContent& content);
// The whole file: pretty JSON, two-space indent, keys in the record's order.
std::string group_file_to_text(const GroupFile& group);

// Registers the decoded audio files of an imported clip group as new
// sources, in order, each named by the file stem of its path, as every
// import is ("clip group" when the path has no file name or it is not
// UTF-8); the new ids follow the list. Fails only when the session can take
// no more sources. `holds`, when given, are the files' shares of the memory
// for audio taken while they decoded, one per file in the same order: each
// source keeps its own.
tl::expected<std::vector<std::uint64_t>, CommandError> register_group_audio(
    model::Session& session, std::vector<std::pair<std::filesystem::path, audio_io::DecodedAudio>>&& files,
    std::vector<platform::AudioMemoryHold>&& holds = {});
// The name a group audio file is handed to the store under: its whole file
// name, of which the store keeps the stem.
std::string group_audio_name(const std::filesystem::path& path);

// Appends one issue object of the audio health report to `issues` (an
// array): code, message, track, track_id, playlist, active, clip, clip_id,
// source_id and path (null when the session has no such source).
void push_health_issue(Json& issues, std::string_view code, std::string_view message, const model::Track& track,
                       const model::Playlist& playlist, bool active, const model::Clip& clip,
                       std::uint64_t source_id, const model::Source* source);

// Parameter errors of `mix.instrument`, `mix.instrument_param` and
// `mix.sampler_load`, for the command id given.
CommandError instrument_has_no_param(std::string_view command, std::string_view plugin, std::string_view param);
CommandError param_must_be_number(std::string_view command, std::string_view key);
CommandError not_builtin_instrument(std::string_view command, std::string_view plugin);
CommandError sampler_has_no_param(std::string_view command, std::string_view key);

// The clips whose id is in `ids`, then the others; both keep their order.
std::pair<std::vector<model::Clip>, std::vector<model::Clip>> split_clips_by_ids(
    std::vector<model::Clip>&& clips, const std::unordered_set<std::uint64_t>& ids);

// The destination of `track`: the second id of the first pair whose first id
// is `track`, else `track` itself.
std::uint64_t destination_track(std::uint64_t track, std::span<const std::pair<std::uint64_t, std::uint64_t>> table);

// Appends the moved clips to `out` in order, each with its destination
// track placed before its move data.
template <class MoveData>
void tag_clips_with_track(std::vector<std::pair<model::Clip, MoveData>>&& clips, std::uint64_t track,
                          std::span<const std::pair<std::uint64_t, std::uint64_t>> table,
                          std::vector<std::tuple<model::Clip, std::uint64_t, MoveData>>& out) {
  const std::uint64_t to = destination_track(track, table);
  out.reserve(out.size() + clips.size());
  for (auto& [clip, data] : clips) out.emplace_back(std::move(clip), to, std::move(data));
  clips.clear();
}

// Moves each clip by `offset` (saturating, never before 0) and onto its
// destination track; order and storage are kept.
std::vector<std::pair<std::uint64_t, model::Clip>> shift_clips_with_tracks(
    std::vector<std::pair<std::uint64_t, model::Clip>>&& clips, std::int64_t offset,
    std::span<const std::pair<std::uint64_t, std::uint64_t>> table);

}  // namespace ostrel::engine
