#pragma once
// Media files opened once through the access check, then read whole (small
// files) or by position (large files and movies).
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "ostrel/audio_io/decode.hpp"
#include "ostrel/engine/command_error.hpp"
#include "ostrel/media/isobmff/source.hpp"
#include "ostrel/platform/audio_memory.hpp"

namespace ostrel::engine {

// A regular file opened for reading under the access policy.
tl::expected<std::shared_ptr<const media::FileSource>, CommandError> open_media_file_checked(
    const std::filesystem::path& path);

// Every byte of the opened file; errors read "{}: {}" (path, system error).
tl::expected<std::vector<std::uint8_t>, CommandError> read_whole_source(const media::ByteSource& source,
                                                                        const std::filesystem::path& path);

// The decoder's view of a byte source.
audio_io::PositionalReader positional_reader(media::SharedByteSource source);

// Whether the file is best decoded by position rather than read whole: files
// from 4 GiB up or larger than the room left in the memory for audio, and
// PCM WAV and AIFF files of any size, which the block reader moves straight
// into the channels (one pass, no copy of the bytes).
bool decode_by_position(const std::shared_ptr<const media::FileSource>& source);

// A share of the memory for audio for a file's bytes while they are held
// whole, or none when they do not fit beside everything held: the file is
// then read by position. Parallel loads each take their share, so none of
// them counts on room another already uses.
std::optional<platform::AudioMemoryHold> reserve_whole_read(std::uint64_t file_size);

// Why a file's declared length does not fit: the decoder's error, with the
// budget's verdict (the memory for audio refused the share, or the length
// passes the import budget; neither for a header that does not read).
struct DeclaredRefusal {
  audio_io::AudioError error;
  std::optional<platform::MemoryRefusal> refused;
  bool exceeded = false;
};

// The share of the memory for audio that an opened file's headers declare
// for a decode at `session_rate` under the import budget, taken now, so
// that files that together cannot fit are refused before any is decoded
// (imports and session opens reserve every file first). The decode grows
// the share and the source keeps it; a file that declares nothing takes
// nothing yet.
tl::expected<platform::AudioMemoryHold, DeclaredRefusal> reserve_declared_share(
    const std::shared_ptr<const media::FileSource>& source, std::uint32_t session_rate);

// Why an opened media file's audio did not decode: `unreadable` when its
// bytes could not be read whole ("{path}: {system error}"), else `audio`
// (the decoder's error; the budget tells a refusal of the memory for audio).
struct MediaDecodeError {
  std::optional<std::string> unreadable;
  audio_io::AudioError audio;
};

// The outcome as the decoder gives it, once `unreadable` has been handled.
inline tl::expected<audio_io::DecodedFile, audio_io::AudioError> decoder_outcome(
    tl::expected<audio_io::DecodedFile, MediaDecodeError> r) {
  if (r) return std::move(*r);
  return tl::unexpected(std::move(r.error().audio));
}

// Decodes an opened file's audio under `budget`, the one way imports,
// session opens and clip groups read audio files: PCM WAV and AIFF and files
// too large to hold are decoded by position; any other file is first judged
// by the length its headers declare (the share that check takes is the
// budget's hold, which the decode grows and the source keeps), and read
// whole only when it declared at least its own size and its bytes fit in the
// memory for audio beside everything held, counted while they are held.
tl::expected<audio_io::DecodedFile, MediaDecodeError> decode_media_file(
    const std::shared_ptr<const media::FileSource>& source, const std::filesystem::path& path,
    std::optional<std::string_view> hint, audio_io::DecodeBudget& budget);

}  // namespace ostrel::engine
