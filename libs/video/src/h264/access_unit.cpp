// Access unit boundaries of an Annex B byte stream.
#include "ostrel/video/h264/access_unit.hpp"

#include <cstring>

#include "ostrel/media/bitstream.hpp"

namespace ostrel::video::h264 {

namespace {

// first_mb_in_slice of a slice NAL unit is 0: its payload starts with ue(v) 0,
// a single 1 bit (emulation prevention cannot occur in the first byte).
bool starts_picture(std::span<const std::uint8_t> nal) { return nal.size() >= 2 && (nal[1] & 0x80) != 0; }

// The first 0 0 1 at or after `from`: found through its last byte, which
// memchr looks for many bytes at a time.
std::size_t next_start_code(std::span<const std::uint8_t> s, std::size_t from) {
    std::size_t j = from + 2;
    while (j < s.size()) {
        const void* hit = std::memchr(s.data() + j, 1, s.size() - j);
        if (!hit) break;
        j = std::size_t(static_cast<const std::uint8_t*>(hit) - s.data());
        if (s[j - 1] == 0 && s[j - 2] == 0) return j - 2;
        ++j;
    }
    return s.size();
}

}  // namespace

// Start codes are found as the scan goes, so a stream of many tiny NAL units
// costs no list of them.
std::vector<std::span<const std::uint8_t>> split_access_units(std::span<const std::uint8_t> s) {
    std::vector<std::span<const std::uint8_t>> out;
    std::size_t au_begin = 0;
    bool have_au = false, have_slice = false;
    for (std::size_t start = next_start_code(s, 0); start < s.size();) {
        const std::size_t payload = start + 3;
        const std::size_t next = next_start_code(s, payload);
        if (payload >= next) {
            start = next;
            continue;
        }
        const auto nal = s.subspan(payload, next - payload);
        const std::uint8_t type = nal[0] & 31;
        bool boundary = false;
        if (type == 1 || type == 5) {
            boundary = have_slice && starts_picture(nal);
        } else if (type == 6 || type == 7 || type == 8 || type == 9 || (type >= 14 && type <= 18)) {
            boundary = have_slice;
        }
        if (!have_au) {
            au_begin = start;
            have_au = true;
        } else if (boundary) {
            out.push_back(s.subspan(au_begin, start - au_begin));
            au_begin = start;
            have_slice = false;
        }
        if (type == 1 || type == 5) have_slice = true;
        start = next;
    }
    if (have_au) out.push_back(s.subspan(au_begin));
    return out;
}

}  // namespace ostrel::video::h264
