// WAVE header building and chunk reading (RIFF, RF64, BW64).
#include "ostrel/audio_io/wav.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "bytes.hpp"
#include "ostrel/platform/log.hpp"
#include "ostrel/platform/utf8.hpp"
#include "paged_bytes.hpp"
#include "read_limits.hpp"

namespace ostrel::audio_io {

using namespace detail;

namespace {

// The 14 bytes that follow the two-byte format code in an extensible fmt chunk. The writer emits
// this tail, and the reader compares it at payload + 26 before trusting the code at payload + 24.
constexpr std::array<std::uint8_t, 14> kStandardGuidTail = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                                            0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
constexpr std::array<std::uint8_t, 14> kAmbisonicGuidTail = {0x00, 0x00, 0x21, 0x07, 0xD3, 0x11, 0x86,
                                                             0x44, 0xC8, 0xC1, 0xCA, 0x00, 0x00, 0x00};
// 348 bytes of fields plus 254 zero bytes, as written by build_wav_header.
constexpr std::uint32_t kBextPayload = 602;
// Bounds both chunk walks, so a file packed with tiny chunks cannot keep them running for long.
constexpr std::uint64_t kMaxChunks = 100000;

// Appends exactly `width` bytes: longer text is cut, shorter text is zero-filled. Text that fills
// the field has no terminator, which get_text allows for by also stopping at the width.
void put_text(std::vector<std::uint8_t>& v, const std::string& s, std::size_t width) {
  std::size_t n = std::min(s.size(), width);
  v.insert(v.end(), s.begin(), s.begin() + std::ptrdiff_t(n));
  v.insert(v.end(), width - n, 0);
}

// Stops at the first zero byte or at `width`. There is no bounds check here, so the caller must
// know that the whole field lies inside `b`.
template <class B>
std::string get_text(const B& b, std::uint64_t pos, std::size_t width) {
  std::string field;
  for (std::size_t i = 0; i < width && b[pos + i] != 0; ++i) field.push_back(char(b[pos + i]));
  return platform::lossy_utf8(field);
}

// Reads up to p + 346, the end of the 64-bit time reference at p + 338. The caller must have
// checked that the chunk is at least that long.
template <class B>
BroadcastInfo read_bext(const B& b, std::uint64_t p) {
  BroadcastInfo bi;
  bi.description = get_text(b, p, 256);
  bi.originator = get_text(b, p + 256, 32);
  bi.originator_reference = get_text(b, p + 288, 32);
  bi.origination_date = get_text(b, p + 320, 10);
  bi.origination_time = get_text(b, p + 330, 8);
  bi.time_reference = le64(b, p + 338);
  return bi;
}

template <class B>
bool printable_id(const B& b, std::uint64_t p) {
  for (int i = 0; i < 4; ++i)
    if (b[p + i] < 0x20 || b[p + i] > 0x7E) return false;
  return true;
}

// Whether the bytes from `pos` form whole chunks that end exactly at the end.
template <class B>
bool whole_chunk_chain(const B& b, std::uint64_t pos) {
  std::uint64_t count = 0;
  while (pos < b.size()) {
    if (!fits(b, pos, 8) || !printable_id(b, pos) || ++count > kMaxChunks) return false;
    std::uint64_t size = le32(b, pos + 4);
    // Chunks start at even offsets, so an odd size is followed by one pad byte: size 5 moves on by
    // 8 + 5 + 1 = 14. A last chunk whose pad byte is absent fails the test below.
    std::uint64_t next = pos + 8 + size + (size & 1);
    if (next > b.size()) return false;
    pos = next;
  }
  // Nothing left after `pos` counts as a whole chain. A start beyond the end does not.
  return pos == b.size();
}

}  // namespace

std::uint32_t default_channel_mask(std::uint64_t channels) {
  switch (channels) {
    case 1: return 0x4;
    case 2: return 0x3;
    case 3: return 0x7;
    case 4: return 0x33;
    case 5: return 0x37;
    case 6: return 0x3F;
    case 7: return 0x13F;
    case 8: return 0x63F;
    case 12: return 0x2D63F;
    default: break;
  }
  // Sets one bit per channel from the lowest up, so 9 channels give 0x1FF. 12 was taken by the
  // switch; zero channels or more than 18 give an empty mask.
  if (channels >= 9 && channels <= 18) return std::uint32_t((1ull << channels) - 1);
  return 0;
}

// Returns everything up to and including the size field of the data chunk. The sizes in it already
// count `frames` of samples and the pad byte after an odd data length, so the caller has to write
// both.
tl::expected<std::vector<std::uint8_t>, AudioError> build_wav_header(
    std::uint64_t channels, std::uint32_t sample_rate, std::uint16_t bits_per_sample, bool is_float,
    const std::optional<BroadcastInfo>& bext, std::optional<std::uint32_t> channel_mask, std::uint64_t frames,
    bool force_rf64) {
  std::uint64_t block = 0;
  if (__builtin_mul_overflow(channels, std::uint64_t(bits_per_sample / 8), &block))
    return tl::unexpected(AudioError::too_large("block size overflow"));
  // The block size goes into a 16-bit field. At 24 bits, 21845 channels make 65535 and still fit.
  if (block > 65535) return tl::unexpected(AudioError::encode("too many channels for WAV"));
  std::uint64_t data_size = 0;
  if (__builtin_mul_overflow(block, frames, &data_size))
    return tl::unexpected(AudioError::too_large("data size overflow"));

  const std::uint32_t mask = channel_mask.value_or(default_channel_mask(channels));
  // The 16-byte fmt has no place for a channel mask, so a mask other than the default forces the
  // extensible form, as do more than two channels or more than 16 bits.
  const bool short_fmt =
      channels <= 2 && bits_per_sample <= 16 && (!channel_mask || *channel_mask == default_channel_mask(channels));
  const std::uint64_t fmt_len = short_fmt ? 24 : 48;
  const std::uint64_t chunks = (bext ? 8 + kBextPayload : 0) + fmt_len + (is_float ? 12 : 0);
  // 48 is "WAVE" (4), the ds64 or JUNK chunk (36) and the data chunk header (8); the first 8 bytes
  // of the file are not counted. Stereo 16-bit with 1000 frames gives 48 + 24 + 4000 = 4072.
  std::uint64_t riff_size = 0;
  if (__builtin_add_overflow(std::uint64_t(48) + chunks, data_size, &riff_size) ||
      __builtin_add_overflow(riff_size, data_size & 1, &riff_size))
    return tl::unexpected(AudioError::too_large("WAV size overflow"));
  const bool rf64 = force_rf64 || riff_size > 0xFFFFFFFFull;

  std::vector<std::uint8_t> h;
  h.reserve(48 + chunks + 8);
  put_tag(h, rf64 ? "RF64" : "RIFF");
  // All ones tells the reader that the real size is in ds64.
  put_le32(h, rf64 ? 0xFFFFFFFFu : std::uint32_t(riff_size));
  put_tag(h, "WAVE");
  if (rf64) {
    put_tag(h, "ds64");
    put_le32(h, 28);
    put_le64(h, riff_size);
    put_le64(h, data_size);
    put_le64(h, frames);
    put_le32(h, 0);
  } else {
    // JUNK takes exactly the room of ds64, so the header has the same length in both forms and one
    // can be written over the other once the final size is known.
    put_tag(h, "JUNK");
    put_le32(h, 28);
    h.insert(h.end(), 28, 0);
  }
  if (bext) {
    put_tag(h, "bext");
    put_le32(h, kBextPayload);
    put_text(h, bext->description, 256);
    put_text(h, bext->originator, 32);
    put_text(h, bext->originator_reference, 32);
    put_text(h, bext->origination_date, 10);
    put_text(h, bext->origination_time, 8);
    // Low half first, which makes the two words one little-endian 64-bit value, as read_bext
    // expects.
    put_le32(h, std::uint32_t(bext->time_reference));
    put_le32(h, std::uint32_t(bext->time_reference >> 32));
    put_le16(h, 1);
    h.insert(h.end(), kBextPayload - 348, 0);
  }
  const std::uint16_t code = is_float ? 3 : 1;
  put_tag(h, "fmt ");
  put_le32(h, short_fmt ? 16 : 40);
  // 0xFFFE sends the reader to the extension, where the real code stands in front of the GUID
  // tail.
  put_le16(h, short_fmt ? code : 0xFFFE);
  put_le16(h, std::uint16_t(channels));
  put_le32(h, sample_rate);
  const std::uint64_t byte_rate = std::uint64_t(sample_rate) * block;
  // A rate too large for the field is capped rather than wrapped to a small, believable number.
  put_le32(h, byte_rate > 0xFFFFFFFFull ? 0xFFFFFFFFu : std::uint32_t(byte_rate));
  put_le16(h, std::uint16_t(block));
  put_le16(h, bits_per_sample);
  if (!short_fmt) {
    // Length of the extension: valid bits (2), mask (4), format code (2) and GUID tail (14).
    put_le16(h, 22);
    put_le16(h, bits_per_sample);
    put_le32(h, mask);
    put_le16(h, code);
    h.insert(h.end(), kStandardGuidTail.begin(), kStandardGuidTail.end());
  }
  if (is_float) {
    put_tag(h, "fact");
    put_le32(h, 4);
    put_le32(h, frames > 0xFFFFFFFFull ? 0xFFFFFFFFu : std::uint32_t(frames));
  }
  put_tag(h, "data");
  put_le32(h, rf64 || data_size > 0xFFFFFFFFull ? 0xFFFFFFFFu : std::uint32_t(data_size));
  return h;
}

namespace {

template <class B>
bool guid_tail_at(const B& b, std::uint64_t p, const std::array<std::uint8_t, 14>& tail) {
  for (std::size_t i = 0; i < tail.size(); ++i)
    if (b[p + i] != tail[i]) return false;
  return true;
}

}  // namespace

// Walks the chunks first, noting fmt, bext, ds64 and the place of the data, then validates what it
// found. Samples are not read; the result carries their offset and length. Codings other than
// integer and float PCM come back as NotHandled.
template <class B>
tl::expected<PcmReadResult, AudioError> read_wav_in(const B& b) {
  if (b.size() < 12 || !(tag_at(b, 0, "RIFF") || tag_at(b, 0, "RF64") || tag_at(b, 0, "BW64")) ||
      !tag_at(b, 8, "WAVE"))
    return tl::unexpected(AudioError::malformed("not a RIFF/RF64 WAVE file"));
  const bool riff = tag_at(b, 0, "RIFF");
  const std::uint64_t size = b.size();

  struct Fmt {
    std::uint16_t tag = 0, channels = 0, block_align = 0, bits = 0, valid_bits = 0;
    std::uint32_t rate = 0;
  };
  std::optional<Fmt> fmt;
  std::optional<BroadcastInfo> bext;
  // The ds64 data length (two plain fields: an optional here draws a false
  // may-be-uninitialized warning).
  std::uint64_t ds64_data = 0;
  bool have_ds64 = false;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> data;  // offset, length

  std::uint64_t pos = 12;
  for (std::uint64_t n = 0; n < kMaxChunks && fits(b, pos, 8); ++n) {
    const std::uint64_t payload = pos + 8;
    const std::uint64_t declared = le32(b, pos + 4);
    const std::uint64_t remaining = size - payload;
    // The first data chunk counts; a later one is stepped over like an unknown chunk.
    if (tag_at(b, pos, "data") && !data) {
      std::uint64_t len = declared;
      if (!riff && declared == 0xFFFFFFFFull) {
        // ds64 helps only when it came before the data chunk. Without it the samples are taken to
        // run to the end of the file.
        len = have_ds64 ? ds64_data : remaining;
      } else if (riff && declared == 0) {
        // A zero size may be a header that was never completed. It is believed only if the RIFF
        // size matches the file and whole chunks follow: a 44-byte file with RIFF size 36 and
        // nothing after the data header is empty. Otherwise the rest of the file is samples.
        const bool empty = std::uint64_t(le32(b, 4)) + 8 == size && whole_chunk_chain(b, payload);
        len = empty ? 0 : remaining;
      }
      // A file cut short still yields the samples it has.
      len = std::min(len, remaining);
      data.emplace(payload, len);
      if (payload + len >= size) break;
      pos = sat_add(sat_add(payload, len), len & 1);
      continue;
    }
    // Any other chunk that runs past the end stops the walk without an error; what was gathered so
    // far is kept.
    if (declared > remaining) break;
    if (tag_at(b, pos, "fmt ")) {
      if (declared < 14) return tl::unexpected(AudioError::malformed("fmt chunk too short"));
      Fmt f;
      f.tag = le16(b, payload);
      f.channels = le16(b, payload + 2);
      f.rate = le32(b, payload + 4);
      f.block_align = le16(b, payload + 12);
      // A 14-byte fmt ends before the bit depth. The zero stored here makes integer PCM fail the
      // range check below.
      f.bits = declared >= 16 ? le16(b, payload + 14) : 0;
      f.valid_bits = f.bits;
      if (f.tag == 0xFFFE) {
        if (declared < 40)
          return tl::unexpected(AudioError::malformed("WAVE_FORMAT_EXTENSIBLE fmt chunk too short"));
        if (le16(b, payload + 16) < 22)
          return tl::unexpected(AudioError::malformed("WAVE_FORMAT_EXTENSIBLE cbSize is below 22"));
        std::uint16_t valid = le16(b, payload + 18);
        if (valid > f.bits)
          return tl::unexpected(
              AudioError::malformed("WAVE_FORMAT_EXTENSIBLE valid bits exceed the container size"));
        // Zero valid bits leaves the container size in force.
        if (valid != 0) f.valid_bits = valid;
        // With an unknown tail the tag stays 0xFFFE, so the file ends up as NotHandled.
        if (guid_tail_at(b, payload + 26, kStandardGuidTail) || guid_tail_at(b, payload + 26, kAmbisonicGuidTail))
          f.tag = le16(b, payload + 24);
      }
      fmt = f;
    } else if (tag_at(b, pos, "bext")) {
      if (declared >= 346) bext = read_bext(b, payload);
      else bext.reset();
    } else if (tag_at(b, pos, "ds64")) {
      have_ds64 = declared >= 16;
      ds64_data = have_ds64 ? le64(b, payload + 8) : 0;
    }
    // Cannot overflow, since `declared` fits in the file. If the last pad byte is absent, `pos`
    // lands one past the end and the loop condition stops there.
    pos = payload + declared + (declared & 1);
  }

  if (!fmt) return tl::unexpected(AudioError::malformed("WAV has no fmt chunk"));
  if (fmt->channels == 0) return tl::unexpected(AudioError::malformed("WAV declares zero channels"));
  if (fmt->rate == 0) return tl::unexpected(AudioError::malformed("WAV declares a zero sample rate"));
  // Compressed codings too: the decoding library would refuse them less clearly.
  if (fmt->channels > kMaxReadChannels) return tl::unexpected(too_many_channels("WAV", fmt->channels));
  if (fmt->rate > kMaxReadSampleRate) return tl::unexpected(rate_too_high("WAV", fmt->rate));
  PcmFile out;
  out.broadcast = bext;
  out.info.sample_rate = fmt->rate;
  out.info.channels = fmt->channels;
  out.info.container = FileFormat::Wav;
  if (fmt->tag == 1) {
    if (fmt->bits < 1 || fmt->bits > 32)
      return tl::unexpected(
          AudioError::unsupported(fmt::format("WAV format {} with {} bits per sample", fmt->tag, fmt->bits)));
    // Rounds up to whole bytes: 12 bits take 2 and 20 bits take 3.
    out.layout.bytes_per_sample = (fmt->bits + 7u) / 8u;
    // The reported format follows the valid bits, while the layout follows the container: 20 valid
    // bits in 24 are still read as 3 bytes.
    out.info.sample_format = int_format_for_bits(std::clamp<unsigned>(fmt->valid_bits, 1, fmt->bits));
    // One-byte WAV samples are unsigned, with silence at 128.
    out.layout.offset_binary = out.layout.bytes_per_sample == 1;
  } else if (fmt->tag == 3) {
    if (fmt->bits == 32) {
      out.info.sample_format = SampleFormat::Float32;
      out.layout.bytes_per_sample = 4;
    } else if (fmt->bits == 64) {
      out.info.sample_format = SampleFormat::Float64;
      out.layout.bytes_per_sample = 8;
    } else {
      return tl::unexpected(
          AudioError::unsupported(fmt::format("WAV format {} with {} bits per sample", fmt->tag, fmt->bits)));
    }
    out.layout.is_float = true;
  } else {
    // Returned before the data chunk is required, and with the bext found on the way.
    return PcmReadResult{NotHandled{bext}};
  }
  // Never zero here: the channel count was checked and every accepted layout has at least one byte
  // per sample.
  const std::uint64_t block = std::uint64_t(fmt->channels) * out.layout.bytes_per_sample;
  if (block != fmt->block_align)
    platform::log(platform::LogLevel::Debug, "ostrel_audio_io::wav",
        fmt::format("WAV block_align {} disagrees with computed {}; using computed", fmt->block_align, block));
  if (!data) return tl::unexpected(AudioError::malformed("WAV has no data chunk"));
  out.data_offset = data->first;
  out.data_len = data->second;
  // A partial frame at the end is not counted: 4003 bytes in blocks of 4 give 1000 frames, though
  // data_len stays 4003.
  out.info.frames = data->second / block;
  return PcmReadResult{std::move(out)};
}

tl::expected<PcmReadResult, AudioError> read_wav(std::span<const std::uint8_t> file) { return read_wav_in(file); }
// The template body is visible in this source file alone, so the paged variant must be
// instantiated here for other callers to link.
template tl::expected<PcmReadResult, AudioError> read_wav_in(const PagedBytes&);

}  // namespace ostrel::audio_io
