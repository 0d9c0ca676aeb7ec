// Entry of the slice data stage.
#include "ostrel/video/h264/slicedec.hpp"

#include "ostrel/video/h264/decoder.hpp"

namespace ostrel::video::h264 {

bool slice_data_decoding_built() { return false; }

H264Result<void> decode_slice_data(const PendingSlice& slice, PictureDecodeState& state, std::uint32_t slice_num) {
    // Seam: the macroblock layer (CAVLC and CABAC slice data, prediction,
    // transforms) is not built yet. Its macroblocks stay undecoded, so the
    // picture keeps the samples of its working planes and passes through
    // reference marking and output like any other.
    (void)slice;
    (void)state;
    (void)slice_num;
    return {};
}

}  // namespace ostrel::video::h264
