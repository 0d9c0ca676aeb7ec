// Motion of inter macroblocks: motion vector prediction, P_Skip and the B
// direct modes.
#include "h264/slice_decoder.hpp"

namespace ostrel::video::h264 {

// Seam: motion vector prediction and the direct modes are not built yet.

void store_partition_motion(SliceDecoder&, int, int, int, int, std::int8_t, std::int8_t, MotionVector, MotionVector) {}

NeighbourMotion neighbour_motion(const SliceDecoder&, int, int, int) { return {}; }

MotionVector predict_motion_vector(const SliceDecoder&, int, int, int, int, std::int8_t, int, int) { return {}; }

H264Result<void> derive_inter_motion(SliceDecoder&) {
    return tl::unexpected(H264Error::unsupported("motion vector prediction is not built yet"));
}

void derive_direct_motion(SliceDecoder&, unsigned) {}

void derive_pskip_motion(SliceDecoder&) {}

}  // namespace ostrel::video::h264
