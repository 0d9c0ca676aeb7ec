// Decodes arbitrary bytes as one ProRes frame, at the default depth and at the
// 8-bit depth the movie interface asks for, into a reused picture.
#include <cstddef>
#include <cstdint>
#include <span>

#include "ostrel/video/prores.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> frame(data, size);
    // Keep inputs to modest pictures so a run explores the bitstream, not memory.
    auto header = ostrel::video::parse_prores_frame_header(frame);
    if (header && std::uint64_t(header->width) * header->height > (std::uint64_t(1) << 20)) return 0;
    ostrel::video::ProResPicture picture = ostrel::video::ProResPicture::make(0, 0, false, 10, false);
    (void)ostrel::video::prores_decode_frame(frame, {}, picture);
    ostrel::video::ProResDecodeOptions eight;
    eight.explicit_depth = true;
    eight.bit_depth = 8;
    (void)ostrel::video::prores_decode_frame(frame, eight, picture);
    return 0;
}
