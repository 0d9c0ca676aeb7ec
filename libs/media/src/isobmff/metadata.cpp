// Movie metadata: meta item lists (with QuickTime keys) and udta text atoms.
#include "isobmff/bytes.hpp"
#include "isobmff/demux_internal.hpp"

namespace ostrel::media {

namespace {

// Collects text metadata as key and value pairs. parse_user_data walks a udta box and hands nested
// meta boxes to parse_meta_box, which names the items of an ilst with the list from read_keys.
// Both store entries through append_entry, which charges a shared budget and drops an entry that
// does not fit, though a smaller one may still follow. Nothing reports an error: a malformed box
// ends its walk and the entries found so far stay.
void append_entry(std::vector<MetadataEntry>& out, std::uint64_t& budget, std::string key, ByteSpan value_bytes) {
    std::string value = utf8_lossy(value_bytes);
    // The fixed 64 makes tiny entries count too: a 20-byte value with a 10-byte key costs 94.
    const std::uint64_t cost = sat_add_u64(sat_add_u64(value.size(), key.size()), 64);
    if (cost > budget) return;
    budget -= cost;
    out.push_back(MetadataEntry{std::move(key), std::move(value)});
}

// Position matters: element 0 is the key that ilst items call 1. A damaged entry ends the list and
// keeps the keys before it.
std::vector<std::string> read_keys(ByteSpan p) {
    std::vector<std::string> keys;
    if (p.size() < 8) return keys;
    const std::uint64_t count = be32(p.data() + 4);
    // Each key takes at least 8 bytes, so an impossible count is rejected before the loop.
    if (p.size() < 8 + 8 * count) return keys;
    std::size_t pos = 8;
    for (std::uint64_t i = 0; i < count; ++i) {
        if (p.size() - pos < 8) break;
        const std::uint32_t size = be32(p.data() + pos);
        // The size includes its own 8-byte header. A size of 8 or less adds an empty key, so later
        // keys keep their numbers.
        const std::uint64_t text_len = size > 8 ? size - 8u : 0;
        if (p.size() - pos - 8 < text_len) break;
        keys.push_back(utf8_lossy(p.subspan(pos + 8, std::size_t(text_len))));
        pos += 8 + std::size_t(text_len);
    }
    return keys;
}

}  // namespace

void parse_meta_box(ByteSpan meta, std::vector<MetadataEntry>& out, std::uint64_t& budget) {
    // A meta box may or may not begin with 4 bytes of version and flags. If "hdlr" stands at
    // offset 4, the first child starts at 0 and there are none.
    const std::size_t start = meta.size() >= 8 && FourCc(be32(meta.data() + 4)) == "hdlr"_4cc ? 0 : 4;
    if (meta.size() < start) return;

    std::vector<std::string> keys;
    {
        // Keys get a walk of their own because they may come after ilst, and the iterator only
        // moves forward.
        BoxIter it(meta, start, meta.size());
        for (;;) {
            auto child = read_box_header(it);
            if (!child || !*child) break;
            if ((*child)->type == "keys"_4cc) {
                keys = read_keys((*child)->payload);
                break;
            }
        }
    }

    std::optional<ByteSpan> ilst;
    {
        BoxIter it(meta, start, meta.size());
        for (;;) {
            auto child = read_box_header(it);
            if (!child || !*child) return;
            if ((*child)->type == "ilst"_4cc) {
                ilst = (*child)->payload;
                break;
            }
        }
    }
    BoxIter items(*ilst);
    for (;;) {
        auto item = read_box_header(items);
        if (!item || !*item) return;
        const FourCc type = (*item)->type;
        std::string key;
        // The item type doubles as a 1-based index, so type 1 means keys[0]. Anything out of range
        // is used as a fourcc name.
        if (type.value != 0 && std::uint64_t(type.value) - 1 < keys.size()) {
            key = keys[type.value - 1];
        } else {
            key = type.text();
        }
        BoxIter inner((*item)->payload);
        for (;;) {
            auto data = read_box_header(inner);
            if (!data || !*data) break;
            if ((*data)->type != "data"_4cc) continue;
            const ByteSpan p = (*data)->payload;
            if (p.size() >= 8) {
                const std::uint32_t indicator = be24(p.data() + 1);
                // Only the first data box of an item is looked at, and only indicators 0 and 1 are
                // stored as text.
                if (indicator == 0 || indicator == 1) append_entry(out, budget, std::move(key), p.subspan(8));
            }
            break;
        }
    }
}

void parse_user_data(ByteSpan udta, std::vector<MetadataEntry>& out, std::uint64_t& budget) {
    BoxIter it(udta);
    for (;;) {
        auto child = read_box_header(it);
        if (!child || !*child) return;
        const BoxItem& box = **child;
        if (box.type == "meta"_4cc) {
            parse_meta_box(box.payload, out, budget);
        } else if (box.payload.size() >= 4 && (box.type.value >> 24) == 0xA9) {
            const std::size_t len = be16(box.payload.data());
            // The text follows a 16-bit length and two unused bytes. A length beyond the box drops
            // the entry instead of shortening it.
            if (box.payload.size() >= 4 + len) append_entry(out, budget, box.type.text(), box.payload.subspan(4, len));
        }
    }
}

}  // namespace ostrel::media
