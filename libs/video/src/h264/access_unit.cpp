// Access unit boundaries of an Annex B byte stream.
#include "ostrel/video/h264/access_unit.hpp"

#include "ostrel/media/bitstream.hpp"

namespace ostrel::video::h264 {

namespace {

// first_mb_in_slice of a slice NAL unit is 0: its payload starts with ue(v) 0,
// a single 1 bit (emulation prevention cannot occur in the first byte).
bool starts_picture(std::span<const std::uint8_t> nal) { return nal.size() >= 2 && (nal[1] & 0x80) != 0; }

}  // namespace

std::vector<std::span<const std::uint8_t>> split_access_units(std::span<const std::uint8_t> s) {
    std::vector<std::span<const std::uint8_t>> out;
    std::vector<std::size_t> starts;  // offsets of the start codes
    for (std::size_t i = 0; i + 2 < s.size(); ++i) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            starts.push_back(i);
            i += 2;
        }
    }
    std::size_t au_begin = 0;
    bool have_au = false, have_slice = false;
    for (std::size_t k = 0; k < starts.size(); ++k) {
        const std::size_t payload = starts[k] + 3;
        const std::size_t end = k + 1 < starts.size() ? starts[k + 1] : s.size();
        if (payload >= end) continue;
        const auto nal = s.subspan(payload, end - payload);
        const std::uint8_t type = nal[0] & 31;
        bool boundary = false;
        if (type == 1 || type == 5) {
            boundary = have_slice && starts_picture(nal);
        } else if (type == 6 || type == 7 || type == 8 || type == 9 || (type >= 14 && type <= 18)) {
            boundary = have_slice;
        }
        if (!have_au) {
            au_begin = starts[k];
            have_au = true;
        } else if (boundary) {
            out.push_back(s.subspan(au_begin, starts[k] - au_begin));
            au_begin = starts[k];
            have_slice = false;
        }
        if (type == 1 || type == 5) have_slice = true;
    }
    if (have_au) out.push_back(s.subspan(au_begin));
    return out;
}

}  // namespace ostrel::video::h264
