// Box headers, container walks, the payload cursor and the payload reader.
#include <fmt/format.h>

#include "isobmff/bytes.hpp"
#include "ostrel/media/isobmff/source.hpp"

namespace ostrel::media {

// Decodes box headers, walks the boxes of a container and reads fields from their payloads.
// parse_box_header looks at one header alone; read_box_header calls it at the iterator's position,
// checks the size against the container, and hands out a payload view before stepping to the next
// box. Once done_ is set, by the end, an error or a box that runs to the end, later calls return
// an empty optional. BoxCursor then reads big-endian fields in a payload, moving pos_ only after
// its bounds check, while read_box_payload fetches bytes from a ByteSource.
MediaResult<BoxHeader> parse_box_header(ByteSpan b) {
    const std::size_t len = b.size();
    if (len < 8) return tl::unexpected(MediaError::truncated("box header"));
    BoxHeader h;
    const std::uint32_t size32 = be32(b.data());
    h.type = FourCc(be32(b.data() + 4));
    h.header_len = 8;
    // Size 0 means the box runs to the end of its container, which is unknown here, so the extent
    // records it and read_box_header works out the length. Size 1 means the real size is the
    // 64-bit value after the type.
    if (size32 == 0) {
        h.extent = BoxExtent::ToEnd;
        h.size = 0;
    } else if (size32 == 1) {
        if (len < 16) return tl::unexpected(MediaError::truncated("box header"));
        h.size = be64(b.data() + 8);
        h.header_len = 16;
    } else {
        h.size = size32;
    }
    // The 16-byte user type follows either header form, so header_len becomes 24 or 32.
    if (h.type == "uuid"_4cc) {
        if (len < h.header_len + 16) return tl::unexpected(MediaError::truncated("box header"));
        std::array<std::uint8_t, 16> u{};
        std::copy_n(b.data() + h.header_len, 16, u.begin());
        h.user_type = u;
        h.header_len += 16;
    }
    // The size includes the header, so a 32-bit size of 4 is invalid. A smaller size would make
    // the payload length below wrap around. Boxes that run to the end are exempt, as their size is
    // stored as 0.
    if (h.extent == BoxExtent::Sized && h.size < h.header_len) {
        return tl::unexpected(
            MediaError::invalid(fmt::format("box '{}' size {} smaller than its header", h.type.text(), h.size)));
    }
    return h;
}

MediaResult<std::optional<BoxItem>> read_box_header(BoxIter& it) {
    if (it.done_) return std::optional<BoxItem>{};
    // An end past the payload, or a position past the end, leaves nothing to walk.
    const std::size_t remaining = it.end_ <= it.data_.size() && it.pos_ < it.end_ ? it.end_ - it.pos_ : 0;
    if (remaining == 0) {
        it.done_ = true;
        return std::optional<BoxItem>{};
    }
    const ByteSpan rest = it.data_.subspan(it.pos_, remaining);
    // Too few bytes for a header: zeros are accepted as padding and end the walk quietly, while
    // anything else is reported as a truncated header.
    if (remaining < 8) {
        it.done_ = true;
        for (auto byte : rest) {
            if (byte != 0) return tl::unexpected(MediaError::truncated("box header"));
        }
        return std::optional<BoxItem>{};
    }
    auto header = parse_box_header(rest);
    if (!header) {
        it.done_ = true;
        return tl::unexpected(std::move(header.error()));
    }
    std::uint64_t span = remaining;
    if (header->extent == BoxExtent::Sized) {
        // Compared in 64 bits, before the size is narrowed to size_t for the subspan.
        if (header->size > remaining) {
            it.done_ = true;
            return tl::unexpected(MediaError::invalid(fmt::format("box '{}' size {} exceeds its container ({} bytes left)",
                                                                  header->type.text(), header->size, remaining)));
        }
        span = header->size;
    } else {
        it.done_ = true;  // runs to the end: the last child
    }
    if (span < header->header_len) {
        it.done_ = true;
        return std::optional<BoxItem>{};
    }
    BoxItem item;
    item.type = header->type;
    // The offset of the header, not of the payload, counted from the start of the iterator's data.
    item.position = it.pos_;
    item.header_len = header->header_len;
    item.user_type = header->user_type;
    item.to_end = header->extent == BoxExtent::ToEnd;
    item.payload = rest.subspan(std::size_t(header->header_len), std::size_t(span - header->header_len));
    // Steps over header and payload together. A box of size 24 at position 8 with an 8-byte header
    // has 16 payload bytes, and the next one starts at 32.
    it.pos_ += std::size_t(span);
    return std::optional<BoxItem>{std::move(item)};
}

// ---- BoxCursor ------------------------------------------------------------------

MediaResult<std::uint8_t> BoxCursor::read_byte() {
    if (!has(1)) return tl::unexpected(short_error());
    return data_[pos_++];
}

MediaResult<std::uint16_t> BoxCursor::read_u16() {
    if (!has(2)) return tl::unexpected(short_error());
    const auto v = be16(data_.data() + pos_);
    pos_ += 2;
    return v;
}

MediaResult<std::uint32_t> BoxCursor::read_u24() {
    if (!has(3)) return tl::unexpected(short_error());
    const auto v = be24(data_.data() + pos_);
    pos_ += 3;
    return v;
}

MediaResult<std::uint32_t> BoxCursor::read_u32() {
    if (!has(4)) return tl::unexpected(short_error());
    const auto v = be32(data_.data() + pos_);
    pos_ += 4;
    return v;
}

MediaResult<std::uint64_t> BoxCursor::read_u64() {
    if (!has(8)) return tl::unexpected(short_error());
    const auto v = be64(data_.data() + pos_);
    pos_ += 8;
    return v;
}

MediaResult<FourCc> BoxCursor::read_fourcc() {
    auto v = read_u32();
    if (!v) return tl::unexpected(std::move(v.error()));
    return FourCc(*v);
}

MediaResult<BoxCursor::FullBoxHeader> BoxCursor::read_full_box_header() {
    if (!has(4)) return tl::unexpected(short_error());
    // One version byte, then 24 bits of flags.
    FullBoxHeader h{data_[pos_], be24(data_.data() + pos_ + 1)};
    pos_ += 4;
    return h;
}

MediaResult<void> BoxCursor::skip(std::uint64_t n) {
    if (!has(n)) return tl::unexpected(short_error());
    pos_ += n;
    return {};
}

// Returns a view into the cursor's data rather than a copy, so the underlying bytes must outlive
// the result.
MediaResult<ByteSpan> BoxCursor::read_bytes(std::uint64_t n) {
    if (!has(n)) return tl::unexpected(short_error());
    const ByteSpan out = data_.subspan(std::size_t(pos_), std::size_t(n));
    pos_ += n;
    return out;
}

// ---- Payload reads -----------------------------------------------------------------

MediaResult<Bytes> read_box_payload(const ByteSource& source, std::uint64_t size, std::uint64_t base_offset,
                                    std::uint64_t offset, std::uint64_t limit) {
    // Checked before the allocation below, so that a corrupt size cannot request a huge buffer.
    if (size > limit) return tl::unexpected(MediaError::size_limit("header box"));
    const std::uint64_t start = base_offset + offset;
    // Unsigned sums wrap, so a result smaller than an operand reveals overflow. Without this test
    // a wrapped start could pass the length check that follows.
    if (start < base_offset || start + size < start) return tl::unexpected(MediaError::truncated("sample"));
    if (source.len() < start + size) return tl::unexpected(MediaError::truncated("sample data"));
    Bytes out(static_cast<std::size_t>(size));
    if (auto r = source.read_at(start, out); !r) return tl::unexpected(MediaError::io(std::move(r.error())));
    return out;
}

}  // namespace ostrel::media
