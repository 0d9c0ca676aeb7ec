// WAVE and FLAC size checks run before the decoding library sees a file.
#include <algorithm>

#include <fmt/format.h>

#include "bytes.hpp"
#include "ostrel/audio_io/container_checks.hpp"
#include "paged_bytes.hpp"

namespace ostrel::audio_io {

using namespace detail;

namespace {
const char* kInfoTooLarge = "a WAV INFO entry is larger than the file";
const char* kFlacFieldTooLarge = "a FLAC metadata field is larger than its block";
}  // namespace

// `pos` is where the RIFF tag starts, with `WAVE` expected 8 bytes on. The one error is an INFO
// entry longer than the rest of the file; other oddities end the walk with success.
template <class B>
tl::expected<void, AudioError> check_wav_info_sizes_in(const B& b, std::uint64_t pos) {
  const std::uint64_t size = b.size();
  if (sat_add(pos, 12) > size || !tag_at(b, sat_add(pos, 8), "WAVE")) return {};
  std::uint64_t p = pos + 12;
  // Each step moves forward by at least 8 bytes, so the walk ends.
  while (fits(b, p, 8)) {
    const std::uint64_t declared = le32(b, p + 4);
    const std::uint64_t payload = p + 8;
    std::uint64_t step = declared;
    // Chunks behind the sample data are not looked at.
    if (tag_at(b, p, "data")) return {};
    if (tag_at(b, p, "fmt ")) {
      if (fits(b, payload, 10)) {
        const std::uint16_t tag = le16(b, payload);
        // For these format tags the step is not the declared size: it is 18 plus the extension
        // length stored at offset 16, so an extension of 2 gives 20, or a fixed 40 for 0xFFFE. A
        // declared size that disagrees is overruled.
        if (tag == 2 || tag == 6 || tag == 7 || tag == 17) step = fits(b, payload, 26) ? 18 + le16(b, payload + 16) : declared;
        else if (tag == 0xFFFE) step = 40;
      }
    } else if (tag_at(b, p, "LIST")) {
      if (declared < 4) return {};
      // 12 bytes are the list type plus one entry header, the least that can hold an entry.
      if (tag_at(b, payload, "INFO") && declared >= 12) {
        const std::uint64_t list_end = sat_add(payload, declared);
        std::uint64_t e = payload + 4;
        std::uint64_t last_end = e;
        while (sat_add(e, 8) <= list_end && fits(b, e, 8)) {
          const std::uint64_t esize = le32(b, e + 4);
          if (esize > size - (e + 8)) return tl::unexpected(AudioError::malformed(kInfoTooLarge));
          e = e + 8 + esize;
          last_end = e;
          // Entries start at even distances from the payload. One at offset 4 with 5 bytes ends at
          // 17 and the next starts at 18, but last_end keeps 17, without the pad.
          if ((e - payload) & 1) ++e;
        }
        // The last entry may run past the list: with 20 declared and a 10-byte entry at offset 4,
        // it ends at 22, and the walk goes on from there.
        step = std::max(declared, last_end - payload);
      }
    }
    // One pad byte after an odd chunk, LIST included, as the decoding
    // library's own walk does.
    p = sat_add(sat_add(payload, step), declared & 1);
  }
  return {};
}

// Checks the lengths inside picture (6) and comment (4) blocks against the end of their block.
// `pos` is where the `fLaC` tag starts, and each block header is a byte with the last flag and
// type, then a 24-bit length.
template <class B>
tl::expected<void, AudioError> check_flac_metadata_sizes_in(const B& b, std::uint64_t pos) {
  const std::uint64_t size = b.size();
  std::uint64_t p = sat_add(pos, 4);
  while (fits(b, p, 4)) {
    const bool last = b[p] & 0x80;
    const unsigned type = b[p] & 0x7F;
    const std::uint64_t len = be24(b, p + 1);
    const std::uint64_t payload = p + 4;
    const std::uint64_t end = std::min(payload + len, size);
    // True when a 4-byte length fits at `at`. The order of the tests matters, since end - at would
    // wrap for a position past the end.
    auto field_ok = [&](std::uint64_t at) { return at <= end && end - at >= 4; };
    // The 8 bytes are the picture type and the length of the MIME string.
    if (type == 6 && payload + 8 <= end) {
      // Runs once; `break` leaves the picture without an error when the block ends before the next
      // length field.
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
        // Four 32-bit numbers, 16 bytes in all, lie between the description and the length of the
        // picture data.
        at += desc + 16;
        if (!field_ok(at)) break;
        const std::uint64_t data = be32(b, at);
        at += 4;
        if (data > end - at) return tl::unexpected(AudioError::malformed(kFlacFieldTooLarge));
      } while (false);
    } else if (type == 4 && field_ok(payload)) {
      // Comment lengths are little-endian, unlike the rest of FLAC. The vendor string comes first,
      // then the number of comments.
      std::uint64_t at = sat_add(payload + 4, le32(b, payload));
      if (field_ok(at)) {
        const std::uint64_t count = le32(b, at);
        at += 4;
        // Each turn uses at least 4 bytes of the block, so a huge count cannot keep the loop
        // running past its end.
        for (std::uint64_t i = 0; i < count && field_ok(at); ++i) {
          const std::uint64_t clen = le32(b, at);
          at += 4;
          if (clen > end - at) return tl::unexpected(AudioError::malformed(kFlacFieldTooLarge));
          at += clen;
        }
      }
    }
    if (last) break;
    // Uses the full length, not the one cut to the file, so a block that overruns the file fails
    // the `fits` test and ends the walk.
    p = payload + len;
  }
  return {};
}

