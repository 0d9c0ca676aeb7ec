#pragma once
// Opening a session file: every source's audio found and decoded once at the
// session rate, every movie found (by its stored path or by name beside the
// session), and what is missing listed without failing the open.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "ostrel/audio_io/decode.hpp"
#include "ostrel/engine/command_error.hpp"
#include "ostrel/model/session.hpp"

namespace ostrel::engine {

class Engine;

// Session files larger than this are refused before they are read: reading
// and parsing one takes several times its size in memory, and real sessions
// stay far below it.
inline constexpr std::uint64_t kMaxSessionFileBytes = std::uint64_t{256} << 20;
inline constexpr std::string_view kSessionFileTooLarge = "session file is larger than 256 MiB";

// A session file's text, refused with "{path}: session file is larger than
// 256 MiB" before reading when it is larger than that.
tl::expected<std::string, CommandError> read_session_text_checked(const std::filesystem::path& path);

// Why one file's audio did not load. A file that would pass the program's
// memory for audio (`over_memory`) fails the open as a whole: opening
// without it would leave a session that silently lacks audio.
// Ends a refusal of the memory for audio while a session opens: what the
// program holds still counts the audio of the session open now.
inline constexpr std::string_view kOpenSessionStillCounted =
    "; the open session's audio counts until the new one is open";

struct SourceLoadError {
  std::string text;
  bool over_memory = false;
};
using SourceLoad = tl::expected<model::SharedSourceAudio, SourceLoadError>;

// Loads of one open, by canonical path: the shared audio or the problem.
using LoadCache = std::map<std::filesystem::path, SourceLoad>;

// Reads and parses `path`, loads the media against `media_base` (normally
// the same file; for a recovered autosave the session file it belongs to)
// and makes it the engine's session. Returns the missing-media texts, each
// also posted as the notice "missing media: {}". Only reading and parsing,
// and media beyond the memory for audio, fail the open; then the engine is
// unchanged.
tl::expected<std::vector<std::string>, CommandError> open_session_file(Engine& engine,
                                                                       const std::filesystem::path& path,
                                                                       const std::filesystem::path& media_base);

// One file's audio through the cache: a refused read check (not cached),
// the path alone when the file cannot be read, "{path}: {why}" when it does
// not decode or is too large to load, the memory refusal naming the path.
SourceLoad load_source_audio_cached(LoadCache& cache, const std::filesystem::path& path,
                                    std::uint32_t session_rate);

// Decodes a whole file's bytes and converts it to the session rate. A memory
// refusal names `name`. `hold` is the file's share of the memory for audio
// so far (what a check of its declared length took): the decode grows it
// and the source keeps it, so the file counts once.
SourceLoad load_source_audio(std::span<const std::uint8_t> bytes, std::optional<std::string_view> extension,
                             std::uint32_t session_rate, std::string_view name, platform::AudioMemoryHold hold = {});
// The same for a file read by position.
SourceLoad load_source_audio(const audio_io::PositionalReader& file, std::optional<std::string_view> extension,
                             std::uint32_t session_rate, std::string_view name, platform::AudioMemoryHold hold = {});

// Finds every video source's movie; returns one text per movie not found.
std::vector<std::string> relink_videos(model::Session& session, const std::filesystem::path& media_base);

// The canonical form of `path`, or `path` itself when there is none.
std::filesystem::path absolute_path_or_self(const std::filesystem::path& path);

}  // namespace ostrel::engine
