#pragma once
// The WAV file of audio that lives only in memory, as saves and autosaves
// write it: 32-bit float samples streamed through the one streaming writer
// a block at a time, so that writing a source never holds a second copy of
// its audio.
#include <tl/expected.hpp>

#include "ostrel/audio_io/audio_error.hpp"
#include "ostrel/audio_io/decoded_audio.hpp"

namespace ostrel::engine {

// Writes every frame of `audio`'s shortest channel as a 32-bit float WAV at
// the position of the open file `fd`, which stays the caller's to flush and
// close. The bytes are those encode_audio_file makes of the same audio.
tl::expected<void, audio_io::AudioError> write_source_wav(int fd, const audio_io::DecodedAudio& audio);

// Whether the regular file open at `fd` holds exactly what write_source_wav
// writes for `audio`; read and compared a block at a time.
bool file_holds_source_wav(int fd, const audio_io::DecodedAudio& audio);

}  // namespace ostrel::engine
