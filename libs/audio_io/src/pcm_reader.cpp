// The block reader of WAV and AIFF PCM files.
#include "ostrel/audio_io/pcm_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "bytes.hpp"
#include "ostrel/audio_io/aiff.hpp"
#include "ostrel/audio_io/wav.hpp"
#include "paged_bytes.hpp"
#include "pcm_convert.hpp"

namespace ostrel::audio_io {

// Gives one of three outcomes. An empty optional means the head names neither a WAV nor an AIFF,
// so a caller can try another decoder; an inner error means that reading or parsing failed; a
// PcmHeader holds either a ready reader or the NotHandled record the parser returned.
std::optional<tl::expected<PcmHeader, AudioError>> PcmBlockReader::open_header(PositionalReader file) {
  std::array<std::uint8_t, 12> head{};
  if (file.size < head.size()) return std::nullopt;
  if (auto r = file.read_at(0, head); !r) return tl::unexpected(AudioError::io(r.error()));
  const std::span<const std::uint8_t> h(head);
  const bool wav = (detail::tag_at(h, 0, "RIFF") || detail::tag_at(h, 0, "RF64") || detail::tag_at(h, 0, "BW64")) &&
                   detail::tag_at(h, 8, "WAVE");
  const bool aiff = detail::tag_at(h, 0, "FORM") && (detail::tag_at(h, 8, "AIFF") || detail::tag_at(h, 8, "AIFC"));
  if (!wav && !aiff) return std::nullopt;

  tl::expected<PcmReadResult, AudioError> parsed;
  {
    detail::PagedBytes paged(file);
    // A failed page read can also make the parser give up, so the paging failure is tested before
    // the parse result and reported as an I/O error.
    parsed = wav ? read_wav_in(paged) : read_aiff_in(paged);
    if (paged.failure()) return tl::unexpected(AudioError::io(*paged.failure()));
  }
  if (!parsed) return tl::unexpected(parsed.error());
  if (auto* other = std::get_if<NotHandled>(&*parsed)) return PcmHeader(std::move(*other));
  auto& pcm = std::get<PcmFile>(*parsed);
  const auto frame_size = detail::pcm_frame_size(pcm.layout, pcm.info.channels);
  if (!frame_size) return tl::unexpected(frame_size.error());

  PcmBlockReader r;
  r.info_ = pcm.info;
  r.broadcast_ = std::move(pcm.broadcast);
  r.layout_ = pcm.layout;
  r.data_offset_ = pcm.data_offset;
  r.frame_size_ = *frame_size;
  // The whole-file reader converts the frames that lie in the file.
  const std::uint64_t in_file = pcm.data_offset < file.size ? (file.size - pcm.data_offset) / *frame_size : 0;
  // A header may declare more frames than the file holds. With data at byte 44, a file of 1044
  // bytes and 4 bytes per frame, a declared 300 frames become (1044 - 44) / 4 = 250; data starting
  // at or past the end gives 0.
  r.info_.frames = std::min(r.info_.frames, in_file);
  r.dst_.resize(r.info_.channels);
  // The file is moved last, because its size is still needed for the frame count above.
  r.file_ = std::move(file);
  return PcmHeader(std::move(r));
}

// Flattens the outcomes of open_header into one reader or one error; both an unknown head and a
// NotHandled record become "unsupported".
tl::expected<PcmBlockReader, AudioError> PcmBlockReader::open(PositionalReader file) {
  auto header = open_header(std::move(file));
  if (!header) return tl::unexpected(AudioError::unsupported("not a WAV or AIFF PCM file"));
  if (!*header) return tl::unexpected(header->error());
  if (auto* pcm = std::get_if<PcmBlockReader>(&**header)) return std::move(*pcm);
  return tl::unexpected(AudioError::unsupported("samples in this coding are read by the decoding library"));
}

tl::expected<PcmBlockReader, AudioError> PcmBlockReader::open_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    AudioError err = AudioError::from_errno(errno);
    err.detail = path.string() + ": " + err.detail;
    return tl::unexpected(std::move(err));
  }
  // The read callback captures this pointer, so the descriptor stays open as long as a copy of the
  // callback lives and is closed with the last one. The early return after fstat closes it too.
  auto owned = std::shared_ptr<int>(new int(fd), [](int* p) {
    ::close(*p);
    delete p;
  });
  struct stat st{};
  if (::fstat(fd, &st) != 0) return tl::unexpected(AudioError::from_errno(errno));
  PositionalReader reader;
  reader.size = std::uint64_t(st.st_size);
  reader.read_at = [owned](std::uint64_t offset, std::span<std::uint8_t> out) -> tl::expected<void, std::string> {
    std::size_t done = 0;
    // pread may deliver fewer bytes than asked, so the loop goes on from what has arrived. Passing
    // the offset with the call leaves the descriptor's own file position unused.
    while (done < out.size()) {
      const ssize_t n = ::pread(*owned, out.data() + done, out.size() - done, off_t(offset + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return tl::unexpected(std::string(std::strerror(errno)));
      }
      // Zero bytes before the span is full means the file is shorter than its recorded size;
      // without this return the loop would never end.
      if (n == 0) return tl::unexpected(std::string("the file ended early"));
      done += std::size_t(n);
    }
    return {};
  };
  return open(std::move(reader));
}

// Reads the next block and returns its frame count, which is 0 at the end of the data. The
// position moves on after a successful conversion, so a failed call leaves it where it was.
tl::expected<std::uint64_t, AudioError> PcmBlockReader::read(std::span<const std::span<float>> out,
                                                             std::uint64_t count) {
  const std::uint64_t n = std::min(count, frames_left());
  if (n == 0) return 0;
  const char* kShort = "the block reader needs an output span per channel, each as long as the block";
  if (out.size() < dst_.size()) return tl::unexpected(AudioError::unsupported(kShort));
  for (std::size_t c = 0; c < dst_.size(); ++c) {
    if (out[c].size() < n) return tl::unexpected(AudioError::unsupported(kShort));
    dst_[c] = out[c].data();
  }
  bytes_.resize(std::size_t(n * frame_size_));
  // With data at byte 44, 100 frames already read and 6 bytes per frame, the block starts at byte
  // 644.
  if (auto r = file_.read_at(data_offset_ + next_ * frame_size_, bytes_); !r)
    return tl::unexpected(AudioError::io(r.error()));
  detail::convert_pcm_frames(bytes_.data(), n, layout_, dst_.size(), dst_.data());
  next_ += n;
  return n;
}

}  // namespace ostrel::audio_io