namespace {

std::string flac_block_name(unsigned type) {
  static constexpr const char* kNames[] = {"STREAMINFO",     "PADDING",  "APPLICATION", "SEEKTABLE",
                                           "VORBIS_COMMENT", "CUESHEET", "PICTURE"};
  // The array index is the block type number; types from 7 on have no name here.
  return type < 7 ? kNames[type] : fmt::format("type {}", type);
}

}  // namespace

// Describes the first rule of the metadata that the file breaks, or returns nothing once the block
// marked last is reached without a problem. Unlike check_flac_metadata_sizes_in, it judges the
// order and size of the blocks and not the fields within them.
template <class B>
std::optional<std::string> flac_metadata_problem_in(const B& b, std::uint64_t pos) {
  const std::uint64_t size = b.size();
  std::uint64_t p = sat_add(pos, 4);
  for (bool first = true;; first = false) {
    if (!fits(b, p, 4)) {
      return first ? std::string("the FLAC file ends before its STREAMINFO block")
                   : std::string("the FLAC file ends inside its metadata, before the block marked last");
    }
    const bool last = b[p] & 0x80;
    const unsigned type = b[p] & 0x7F;
    const std::uint64_t len = be24(b, p + 1);
    // An audio frame where a block header should be: no block was marked last.
    if (!first && b[p] == 0xFF && (b[p + 1] & 0xFE) == 0xF8)
      return std::string("the FLAC metadata has no block marked last before the audio frames");
    if (first && type != 0) return std::string("the FLAC file does not begin with a STREAMINFO block");
    if (!first && type == 0) return std::string("the FLAC file has more than one STREAMINFO block");
    if (type == 127) return std::string("a FLAC metadata block has the invalid type 127");
    // This and the overrun check below must stay ahead of the STREAMINFO reads, which go up to
    // byte 13 of the block.
    if (type == 0 && len != 34) return fmt::format("the FLAC STREAMINFO block is {} bytes long, not 34", len);
    if (len > size - (p + 4))
      return fmt::format("the FLAC {} block runs past the end of the file", flac_block_name(type));
    if (type == 0) {
      const std::uint64_t si = p + 4;
      const unsigned max_block = be16(b, si + 2);
      // Five bits split over two bytes hold the sample size minus one: for 16 bits the stored 15
      // is a 0 in byte 12 and 1111 at the top of byte 13.
      const unsigned bits = (((b[si + 12] & 1) << 4) | (b[si + 13] >> 4)) + 1;
      if (max_block < 16)
        return fmt::format("the FLAC STREAMINFO block declares blocks of at most {} samples (16 at least)", max_block);
      if (bits < 4) return fmt::format("the FLAC STREAMINFO block declares {} bits per sample (4 at least)", bits);
    }
    if (last) return std::nullopt;
    p = p + 4 + len;
  }
}

