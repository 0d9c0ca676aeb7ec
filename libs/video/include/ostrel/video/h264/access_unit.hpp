#pragma once
// Cuts an Annex B byte stream into access units (clause 7.4.1.2.3), so that a
// file can be fed to H264Decoder::decode_sample one picture at a time.
#include <cstdint>
#include <span>
#include <vector>

namespace ostrel::video::h264 {

// Each span runs from the start code of an access unit's first NAL unit to
// the start code of the next one. Bytes before the first start code are left
// out.
std::vector<std::span<const std::uint8_t>> split_access_units(std::span<const std::uint8_t> stream);

}  // namespace ostrel::video::h264
