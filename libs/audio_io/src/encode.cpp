/*
 * Turns decoded audio into WAV, AIFF or FLAC, either whole in memory or through a stream encoder
 * that owns its sink, and puts bytes on disk. Both encoding routes choose by the format in the
 * options and refuse other formats with the same error. The file writer is independent of them: it
 * takes finished bytes or a callback, and reports success only after a sync and a close.
 */
#include "ostrel/audio_io/encode.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "ostrel/audio_io/wav.hpp"

namespace ostrel::audio_io {

tl::expected<std::vector<std::uint8_t>, AudioError> encode_audio_file(const DecodedAudio& audio,
                                                                      const EncodeOptions& o) {
  switch (o.format) {
    case FileFormat::Wav: return write_wav(audio, o.encoding, o.dither, o.broadcast);
    case FileFormat::Aiff: return write_aiff(audio, o.encoding, o.dither);
    case FileFormat::Flac: return write_flac(audio, o.encoding, o.dither);
    default: break;
  }
  return tl::unexpected(
      AudioError::unsupported(fmt::format("encoding {} is not supported", format_name(o.format))));
}

// Takes over `file` whatever the outcome. The broadcast data and `channel_mask` go to the WAV
// encoder only; for AIFF and FLAC they are ignored.
tl::expected<StreamEncoder, AudioError> open_stream_encoder(AudioSink file, const EncodeOptions& o,
                                                            std::size_t channels, std::uint32_t sample_rate,
                                                            std::optional<std::uint32_t> channel_mask) {
  switch (o.format) {
    case FileFormat::Wav:
      return StreamEncoder::new_wav(std::move(file), channels, sample_rate, o.encoding, o.dither, o.broadcast,
                                    channel_mask, false);
    case FileFormat::Aiff: return StreamEncoder::new_aiff(std::move(file), channels, sample_rate, o.encoding, o.dither);
    case FileFormat::Flac: return StreamEncoder::new_flac(std::move(file), channels, sample_rate, o.encoding, o.dither);
    default: break;
  }
  // No encoder took the sink on this path, so it is closed here.
  file.close();
  return tl::unexpected(
      AudioError::unsupported(fmt::format("encoding {} is not supported", format_name(o.format))));
}

tl::expected<void, AudioError> check_stream_room(const StreamEncoder& encoder, std::uint64_t more_frames) {
  return encoder.check_room(more_frames);
}

tl::expected<std::vector<std::uint8_t>, AudioError> float_wav_header(std::size_t channels, std::uint32_t sample_rate,
                                                                     std::uint64_t frames) {
  if (channels == 0 || sample_rate == 0)
    return tl::unexpected(AudioError::encode("a WAV needs channels and a sample rate"));
  return build_wav_header(channels, sample_rate, 32, true, std::nullopt, std::nullopt, frames, false);
}

// The first error wins and ends the writing, but the descriptor is closed on every path after a
// successful open. A failed call does not remove the file, which may be left empty or partly
// written.
tl::expected<void, std::error_code> write_file_synced(const std::filesystem::path& path,
                                                      std::span<const std::uint8_t> bytes, const SyncedWrite& how) {
  // With `create_new` an existing name, even a symbolic link, makes the open fail. Without it an
  // existing file is emptied at once, before any new byte is written.
  const int flags = how.create_new ? O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC
                                   : O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
  int fd = ::open(path.c_str(), flags, static_cast<mode_t>(how.mode));
  if (fd < 0) return tl::unexpected(std::error_code(errno, std::generic_category()));
  std::error_code err;
  // Runs before any content is written. Both callbacks return 0 or an errno value.
  if (how.opened) {
    if (const int e = how.opened(fd); e != 0) err = std::error_code(e, std::generic_category());
  }
  if (how.write && !err) {
    if (const int e = how.write(fd); e != 0) err = std::error_code(e, std::generic_category());
  }
  const std::uint8_t* p = bytes.data();
  // With a `write` callback, `bytes` is ignored and the loop below does not run.
  std::size_t n = how.write ? 0 : bytes.size();
  while (n > 0 && !err) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      err = std::error_code(errno, std::generic_category());
      break;
    }
    // No progress and no errno: trying again could loop forever.
    if (w == 0) {
      err = std::make_error_code(std::errc::io_error);
      break;
    }
    // A write may take only part: 4 of 10 bytes leaves 6 for the next round.
    p += w;
    n -= std::size_t(w);
  }
  if (!err && ::fsync(fd) != 0) err = std::error_code(errno, std::generic_category());
  // An error from close counts only if nothing failed earlier, so it cannot hide the first cause.
  if (::close(fd) != 0 && !err) err = std::error_code(errno, std::generic_category());
  if (err) return tl::unexpected(err);
  return {};
}

// Knows only names of formats that can be encoded, so it is narrower than `detect_audio_format`:
// "mp3", "rf64" and "aifc" give nullopt here.
std::optional<FileFormat> audio_format_from_name(std::string_view name) {
  while (!name.empty() && name.front() == '.') name.remove_prefix(1);
  std::string s(name);
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  if (s == "wav" || s == "bwf" || s == "wave") return FileFormat::Wav;
  if (s == "aif" || s == "aiff") return FileFormat::Aiff;
  if (s == "flac") return FileFormat::Flac;
  return std::nullopt;
}

}  // namespace ostrel::audio_io
