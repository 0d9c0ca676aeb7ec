// Whole-picture H.264 decoding of arbitrary data, two ways (the first byte
// picks one):
//  - bit 7 clear: a decoder made from a fixed, valid avcC record (one of four
//    parameter set pairs that x264 wrote: Baseline CAVLC, Main CABAC with
//    B-frames and weighted prediction, High CABAC with the 8x8 transform and
//    the JVT scaling matrices, High CAVLC with a custom scaling matrix,
//    constrained intra prediction and deblocking offsets); the rest is an
//    Annex B stream whose access units are fed as samples of length-prefixed
//    NAL units, so mutations land in slice headers and slice data;
//  - bit 7 set: the rest as a raw Annex B stream to a decoder without avcC;
//    with bit 6 clear pictures are kept to 128x128 so a run explores the
//    bitstream, with bit 6 set any size the decoder accepts is decoded under
//    a memory limit of 64 MiB, so that input which makes the decoder hold
//    or work disproportionately shows up as an out-of-memory or a timeout.
// Seed inputs: bench/h264dec/fuzz_seeds.sh writes x264 slices made with the
// same parameter sets into the corpus folder that scripts/fuzz.sh uses.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "ostrel/media/bitstream.hpp"
#include "ostrel/video/h264/access_unit.hpp"
#include "ostrel/video/h264/decoder.hpp"

using namespace ostrel::video::h264;

