// WAVE and FLAC size checks run before the decoding library sees a file.
#include <algorithm>

#include "bytes.hpp"
#include "ostrel/audio_io/container_checks.hpp"

namespace ostrel::audio_io {

using namespace detail;

namespace {
const char* kInfoTooLarge = "a WAV INFO entry is larger than the file";
const char* kFlacFieldTooLarge = "a FLAC metadata field is larger than its block";
}  // namespace

tl::expected<void, AudioError> check_wav_info_sizes(std::span<const std::uint8_t> b, std::uint64_t pos) {
  const std::uint64_t size = b.size();
  if (sat_add(pos, 12) > size || !tag_at(b, sat_add(pos, 8), "WAVE")) return {};
  std::uint64_t p = pos + 12;
  // Each step moves forward by at least 8 bytes, so the walk ends.
  while (fits(b, p, 8)) {
    const std::uint64_t declared = le32(b, p + 4);
    const std::uint64_t payload = p + 8;
    std::uint64_t step = declared;
    if (tag_at(b, p, "data")) return {};
    if (tag_at(b, p, "fmt ")) {
      if (fits(b, payload, 10)) {
        const std::uint16_t tag = le16(b, payload);
        if (tag == 2 || tag == 6 || tag == 7 || tag == 17) step = fits(b, payload, 26) ? 18 + le16(b, payload + 16) : declared;
        else if (tag == 0xFFFE) step = 40;
      }
    } else if (tag_at(b, p, "LIST")) {
      if (declared < 4) return {};
      if (tag_at(b, payload, "INFO") && declared >= 12) {
        const std::uint64_t list_end = sat_add(payload, declared);
        std::uint64_t e = payload + 4;
        std::uint64_t last_end = e;
        while (sat_add(e, 8) <= list_end && fits(b, e, 8)) {
          const std::uint64_t esize = le32(b, e + 4);
          if (esize > size - (e + 8)) return tl::unexpected(AudioError::malformed(kInfoTooLarge));
          e = e + 8 + esize;
          last_end = e;
          if ((e - payload) & 1) ++e;
        }
        step = std::max(declared, last_end - payload);
      }
    }
    // One pad byte after an odd chunk, LIST included, as the decoding
    // library's own walk does.
    p = sat_add(sat_add(payload, step), declared & 1);
  }
  return {};
}

tl::expected<void, AudioError> check_flac_metadata_sizes(std::span<const std::uint8_t> b, std::uint64_t pos) {
  const std::uint64_t size = b.size();
  std::uint64_t p = sat_add(pos, 4);
  while (fits(b, p, 4)) {
    const bool last = b[p] & 0x80;
    const unsigned type = b[p] & 0x7F;
    const std::uint64_t len = be24(b, p + 1);
    const std::uint64_t payload = p + 4;
    const std::uint64_t end = std::min(payload + len, size);
    auto field_ok = [&](std::uint64_t at) { return at <= end && end - at >= 4; };
    if (type == 6 && payload + 8 <= end) {
      do {
        std::uint64_t at = payload + 4;
        const std::uint64_t mime = be32(b, at);
        at += 4;
        if (mime > end - at) return tl::unexpected(AudioError::malformed(kFlacFieldTooLarge));
        at += mime;
        if (!field_ok(at)) break;
        const std::uint64_t desc = be32(b, at);
        at += 4;
        if (desc > end - at) return tl::unexpected(AudioError::malformed(kFlacFieldTooLarge));
        at += desc + 16;
        if (!field_ok(at)) break;
        const std::uint64_t data = be32(b, at);
        at += 4;
        if (data > end - at) return tl::unexpected(AudioError::malformed(kFlacFieldTooLarge));
      } while (false);
    } else if (type == 4 && field_ok(payload)) {
      std::uint64_t at = sat_add(payload + 4, le32(b, payload));
      if (field_ok(at)) {
        const std::uint64_t count = le32(b, at);
        at += 4;
        for (std::uint64_t i = 0; i < count && field_ok(at); ++i) {
          const std::uint64_t clen = le32(b, at);
          at += 4;
          if (clen > end - at) return tl::unexpected(AudioError::malformed(kFlacFieldTooLarge));
          at += clen;
        }
      }
    }
    if (last) break;
    p = payload + len;
  }
  return {};
}

std::optional<SourceInfo> empty_flac_info(std::span<const std::uint8_t> b, std::uint64_t pos) {
  const std::uint64_t size = b.size();
  const std::uint64_t h = sat_add(pos, 4);
  if (!fits(b, h, 4 + 34)) return std::nullopt;
  if (!((b[h] == 0x00 || b[h] == 0x80) && b[h + 1] == 0 && b[h + 2] == 0 && b[h + 3] == 0x22)) return std::nullopt;
  const std::uint64_t si = h + 4;
  std::uint64_t p = si + 34;
  bool last = b[h] & 0x80;
  while (!last) {
    if (!fits(b, p, 4)) return std::nullopt;
    last = b[p] & 0x80;
    const std::uint64_t len = be24(b, p + 1);
    if (!fits(b, p + 4, len)) return std::nullopt;
    p = p + 4 + len;
  }
  if (p != size) return std::nullopt;
  const std::uint32_t rate = (std::uint32_t(b[si + 10]) << 12) | (std::uint32_t(b[si + 11]) << 4) | (b[si + 12] >> 4);
  const unsigned channels = ((b[si + 12] >> 1) & 7) + 1;
  const unsigned bits = (((b[si + 12] & 1) << 4) | (b[si + 13] >> 4)) + 1;
  const std::uint64_t total = (std::uint64_t(b[si + 13] & 0x0F) << 32) | be32(b, si + 14);
  if (total != 0 || rate == 0) return std::nullopt;
  SourceInfo info;
  info.frames = 0;
  info.sample_rate = rate;
  info.channels = std::uint16_t(channels);
  info.sample_format = int_format_for_bits(bits);
  info.container = FileFormat::Flac;
  return info;
}

std::optional<std::string_view> container_name_for(std::span<const std::uint8_t> m) {
  if (m.size() < 4) return std::nullopt;
  if (tag_at(m, 0, "RIFF") || tag_at(m, 0, "RF64") || tag_at(m, 0, "BW64")) return "wave";
  if (tag_at(m, 0, "caff")) return "caf";
  if (tag_at(m, 0, "fLaC")) return "flac";
  if (tag_at(m, 0, "ftyp")) return "isomp4";
  return std::nullopt;
}

}  // namespace ostrel::audio_io
