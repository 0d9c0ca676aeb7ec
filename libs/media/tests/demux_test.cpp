/*
 * Builds small ISO and QuickTime movies byte by byte in memory and checks what the demuxer makes
 * of them, both the parsed values and the exact error texts. Small helpers make single boxes,
 * larger ones nest them, and a last group hands the bytes to the parser at track, sample table or
 * whole-file level. The tests go from single tracks through sample tables, movie fragments and
 * metadata to complete files walked by probe_movie_boxes. The track, table and fragment parsers
 * draw down a DemuxBudget derived from the source length, so tests of a limit set up a budget of
 * their own.
 */
#include <gtest/gtest.h>

#include "box_builder.hpp"
#include "isobmff/demux_internal.hpp"

namespace demux_test {

using namespace ostrel::media;
using namespace boxes;

namespace {

// The version 0 payload is exactly 80 bytes: 36 bytes up to the matrix, 36 of matrix and 8 of
// size. HeaderMediaAndHandler relies on that when it passes 79 bytes and expects a truncation
// error. Flag bit 0 is what the parser reports as enabled.
Bytes tkhd(std::uint32_t id, std::uint32_t flags = 1) {
    Bytes p = cat({u32(0), u32(0), u32(id), u32(0), u32(1000), zeros(8), u16(0), u16(0), u16(0x100), u16(0)});
    // The unity matrix: 65536 is 1.0 in 16.16 fixed point, while the last element is 2.30 fixed
    // point, so 1073741824 is 1.0 there.
    for (std::uint32_t m : {65536u, 0u, 0u, 0u, 65536u, 0u, 0u, 0u, 1073741824u}) put32(p, m);
    put(p, cat({u32(64u << 16), u32(48u << 16)}));
    return full("tkhd", 0, flags, p);
}
// The default language 0x55C4 packs three 5-bit letters, 21, 14 and 4, which are u, n and d once
// 0x60 is added to each.
Bytes mdhd(std::uint32_t timescale, std::uint16_t lang = 0x55C4) {
    return full("mdhd", 0, 0, cat({u32(0), u32(0), u32(timescale), u32(0), u16(lang), u16(0)}));
}
Bytes hdlr(std::string_view type, const Bytes& name = text("Handler\0")) {
    return full("hdlr", 0, 0, cat({u32(0), text(type), zeros(12), name}));
}
// A version 0 sound description: six reserved bytes, data reference index 1, eight zero bytes for
// version, revision and vendor, then channels, bits, two zero fields and the rate as 16.16 fixed
// point. 48000 << 16 still fits in 32 unsigned bits.
Bytes sound_entry(std::string_view fourcc, std::uint16_t channels, std::uint16_t bits) {
    return box(fourcc, cat({zeros(6), u16(1), u16(0), u16(0), u32(0), u16(channels), u16(bits), u16(0), u16(0),
                            u32(48000u << 16)}));
}
Bytes stsd(const Bytes& entry) { return full("stsd", 0, 0, cat({u32(1), entry})); }
// The extra bytes land between tkhd and mdia, which is where callers put an edts box. The handler
// type decides how the sample descriptions inside stbl are read, so it has to suit the stsd that
// is passed.
Bytes trak(std::uint32_t id, std::string_view handler, const Bytes& stbl_children, const Bytes& extra = {},
           std::uint32_t timescale = 1000) {
    return box("trak", {tkhd(id), extra,
                        box("mdia", {mdhd(timescale), hdlr(handler), box("minf", box("stbl", stbl_children))})});
}

MovieTrack track_of(const Bytes& trak_box, std::uint64_t source_len = 1 << 20, std::uint32_t movie_timescale = 1000) {
    DemuxBudget budget = DemuxBudget::for_source_length(source_len);
    // parse_track takes the payload of the trak, so the 8-byte box header is cut off first. The
    // same subspan(8) appears wherever a test calls it directly.
    auto t = parse_track(ByteSpan(trak_box).subspan(8), TrackParseContext{movie_timescale, false, source_len}, budget);
    // The streamed message is evaluated only when the expectation fails, so error() is not called
    // on a result that holds a value.
    EXPECT_TRUE(t) << t.error().message();
    return t ? *t : MovieTrack{};
}

// Runs the sample table parser alone on a bare track, without a trak around it. The handler is set
// to soun beforehand because no hdlr box is there to do it, and the PCM tests need their entry
// read as audio. An empty entry means that no stsd is added; otherwise the stsd goes in front of
// the other tables. A track whose tables expand to nothing still comes back as a value, with the
// reason in sample_table_error.
MediaResult<MovieTrack> try_stbl(const Bytes& stbl_children, std::uint64_t source_len = 1 << 20,
                                 const Bytes& entry = {}) {
    MovieTrack t;
    t.handler_type = "soun"_4cc;
    DemuxBudget budget = DemuxBudget::for_source_length(source_len);
    const Bytes children = entry.empty() ? stbl_children : cat({stsd(entry), stbl_children});
    auto r = parse_sample_table(children, t, false, source_len, budget);
    if (!r) return tl::unexpected(r.error());
    return t;
}

// Chunk offsets, stsc and sizes for n samples of `size` bytes in one chunk.
Bytes one_chunk(std::uint32_t n, std::uint32_t size, std::uint32_t offset = 1000) {
    // The single stsc entry says that from chunk 1 on each chunk holds n samples using description
    // 1. A non-zero first field in stsz is the common size, so no list of sizes follows the count.
    return cat({table("stco", 1, {offset}), table("stsc", 1, {1, n, 1}), full("stsz", 0, 0, cat({u32(size), u32(n)}))});
}

// On a parse failure this records a test failure and returns an empty Movie, so the caller's later
// checks run against defaults. Tests that expect a failure use open_error, which returns the
// message, or "ok" if the file opened.
Movie open(const Bytes& file) {
    MemorySource src(file);
    auto m = probe_movie_boxes(src);
    EXPECT_TRUE(m) << m.error().message();
    return m ? *m : Movie{};
}
std::string open_error(const Bytes& file) {
    MemorySource src(file);
    auto m = probe_movie_boxes(src);
    return m ? "ok" : m.error().message();
}

// The 80 zero bytes stand for the rest of the version 0 header after the duration, bringing its
// payload to 96 bytes.
Bytes mvhd(std::uint32_t timescale, std::uint32_t duration) {
    return full("mvhd", 0, 0, cat({u32(0), u32(0), u32(timescale), u32(duration), zeros(80)}));
}

}  // namespace

TEST(Track, HeaderMediaAndHandler) {
    const MovieTrack t = track_of(box("trak", {tkhd(7, 0), box("mdia", {mdhd(48000, 0x15C7), hdlr("soun")})}));
    EXPECT_EQ(t.track_id, 7u);
    EXPECT_FALSE(t.enabled);
    EXPECT_EQ(t.width, 64u);
    EXPECT_EQ(t.volume, 0x100);
    EXPECT_EQ(t.timescale, 48000u);
    EXPECT_EQ(t.language, "eng");
    EXPECT_EQ(t.kind, HandlerKind::Audio);
    EXPECT_EQ(t.handler_name, "Handler");
    EXPECT_TRUE(t.samples.empty());

    // Without a tkhd the track is still accepted: its id stays 0 and it counts as enabled. Without
    // a sample table there are simply no samples.
    const MovieTrack bare = track_of(box("trak", {box("mdia", {hdlr("sbtl")})}));
    EXPECT_EQ(bare.track_id, 0u);
    EXPECT_TRUE(bare.enabled);
    EXPECT_EQ(bare.kind, HandlerKind::Text);
    EXPECT_EQ(track_of(box("trak", {box("mdia", {hdlr("meta")})})).kind, HandlerKind::Other);

    DemuxBudget b = DemuxBudget::for_source_length(1000);
    const Bytes no_mdia = box("trak", {tkhd(1)});
    // The budget is passed by reference, so one object serves both failing calls here. The empty
    // braces give a default context, which is enough because parsing stops before a timescale or
    // source length matters.
    EXPECT_EQ(parse_track(ByteSpan(no_mdia).subspan(8), {}, b).error().message(), "invalid data: trak without mdia");
    const Bytes short_tkhd = box("trak", {full("tkhd", 0, 1, zeros(79)), box("mdia", {hdlr("vide")})});
    EXPECT_EQ(parse_track(ByteSpan(short_tkhd).subspan(8), {}, b).error().message(),
              "truncated data while reading tkhd");
}

// Values below 0x400 cannot be three packed letters and are taken as Macintosh language codes: 0
// gives eng, and 0x11 gives und. As a packed example, 0x1A41 splits into 6, 18 and 1, which is
// fra. In 0x7FFF each part is 31, and 31 + 0x60 is 0x7F, past z, so the result is und.
TEST(Track, MdhdLanguageAddsOffsetToEachLetter) {
    // Each packed value plus 0x60: the pad bit of 0xD5C7 pushes the first letter past 'z'.
    const std::pair<std::uint16_t, const char*> cases[] = {
        {0x15C7, "eng"}, {0xD5C7, "und"}, {0, "eng"}, {0x0011, "und"}, {0x55C4, "und"}, {0x1A41, "fra"}, {0x7FFF, "und"},
    };
    for (const auto& [v, lang] : cases) EXPECT_EQ(mdhd_language(v), lang) << std::hex << v;
}

// QuickTime stores the name as a counted string and ISO as a zero-terminated one. The leading byte
// is taken as a count when it equals the number of bytes that follow: 5 before the five bytes of
// Video. With one more zero byte the count no longer fits, so the text is read up to the zero and
// keeps its 0x05 byte.
TEST(Track, HdlrNameForms) {
    auto name_of = [](const Bytes& tail) {
        return track_of(box("trak", {box("mdia", {full("hdlr", 0, 0, cat({u32(0), text("vide"), zeros(12), tail}))})}))
            .handler_name;
    };
    EXPECT_EQ(name_of(cat({Bytes{5}, text("Video")})), "Video");
    EXPECT_EQ(name_of(cat({Bytes{5}, text("Video"), Bytes{0}})), "\x05Video");
    EXPECT_EQ(name_of(cat({text("Sound"), Bytes{0, 'x'}})), "Sound");
    EXPECT_EQ(name_of({}), "");
}

TEST(Track, EditListsAndPresentationOffset) {
    // Each version 0 entry is duration, media time and rate in 32 bits each. The media time
    // 0xFFFFFFFF is -1 and marks an empty edit, which delays the start without showing media.
    const Bytes elst_empty_then_media =
        full("elst", 0, 0, cat({u32(2), u32(1200), u32(0xFFFFFFFF), u32(0x10000), u32(5000), u32(1024), u32(0x10000)}));
    const MovieTrack t = track_of(
        box("trak", {tkhd(1), box("edts", elst_empty_then_media), box("mdia", {mdhd(12288), hdlr("vide")})}), 1 << 20,
        600);
    ASSERT_EQ(t.edits.size(), 2u);
    EXPECT_EQ(t.edits[0].media_time, -1);
    EXPECT_EQ(t.edits[1].media_rate, 0x10000);
    // The empty edit lasts 1200 / 600 = 2 seconds in movie time, which is 2 * 12288 = 24576 media
    // units. The media edit then starts at 1024, so the offset is 24576 - 1024 = 23552. Edit
    // durations use the movie timescale and media times the track's own, so mixing them up changes
    // this number.
    EXPECT_EQ(t.presentation_offset, 23552);

    const Bytes one = full("elst", 1, 0, cat({u32(1), u64(10), u64(512), u32(0x10000)}));
    const MovieTrack two = track_of(
        box("trak", {box("edts", one), box("edts", one), box("mdia", {mdhd(1000), hdlr("vide")})}));
    // A second edts adds its entries to the list, but the offset still comes from one media edit:
    // -512, not -1024.
    EXPECT_EQ(two.edits.size(), 2u);
    EXPECT_EQ(two.presentation_offset, -512);

    // The payload is 9 bytes, two whole ids and one stray byte. The incomplete third id is dropped
    // and the box is still accepted.
    const Bytes refs = box("tref", {box("tmcd", cat({u32(3), u32(4), Bytes{9}}))});
    const MovieTrack r = track_of(box("trak", {refs, box("mdia", {hdlr("vide")})}));
    ASSERT_EQ(r.references.size(), 1u);
    EXPECT_EQ(r.references[0].track_ids, (std::vector<std::uint32_t>{3, 4}));

    DemuxBudget b = DemuxBudget::for_source_length(1000);
    // Two version 0 entries need 24 bytes and only 12 follow the count, so the list is rejected
    // instead of being cut to the one entry that fits.
    const Bytes short_elst = box("trak", {box("edts", full("elst", 0, 0, cat({u32(2), zeros(12)}))), box("mdia", {})});
    EXPECT_EQ(parse_track(ByteSpan(short_elst).subspan(8), {}, b).error().message(),
              "truncated data while reading elst");
}

TEST(SampleTable, RunsOffsetsAndSync) {
    // Two chunks of two samples each: offsets restart at each chunk's own position and grow by the
    // sizes within it, giving 100, 100 + 10, 5000 and 5000 + 30. The stts runs with count 0 must
    // add no time, and the remaining runs cover three of the four samples, so the last one gets
    // duration 0.
    const Bytes stbl = cat({table("stco", 2, {100, 5000}), table("stsc", 1, {1, 2, 1}),
                            full("stsz", 0, 0, cat({u32(0), u32(4), u32(10), u32(20), u32(30), u32(40)})),
                            table("stts", 4, {0, 100, 2, 512, 0, 7, 1, 1024}), table("ctts", 1, {4, 0xFFFFFC00}),
                            table("stss", 3, {5, 1, 3})});
    auto t = try_stbl(stbl);
    ASSERT_TRUE(t) << t.error().message();
    const auto& s = t->samples;
    ASSERT_EQ(s.size(), 4u);
    EXPECT_EQ(s[0].offset, 100u);
    EXPECT_EQ(s[1].offset, 110u);
    EXPECT_EQ(s[2].offset, 5000u);
    EXPECT_EQ(s[3].offset, 5030u);
    EXPECT_EQ((std::vector<std::uint32_t>{s[0].duration, s[1].duration, s[2].duration, s[3].duration}),
              (std::vector<std::uint32_t>{512, 512, 1024, 0}));
    EXPECT_EQ(s[2].decode_time, 1024);
    // The composition offset 0xFFFFFC00 is read as the signed value -1024, which cancels the
    // decode time of 1024.
    EXPECT_EQ(s[2].composition_time, 0);
    EXPECT_TRUE(s[0].is_sync);
    EXPECT_FALSE(s[1].is_sync);
    EXPECT_TRUE(s[2].is_sync);

    // An stss that is present but empty means that no sample is a sync sample, unlike a missing
    // stss. The lookup then falls back to index 0, so callers still get a usable start.
    MovieTrack empty_stss = *try_stbl(cat({one_chunk(3, 10), table("stss", 0, {})}));
    empty_stss.build_indexes();
    EXPECT_TRUE(empty_stss.sync_samples.empty());
    EXPECT_EQ(empty_stss.sync_sample_at_or_before(2), 0u);
}

TEST(SampleTable, BudgetsAndMalformedTables) {
    // A constant size bounds the count by the bytes that exist.
    EXPECT_EQ(try_stbl(one_chunk(1000, 4), 2000)->samples.size(), 500u);

    // The second stsc is the one rejected: its first_chunk values are 1, 3, 3, and a repeated
    // chunk number would leave a run without any chunks.
    EXPECT_EQ(try_stbl(cat({one_chunk(3, 10), table("stsc", 3, {1, 1, 1, 3, 1, 1, 3, 1, 1})})).error().message(),
              "invalid data: stsc first_chunk values are not increasing from 1");
    // Here first_chunk starts at 2, which is tolerated. Chunks 1 to 4 hold one sample each and
    // chunk 5 holds two, so 6 samples come out although stsz announces 7: the chunk layout limits
    // the count as well.
    auto late = try_stbl(cat({table("stco", 5, {0, 100, 200, 300, 400}), table("stsc", 2, {2, 1, 1, 5, 2, 2}),
                              full("stsz", 0, 0, cat({u32(1), u32(7)}))}));
    ASSERT_TRUE(late);
    ASSERT_EQ(late->samples.size(), 6u);
    EXPECT_EQ(late->samples[0].offset, 0u);  // chunk 1 uses the first entry
    EXPECT_EQ(late->samples[5].description_index, 2u);

    EXPECT_EQ(try_stbl(table("stts", 3, {1, 1})).error().message(), "truncated data while reading stbl child");
    // Compact sizes are 4, 8 or 16 bits wide, so 3 is rejected. In the next case two 16-bit sizes
    // need 4 bytes and only 3 are there.
    EXPECT_EQ(try_stbl(full("stz2", 0, 0, cat({u32(3), u32(1), Bytes{0}}))).error().message(),
              "invalid data: stz2 field size 3");
    EXPECT_EQ(try_stbl(full("stz2", 0, 0, cat({u32(16), u32(2), Bytes{0, 1, 0}}))).error().message(),
              "truncated data while reading stz2");
    // With 4-bit sizes the high half of a byte comes first: 0x12 holds the sizes 1 and 2.
    auto nibbles = try_stbl(cat({table("stco", 1, {0}), table("stsc", 1, {1, 2, 1}),
                                 full("stz2", 0, 0, cat({u32(4), u32(2), Bytes{0x12}}))}));
    ASSERT_TRUE(nibbles);
    EXPECT_EQ(nibbles->samples[0].size, 1u);
    EXPECT_EQ(nibbles->samples[1].size, 2u);

    // A forged count needs the table bytes; nothing is allocated for it.
    EXPECT_EQ(try_stbl(full("stsz", 0, 0, cat({u32(0), u32(0xFFFFFFFF)}))).error().message(),
              "truncated data while reading stbl child");
    // Missing tables give a track without samples.
    EXPECT_TRUE(try_stbl(table("stco", 1, {0}))->samples.empty());
}

// Tables that declare samples but expand to none say what is wrong, so that a
// movie with such a video track is not reported as having no video.
TEST(SampleTable, BrokenTablesSayWhyTheyHoldNoSamples) {
    const Bytes stco = table("stco", 1, {0});
    const Bytes stsc = table("stsc", 1, {1, 3, 1});
    const Bytes stsz = full("stsz", 0, 0, cat({u32(10), u32(3)}));
    const struct {
        const char* name;
        Bytes children;
        const char* error;  // nullptr: no error
    } cases[] = {
        {"complete", cat({stco, stsc, stsz}), nullptr},
        {"empty, as before fragments",
         cat({table("stco", 0, {}), table("stsc", 0, {}), full("stsz", 0, 0, cat({u32(0), u32(0)}))}), nullptr},
        {"no stco", cat({stsc, stsz}), "invalid data: the sample table lists 3 samples but no chunk offsets"},
        {"no stsc", cat({stco, stsz}), "invalid data: the sample table lists 3 samples but no sample-to-chunk entries"},
        {"no stsz", cat({stco, stsc}), "invalid data: the sample table has chunk offsets but no sample sizes"},
        {"size beyond the file", cat({stco, stsc, full("stsz", 0, 0, cat({u32(4000), u32(3)}))}),
         "invalid data: the sample table's sample size 4000 is larger than the file"},
        {"empty chunks", cat({stco, table("stsc", 1, {1, 0, 1}), stsz}),
         "invalid data: the sample table's chunks hold none of its 3 samples"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The source length of 2000 matters for the oversized case, where one sample of 4000 bytes
        // could not fit. In all these cases parsing itself succeeds; the problem is kept on the
        // track, so one broken track need not stop the whole movie from opening.
        auto t = try_stbl(c.children, 2000);
        ASSERT_TRUE(t) << t.error().message();
        if (c.error == nullptr) {
            EXPECT_FALSE(t->sample_table_error) << t->sample_table_error->message();
        } else {
            EXPECT_TRUE(t->samples.empty());
            ASSERT_TRUE(t->sample_table_error);
            EXPECT_EQ(t->sample_table_error->message(), c.error);
        }
    }
    const MovieTrack no_stbl = track_of(box("trak", {tkhd(1), box("mdia", {mdhd(1000), hdlr("vide")})}));
    ASSERT_TRUE(no_stbl.sample_table_error);
    EXPECT_EQ(no_stbl.sample_table_error->message(), "invalid data: the track has no sample table");
}

TEST(SampleTable, GroupsAndDependencies) {
    // The version 0 sgpd gives no entry length, so its 8 bytes stay together as one description
    // although the count is 2. The seig descriptions have no sbgp that assigns samples to them and
    // do not show up as a group. The sbgp entry reads as 5 samples in group 1.
    auto t = try_stbl(cat({full("sdtp", 0, 0, Bytes{0x20, 0x10}),
                           full("sbgp", 0, 0, cat({text("roll"), u32(1), u32(5), u32(1)})),
                           full("sgpd", 0, 0, cat({text("roll"), u32(2), u32(0xAABBCCDD), u32(0x11223344)})),
                           full("sgpd", 1, 0, cat({text("seig"), u32(0), u32(1), u32(2), u16(7)}))}));
    ASSERT_TRUE(t);
    EXPECT_EQ(t->sample_dependencies, (Bytes{0x20, 0x10}));
    ASSERT_EQ(t->sample_groups.size(), 1u);
    EXPECT_EQ(t->sample_groups[0].grouping_type, "roll"_4cc);
    EXPECT_EQ(t->sample_groups[0].assignments[0], std::make_pair(5u, 1u));
    ASSERT_EQ(t->sample_groups[0].descriptions.size(), 1u);
    EXPECT_EQ(t->sample_groups[0].descriptions[0].size(), 8u);
}

TEST(SampleTable, PcmChunksSplitIntoPieces) {
    // 10000000 frames of 4 bytes make one chunk of 40000000 bytes. It is cut at 16777216 bytes (16
    // MiB), so two full pieces leave 40000000 - 33554432 = 6445568 bytes for the third. The huge
    // source length keeps the size limit of the file out of the way.
    auto t = try_stbl(one_chunk(10000000, 4, 0), 1ull << 40, sound_entry("sowt", 2, 16));
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_TRUE(t->pcm_chunked);
    ASSERT_EQ(t->samples.size(), 3u);
    EXPECT_EQ(t->samples[0].size, 16777216u);
    EXPECT_EQ(t->samples[1].offset, 16777216u);
    EXPECT_EQ(t->samples[2].size, 6445568u);

    auto durations = try_stbl(cat({one_chunk(10000000, 4, 0), table("stts", 1, {10000000, 1})}), 1ull << 40,
                              sound_entry("sowt", 2, 16));
    // With an stts of one unit per frame, a piece lasts as many units as it has frames: 16777216 /
    // 4 = 4194304. The third piece starts at twice that, 8388608, and lasts 6445568 / 4 = 1611392.
    EXPECT_EQ(durations->samples[0].duration, 4194304u);
    EXPECT_EQ(durations->samples[2].decode_time, 8388608);
    EXPECT_EQ(durations->samples[2].duration, 1611392u);

    // Pieces of a split chunk are charged to the byte budget that the whole open shares.
    const Bytes stbl = cat({stsd(sound_entry("sowt", 2, 16)), one_chunk(10000000, 4, 0)});
    MovieTrack track;
    track.handler_type = "soun"_4cc;
    DemuxBudget budget = DemuxBudget::for_source_length(1ull << 40);
    ASSERT_TRUE(parse_sample_table(stbl, track, false, 1ull << 40, budget));
    // The split costs 33554432 bytes of the budget and three samples, one for each piece. With
    // 20000000 bytes left the same table must fail, which shows that the charge is made against
    // what earlier parsing left over.
    EXPECT_EQ(budget.bytes_left, (1ull << 40) - 2 * 16777216);
    EXPECT_EQ(budget.samples_left, 67108864u - 3);
    MovieTrack again;
    budget.bytes_left = 20000000;
    EXPECT_EQ(parse_sample_table(stbl, again, false, 1ull << 40, budget).error().message(),
              "size limit exceeded: PCM chunk size");
}

TEST(Fragments, TrunTfhdAndTfdt) {
    // The state a moov leaves behind: one sample in track 1, a map from track id to index, the
    // trex defaults (duration 512, non-sync flag 0x10000) and the next decode time of each track.
    // The fragment parser appends to tracks and advances next, so the order of the calls below
    // matters.
    std::vector<MovieTrack> tracks(1);
    tracks[0].track_id = 1;
    tracks[0].samples.push_back({0, 0, 0, 10, 9000, 1, true});
    std::map<std::uint32_t, std::size_t> ids{{1, 0}};
    std::map<std::uint32_t, TrexDefaults> trex{{1, {1, 512, 0, 0x10000}}};
    std::vector<std::int64_t> next{9000};
    DemuxBudget budget = DemuxBudget::for_source_length(1 << 20);

    // traf 1: base is the moof, data offset 200, first sample flags 0, v0 offsets.
    const Bytes trun1 = full("trun", 0, 0x000A05, cat({u32(2), u32(200), u32(0), u32(100), u32(0xFFFFFFFF), u32(50), u32(1)}));
    const Bytes traf1 = box("traf", {full("tfhd", 0, 0x020000, u32(1)), trun1});
    // traf 2: no base: continues after traf 1's data; v1 offsets are signed.
    const Bytes trun2 = full("trun", 1, 0x000A00, cat({u32(1), u32(30), u32(0xFFFFFFFF)}));
    const Bytes traf2 = box("traf", {full("tfhd", 0, 0, u32(1)), trun2});
    // Track 99 is not in the map, so this traf is skipped without an error and without moving the
    // times or offsets of track 1.
    const Bytes other = box("traf", {full("tfhd", 0, 0, u32(99)), trun2});
    const Bytes moof = cat({other, traf1, traf2});
    ASSERT_TRUE(parse_track_fragment(5000, moof, tracks, ids, trex, next, budget));
    const auto& s = tracks[0].samples;
    ASSERT_EQ(s.size(), 4u);
    EXPECT_EQ(s[1].offset, 5200u);
    EXPECT_EQ(s[1].decode_time, 9000);  // no tfdt: runs on from the moov samples
    EXPECT_EQ(s[1].composition_time, 9000 + 4294967295ll);
    EXPECT_TRUE(s[1].is_sync);
    EXPECT_FALSE(s[2].is_sync);
    // Data starts at 5000 + 200 = 5200. The first sample has 100 bytes and the second 50, so the
    // second sits at 5300 and the next traf goes on at 5350.
    EXPECT_EQ(s[2].offset, 5300u);
    EXPECT_EQ(s[3].offset, 5350u);
    EXPECT_EQ(s[3].decode_time, 9000 + 1024);
    EXPECT_EQ(s[3].composition_time, 9000 + 1024 - 1);
    EXPECT_EQ(next[0], 9000 + 1536);

    // tfdt replaces the running decode time; a per-sample-field-free trun costs budget bytes.
    const Bytes tfdt = full("tfdt", 1, 0, u64(1ull << 40));
    const Bytes many = box("traf", {full("tfhd", 0, 0, u32(1)), tfdt, full("trun", 0, 0, u32(100000))});
    // Samples described by defaults alone take no bytes in the file, so a tiny box could announce
    // a huge count. Each costs one byte of budget: 99999 is one too few for 100000 samples, and
    // 100000 is used up exactly. The refused call adds nothing, so index 4 is the first sample of
    // the accepted one.
    DemuxBudget small = DemuxBudget::for_source_length(99999);
    EXPECT_EQ(parse_track_fragment(0, many, tracks, ids, trex, next, small).error().message(),
              "size limit exceeded: trun sample count");
    DemuxBudget enough = DemuxBudget::for_source_length(100000);
    ASSERT_TRUE(parse_track_fragment(0, many, tracks, ids, trex, next, enough));
    EXPECT_EQ(tracks[0].samples[4].decode_time, 1ll << 40);
    EXPECT_EQ(enough.bytes_left, 0u);

    EXPECT_EQ(parse_track_fragment(0, box("traf", {tfdt}), tracks, ids, trex, next, budget).error().message(),
              "invalid data: traf without tfhd");
    // Flag 0x100 announces a 32-bit duration for each of the 5 samples, but the box ends after the
    // count.
    EXPECT_EQ(parse_track_fragment(0, box("traf", {full("tfhd", 0, 0, u32(1)), full("trun", 0, 0x100, u32(5))}), tracks,
                                   ids, trex, next, budget)
                  .error()
                  .message(),
              "truncated data while reading trun");
}

TEST(Metadata, ItemListsKeysAndUserData) {
    // Makes one list item holding a data box. Its size is 8 for the item header plus 16 for the
    // data header, type and locale, plus the value. The type is passed as raw bytes because in a
    // keyed list it is a binary index. The indicator goes into the flags: 1 is UTF-8 text and 21
    // an integer.
    auto item = [](const Bytes& type, std::uint32_t indicator, std::string_view value) {
        Bytes b;
        put(b, u32(std::uint32_t(8 + 16 + value.size())));
        put(b, type);
        put(b, full("data", 0, indicator, cat({u32(0), text(value)})));
        return b;
    };
    const Bytes keys = full("keys", 0, 0, cat({u32(3), u32(9), text("mdta"), text("a"), u32(9), text("mdta"),
                                              text("b"), u32(9), text("mdta"), text("c")}));
    const Bytes ilst = box("ilst", {item(u32(2), 1, "second"), item(u32(9), 1, "ninth"), item(text("\xA9nam"), 21, "int"),
                                    item(text("\xA9nam"), 1, "Title \xFF")});
    std::vector<MetadataEntry> out;
    std::uint64_t budget = kMetadataBudget;
    // A QuickTime meta (hdlr at byte 0) without version and flags.
    parse_meta_box(cat({hdlr("mdta"), keys, ilst}), out, budget);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0], (MetadataEntry{"b", "second"}));
    EXPECT_EQ(out[1], (MetadataEntry{"????", "ninth"}));
    EXPECT_EQ(out[2], (MetadataEntry{"\xC2\xA9nam", "Title \xEF\xBF\xBD"}));

