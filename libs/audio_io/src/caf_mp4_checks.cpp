// CAF and MP4 size checks run before the decoding library sees a file.
#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "bytes.hpp"
#include "ostrel/audio_io/container_checks.hpp"
#include "paged_bytes.hpp"
#include "ostrel/platform/utf8.hpp"

namespace ostrel::audio_io {

using namespace detail;

namespace {

AudioError caf_too_large(const char* what) {
  return AudioError::malformed(fmt::format("CAF {} is larger than the file", what));
}
AudioError mp4_too_large(const std::string& what) {
  return AudioError::malformed(fmt::format("MP4 {} is larger than the file", what));
}

// A table of `count` entries of `entry` bytes after its count field at
// `count_at`: an error when it cannot fit in the file, false when it fits in
// the file but not in its atom.
template <class B>
tl::expected<bool, AudioError> check_table(const B& b, std::uint64_t count_at, std::uint64_t entry,
                                           std::uint64_t atom_end) {
  if (!fits(b, count_at, 4)) return false;
  const std::uint64_t count = be32(b, count_at);
  const std::uint64_t start = count_at + 4;
  // Cannot overflow: the count has 32 bits and the entries are at most 12 bytes.
  const std::uint64_t need = count * entry;
  if (need > b.size() - start) return tl::unexpected(mp4_too_large("sample table"));
  return start + need <= atom_end;
}

}  // namespace

// Reads a big-endian number in groups of 7 bits, where a set top bit means another byte follows,
// and returns the value with the bytes used: 81 00 gives 128 and 2. Nine bytes carry 63 bits, so
// `v` cannot overflow. The result is empty when the file ends first or the ninth byte still asks
// for more.
template <class B>
std::optional<std::pair<std::uint64_t, std::uint64_t>> read_caf_varint_in(const B& b,
                                                                       std::uint64_t pos) {
  std::uint64_t v = 0;
  for (std::uint64_t n = 0; n < 9; ++n) {
    if (!fits(b, sat_add(pos, n), 1)) return std::nullopt;
    const std::uint8_t c = b[pos + n];
    v = (v << 7) | (c & 0x7F);
    if (!(c & 0x80)) return std::make_pair(v, n + 1);
  }
  return std::nullopt;
}

// `pos` is where the `caff` tag starts. Only sizes that cannot be true, or a packet list where
// none belongs, are errors. A layout this walk does not follow ends it with success and is left to
// the decoding library.
template <class B>
tl::expected<void, AudioError> check_caf_sizes_in(const B& b, std::uint64_t pos) {
  const std::uint64_t size = b.size();
  if (!fits(b, sat_add(pos, 4), 2) || b[pos + 4] != 0 || b[pos + 5] != 1) return {};
  // `first` stays true until one chunk has been stepped over. As the other chunk types return
  // while it is set, the walk gets going only when `desc` comes first.
  bool desc_seen = false, var_bytes = false, var_frames = false, first = true;
  std::uint64_t p = pos + 8;
  while (fits(b, p, 12)) {
    const std::int64_t csize = std::int64_t(be64(b, p + 4));
    const std::uint64_t data = p + 12;
    const std::uint64_t left = size - data;
    std::uint64_t next = 0;
    if (tag_at(b, p, "desc")) {
      if (csize != 32) return {};
      // Zero bytes or zero frames per packet in the description mean that the value varies, and
      // then the packet table lists it for each packet.
      var_bytes = fits(b, data + 16, 4) && be32(b, data + 16) == 0;
      var_frames = fits(b, data + 20, 4) && be32(b, data + 20) == 0;
      desc_seen = true;
      next = sat_add(data, 32);
    } else if (tag_at(b, p, "chan")) {
      if (csize < 12 || first || !fits(b, data, 24)) return {};
      // The step comes from the number of channel descriptions, 20 bytes each after 12 fixed ones,
      // and not from the declared size: two descriptions give 52.
      next = sat_add(data, sat_add(12, sat_mul(20, be32(b, data + 8))));
    } else if (tag_at(b, p, "data") && csize == -1) {
      if (first) return {};
      next = data + 4;
    } else if (tag_at(b, p, "pakt")) {
      if (csize < 24 || !desc_seen || !fits(b, data, 16)) return {};
      const std::int64_t packets = std::int64_t(be64(b, data));
      const std::int64_t valid = std::int64_t(be64(b, data + 8));
      if (packets < 0 || valid < 0) return {};
      const std::uint64_t after = fits(b, data, 24) ? size - (data + 24) : 0;
      // Where a table is needed, each packet takes at least one byte, so a count above the bytes
      // left cannot be true. This also bounds the loop below.
      if (std::uint64_t(packets) > after) return tl::unexpected(caf_too_large("packet table"));
      if (!var_bytes && !var_frames) {
        // With both values constant there is nothing to list per packet.
        if (packets != 0) return tl::unexpected(AudioError::malformed("a constant bit rate CAF lists packets"));
        if (first) return {};
        next = data + 24;
      } else {
        std::uint64_t q = data + 24;
        for (std::int64_t i = 0; i < packets; ++i) {
          // An entry is the packet's byte size, then its frame count, each present only if it
          // varies. The order of the two reads matters, since `q` moves on by the length of each
          // number.
          if (var_bytes) {
            auto v = read_caf_varint_in(b, q);
            if (!v) return tl::unexpected(caf_too_large("packet table"));
            if (v->first > size) return tl::unexpected(caf_too_large("packet"));
            q += v->second;
          }
          if (var_frames) {
            auto v = read_caf_varint_in(b, q);
            if (!v) return tl::unexpected(caf_too_large("packet table"));
            q += v->second;
          }
        }
        if (first) return {};
        // Goes on where the entries really ended, whatever size the chunk declared.
        next = q;
      }
    } else {
      // Tested before the `first` check, so an oversized cookie is an error even as the first
      // chunk.
      if (tag_at(b, p, "kuki") && csize >= 0 && std::uint64_t(csize) > left)
        return tl::unexpected(caf_too_large("magic cookie"));
      if (csize < 0 || first) return {};
      next = sat_add(data, std::uint64_t(csize));
    }
    // Stops at the end of the file, and also if a step made no progress, so the loop cannot hang.
    if (next >= size || next <= p) return {};
    p = next;
    first = false;
  }
  return {};
}

// `table` is the start of the atom's payload: 4 bytes of version and flags, a uniform sample size,
// a count, then 4 bytes per sample. A nonzero uniform size means that no list follows, so only
// that size is compared with the file.
template <class B>
tl::expected<bool, AudioError> check_mp4_stsz_in(const B& b, std::uint64_t table,
                                              std::uint64_t atom_end) {
  if (!fits(b, table, 12)) return false;
  const std::uint64_t uniform = be32(b, table + 4);
  if (uniform != 0) {
    if (uniform > b.size()) return tl::unexpected(mp4_too_large("sample"));
    return true;
  }
  const std::uint64_t count = be32(b, table + 8);
  const std::uint64_t start = table + 12;
  // Once this passes, the whole table lies inside the file, so the loop can read entries without
  // further bounds checks.
  if (count * 4 > b.size() - start) return tl::unexpected(mp4_too_large("sample table"));
  // Entries past the atom's end are not judged; the return value reports that case as false.
  for (std::uint64_t i = 0; i < count && start + 4 * i + 4 <= atom_end; ++i)
    if (be32(b, start + 4 * i) > b.size()) return tl::unexpected(mp4_too_large("sample"));
  return start + count * 4 <= atom_end;
}

// Skips the version and flags, then expects a count and entries of 12 bytes.
template <class B>
tl::expected<bool, AudioError> check_mp4_stsc_in(const B& b, std::uint64_t table,
                                              std::uint64_t atom_end) {
  return check_table(b, sat_add(table, 4), 12, atom_end);
}

// Walks the atoms in [start, end) and descends into those that lead to sample tables or tags.
// `level` names the parent: 0 the file, 1 moov, 2 trak, 3 mdia, 4 minf, 5 stbl, 6 udta, 7 meta, 8
// ilst, 9 an entry of ilst. True means the atoms filled the range exactly, false that the walk
// gave up on a layout without finding an impossible size, and an error that a size exceeds the
// file.
template <class B>
tl::expected<bool, AudioError> check_mp4_sizes_in(const B& b, std::uint64_t start, std::uint64_t end,
                                               unsigned level) {
  // Also covers a `meta` atom too short for the 4 bytes skipped in it, whose child range starts
  // past its end.
  if (start >= end) return true;
  const std::uint64_t fsize = b.size();
  std::uint64_t p = start;
  while (true) {
    if (!fits(b, p, 8)) return false;
    const std::uint32_t size32 = be32(b, p);
    std::uint64_t hdr = 8, size = size32;
    // Size 0 means the atom runs to the end of the range, and size 1 that the real size is in the
    // 64 bits after the type, which makes the header 16 bytes.
    const bool to_end = size32 == 0;
    if (size32 == 1) {
      if (!fits(b, p, 16)) return false;
      size = be64(b, p + 8);
      hdr = 16;
    } else if (to_end) {
      size = end - p;
    }
    // A size smaller than the header is not valid, and refusing it ensures that each step moves
    // forward.
    if (size < hdr) return false;
    std::uint64_t atom_end;
    if (__builtin_add_overflow(p, size, &atom_end)) return false;
    const std::uint64_t child = p + hdr;
    // Cut to the file, so the children of a truncated atom are still checked as far as they go.
    // For a size of 0 the child range is empty.
    const std::uint64_t child_end = to_end ? child : std::min(atom_end, fsize);
    auto is = [&](const char* t) { return tag_at(b, p + 4, t); };
    auto type_text = [&] {
      const char raw[4] = {char(b[p + 4]), char(b[p + 5]), char(b[p + 6]), char(b[p + 7])};
      // The type is four arbitrary bytes from the file, so it is made valid UTF-8 before it goes
      // into a message.
      const std::string_view type(raw, 4);
      return fmt::format("`{}` atom", platform::lossy_utf8(type));
    };
    int sub = -1;
    std::uint64_t sub_start = child;
    switch (level) {
      case 0:
        // A `meta` payload opens with 4 bytes of version and flags, so its children start after
        // them.
        if (is("moov")) sub = 1;
        else if (is("meta")) sub = 7, sub_start = child + 4;
        break;
      case 1:
        if (is("trak")) sub = 2;
        else if (is("udta")) sub = 6;
        break;
      case 2:
        if (is("mdia")) sub = 3;
        break;
      // `size` includes the atom's header, so it is compared with the bytes left from the atom's
      // own start, not from its payload.
      case 3:
        if (is("minf")) sub = 4;
        else if (is("hdlr") && size > fsize - p) return tl::unexpected(mp4_too_large(type_text()));
        break;
      case 4:
        if (is("stbl")) sub = 5;
        break;
      case 5:
        // An atom of size 0 has an empty child range here, in which no table would seem to fit, so
        // it is skipped.
        if (!to_end) {
          tl::expected<bool, AudioError> r = true;
          if (is("stco")) r = check_table(b, child + 4, 4, child_end);
          else if (is("stts") || is("co64")) r = check_table(b, child + 4, 8, child_end);
          else if (is("stsc")) r = check_mp4_stsc_in(b, child, child_end);
          else if (is("stsz")) r = check_mp4_stsz_in(b, child, child_end);
          if (!r) return r;
          if (!*r) return false;
        }
        break;
      case 6:
        if (is("meta")) sub = 7, sub_start = child + 4;
        break;
      case 7:
        if (is("ilst")) sub = 8;
        break;
      // The children of ilst are entries whatever their type, so none is tested by name.
      case 8: sub = 9; break;
      case 9:
        if ((is("data") || is("mean") || is("name")) && size > fsize - p)
          return tl::unexpected(mp4_too_large(type_text()));
        break;
      default: break;
    }
    if (sub >= 0 && !to_end) {
      // `sub` is larger than `level` in each case above, so the recursion ends after at most six
      // levels, for example 0, 1, 6, 7, 8, 9.
      auto r = check_mp4_sizes_in(b, sub_start, child_end, unsigned(sub));
      if (!r) return r;
      if (!*r) return false;
    }
    const std::uint64_t next = to_end ? end : atom_end;
    // A child reaching past its parent gives up with false; landing exactly on the end is the one
    // way to succeed from inside the loop.
    if (next > end) return false;
    if (next == end) return true;
    p = next;
  }
}

// The span forms, and the paged forms for files read by position.
std::optional<std::pair<std::uint64_t, std::uint64_t>> read_caf_varint(std::span<const std::uint8_t> b,
                                                                       std::uint64_t pos) {
  return read_caf_varint_in(b, pos);
}
tl::expected<void, AudioError> check_caf_sizes(std::span<const std::uint8_t> b, std::uint64_t pos) {
  return check_caf_sizes_in(b, pos);
}
tl::expected<bool, AudioError> check_mp4_stsz(std::span<const std::uint8_t> b, std::uint64_t table,
                                              std::uint64_t atom_end) {
  return check_mp4_stsz_in(b, table, atom_end);
}
tl::expected<bool, AudioError> check_mp4_stsc(std::span<const std::uint8_t> b, std::uint64_t table,
                                              std::uint64_t atom_end) {
  return check_mp4_stsc_in(b, table, atom_end);
}
tl::expected<bool, AudioError> check_mp4_sizes(std::span<const std::uint8_t> b, std::uint64_t start, std::uint64_t end,
                                               unsigned level) {
  return check_mp4_sizes_in(b, start, end, level);
}
// The templates are defined in this source file, so the forms used elsewhere are instantiated
// here.
template tl::expected<void, AudioError> check_caf_sizes_in(const Bytes&, std::uint64_t);
template tl::expected<void, AudioError> check_caf_sizes_in(const PagedBytes&, std::uint64_t);
template tl::expected<bool, AudioError> check_mp4_sizes_in(const Bytes&, std::uint64_t, std::uint64_t, unsigned);
template tl::expected<bool, AudioError> check_mp4_sizes_in(const PagedBytes&, std::uint64_t, std::uint64_t, unsigned);

}  // namespace ostrel::audio_io