namespace {

struct ParameterSets {
    std::vector<std::uint8_t> sps;
    std::vector<std::uint8_t> pps;
};

// NAL units with their header byte, emulation prevention in place.
const std::array<ParameterSets, 4> kParameterSets = {{
    // Baseline, CAVLC, 44x28 (cropped from 48x32), POC type 2, 2 references.
    {{0x67, 0x42, 0xc0, 0x0a, 0xdb, 0x35, 0xee, 0xf0, 0x11, 0x00, 0x00, 0x03, 0x00, 0x01, 0x00, 0x00, 0x03, 0x00, 0x32,
      0x0f, 0x12, 0x26, 0xe0},
     {0x68, 0xca, 0x83, 0xcb, 0x20}},
    // Main, CABAC, 44x28, B-frames, weighted prediction.
    {{0x67, 0x4d, 0x40, 0x0a, 0xec, 0xa6, 0xbd, 0xde, 0x02, 0x20, 0x00, 0x00, 0x03, 0x00, 0x20, 0x00, 0x00, 0x06, 0x41,
      0xe2, 0x44, 0xb2, 0xc0},
     {0x68, 0xeb, 0xe3, 0xcb, 0x20}},
    // High, CABAC, 64x48, 8x8 transform, JVT scaling matrices, 4 references.
    {{0x67, 0x64, 0x00, 0x0a, 0xac, 0xd9, 0x44, 0x7b, 0x01, 0x10, 0x00, 0x00, 0x03, 0x00, 0x10, 0x00, 0x00, 0x03, 0x03,
      0x20, 0xf1, 0x22, 0x59, 0x60},
     {0x68, 0xe9, 0x38, 0xf2, 0xcc, 0x00, 0xb0}},
    // High, CAVLC, 44x28, 8x8 transform, custom scaling matrices in the PPS,
    // constrained intra prediction, chroma QP offset.
    {{0x67, 0x64, 0x00, 0x0a, 0xac, 0xe4, 0x35, 0xee, 0xf0, 0x11, 0x00, 0x00, 0x03, 0x00, 0x01, 0x00, 0x00, 0x03, 0x00,
      0x32, 0x0f, 0x12, 0x25, 0x12},
     {0x68, 0xcb, 0xe3, 0xd6, 0xe8, 0x60, 0xb1, 0xcc, 0xa2, 0xad, 0xc8, 0x66, 0x43, 0x46, 0x35, 0x18, 0x91, 0xe7, 0x08,
      0x09, 0x14, 0x53, 0x34, 0x24, 0x44, 0x64, 0x24, 0x60, 0x91, 0x0e, 0xa8, 0x41, 0xa1, 0x82, 0x1c, 0x44, 0xc2, 0x04,
      0xa1, 0x63, 0x11, 0x08, 0x24, 0x72, 0x62, 0x15, 0x0a, 0x28, 0x8b, 0x29, 0x91, 0x44, 0x10, 0xa6, 0x16, 0x93, 0x22,
      0x24, 0xa6, 0x51, 0x05, 0x39, 0xec, 0xa3, 0x95, 0x22, 0x14, 0x92, 0x0d, 0x24, 0xd4, 0x42, 0x16, 0xd2, 0x21, 0x31,
      0x13, 0x08, 0x21, 0x4c, 0x21, 0x95, 0x32, 0x32, 0x0a, 0x98, 0x5a, 0x29, 0x8e, 0x98, 0xc3, 0xd1, 0x08, 0xcc, 0x76,
      0x76, 0xc4, 0x11, 0x10, 0x85, 0x32, 0x29, 0x8e, 0x86, 0x8c, 0x23, 0x42, 0x2c, 0xec, 0x82, 0x8a, 0x21, 0x35}},
}};

std::vector<std::uint8_t> avcc_of(const ParameterSets& p) {
    std::vector<std::uint8_t> out{1, p.sps[1], p.sps[2], p.sps[3], 0xff, 0xe1};
    out.push_back(std::uint8_t(p.sps.size() >> 8));
    out.push_back(std::uint8_t(p.sps.size()));
    out.insert(out.end(), p.sps.begin(), p.sps.end());
    out.push_back(1);
    out.push_back(std::uint8_t(p.pps.size() >> 8));
    out.push_back(std::uint8_t(p.pps.size()));
    out.insert(out.end(), p.pps.begin(), p.pps.end());
    return out;
}

// Room for 4K pictures with several references; a higher limit makes every
// input that reaches it take seconds, and a run would spend itself on them.
constexpr std::uint64_t kLargeMemoryLimit = 64ull << 20;

void decode_samples(std::size_t which, std::span<const std::uint8_t> stream) {
    static const std::array<std::vector<std::uint8_t>, 4> avccs = {
        avcc_of(kParameterSets[0]), avcc_of(kParameterSets[1]), avcc_of(kParameterSets[2]),
        avcc_of(kParameterSets[3])};
    auto decoder = H264Decoder::from_avcc(avccs[which]);
    if (!decoder) __builtin_trap();  // the fixed records are valid
    decoder->set_memory_limit(kLargeMemoryLimit);  // samples may carry parameter sets of any size
    std::vector<std::uint8_t> sample;
    const auto units = split_access_units(stream);
    for (std::size_t i = 0; i < units.size(); ++i) {
        sample.clear();
        for (auto nal : ostrel::media::split_annex_b(units[i])) {
            const std::uint32_t n = std::uint32_t(nal.size());
            sample.insert(sample.end(), {std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8), std::uint8_t(n)});
            sample.insert(sample.end(), nal.begin(), nal.end());
        }
        (void)decoder->decode_sample(sample, i);
    }
    (void)decoder->flush();
    (void)decoder->take_error();
}

void decode_annex_b(std::span<const std::uint8_t> stream, bool large) {
    H264Decoder decoder;
    if (large) decoder.set_memory_limit(kLargeMemoryLimit);
    else decoder.set_declared_size(128, 128);
    const auto units = split_access_units(stream);
    for (std::size_t i = 0; i < units.size(); ++i) (void)decoder.decode_sample(units[i], i);
    (void)decoder.flush();
    (void)decoder.take_error();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::span<const std::uint8_t> rest(data + 1, size - 1);
    if (data[0] & 0x80)
        decode_annex_b(rest, (data[0] & 0x40) != 0);
    else
        decode_samples(data[0] % kParameterSets.size(), rest);
    return 0;
}