    out.clear();
    // The literal is split because d and a are hex digits and would otherwise become part of the
    // escape. This entry claims 10 text bytes but has 5, so it is skipped, while the complete one
    // after it is kept.
    const Bytes day12 = box("\xA9" "day", cat({u16(10), u16(0), text("20240")}));
    const Bytes day14 = box("\xA9" "day", cat({u16(10), u16(0), text("2024-01-01")}));
    parse_user_data(cat({day12, day14, box("meta", {u32(0), ilst})}), out, budget);
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0], (MetadataEntry{"\xC2\xA9" "day", "2024-01-01"}));
    EXPECT_EQ(out[1], (MetadataEntry{"????", "second"}));  // ISO meta without keys: index 2 is a code
    EXPECT_EQ(out[3].key, "\xC2\xA9" "nam");

    // The budget drops entries that do not fit and reading goes on.
    std::uint64_t tiny = 64 + 4 + 10 + 1;
    out.clear();
    parse_user_data(cat({box("\xA9" "too", cat({u16(100), u16(0), zeros(100)})), day14}), out, tiny);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].value, "2024-01-01");
}

TEST(ProbeMovie, TopLevelWalk) {
    const Bytes ftyp = box("ftyp", {text("isom"), u32(512), text("isomavc1")});
    const Bytes moov = box("moov", {mvhd(1000, 5000), trak(1, "vide", one_chunk(2, 10, 0))});
    const Bytes moov2 = box("moov", {mvhd(90000, 1)});
    // The walk must not depend on box order: ftyp comes after moov here. The first moov wins, so
    // the timescale is 1000 and not 90000, and the 7 bytes at the end are too short for a box
    // header and are ignored.
    const Movie m = open(cat({moov, ftyp, moov2, box("free", zeros(3)), zeros(7)}));
    EXPECT_EQ(m.major_brand, "isom"_4cc);
    EXPECT_EQ(m.minor_version, 512u);
    EXPECT_EQ(m.compatible_brands, (std::vector<FourCc>{"isom"_4cc, "avc1"_4cc}));
    EXPECT_FALSE(m.is_quicktime);
    EXPECT_EQ(m.timescale, 1000u);
    EXPECT_EQ(m.moov_offset, 0u);
    ASSERT_EQ(m.tracks.size(), 1u);
    EXPECT_EQ(m.tracks[0].samples.size(), 2u);
    EXPECT_EQ(m.tracks[0].composition_order, (std::vector<std::uint32_t>{0, 1}));

    // A file without ftyp counts as QuickTime with an empty brand. The next case has a brand but
    // just 2 of the 4 version bytes, which is accepted with version 0; the brand itself must be
    // complete, as the "is" case below shows.
    const Movie qt = open(moov);
    EXPECT_TRUE(qt.is_quicktime);
    EXPECT_TRUE(qt.compatible_brands.empty());
    EXPECT_EQ(qt.major_brand.value, 0u);
    const Movie six = open(cat({box("ftyp", {text("qt  "), Bytes{0, 1}}), moov}));
    EXPECT_TRUE(six.is_quicktime);
    EXPECT_EQ(six.minor_version, 0u);
    EXPECT_TRUE(six.compatible_brands.empty());

    // A moov that claims more than the file has is read up to the end of the file.
    Bytes cut = moov;
    // Just the lowest byte of the big-endian size is changed. If the moov grows until that byte
    // exceeds 155, the sum wraps and the box claims less than it has instead of more.
    cut[3] += 100;
    EXPECT_EQ(open(cut).tracks.size(), 1u);

    EXPECT_EQ(open_error(box("free", zeros(10))), "no moov box found");
    EXPECT_EQ(open_error(Bytes{0, 0, 0, 8, 'm'}), "no moov box found");
    EXPECT_EQ(open_error(cat({box("ftyp", text("is")), moov})), "truncated data while reading ftyp");
    EXPECT_EQ(open_error(box("moov", {box("cmov", zeros(4))})), "unsupported: compressed movie header (cmov)");
    EXPECT_EQ(open_error(box("moov", {box("mvex", {full("trex", 0, 0, zeros(16))})})), "truncated data while reading trex");
    EXPECT_EQ(open_error(box("moov", {full("mvhd", 0, 0, zeros(8))})), "truncated data while reading mvhd");

    // The sample budget is a quarter of the source length, held between 1048576 and 67108864: 5
    // MiB / 4 is 1310720, while 1 MiB is raised to the lower bound and 1 TiB is cut to the upper
    // one.
    EXPECT_EQ(DemuxBudget::for_source_length(5ull << 20).samples_left, 1310720u);
    EXPECT_EQ(DemuxBudget::for_source_length(1ull << 20).samples_left, 1048576u);
    EXPECT_EQ(DemuxBudget::for_source_length(1ull << 40).samples_left, 67108864u);
}

