/*
 * Checks the lower layers of ISO BMFF demuxing from the outside: error texts, box headers,
 * iteration over a container, field cursors, byte sources, bounded payload reads and lossy text
 * decoding. Inputs are built in memory from small byte pieces, so sizes and offsets can be worked
 * out by hand; the file source test alone writes to disk. Failures are mostly checked by exact
 * message, which makes the wording part of the contract. The tests share no state and can run in
 * any order.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "box_builder.hpp"
#include "ostrel/media/isobmff/demux.hpp"
#include "ostrel/media/isobmff/source.hpp"
#include "ostrel/test_support/test_support.hpp"

namespace source_box_test {

using namespace ostrel::media;
using namespace boxes;

TEST(MediaError, DisplayTexts) {
    const std::pair<MediaError, std::string> cases[] = {
        {MediaError::io(unexpected_eof_error()), "I/O error: read past end of byte source"},
        {MediaError::truncated("mvhd"), "truncated data while reading mvhd"},
        {MediaError::invalid("x"), "invalid data: x"},
        {MediaError::unsupported("compressed movie header (cmov)"), "unsupported: compressed movie header (cmov)"},
        {MediaError::size_limit("header box"), "size limit exceeded: header box"},
        {MediaError::no_moov(), "no moov box found"},
        {MediaError::track_index(3), "track index 3 out of range"},
        {MediaError::sample_index(9), "sample index 9 out of range"},
        {MediaError::muxer("m"), "muxer: m"},
    };
    for (const auto& [e, text] : cases) EXPECT_EQ(e.message(), text);
}

TEST(FourCc, TextForm) {
    EXPECT_EQ("moov"_4cc.text(), "moov");
    // A single 0xA9 byte must come out as the two-byte UTF-8 form of U+00A9. The literal is split
    // because 'd' and 'a' are hex digits and would otherwise extend the escape.
    EXPECT_EQ(FourCc::from_bytes(0xA9, 'd', 'a', 'y').text(), "\xC2\xA9" "day");
    // Control bytes such as 0 and 0x7F show as '?', so the text stays four characters long.
    EXPECT_EQ(FourCc::from_bytes('a', 0, 'b', 0x7F).text(), "a?b?");
}

TEST(BoxHeader, SizesAndErrors) {
    // 64-bit size of 16 in a 16-byte remainder: a valid, empty box.
    const Bytes large = cat({u32(1), text("free"), u64(16)});
    // A size field of 1 means the real size follows the type as 64 bits, which makes the header 4
    // + 4 + 8 = 16 bytes.
    auto h = parse_box_header(large);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->size, 16u);
    EXPECT_EQ(h->header_len, 16u);
    // Cutting one byte off the 64-bit size has to fail as truncation.
    auto short_large = parse_box_header(ByteSpan(large).first(15));
    ASSERT_FALSE(short_large);
    EXPECT_EQ(short_large.error().message(), "truncated data while reading box header");

    // The 16-byte user type counts as header, so 8 + 16 = 24 leaves an empty payload.
    const Bytes uuid = cat({u32(24), text("uuid"), text("0123456789abcdef")});
    auto u = parse_box_header(uuid);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->header_len, 24u);
    ASSERT_TRUE(u->user_type);
    EXPECT_EQ((*u->user_type)[0], '0');
    // All 24 header bytes are present here; only the declared size of 20 is wrong, so the error is
    // about the size and not truncation.
    const Bytes small_uuid = cat({u32(20), text("uuid"), text("0123456789abcdef")});
    EXPECT_EQ(parse_box_header(small_uuid).error().message(), "invalid data: box 'uuid' size 20 smaller than its header");

    const Bytes to_end = cat({u32(0), text("mdat")});
    EXPECT_EQ(parse_box_header(to_end)->extent, BoxExtent::ToEnd);
    EXPECT_FALSE(parse_box_header(Bytes{0, 0, 0}));
}

namespace {

// Lists a container as "type:payload size" entries, stopping at the end or at the first error.
// Entries found before the error are still returned.
std::vector<std::string> walk(const Bytes& container, std::string* error = nullptr) {
    std::vector<std::string> types;
    BoxIter it(container);
    for (;;) {
        auto r = read_box_header(it);
        if (!r) {
            if (error) *error = r.error().message();
            EXPECT_FALSE(read_box_header(it).value().has_value());  // done after an error
            break;
        }
        if (!*r) break;
        types.push_back((*r)->type.text() + ":" + std::to_string((*r)->payload.size()));
    }
    return types;
}

}  // namespace

TEST(BoxIter, ContainerWalks) {
    // 12 bytes: an 8-byte header and a 4-byte payload.
    const Bytes a = box("free", u32(7));
    EXPECT_EQ(walk(cat({a, zeros(5)})), (std::vector<std::string>{"free:4"}));

    std::string err;
    // Five leftover bytes that are not all zero count as a cut-off header, unlike the zero padding
    // above.
    EXPECT_EQ(walk(cat({a, Bytes{0, 0, 1, 0, 0}}), &err), (std::vector<std::string>{"free:4"}));
    EXPECT_EQ(err, "truncated data while reading box header");

    // Size 0 runs to the end of the container, so the payload is the remaining 10 bytes.
    const Bytes rest = cat({u32(0), text("mdat"), zeros(10)});
    EXPECT_EQ(walk(cat({a, rest})), (std::vector<std::string>{"free:4", "mdat:10"}));

    const Bytes two = cat({a, a});
    BoxIter beyond(two, 0, two.size() + 1);  // an end past the payload walks nothing
    EXPECT_FALSE(read_box_header(beyond).value());
    // The position is counted from the start of the buffer, not from where the iterator began.
    BoxIter second(two, 12, two.size());
    EXPECT_EQ(read_box_header(second).value()->position, 12u);

    err.clear();
    // The buffer holds 4 + 4 + 52 = 60 bytes, fewer than the declared 100.
    const Bytes too_big = cat({u32(100), text("free"), zeros(52)});
    walk(too_big, &err);
    EXPECT_EQ(err, "invalid data: box 'free' size 100 exceeds its container (60 bytes left)");
}

TEST(BoxCursor, ReadsAndTruncation) {
    const Bytes p{1, 2, 3, 4, 5, 6, 7};
    BoxCursor c(p, "mdhd");
    EXPECT_EQ(c.read_u16(), 0x0102u);
    // Takes four bytes: one of version, then 24 bits of flags. With the two read before, the
    // cursor stands at 6 with one byte left.
    auto fb = c.read_full_box_header();
    ASSERT_TRUE(fb);
    EXPECT_EQ(fb->version, 3);
    EXPECT_EQ(fb->flags, 0x040506u);
    auto bad = c.read_u32();
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "truncated data while reading mdhd");
    EXPECT_EQ(c.position(), 6u);
    // Adding this count to position 6 would wrap to 5, so the bound has to be checked without
    // overflow. The next read shows that failed calls leave the cursor in place.
    EXPECT_FALSE(c.skip(~0ull));
    EXPECT_EQ(c.read_byte(), 7);
}

TEST(ByteSource, FileAndMemoryReads) {
    const ostrel::test::TempDir dir("ostrel-media-src");
    const auto path = dir / "source.bin";
    ostrel::test::write_text(path, "0123456789ab");
    auto src = FileSource::open(path);
    ASSERT_TRUE(src);
    EXPECT_EQ((*src)->len(), 12u);
    std::uint8_t buf[8];
    ASSERT_TRUE((*src)->read_at(2, std::span(buf, 4)));
    EXPECT_EQ(std::string(buf, buf + 4), "2345");
    // Eight bytes from offset 10 would end at 18 in a 12-byte file; the result is an error, not a
    // short read.
    auto past = (*src)->read_at(10, buf);
    ASSERT_FALSE(past);
    EXPECT_EQ(MediaError::io(past.error()).message(), "I/O error: read past end of byte source");
    // An empty read succeeds even far past the end.
    EXPECT_TRUE((*src)->read_at(100, std::span(buf, 0)));
    std::filesystem::remove(path);

    auto missing = FileSource::open(path);
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().text.find("os error"), std::string::npos);

    MemorySource mem(Bytes{1, 2, 3});
    EXPECT_FALSE(mem.read_at(2, std::span(buf, 2)));
    // Offset plus length wraps to 1 here, which would look in range to a naive check.
    EXPECT_FALSE(mem.read_at(~0ull, std::span(buf, 2)));
}

TEST(ReadBoxPayload, LimitsAndBounds) {
    MemorySource src(zeros(100));
    // 17 bytes exceed the limit of 16, the last argument.
    EXPECT_EQ(read_box_payload(src, 17, 0, 8, 16).error().message(), "size limit exceeded: header box");
    EXPECT_EQ(read_box_payload(src, 10, ~0ull, 8, 16).error().message(), "truncated data while reading sample");
    // The payload would start at 90 + 8 = 98 and end at 114, past the 100 bytes available.
    EXPECT_EQ(read_box_payload(src, 16, 90, 8, 16).error().message(), "truncated data while reading sample data");
    // 80 + 4 + 16 = 100 ends exactly at the end of the source, which is still allowed.
    auto ok = read_box_payload(src, 16, 80, 4, 16);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->size(), 16u);
}

TEST(Utf8Lossy, ReplacesInvalidSequences) {
    EXPECT_EQ(utf8_lossy(text("abc")), "abc");
    EXPECT_EQ(utf8_lossy(Bytes{'a', 0xFF, 'b'}), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(utf8_lossy(Bytes{0xC3, 0xA9}), "\xC3\xA9");
    // A truncated three-byte sequence is one maximal subpart: one replacement.
    EXPECT_EQ(utf8_lossy(Bytes{0xE2, 0x82, 'x'}), "\xEF\xBF\xBDx");
    // 0xED may only be followed by 0x80..0x9F, so 0xA0 does not continue it and each byte is
    // replaced on its own.
    EXPECT_EQ(utf8_lossy(Bytes{0xED, 0xA0, 0x80}), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
}
}  // namespace source_box_test
