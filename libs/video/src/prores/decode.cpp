// ProRes frames: picture headers, slice tables and the band-by-band drive of
// the slice decoder.
#include <algorithm>
#include <memory>

#include "prores/internal.hpp"
#include "prores/tables.hpp"

namespace ostrel::video {

using namespace prores;

namespace {

// Decodes a ProRes frame into planes of 16-bit samples. It first walks the one or two picture
// headers and their slice tables, checking that each slice lies inside its picture, and then calls
// decode_band for each band of lines with the slices, the frame-wide settings and pointers into
// the planes. The caller's planes are taken only after the tables pass, so a bad header leaves the
// picture untouched, while a failed band leaves it without planes.
std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

}  // namespace

ProResResult<void> prores_decode_frame(std::span<const std::uint8_t> frame, const ProResDecodeOptions& options,
                                       ProResPicture& picture) {
    auto header = parse_prores_frame_header(frame);
    if (!header) return tl::unexpected(header.error());
    const ProResFrameHeader& h = *header;
    const std::uint32_t width = h.width, height = h.height;
    if (std::uint64_t(width) * height > kMaxPicturePixels) return tl::unexpected(ProResError::unsupported("frame size"));
    const unsigned depth = options.explicit_depth ? options.bit_depth : (h.chroma_444 ? 12u : 10u);
    if (depth < 8 || depth > 16) return tl::unexpected(ProResError::unsupported("output bit depth"));

    const bool interlaced = h.interlace_mode != 0;
    const std::uint64_t mb_cols = (std::uint64_t(width) + 15) / 16;
    // Interlaced rows are counted per field: 1080 lines give 34 rows in each field, against 68
    // rows for a progressive frame.
    const std::uint64_t mb_rows = interlaced ? (std::uint64_t(height) + 31) / 32 : (std::uint64_t(height) + 15) / 16;
    const unsigned pictures = interlaced ? 2 : 1;
    const std::uint64_t end = h.frame_size;

    std::vector<FieldSlices> fields(pictures);
    std::uint64_t offset = h.picture_offset;
    for (unsigned k = 0; k < pictures; ++k) {
        // The first test keeps end - offset from wrapping; the second covers the reads up to ph[7]
        // below.
        if (offset > end || end - offset < 8) return tl::unexpected(ProResError::truncated());
        const std::uint8_t* ph = frame.data() + offset;
        const std::uint64_t hsize = ph[0] >> 3;
        // The header size is the top five bits of the first byte, so a byte below 64 means a
        // header shorter than 8 bytes.
        if (ph[0] < 64 || hsize > end - offset) return tl::unexpected(ProResError::invalid("bad picture header size"));
        const std::uint64_t psize = be32(ph + 1);
        if (psize < hsize || offset + psize > end) return tl::unexpected(ProResError::truncated());
        FieldSlices& f = fields[k];
        f.widths = prores_slice_widths(mb_cols, (ph[7] >> 4) & 3);
        f.first_mb.resize(f.widths.size());
        // A running sum gives each slice's first macroblock column: widths 8, 8, 4 start at 0, 8,
        // 16.
        std::uint32_t acc = 0;
        for (std::size_t i = 0; i < f.widths.size(); ++i) {
            f.first_mb[i] = acc;
            acc += f.widths[i];
        }
        const std::uint64_t count = std::uint64_t(f.widths.size()) * mb_rows;
        // A stated count of zero is accepted, and the count worked out from the geometry is used.
        const std::uint32_t stated = (std::uint32_t(ph[5]) << 8) | ph[6];
        if (stated != 0 && stated != count)
            return tl::unexpected(ProResError::invalid("slice count does not match frame geometry"));
        if (hsize + 2 * count > psize) return tl::unexpected(ProResError::truncated());
        const std::uint8_t* table = ph + hsize;
        // Slices lie back to back after the table of two-byte sizes, so each position is the sum
        // of the sizes before it.
        std::uint64_t pos = offset + hsize + 2 * count;
        const std::uint64_t pic_end = offset + psize;
        f.slices.resize(std::size_t(count));
        for (std::uint64_t i = 0; i < count; ++i) {
            const std::uint32_t size = (std::uint32_t(table[2 * i]) << 8) | table[2 * i + 1];
            if (size < 6 || pos + size > pic_end) return tl::unexpected(ProResError::truncated());
            f.slices[std::size_t(i)] = {pos, size};
            pos += size;
        }
        // Mode 1 stores the top field first and mode 2 the bottom field first, so the bottom one
        // is picture 1 or picture 0.
        f.bottom_field = (h.interlace_mode == 1 && k == 1) || (h.interlace_mode == 2 && k == 0);
        offset += psize;
    }

    // Take the planes out and size them; they go back only on success.
    const std::uint32_t cw = prores_chroma_width(width, h.chroma_444);
    std::vector<std::uint16_t> y = std::move(picture.y), cb = std::move(picture.cb), cr = std::move(picture.cr);
    std::optional<std::vector<std::uint16_t>> alpha = std::move(picture.alpha);
    picture.y = {};
    picture.cb = {};
    picture.cr = {};
    picture.alpha.reset();
    // resize keeps old samples where the capacity is reused, so the planes are not cleared here
    // and may hold the previous frame until the bands write over them.
    y.resize(std::size_t(width) * height);
    cb.resize(std::size_t(cw) * height);
    cr.resize(std::size_t(cw) * height);
    if (h.alpha_channel_type != 0) {
        if (!alpha) alpha.emplace();
        alpha->resize(std::size_t(width) * height);
    } else {
        alpha.reset();
    }

    SliceContext ctx;
    ctx.luma_matrix = h.luma_matrix;
    ctx.chroma_matrix = h.chroma_matrix;
    ctx.out = output_constants(depth);
    ctx.width = width;
    ctx.chroma_width = cw;
    ctx.scan = interlaced ? kInterlacedScan.data() : kProgressiveScan.data();
    ctx.depth = std::uint8_t(depth);
    ctx.alpha_type = h.alpha_channel_type;
    ctx.chroma_444 = h.chroma_444;
    ctx.interlaced = interlaced;

    // An interlaced band covers one macroblock row of both fields, 2 * 16 interleaved lines.
    const std::uint32_t band_lines = interlaced ? 32 : 16;
    // One heap-allocated work area serves all bands, which therefore have to run one after
    // another.
    auto scratch = std::make_unique<Scratch>();
    for (std::uint32_t b = 0; std::uint64_t(b) * band_lines < height; ++b) {
        const std::uint32_t line0 = b * band_lines;
        Band band;
        band.lines = std::min(band_lines, height - line0);
        band.y = y.data() + std::size_t(line0) * width;
        band.cb = cb.data() + std::size_t(line0) * cw;
        band.cr = cr.data() + std::size_t(line0) * cw;
        // A null pointer tells the band that there is no alpha plane to write.
        band.alpha = alpha ? alpha->data() + std::size_t(line0) * width : nullptr;
        auto r = decode_band(frame, fields, ctx, *scratch, band, b);
        if (!r) return r;  // the taken planes are released here
    }

    picture.y = std::move(y);
    picture.cb = std::move(cb);
    picture.cr = std::move(cr);
    picture.alpha = std::move(alpha);
    picture.width = width;
    picture.height = height;
    picture.chroma_444 = h.chroma_444;
    picture.interlace_mode = h.interlace_mode;
    picture.bit_depth = std::uint8_t(depth);
    picture.colour_primaries = h.colour_primaries;
    picture.transfer_characteristic = h.transfer_characteristic;
    picture.matrix_coefficients = h.matrix_coefficients;
    picture.aspect_ratio_information = h.aspect_ratio_information;
    picture.frame_rate_code = h.frame_rate_code;
    return {};
}

}  // namespace ostrel::video
