// AIFF / AIFF-C header building and chunk reading.
#include "ostrel/audio_io/aiff.hpp"

#include <cmath>

#include <fmt/format.h>

#include "bytes.hpp"
#include "paged_bytes.hpp"
#include "read_limits.hpp"

namespace ostrel::audio_io {

using namespace detail;

// Writes the rate as the big-endian 80-bit extended float that COMM stores: a 15-bit exponent
// biased by 16383, then a 64-bit mantissa whose top bit is an explicit one. For 44100, e is 15, so
// exp is 16398 (0x400E) and the mantissa is 44100 shifted left by 48, giving the bytes 40 0E AC 44
// and six zeros.
std::array<std::uint8_t, 10> aiff_rate_bytes(std::uint32_t rate) {
  std::array<std::uint8_t, 10> out{};
  // __builtin_clz is undefined for 0, so zero leaves here as ten zero bytes, which aiff_rate_value
  // reads back as 0.0.
  if (rate == 0) return out;
  int e = 31 - __builtin_clz(rate);
  std::uint16_t exp = std::uint16_t(16383 + e);
  std::uint64_t mant = std::uint64_t(rate) << (63 - e);
  out[0] = std::uint8_t(exp >> 8);
  out[1] = std::uint8_t(exp);
  for (int i = 0; i < 8; ++i) out[2 + i] = std::uint8_t(mant >> (56 - 8 * i));
  return out;
}

// The inverse of aiff_rate_bytes, for rates found in files. Infinity and NaN share the all-ones
// exponent and both come back as NaN.
double aiff_rate_value(std::span<const std::uint8_t, 10> b) {
  const bool neg = b[0] & 0x80;
  const int exp = ((b[0] & 0x7F) << 8) | b[1];
  std::uint64_t mant = 0;
  for (int i = 0; i < 8; ++i) mant = (mant << 8) | b[2 + i];
  if (exp == 0x7FFF) return std::nan("");
  if (mant == 0) return 0.0;
  // 16446 is the bias 16383 plus 63, because the mantissa is taken as a whole integer. For 44100
  // the exponent is 16398 - 16446 = -48, which undoes the shift by 48.
  double v = std::ldexp(double(mant), exp - 16446);
  return neg ? -v : v;
}

// Builds everything up to the first sample byte. The sizes are worked out in 64 bits and checked
// before any is narrowed to its 32-bit field, and the length depends on the encoding alone, not on
// `frames`.
tl::expected<std::vector<std::uint8_t>, AudioError> build_aiff_header(std::uint64_t channels,
                                                                      std::uint32_t sample_rate,
                                                                      SampleEncoding encoding,
                                                                      std::uint64_t frames) {
  // COMM holds the channel count as a signed 16-bit number, so 32767 is the most it can carry.
  if (channels >= 32768) return tl::unexpected(AudioError::encode("too many channels for AIFF"));
  if (frames >= (1ull << 32)) return tl::unexpected(AudioError::too_large("too many frames for AIFF"));
  const bool is_float = encoding == SampleEncoding::Float32;
  const unsigned bits = encoding_bits(encoding);
  // A product that overflows saturates to the 64-bit maximum and is then refused by the limit
  // below instead of wrapping to a small size.
  const std::uint64_t data = sat_mul(sat_mul(channels, frames), bits / 8);
  // SSND stores data + 8, so 0xFFFFFFF7 is the largest data size whose chunk length still fits in
  // 32 bits.
  if (data >= 0xFFFFFFF8ull) return tl::unexpected(AudioError::too_large("AIFF data exceeds 4 GiB"));
  // FORM takes 12 bytes, COMM 26 and SSND 16, which makes 54. The float form adds 12 for FVER and
  // 18 more in COMM, which makes 84. Both must follow the puts below.
  const std::uint64_t header_len = is_float ? 84 : 54;
  // The FORM size leaves out its own 8-byte header and counts the pad byte after odd data: 3 data
  // bytes behind the 54-byte header give 46 + 3 + 1 = 50. The pad itself is not part of the
  // returned bytes.
  const std::uint64_t form = header_len - 8 + data + (data & 1);
  if (form >= (1ull << 32)) return tl::unexpected(AudioError::too_large("AIFF file exceeds 4 GiB"));

  std::vector<std::uint8_t> h;
  h.reserve(header_len);
  put_tag(h, "FORM");
  put_be32(h, std::uint32_t(form));
  put_tag(h, is_float ? "AIFC" : "AIFF");
  if (is_float) {
    put_tag(h, "FVER");
    put_be32(h, 4);
    put_be32(h, 0xA2805140u);
  }
  put_tag(h, "COMM");
  put_be32(h, is_float ? 36 : 18);
  put_be16(h, std::uint16_t(channels));
  put_be32(h, std::uint32_t(frames));
  put_be16(h, std::uint16_t(bits));
  auto rate = aiff_rate_bytes(sample_rate);
  h.insert(h.end(), rate.begin(), rate.end());
  if (is_float) {
    put_tag(h, "fl32");
    // The compression name is a counted string: the length 12, twelve characters, and a zero that
    // brings it to an even 14 bytes.
    h.push_back(12);
    put_tag(h, "32-bit float");
    h.push_back(0);
  }
  put_tag(h, "SSND");
  put_be32(h, std::uint32_t(data + 8));
  // Offset and block size are both zero, so the samples start directly after these two words.
  put_be32(h, 0);
  put_be32(h, 0);
  return h;
}

// Walks the chunks once to collect COMM and SSND in whichever order they come, and judges them
// only afterwards. A later COMM replaces an earlier one, while the first SSND is kept.
template <class B>
tl::expected<PcmReadResult, AudioError> read_aiff_in(const B& b) {
  if (b.size() < 12 || !tag_at(b, 0, "FORM") || !(tag_at(b, 8, "AIFF") || tag_at(b, 8, "AIFC")))
    return tl::unexpected(AudioError::malformed("not an AIFF/AIFF-C file"));
  const bool aifc = tag_at(b, 8, "AIFC");
  const std::uint64_t size = b.size();

  struct Comm {
    std::int16_t channels = 0;
    std::uint32_t frames = 0;
    std::uint16_t bits = 0;
    double rate = 0;
    // Plain AIFF has no compression field, so this default sends it down the big-endian integer
    // path.
    std::array<std::uint8_t, 4> compression{'N', 'O', 'N', 'E'};
  };
  std::optional<Comm> comm;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> ssnd;

  std::uint64_t pos = 12;
  // The count bounds the work on a file made of very many tiny chunks; chunks beyond it are
  // ignored.
  for (int n = 0; n < 100000 && fits(b, pos, 8); ++n) {
    const std::uint64_t payload = pos + 8;
    const std::uint64_t declared = be32(b, pos + 4);
    // A chunk that claims more than the file holds is cut to what is there, so truncated files
    // still yield their samples. It also ends the walk, since no chunk can follow it.
    const std::uint64_t len = std::min(declared, size - payload);
    const bool last = declared > size - payload;
    if (tag_at(b, pos, "COMM")) {
      if (len < 18) return tl::unexpected(AudioError::malformed("COMM chunk too short"));
      Comm c;
      c.channels = std::int16_t(be16(b, payload));
      c.frames = be32(b, payload + 2);
      c.bits = be16(b, payload + 6);
      std::array<std::uint8_t, 10> rate{};
      for (std::size_t i = 0; i < rate.size(); ++i) rate[i] = b[payload + 8 + i];
      c.rate = aiff_rate_value(rate);
      if (std::isnan(c.rate) && (((b[payload + 8] & 0x7F) << 8) | b[payload + 9]) == 0x7FFF)
        return tl::unexpected(AudioError::malformed("invalid sample rate"));
      if (aifc) {
        if (len < 22) return tl::unexpected(AudioError::malformed("COMM chunk too short"));
        for (std::size_t i = 0; i < 4; ++i) c.compression[i] = b[payload + 18 + i];
      }
      comm = c;
    } else if (tag_at(b, pos, "SSND") && !ssnd) {
      const std::uint64_t offset = len >= 4 ? be32(b, payload) : 0;
      const std::uint64_t start = std::min(sat_add(payload + 8, offset), size);
      // The 8 bytes are the offset and block size words. With len 108 and offset 4, the data
      // starts at payload + 12 and is 96 bytes long; an offset beyond the chunk gives no data.
      const std::uint64_t dlen = len >= sat_add(8, offset) ? len - 8 - offset : 0;
      ssnd.emplace(start, dlen);
    }
    if (last) break;
    // Chunks start at even distances, so a declared 13 moves on by 14.
    pos = payload + declared + (declared & 1);
  }

  if (!comm) return tl::unexpected(AudioError::malformed("AIFF has no COMM chunk"));
  if (comm->channels < 1) return tl::unexpected(AudioError::malformed("AIFF declares zero or negative channels"));
  // Written as a negated range so that NaN, which fails both comparisons, is refused as well.
  if (!(comm->rate >= 1.0 && comm->rate <= double(kMaxReadSampleRate)))
    return tl::unexpected(AudioError::malformed(fmt::format("AIFF sample rate {} out of range", comm->rate)));
  if (std::uint32_t(comm->channels) > kMaxReadChannels)
    return tl::unexpected(too_many_channels("AIFF", std::uint32_t(comm->channels)));
  PcmFile out;
  out.info.sample_rate = std::uint32_t(std::round(comm->rate));
  out.info.channels = std::uint16_t(comm->channels);
  out.info.container = FileFormat::Aiff;
  const std::string_view ct(reinterpret_cast<const char*>(comm->compression.data()), 4);
  if (ct == "NONE" || ct == "twos" || ct == "sowt") {
    if (comm->bits < 1 || comm->bits > 32)
      return tl::unexpected(AudioError::unsupported(fmt::format("AIFF sample size {}", comm->bits)));
    // Sample sizes round up to whole bytes: 12 bits take 2, 20 bits take 3.
    out.layout.bytes_per_sample = (comm->bits + 7u) / 8u;
    out.layout.big_endian = ct != "sowt";
    out.info.sample_format = int_format_for_bits(comm->bits);
  } else if (ct == "fl32" || ct == "FL32") {
    out.layout = PcmLayout{true, true, false, 4};
    out.info.sample_format = SampleFormat::Float32;
  } else if (ct == "fl64" || ct == "FL64") {
    out.layout = PcmLayout{true, true, false, 8};
    out.info.sample_format = SampleFormat::Float64;
  } else {
    // The container has passed its checks but the coding is not one read here, so this is a result
    // and not an error.
    return PcmReadResult{NotHandled{}};
  }
  if (ssnd) {
    out.data_offset = ssnd->first;
    out.data_len = ssnd->second;
  } else {
    // Without SSND the data is an empty range at the end of the file, and the frame count below
    // becomes 0.
    out.data_offset = size;
    out.data_len = 0;
  }
  const std::uint64_t frame_bytes = out.layout.bytes_per_sample * out.info.channels;
  // Counts only whole frames that are present: 1000 declared frames of 16-bit stereo with 3998
  // bytes of data give 999. frame_bytes is not zero, as the channels and the sample size are at
  // least 1 by now.
  out.info.frames = std::min<std::uint64_t>(comm->frames, out.data_len / frame_bytes);
  return PcmReadResult{std::move(out)};
}

tl::expected<PcmReadResult, AudioError> read_aiff(std::span<const std::uint8_t> file) { return read_aiff_in(file); }
// The template body is in this source file, so the paged form must be instantiated here for other
// sources to link to it.
template tl::expected<PcmReadResult, AudioError> read_aiff_in(const PagedBytes&);

}  // namespace ostrel::audio_io
