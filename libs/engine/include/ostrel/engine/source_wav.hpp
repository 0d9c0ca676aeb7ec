#pragma once
// Files of audio that lives only in memory (unsaved sources, renders), as
// saves, autosaves and exports write them: streamed through the one
// streaming writer a block at a time, so that writing never holds an
// encoded copy of the audio. The bytes are those encode_audio_file makes of
// the same audio.
#include <filesystem>
#include <optional>

#include <tl/expected.hpp>

#include "ostrel/audio_io/audio_error.hpp"
#include "ostrel/audio_io/decoded_audio.hpp"
#include "ostrel/audio_io/encode.hpp"
#include "ostrel/engine/command_error.hpp"
#include "ostrel/engine/file_access.hpp"

namespace ostrel::engine {

// How sources are written: WAV, 32-bit float samples, no dither, no
// broadcast extension.
audio_io::EncodeOptions source_wav_options();

// Writes every frame of `audio`'s shortest channel, encoded as `options`
// say, at the position of the open file `fd`, which stays the caller's to
// flush and close.
tl::expected<void, audio_io::AudioError> write_audio_stream(int fd, const audio_io::DecodedAudio& audio,
                                                            const audio_io::EncodeOptions& options);

// write_audio_stream with `source_wav_options`.
tl::expected<void, audio_io::AudioError> write_source_wav(int fd, const audio_io::DecodedAudio& audio);

// What a streamed audio write gives the checked file writers: 0 when written,
// the system error of a failed write, else EIO with the encoder's error kept
// in `encoding` (the error to report, the file's being only a consequence).
int audio_write_status(const tl::expected<void, audio_io::AudioError>& written,
                       std::optional<audio_io::AudioError>& encoding);

// Whether the regular file open at `fd` holds exactly what write_source_wav
// writes for `audio`; read and compared a block at a time.
bool file_holds_source_wav(int fd, const audio_io::DecodedAudio& audio);

// The file at `path` (created, or an existing regular file replaced, through
// `write_file_checked`) made to hold `audio` encoded as `options` say.
// Audio the format cannot hold is refused with the encoder's text before
// the file is touched; a failed write is "{path}: {system error}" and
// leaves what was written.
tl::expected<void, CommandError> write_audio_file_checked(const std::filesystem::path& path,
                                                          const audio_io::DecodedAudio& audio,
                                                          const audio_io::EncodeOptions& options);
// The same into an opened folder (the file named by `path`'s last
// component), through `replace_file_in`: whether the file is new or
// replaced one.
tl::expected<Written, CommandError> write_audio_file_checked(const platform::Folder& folder,
                                                             const std::filesystem::path& path,
                                                             const audio_io::DecodedAudio& audio,
                                                             const audio_io::EncodeOptions& options);

}  // namespace ostrel::engine
