// The encoding entry: whole files in memory and streaming writers on files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>
#include <vector>

#include <tl/expected.hpp>

#include "ostrel/audio_io/stream_encoder.hpp"

namespace ostrel::audio_io {

struct EncodeOptions {
  std::optional<BroadcastInfo> broadcast;  // WAV only
  bool dither = false;                     // integer encodings only
  SampleEncoding encoding = SampleEncoding::Int24;
  FileFormat format = FileFormat::Wav;     // Wav, Aiff or Flac
};

// A complete file, or an error; never a partial file.
tl::expected<std::vector<std::uint8_t>, AudioError> encode_audio_file(const DecodedAudio& audio,
                                                                      const EncodeOptions& options);

// A streaming writer on a file sink; an unsupported format releases (flushes
// and closes) the sink.
tl::expected<StreamEncoder, AudioError> open_stream_encoder(AudioSink file, const EncodeOptions& options,
                                                            std::size_t channels, std::uint32_t sample_rate,
                                                            std::optional<std::uint32_t> channel_mask = std::nullopt);

tl::expected<void, AudioError> check_stream_room(const StreamEncoder& encoder, std::uint64_t more_frames);

// A 32-bit float WAV header for `frames` frames (crash recovery puts it in
// front of raw take data).
tl::expected<std::vector<std::uint8_t>, AudioError> float_wav_header(std::size_t channels, std::uint32_t sample_rate,
                                                                     std::uint64_t frames);

// How write_file_synced makes its file.
struct SyncedWrite {
  // Only a new file: a name already taken (a link included) fails with
  // EEXIST and is left alone.
  bool create_new = false;
  // Permission bits of a file it creates, before the umask.
  unsigned mode = 0644;
  // Runs on the open file before anything is written (a check of where it
  // landed, its permissions); a non-zero errno it returns ends the write.
  std::function<int(int fd)> opened;
  // When set, writes the content in place of the bytes given (a stream that
  // is never held whole); a non-zero errno it returns ends the write.
  std::function<int(int fd)> write;
};

// Creates or truncates, writes everything, flushes it to the disk and closes
// the file; the first error is the system's. A failed write or flush leaves
// the partly written file behind for the caller.
tl::expected<void, std::error_code> write_file_synced(const std::filesystem::path& path,
                                                      std::span<const std::uint8_t> bytes,
                                                      const SyncedWrite& how = {});

// "wav", "bwf", "wave" -> Wav; "aif", "aiff" -> Aiff; "flac" -> Flac
// (leading dots skipped, ASCII case ignored); anything else none.
std::optional<FileFormat> audio_format_from_name(std::string_view name);

}  // namespace ostrel::audio_io
