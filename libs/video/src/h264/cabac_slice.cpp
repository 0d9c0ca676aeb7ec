// The CABAC slice data loop.
#include "h264/cabac.hpp"
#include "h264/slice_decoder.hpp"

namespace ostrel::video::h264 {

// Seam: the CABAC macroblock layer is not built yet.

H264Result<void> cabac_decode_slice_data(SliceDecoder&, std::span<const std::uint8_t>) {
    return tl::unexpected(H264Error::unsupported("CABAC slice data decoding is not built yet"));
}

H264Result<void> cabac_decode_macroblock(SliceDecoder&, CabacDecoder&) {
    return tl::unexpected(H264Error::unsupported("CABAC slice data decoding is not built yet"));
}

}  // namespace ostrel::video::h264