namespace {

// A source that is mostly zeros, for header size limits without big buffers.
class SparseSource final : public ByteSource {
public:
    SparseSource(Bytes head, std::uint64_t len) : head_(std::move(head)), len_(len) {}
    std::uint64_t len() const override { return len_; }
    tl::expected<void, IoError> read_at(std::uint64_t offset, std::span<std::uint8_t> buf) const override {
        // The remaining length is compared by subtraction, after the offset is known to be in
        // range, because offset + size could wrap. A read that does not fit entirely fails and
        // leaves the buffer untouched.
        if (offset > len_ || buf.size() > len_ - offset) return tl::unexpected(unexpected_eof_error());
        for (std::size_t i = 0; i < buf.size(); ++i) buf[i] = offset + i < head_.size() ? head_[offset + i] : 0;
        return {};
    }

private:
    Bytes head_;
    std::uint64_t len_;
};

}  // namespace

TEST(ProbeMovie, HeaderSizeLimit) {
    const std::uint64_t payload = kMoovPayloadLimit + 1;
    // A 32-bit size of 1 means that a 64-bit size follows the type, which makes the header 16
    // bytes long. The source is as long as the box claims, so the box is not cut at the end of the
    // file, and the limit alone, exceeded by one byte, causes the error.
    const SparseSource src(cat({u32(1), text("moov"), u64(16 + payload)}), 16 + payload);
    auto m = probe_movie_boxes(src);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message(), "size limit exceeded: header box");
}