// Recognises a FLAC file that consists of metadata alone and describes it as a source of zero
// frames. Whatever does not match that exactly gives an empty result.
template <class B>
std::optional<SourceInfo> empty_flac_info_in(const B& b, std::uint64_t pos) {
  const std::uint64_t size = b.size();
  const std::uint64_t h = sat_add(pos, 4);
  if (!fits(b, h, 4 + 34)) return std::nullopt;
  // The header of a STREAMINFO block, type 0, with or without the last flag, and a length of 0x22,
  // which is 34.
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
  // Even one byte after the last block means that the file is not just metadata.
  if (p != size) return std::nullopt;
  // The rate is 20 bits wide, so 0A C4 4x gives 0xA000 + 0xC40 + 4 = 44100. The next 3 bits are
  // the channels minus one, and the low half of byte 13 starts the 36-bit sample total.
  const std::uint32_t rate = (std::uint32_t(b[si + 10]) << 12) | (std::uint32_t(b[si + 11]) << 4) | (b[si + 12] >> 4);
  const unsigned channels = ((b[si + 12] >> 1) & 7) + 1;
  const unsigned bits = (((b[si + 12] & 1) << 4) | (b[si + 13] >> 4)) + 1;
  const std::uint64_t total = (std::uint64_t(b[si + 13] & 0x0F) << 32) | be32(b, si + 14);
  // STREAMINFO uses a total of 0 for an unknown length as well, so it counts as empty only
  // together with the end-of-file test above. A nonzero total promises samples that are not there.
  if (total != 0 || rate == 0) return std::nullopt;
  SourceInfo info;
  info.frames = 0;
  info.sample_rate = rate;
  info.channels = std::uint16_t(channels);
  info.sample_format = int_format_for_bits(bits);
  info.container = FileFormat::Flac;
  return info;
}

// `m` must start at the marker itself. For MP4 that is the `ftyp` type and not the size field in
// front of it. The names are string literals, so the returned view stays valid.
std::optional<std::string_view> container_name_for(std::span<const std::uint8_t> m) {
  if (m.size() < 4) return std::nullopt;
  if (tag_at(m, 0, "RIFF") || tag_at(m, 0, "RF64") || tag_at(m, 0, "BW64")) return "wave";
  if (tag_at(m, 0, "caff")) return "caf";
  if (tag_at(m, 0, "fLaC")) return "flac";
  if (tag_at(m, 0, "ftyp")) return "isomp4";
  return std::nullopt;
}

// The span forms, and the paged forms for files read by position.
tl::expected<void, AudioError> check_wav_info_sizes(std::span<const std::uint8_t> b, std::uint64_t pos) {
  return check_wav_info_sizes_in(b, pos);
}
tl::expected<void, AudioError> check_flac_metadata_sizes(std::span<const std::uint8_t> b, std::uint64_t pos) {
  return check_flac_metadata_sizes_in(b, pos);
}
std::optional<std::string> flac_metadata_problem(std::span<const std::uint8_t> b, std::uint64_t pos) {
  return flac_metadata_problem_in(b, pos);
}
std::optional<SourceInfo> empty_flac_info(std::span<const std::uint8_t> b, std::uint64_t pos) {
  return empty_flac_info_in(b, pos);
}
// Both forms of each check are instantiated here because the template bodies are in this source
// file.
template tl::expected<void, AudioError> check_wav_info_sizes_in(const Bytes&, std::uint64_t);
template tl::expected<void, AudioError> check_wav_info_sizes_in(const PagedBytes&, std::uint64_t);
template tl::expected<void, AudioError> check_flac_metadata_sizes_in(const Bytes&, std::uint64_t);
template tl::expected<void, AudioError> check_flac_metadata_sizes_in(const PagedBytes&, std::uint64_t);
template std::optional<std::string> flac_metadata_problem_in(const Bytes&, std::uint64_t);
template std::optional<std::string> flac_metadata_problem_in(const PagedBytes&, std::uint64_t);
template std::optional<SourceInfo> empty_flac_info_in(const Bytes&, std::uint64_t);
template std::optional<SourceInfo> empty_flac_info_in(const PagedBytes&, std::uint64_t);

}  // namespace ostrel::audio_io
