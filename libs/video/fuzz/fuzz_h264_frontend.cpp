// The H.264 front end on arbitrary bytes: the avcC record, NAL unit splitting
// (Annex B, access units and length prefixes), the parameter set and slice
// header parsers, and the decoder's NAL loop with picture order count,
// reference marking, reference lists and output order, with the slice data
// stage left out so the run stays on the headers.
//
// The first byte picks the path (modulo 4: Annex B with small pictures, avcC,
// parameter sets and headers alone, Annex B with pictures of any size); the
// rest is its input.
#include <cstddef>
#include <cstdint>
#include <span>

#include "ostrel/media/bitstream.hpp"
#include "ostrel/video/h264/access_unit.hpp"
#include "ostrel/video/h264/decoder.hpp"

using namespace ostrel::video::h264;

namespace {

// A slice data stage that decodes nothing, whatever its parameters.
template <class R, class... A>
constexpr auto no_slice_data(R (*)(A...)) {
    return +[](A...) -> R { return R{}; };
}

void decode_annex_b(std::span<const std::uint8_t> data, bool large) {
    H264Decoder decoder;
    decoder.set_slice_data_decoder(no_slice_data(H264Decoder::SliceDataFn{}));
    // Small pictures keep a run on the syntax; large ones, under a memory
    // limit, let input that makes the decoder hold or work disproportionately
    // show up as an out-of-memory or a timeout.
    // 64 MiB: room for 4K pictures with several references, while an input
    // that reaches the limit still takes well under a second.
    if (large) decoder.set_memory_limit(64ull << 20);
    else decoder.set_declared_size(256, 256);
    const auto units = split_access_units(data);
    for (std::size_t i = 0; i < units.size(); ++i) (void)decoder.decode_sample(units[i], i);
    (void)decoder.flush();
    (void)decoder.take_error();
}

void decode_avcc(std::span<const std::uint8_t> data) {
    H264Decoder decoder;
    decoder.set_slice_data_decoder(no_slice_data(H264Decoder::SliceDataFn{}));
    decoder.set_declared_size(256, 256);
    if (!decoder.configure(data)) return;
    // The same bytes once more as a sample of length-prefixed NAL units.
    (void)decoder.decode_sample(data, 0);
    (void)decoder.flush();
    (void)decoder.take_error();
}

void parse_units(std::span<const std::uint8_t> data) {
    for (std::uint32_t n = 0; n <= 5; ++n) (void)ostrel::media::split_length_prefixed(data, n);
    SpsTable spss{};
    PpsTable ppss{};
    for (auto nal : ostrel::media::split_annex_b(data)) {
        const std::uint8_t type = nal[0] & 31;
        const auto rbsp = ostrel::media::remove_emulation_prevention(nal.subspan(1));
        if (type == 7) {
            auto sps = parse_sps(rbsp);
            if (!sps) continue;
            (void)check_sps_supported(*sps);
            const auto id = sps->seq_parameter_set_id;
            if (id < spss.size()) spss[id] = std::make_shared<const Sps>(std::move(*sps));
        } else if (type == 8) {
            auto pps = parse_pps(rbsp, spss);
            if (!pps) continue;
            (void)build_dequant_tables(pps->scaling_lists);
            const auto id = pps->pic_parameter_set_id;
            if (id < ppss.size()) ppss[id] = std::make_shared<const Pps>(std::move(*pps));
        } else if (type == 1 || type == 5) {
            ParameterSetSlot slot;
            auto header = parse_slice_header(rbsp, (nal[0] >> 5) & 3, type, spss, ppss, slot);
            if (header && slot.sps) (void)compute_pic_order_cnt(PocState{}, *header, *slot.sps);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::span<const std::uint8_t> rest(data + 1, size - 1);
    switch (data[0] % 4) {
    case 0: decode_annex_b(rest, false); break;
    case 1: decode_avcc(rest); break;
    case 2: parse_units(rest); break;
    default: decode_annex_b(rest, true); break;
    }
    return 0;
}
