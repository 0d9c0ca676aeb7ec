// The CABAC slice data loop (clause 7.3.4 for frame pictures without MBAFF):
// mb_skip_flag, the macroblock layer and end_of_slice_flag for every
// macroblock of the slice.
#include <fmt/format.h>

#include "h264/cabac.hpp"
#include "h264/slice_decoder.hpp"
#include "ostrel/video/h264/decoder.hpp"

namespace ostrel::video::h264 {

namespace {

H264Error address_out_of_range(std::uint64_t addr) {
    return H264Error::invalid(fmt::format("macroblock address {} out of range", addr));
}

// Decoding past the data reads zero bytes; a slice whose engine has loaded
// words starting this far beyond its end is refused.
constexpr std::uint64_t kReadPastEndSlack = 16;

bool not_skipped(const MacroblockInfo& m) { return m.kind != MbKind::PSkip && m.kind != MbKind::BSkip; }

}  // namespace

H264Result<void> cabac_decode_slice_data(SliceDecoder& d, std::span<const std::uint8_t> rbsp) {
    const SliceHeader& h = *d.header;
    const bool intra_slice = d.slice_kind == kSliceI || d.slice_kind == kSliceSI;
    auto created = CabacDecoder::create(rbsp, h.slice_data_bit_offset);
    if (!created) return tl::unexpected(created.error());
    CabacDecoder& cabac = *created;
    cabac.init_slice_contexts(intra_slice ? 3u : h.cabac_init_idc, h.slice_qp());

    const std::uint64_t size = d.width_mbs * d.height_mbs;
    std::uint64_t addr = h.first_mb_in_slice;
    if (addr >= size) return tl::unexpected(address_out_of_range(addr));
    const unsigned skip_ctx = d.slice_kind == kSliceB ? 24 : 11;
    for (;;) {
        start_macroblock(d, addr);
        bool skipped = false;
        if (!intra_slice) {
            const unsigned inc = unsigned(d.left_mb.available && not_skipped(d.mb_at(d.left_mb.addr))) +
                                 unsigned(d.top_mb.available && not_skipped(d.mb_at(d.top_mb.addr)));
            CabacBins bins(cabac);
            skipped = bins.decision(skip_ctx + inc) != 0;
        }
        auto decoded = skipped ? decode_skipped_macroblock(d) : cabac_decode_macroblock(d, cabac);
        if (!decoded) return decoded;
        count_decoded_macroblock(d);
        if (cabac.position() > cabac.length() + kReadPastEndSlack)
            return tl::unexpected(H264Error::invalid("CABAC read past end of slice data"));
        if (cabac.decode_terminate()) return {};
        if (++addr == size) return tl::unexpected(address_out_of_range(addr));
    }
}

}  // namespace ostrel::video::h264