TEST(ProbeMovie, FragmentsTimingAndTimecode) {
    // mvhd after the traks still sets the timescale their edit lists use.
    const Bytes elst = box("edts", full("elst", 0, 0, cat({u32(2), u32(500), u32(0xFFFFFFFF), u32(0x10000), u32(0),
                                                           u32(0), u32(0x10000)})));
    const Bytes vide = trak(1, "vide", cat({one_chunk(2, 10, 0), table("stts", 1, {2, 100})}), elst, 12800);
    const Bytes mvex = box("mvex", {full("trex", 0, 0, cat({u32(1), u32(1), u32(512), u32(20), u32(0)}))});
    const Bytes moov = box("moov", {vide, mvex, mvhd(1000, 0)});
    const Bytes moof = box("moof", {box("traf", {full("tfhd", 0, 0x020000, u32(1)), full("trun", 0, 0x1, cat({u32(3), u32(8)}))})});
    const Movie m = open(cat({moov, moof, box("mdat", zeros(60))}));
    ASSERT_EQ(m.tracks.size(), 1u);
    const MovieTrack& t = m.tracks[0];
    // The empty edit of 500 units at 1000 per second is half a second, or 6400 units at 12800. The
    // second edit starts at media time 0 and takes nothing off.
    EXPECT_EQ(t.presentation_offset, 6400);
    EXPECT_TRUE(m.is_fragmented);
    EXPECT_EQ(m.fragment_count, 1u);
    ASSERT_EQ(t.samples.size(), 5u);
    EXPECT_EQ(t.samples[2].decode_time, 200);
    // The base is the start of the moof, which is where the moov ends, plus the data offset 8. The
    // default size of 20 bytes puts the third fragment sample 40 bytes further on, at 48. Probing
    // works out these positions without looking at the media bytes.
    EXPECT_EQ(t.samples[2].offset, moov.size() + 8);
    EXPECT_EQ(t.samples[4].offset, moov.size() + 48);
    EXPECT_EQ(t.media_duration, 200u + 3 * 512);
    // Both moov samples last 100 and the three fragment samples 512 each: 1736 media units, or 135
    // in the movie timescale after integer division. The mvhd states 0, so the total has to come
    // from the samples.
    EXPECT_EQ(m.duration, (200u + 3 * 512) * 1000 / 12800);

    // The first timecode sample gives the start frame.
    const Bytes tmcd_entry = box("tmcd", cat({zeros(6), u16(1), u32(0), u32(0), u32(2500), u32(100), Bytes{25, 0}}));
    const Bytes moov_tc = box("moov", {mvhd(1000, 0), trak(3, "tmcd", cat({stsd(tmcd_entry), one_chunk(1, 4, 0)}))});
    Bytes file = cat({moov_tc, u32(90000)});
    // Point the chunk at the last four bytes of the file.
    const std::size_t stco = std::search(file.begin(), file.end(), std::begin("stco"), std::end("stco") - 1) - file.begin();
    const std::uint32_t at = std::uint32_t(moov_tc.size());
    file[stco + 12] = std::uint8_t(at >> 24);
    file[stco + 13] = std::uint8_t(at >> 16);
    file[stco + 14] = std::uint8_t(at >> 8);
    file[stco + 15] = std::uint8_t(at);
    const Movie tc = open(file);
    // The frame number is read from the media data through the patched offset. At 25 frames per
    // second, 90000 is exactly one hour.
    EXPECT_EQ(std::get<TimecodeConfig>(tc.tracks[0].sample_entries[0].config).start_frame, 90000u);
}
}  // namespace demux_test
