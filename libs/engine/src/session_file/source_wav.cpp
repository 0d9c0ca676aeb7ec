/*
 * Encodes decoded audio into an open file, and tests whether a file already holds the very WAV
 * that would be written for it. Writing goes through write_audio_stream, whose result
 * audio_write_status turns into the errno value a file-writing callback returns, while an
 * encoder's own error is set aside for the caller to look at first. The content test encodes the
 * audio again with the source options and compares bytes, so those options decide both what is
 * written and what is recognised later.
 */
#include "ostrel/engine/source_wav.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "ostrel/audio_io/encode.hpp"
#include "ostrel/audio_io/stream_encoder.hpp"
#include "ostrel/engine/file_access.hpp"

namespace ostrel::engine {

audio_io::EncodeOptions source_wav_options() {
  audio_io::EncodeOptions o;
  o.format = audio_io::FileFormat::Wav;
  // file_holds_source_wav counts sizeof(float) bytes per sample, so another encoding here needs a
  // matching change there.
  o.encoding = audio_io::SampleEncoding::Float32;
  // Dither adds noise to the samples, which would defeat the byte-for-byte comparison with a file
  // written earlier.
  o.dither = false;
  return o;
}

namespace {

// Bounds the memory a comparison needs: for stereo, one block is 65536 * 2 * 4 = 524288 bytes of
// samples.
constexpr std::size_t kCompareFrames = 65536;

tl::expected<audio_io::StreamEncoder, audio_io::AudioError> float_wav_encoder(audio_io::AudioSink sink,
                                                                              const audio_io::DecodedAudio& audio) {
  return audio_io::open_stream_encoder(std::move(sink), source_wav_options(), audio.channels.size(),
                                       audio.sample_rate);
}

// All of `out` from the file at `offset`.
bool read_exactly(int fd, std::uint64_t offset, std::span<std::uint8_t> out) {
  while (!out.empty()) {
    // pread names its position, so the descriptor's own offset stays put. It may return fewer
    // bytes than asked, hence the loop over what is left.
    const ssize_t n = ::pread(fd, out.data(), out.size(), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    // Zero means the file ended before `out` was full, which counts as a failure just like a read
    // error.
    if (n <= 0) return false;
    out = out.subspan(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

}  // namespace

// Encodes all frames with `options` and leaves `fd` open. The duplicate it works on refers to the
// same open file, so both share one file position.
tl::expected<void, audio_io::AudioError> write_audio_stream(int fd, const audio_io::DecodedAudio& audio,
                                                            const audio_io::EncodeOptions& options) {
  // The sink closes what it adopts; the caller keeps `fd`.
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return tl::unexpected(audio_io::AudioError::from_errno(errno));
  auto encoder =
      audio_io::open_stream_encoder(audio_io::AudioSink::adopt_fd(own), options, audio.channels.size(),
                                    audio.sample_rate);
  if (!encoder) return tl::unexpected(encoder.error());
  // The writer converts and writes in blocks of its own.
  if (auto w = encoder->write_frames(audio.channels, audio.frames()); !w) return w;
  // Finishing can fail too, so its result is checked before the duplicate is closed and success is
  // reported.
  auto sink = std::move(*encoder).finish();
  if (!sink) return tl::unexpected(sink.error());
  sink->close();
  return {};
}

tl::expected<void, audio_io::AudioError> write_source_wav(int fd, const audio_io::DecodedAudio& audio) {
  return write_audio_stream(fd, audio, source_wav_options());
}

// Returns 0 on success and the system's error number for an I/O error that has one, so a full disk
// comes back as ENOSPC with `encoding` left alone. Any other error is stored in `encoding` and EIO
// is returned, just to make the file writer stop. Callers must therefore test `encoding` before
// the file writer's own result.
int audio_write_status(const tl::expected<void, audio_io::AudioError>& written,
                       std::optional<audio_io::AudioError>& encoding) {
  if (written) return 0;
  if (written.error().kind == audio_io::AudioErrorKind::Io && written.error().os_code != 0)
    return written.error().os_code;
  encoding = written.error();
  return EIO;
}

namespace {

// Whatever the audio cannot be encoded into (a shape, a size past the
// format's limits) is refused before the file is touched: a writer over
// an empty buffer checks the header for every frame without writing one.
tl::expected<void, CommandError> check_encodable(const audio_io::DecodedAudio& audio,
                                                 const audio_io::EncodeOptions& options) {
  auto probe =
      audio_io::open_stream_encoder(audio_io::AudioSink::memory(), options, audio.channels.size(), audio.sample_rate);
  if (!probe) return tl::unexpected(CommandError::failed(probe.error().message()));
  if (auto room = probe->check_room(audio.frames()); !room)
    return tl::unexpected(CommandError::failed(room.error().message()));
  return {};
}

}  // namespace

tl::expected<void, CommandError> write_audio_file_checked(const std::filesystem::path& path,
                                                          const audio_io::DecodedAudio& audio,
                                                          const audio_io::EncodeOptions& options) {
  if (auto ok = check_encodable(audio, options); !ok) return ok;
  std::optional<audio_io::AudioError> encoding;
  auto written =
      write_file_checked(path, [&](int fd) { return audio_write_status(write_audio_stream(fd, audio, options), encoding); });
  // Tested first: when the encoder failed, `written` carries no more than the EIO from the
  // callback, and the encoder's message says what was wrong.
  if (encoding) return tl::unexpected(CommandError::failed(encoding->message()));
  return written;
}

// The variant for a folder that is already open. It checks write access to `path` itself, after
// the audio has proved encodable and before the file is replaced.
tl::expected<Written, CommandError> write_audio_file_checked(const platform::Folder& folder,
                                                             const std::filesystem::path& path,
                                                             const audio_io::DecodedAudio& audio,
                                                             const audio_io::EncodeOptions& options) {
  if (auto ok = check_encodable(audio, options); !ok) return tl::unexpected(ok.error());
  if (auto c = check_write_access(path); !c) return tl::unexpected(CommandError::failed(c.error()));
  std::optional<audio_io::AudioError> encoding;
  // Kept in a named local because replace_file_in takes its address, so it has to live until that
  // call returns.
  const std::function<int(int)> stream = [&](int fd) {
    return audio_write_status(write_audio_stream(fd, audio, options), encoding);
  };
  auto written = replace_file_in(folder, path, {}, &stream, LinkAtTarget::Refuse);
  if (encoding) return tl::unexpected(CommandError::failed(encoding->message()));
  return written;
}

// Goes from cheap to costly: file type and size, then the header, then the samples block by block,
// stopping at the first difference. Audio without frames matches on size and header alone.
bool file_holds_source_wav(int fd, const audio_io::DecodedAudio& audio) {
  const std::uint64_t frames = audio.frames();
  const std::size_t channels = audio.channels.size();
  auto header = audio_io::float_wav_header(channels, audio.sample_rate, frames);
  if (!header) return false;
  const std::uint64_t frame_bytes = channels * sizeof(float);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // Dividing first keeps the size computed on the next line from wrapping around 64 bits and
  // matching a small file by accident.
  if (frames > (UINT64_MAX - header->size()) / frame_bytes) return false;
  if (static_cast<std::uint64_t>(st.st_size) != header->size() + frames * frame_bytes) return false;

  std::vector<std::uint8_t> read(header->size());
  if (!read_exactly(fd, 0, read) || read != *header) return false;
  // Each block as the writer makes it: a file of those frames alone, whose
  // samples follow its own header.
  std::vector<std::span<const float>> slices(channels);
  // The last block may be short: 100000 frames are compared as 65536 and then 34464. In stereo the
  // second block is read 65536 * 8 = 524288 bytes past the header.
  for (std::uint64_t at = 0; at < frames; at += kCompareFrames) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kCompareFrames, frames - at));
    for (std::size_t c = 0; c < channels; ++c) slices[c] = std::span(audio.channels[c]).subspan(at, n);
    auto encoder = float_wav_encoder(audio_io::AudioSink::memory(), audio);
    if (!encoder || !encoder->write_frames(audio_io::ChannelSlices(slices), n)) return false;
    auto block = std::move(*encoder).finish();
    if (!block) return false;
    const std::vector<std::uint8_t>& bytes = block->bytes();
    const std::size_t samples = n * frame_bytes;
    if (bytes.size() < samples) return false;
    read.resize(samples);
    if (!read_exactly(fd, header->size() + at * frame_bytes, read)) return false;
    // The block starts with its own header, so its samples are taken from the end. Comparing bytes
    // rather than floats means that 0.0 and -0.0 in the two buffers count as different.
    if (std::memcmp(read.data(), bytes.data() + (bytes.size() - samples), samples) != 0) return false;
  }
  return true;
}

}  // namespace ostrel::engine
