// Hostile bytes through the WAV and AIFF readers, the raw PCM decoder, the
// container size checks and format sniffing (everything before FFmpeg).
#include <cstdint>
#include <cstring>
#include <span>
#include <variant>

#include "ostrel/audio_io/aiff.hpp"
#include "ostrel/audio_io/container_checks.hpp"
#include "ostrel/audio_io/decode.hpp"
#include "ostrel/audio_io/pcm.hpp"
#include "ostrel/audio_io/peaks.hpp"
#include "ostrel/audio_io/wav.hpp"

using namespace ostrel::audio_io;

namespace {

// Carries a successful PCM parse on to the sample decoder and the peak code. A failed parse or
// another kind of result ends here.
void decode_pcm(std::span<const std::uint8_t> file, const tl::expected<PcmReadResult, AudioError>& r) {
  if (!r) return;
  const auto* pcm = std::get_if<PcmFile>(&*r);
  // The offset comes from the input, and subspan is undefined for an offset past the end.
  if (!pcm || pcm->data_offset > file.size()) return;
  // The declared length may exceed what the file holds: 100 bytes with an offset of 44 and a
  // length of 1000 give 56.
  auto data = file.subspan(pcm->data_offset, std::min<std::uint64_t>(pcm->data_len, file.size() - pcm->data_offset));
  auto ch = decode_raw_pcm(data, pcm->layout, pcm->info.channels, pcm->info.frames);
  if (ch && !ch->empty()) {
    auto& c = ch->front();
    auto peaks = build_peak_pyramid(c);
    (void)peak_range_query(peaks, c, c.size() / 3, c.size() - c.size() / 5);
    (void)peak_columns_min_max(peaks, c, -3.5, 7.25, 1.5, 64);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> file(data, size);
  decode_pcm(file, read_wav(file));
  decode_pcm(file, read_aiff(file));
  (void)sniff_audio_format(file);
  (void)detect_audio_format(file, "wav");
  // Inputs of four bytes or fewer use position 0 twice, so the start position never lies past the
  // end.
  for (std::uint64_t pos : {std::uint64_t(0), std::uint64_t(size > 4 ? 4 : 0)}) {
    (void)check_wav_info_sizes(file, pos);
    (void)check_flac_metadata_sizes(file, pos);
    (void)empty_flac_info(file, pos);
    (void)check_caf_sizes(file, pos);
    (void)read_caf_varint(file, pos);
  }
  (void)check_mp4_sizes(file, 0, size, 0);
  if (size > 8) (void)check_mp4_sizes(file, 8, size, 5);
  return 0;
}
