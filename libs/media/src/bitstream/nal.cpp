// NAL unit splitting and emulation-prevention removal for H.264 samples.
#include "ostrel/media/bitstream.hpp"

#include <cstring>

namespace ostrel::media {

std::vector<std::uint8_t> nal_to_rbsp(std::span<const std::uint8_t> payload) {
    // A 03 byte goes exactly when the two bytes before it in the payload are
    // zeros (a dropped 03 is not a zero, so the count of zeros before a byte
    // never reaches back past one). The runs between such bytes are copied
    // whole; memchr finds the 03 candidates many bytes at a time.
    std::vector<std::uint8_t> out;
    out.reserve(payload.size());
    const std::uint8_t* p = payload.data();
    const std::size_t n = payload.size();
    std::size_t from = 0;
    for (std::size_t k = 2; k < n;) {
        const void* hit = std::memchr(p + k, 0x03, n - k);
        if (hit == nullptr) break;
        k = std::size_t(static_cast<const std::uint8_t*>(hit) - p);
        if (p[k - 1] == 0 && p[k - 2] == 0) {
            out.insert(out.end(), p + from, p + k);
            from = k + 1;
        }
        ++k;
    }
    out.insert(out.end(), p + from, p + n);
    return out;
}

namespace {

// The first 00 00 01 at or after `from`, found through its 01 byte (memchr
// looks for it many bytes at a time; coded data holds few of them); the
// data's length when there is none.
std::size_t next_start_code(std::span<const std::uint8_t> s, std::size_t from) {
    const std::uint8_t* p = s.data();
    const std::size_t n = s.size();
    for (std::size_t k = from + 2; k < n;) {
        const void* hit = std::memchr(p + k, 1, n - k);
        if (hit == nullptr) break;
        k = std::size_t(static_cast<const std::uint8_t*>(hit) - p);
        if (p[k - 1] == 0 && p[k - 2] == 0) return k - 2;
        ++k;
    }
    return n;
}

}  // namespace

std::vector<std::span<const std::uint8_t>> split_annex_b(std::span<const std::uint8_t> data) {
    // A unit runs from the byte after its start code to the next start code,
    // without its trailing zero bytes; empty units are left out.
    std::vector<std::span<const std::uint8_t>> units;
    const std::size_t n = data.size();
    for (std::size_t at = next_start_code(data, 0); at < n;) {
        const std::size_t begin = at + 3;
        const std::size_t next = next_start_code(data, begin);
        std::size_t end = next;
        while (end > begin && data[end - 1] == 0) --end;
        if (end > begin) units.push_back(data.subspan(begin, end - begin));
        at = next;
    }
    return units;
}

BitResult<std::vector<std::span<const std::uint8_t>>> split_length_prefixed(std::span<const std::uint8_t> data,
                                                                             std::uint32_t prefix_len) {
    if (prefix_len < 1 || prefix_len > 4) return tl::unexpected(BitstreamError::BadNalLengthSize);
    std::vector<std::span<const std::uint8_t>> units;
    std::size_t pos = 0;
    const std::size_t n = data.size();
    while (pos < n) {
        if (n - pos < prefix_len) return tl::unexpected(BitstreamError::UnexpectedEnd);
        std::uint64_t len = 0;
        for (std::uint32_t k = 0; k < prefix_len; ++k) len = (len << 8) | data[pos + k];
        pos += prefix_len;
        if (len > n - pos) return tl::unexpected(BitstreamError::UnexpectedEnd);
        units.push_back(data.subspan(pos, std::size_t(len)));
        pos += std::size_t(len);
    }
    return units;
}

}  // namespace ostrel::media
