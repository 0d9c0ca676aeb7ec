// The length a file's container declares, read from its headers by position:
// a file that declares more audio than one decode may hold is refused before
// the rest of it is read (a 6-hour FLAC is 360 MB of bytes to read in vain).
#include <algorithm>
#include <optional>

#include "ostrel/audio_io/decode.hpp"
#include "paged_bytes.hpp"
#include "pcm_convert.hpp"

namespace ostrel::audio_io {

namespace {

using detail::PagedBytes;

struct Declared {
  std::uint64_t frames = 0;
  std::uint64_t channels = 0;
  std::uint32_t rate = 0;
};

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? ~std::uint64_t{0} : r;
}

// Where the container starts: after an ID3 tag in front of a FLAC stream.
std::uint64_t container_start(const PagedBytes& b) {
  if (!detail::tag_at(b, 0, "ID3") || !detail::fits(b, 0, 10)) return 0;
  std::uint64_t size = 0;
  for (std::uint64_t i = 6; i < 10; ++i) size = (size << 7) | (b[i] & 0x7F);
  return 10 + size + ((b[5] & 0x10) ? 10 : 0);
}

// STREAMINFO: 20 bits of rate, 3 of channels - 1, 5 of bits - 1, 36 of
// total samples per channel (0: not known).
std::optional<Declared> flac_length(const PagedBytes& b, std::uint64_t at) {
  if (!detail::tag_at(b, at, "fLaC") || !detail::fits(b, at + 8, 18) || (b[at + 4] & 0x7F) != 0) return std::nullopt;
  const std::uint64_t p = at + 8;
  Declared d;
  d.rate = (std::uint32_t(b[p + 10]) << 12) | (std::uint32_t(b[p + 11]) << 4) | (b[p + 12] >> 4);
  d.channels = ((b[p + 12] >> 1) & 7) + 1;
  d.frames = (std::uint64_t(b[p + 13] & 0x0F) << 32) | detail::be32(b, p + 14);
  if (d.frames == 0) return std::nullopt;
  return d;
}

// RIFF, RF64 and BW64: the frames the data chunk holds (as far as the file
// holds it), or those the fact chunk counts for a coding whose frames the
// size does not give.
std::optional<Declared> wav_length(const PagedBytes& b) {
  const bool riff = detail::tag_at(b, 0, "RIFF");
  if (!(riff || detail::tag_at(b, 0, "RF64") || detail::tag_at(b, 0, "BW64")) || !detail::tag_at(b, 8, "WAVE"))
    return std::nullopt;
  std::optional<std::uint64_t> ds64_data, ds64_frames, fact;
  std::uint16_t tag = 0, block_align = 0, samples_per_block = 0;
  Declared d;
  bool have_fmt = false;
  for (std::uint64_t p = 12; detail::fits(b, p, 8);) {
    const std::uint64_t size = detail::le32(b, p + 4), payload = p + 8;
    if (detail::tag_at(b, p, "ds64") && detail::fits(b, payload, 24)) {
      ds64_data = detail::le64(b, payload + 8);
      ds64_frames = detail::le64(b, payload + 16);
    } else if (detail::tag_at(b, p, "fmt ") && detail::fits(b, payload, 16)) {
      have_fmt = true;
      tag = detail::le16(b, payload);
      d.channels = detail::le16(b, payload + 2);
      d.rate = detail::le32(b, payload + 4);
      block_align = detail::le16(b, payload + 12);
      if (tag == 0xFFFE && size >= 40 && detail::fits(b, payload, 26)) tag = detail::le16(b, payload + 24);
      if ((tag == 2 || tag == 17) && size >= 20 && detail::fits(b, payload, 20))
        samples_per_block = detail::le16(b, payload + 18);
    } else if (detail::tag_at(b, p, "fact") && detail::fits(b, payload, 4)) {
      fact = detail::le32(b, payload);
      if (*fact == 0xFFFFFFFF && ds64_frames) fact = ds64_frames;
    } else if (detail::tag_at(b, p, "data")) {
      if (!have_fmt) return std::nullopt;
      std::uint64_t data = size;
      if (!riff && size == 0xFFFFFFFF && ds64_data) data = *ds64_data;
      data = std::min(data, b.size() - std::min(b.size(), payload));
      if ((tag == 1 || tag == 3 || tag == 6 || tag == 7) && block_align > 0) {
        d.frames = data / block_align;
      } else if ((tag == 2 || tag == 17) && block_align > 0 && samples_per_block > 0) {
        d.frames = (data / block_align + (data % block_align ? 1 : 0)) * samples_per_block;
      } else if (fact) {
        d.frames = *fact;
      } else {
        return std::nullopt;
      }
      return d;
    }
    p = sat_add(sat_add(payload, size), size & 1);
  }
  return std::nullopt;
}

// AIFF and AIFF-C: the COMM chunk counts the frames.
std::optional<Declared> aiff_length(const PagedBytes& b) {
  if (!detail::tag_at(b, 0, "FORM") || !(detail::tag_at(b, 8, "AIFF") || detail::tag_at(b, 8, "AIFC")))
    return std::nullopt;
  for (std::uint64_t p = 12; detail::fits(b, p, 8);) {
    const std::uint64_t size = detail::be32(b, p + 4), payload = p + 8;
    if (detail::tag_at(b, p, "COMM")) {
      if (!detail::fits(b, payload, 18)) return std::nullopt;
      Declared d;
      d.channels = detail::be16(b, payload);
      d.frames = detail::be32(b, payload + 2);
      // The rate is an 80-bit extended float: a 15-bit exponent and a
      // 64-bit mantissa with its integer bit.
      const int exponent = (detail::be16(b, payload + 8) & 0x7FFF) - 16383;
      const std::uint64_t mantissa = detail::be64(b, payload + 10);
      if (exponent >= 0 && exponent < 32) d.rate = std::uint32_t(mantissa >> (63 - exponent));
      return d;
    }
    p = sat_add(sat_add(payload, size), size & 1);
  }
  return std::nullopt;
}

// One ISO box: where its payload starts and where it ends (cut to `end`).
struct Box {
  std::uint64_t payload = 0, end = 0;
};
std::optional<Box> child_box(const PagedBytes& b, std::uint64_t from, std::uint64_t end, std::string_view type) {
  for (std::uint64_t p = from; p < end && detail::fits(b, p, 8);) {
    std::uint64_t size = detail::be32(b, p), header = 8;
    if (size == 1) {
      if (!detail::fits(b, p, 16)) return std::nullopt;
      size = detail::be64(b, p + 8);
      header = 16;
    } else if (size == 0) {
      size = end - p;
    }
    if (size < header) return std::nullopt;
    const std::uint64_t box_end = std::min(sat_add(p, size), end);
    if (detail::tag_at(b, p + 4, type)) return Box{p + header, box_end};
    p = box_end;
  }
  return std::nullopt;
}
std::optional<Box> box_path(const PagedBytes& b, Box in, std::initializer_list<std::string_view> path) {
  for (std::string_view type : path) {
    auto next = child_box(b, in.payload, in.end, type);
    if (!next) return std::nullopt;
    in = *next;
  }
  return in;
}

// MP4: the first sound track's sample table (what its samples last, in the
// media's time scale), at the rate of its sample description.
std::optional<Declared> mp4_length(const PagedBytes& b) {
  if (!detail::tag_at(b, 4, "ftyp")) return std::nullopt;
  const auto moov = child_box(b, 0, b.size(), "moov");
  if (!moov) return std::nullopt;
  for (std::uint64_t from = moov->payload;;) {
    const auto trak = child_box(b, from, moov->end, "trak");
    if (!trak) return std::nullopt;
    from = trak->end;
    const auto mdia = box_path(b, *trak, {"mdia"});
    const auto hdlr = mdia ? box_path(b, *mdia, {"hdlr"}) : std::nullopt;
    if (!hdlr || !detail::tag_at(b, hdlr->payload + 8, "soun")) continue;
    const auto mdhd = box_path(b, *mdia, {"mdhd"});
    const auto stbl = box_path(b, *mdia, {"minf", "stbl"});
    if (!mdhd || !stbl || !detail::fits(b, mdhd->payload, 20)) return std::nullopt;
    const bool v1 = b[mdhd->payload] == 1;
    if (v1 && !detail::fits(b, mdhd->payload, 32)) return std::nullopt;
    const std::uint64_t scale = detail::be32(b, mdhd->payload + (v1 ? 20 : 12));
    std::uint64_t duration = v1 ? detail::be64(b, mdhd->payload + 24) : detail::be32(b, mdhd->payload + 16);
    if (const auto stts = box_path(b, *stbl, {"stts"}); stts && detail::fits(b, stts->payload, 8)) {
      const std::uint64_t entries = detail::be32(b, stts->payload + 4);
      std::uint64_t total = 0;
      for (std::uint64_t i = 0, at = stts->payload + 8; i < entries && at + 8 <= stts->end; ++i, at += 8) {
        std::uint64_t span = 0;
        if (__builtin_mul_overflow(std::uint64_t(detail::be32(b, at)), std::uint64_t(detail::be32(b, at + 4)), &span))
          span = ~std::uint64_t{0};
        total = sat_add(total, span);
      }
      if (total > 0) duration = total;
    }
    Declared d;
    if (const auto stsd = box_path(b, *stbl, {"stsd"}); stsd && detail::fits(b, stsd->payload + 8, 36)) {
      const std::uint64_t entry = stsd->payload + 8;
      d.channels = detail::be16(b, entry + 24);
      d.rate = detail::be16(b, entry + 32);
    }
    if (scale == 0 || duration == 0 || d.channels == 0) return std::nullopt;
    if (d.rate == 0) d.rate = std::uint32_t(std::min<std::uint64_t>(scale, 0xFFFFFFFF));
    const unsigned __int128 frames = static_cast<unsigned __int128>(duration) * d.rate / scale;
    d.frames = frames > ~std::uint64_t{0} ? ~std::uint64_t{0} : std::uint64_t(frames);
    return d;
  }
}

}  // namespace

tl::expected<void, AudioError> check_declared_length(const PositionalReader& file, DecodeBudget* budget) {
  PagedBytes b(file);
  std::optional<Declared> d = flac_length(b, container_start(b));
  if (!d) d = wav_length(b);
  if (!d) d = aiff_length(b);
  if (!d) d = mp4_length(b);
  if (b.failure()) return tl::unexpected(AudioError::io(*b.failure()));
  if (!d || d->channels == 0) return {};
  if (auto r = detail::check_decode_size(d->frames, d->channels); !r) return tl::unexpected(r.error());
  if (budget && budget->over(d->frames, d->channels, d->rate)) return tl::unexpected(detail::over_budget(*budget));
  return {};
}

}  // namespace ostrel::audio_io
