#pragma once
// Media files opened once through the access check, then read whole (small
// files) or by position (large files and movies).
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include <tl/expected.hpp>

#include "ostrel/audio_io/decode.hpp"
#include "ostrel/engine/command_error.hpp"
#include "ostrel/media/isobmff/source.hpp"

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

// Whether a file whose declared length passed its check, taking
// `declared_share` of the memory for audio, may still be read whole: only
// when that share is at least the file's size and the room left beside
// everything held still takes the bytes. A length that is missing or far
// too short (a share smaller than the file itself) would let the decode
// grow to the limit while the bytes are held beside it, so such a file is
// read by position and the process holds no more than the limit allows.
bool whole_read_fits(std::uint64_t file_size, std::uint64_t declared_share);

}  // namespace ostrel::engine
