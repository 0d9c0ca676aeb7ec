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

std::vector<std::span<const std::uint8_t>> split_annex_b(std::span<const std::uint8_t> data) {
    std::vector<std::size_t> starts;
    const std::size_t n = data.size();
    std::size_t i = 0;
    while (i + 3 <= n) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            starts.push_back(i + 3);
            i += 3;
        } else {
            ++i;
        }
    }
    std::vector<std::span<const std::uint8_t>> units;
    units.reserve(starts.size());
    for (std::size_t k = 0; k < starts.size(); ++k) {
        const std::size_t s = starts[k];
        std::size_t e = k + 1 < starts.size() ? starts[k + 1] - 3 : n;
        while (e > s && data[e - 1] == 0) --e;
        if (e > s) units.push_back(data.subspan(s, e - s));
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
