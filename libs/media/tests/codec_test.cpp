/*
 * Feeds hand-built sample entries and codec configuration records to the parsers and checks the
 * fields, the chosen codec kind and the exact error texts. Payloads are put together from the box
 * builder helpers by visual(), sound() and avcc_payload(), then either go through entry() and
 * entry_error() as whole entries or straight to a single parser. Many cases sit one byte or one
 * value either side of a limit. Together they pin down which malformed input fails the entry and
 * which is quietly ignored.
 */
#include <gtest/gtest.h>

#include "box_builder.hpp"
#include "ostrel/media/isobmff/codec.hpp"

namespace codec_test {

using namespace ostrel::media;
using namespace boxes;

namespace {

// Six zero bytes and a 16-bit 1, which the tests read back as data_reference_index.
Bytes common_header() { return cat({zeros(6), u16(1)}); }

// A VisualSampleEntry payload of 78 bytes plus children.
Bytes visual(const Bytes& children = {}, const Bytes& name = Bytes(32, 0)) {
    // The sizes add up as 8 + 4 + 4 + 26 + 32 + 4 = 78, and children must start exactly there.
    // Width is 64, height 48, and the two 72 << 16 values are 72 in 16.16 fixed point.
    Bytes p = common_header();
    put(p, zeros(4));
    put(p, text("FFMP"));
    put(p, cat({u32(0), u32(0), u16(64), u16(48), u32(72 << 16), u32(72 << 16), u32(0), u16(1)}));
    Bytes n = name;
    // Pads or cuts the name to its 32-byte field, so the depth and the children after it stay at
    // their offsets.
    n.resize(32, 0);
    put(p, n);
    put(p, cat({u16(24), u16(0xFFFF)}));
    put(p, children);
    return p;
}

// A sound entry: version 0 fields, then the QuickTime extension and children.
Bytes sound(std::uint16_t version, std::uint16_t channels, std::uint16_t sample_size, std::uint32_t rate_fixed,
            const Bytes& rest = {}) {
    // The fixed part is 28 bytes, so rest begins where a version 1 or 2 extension, or the first
    // child box, is expected. rate_fixed is 16.16, hence the 48000u << 16 in callers; the unsigned
    // suffix matters because the result does not fit a signed 32-bit int.
    return cat({common_header(), u16(version), u16(0), text("abcd"), u16(channels), u16(sample_size), u16(0), u16(0),
                u32(rate_fixed), rest});
}

Bytes avcc_payload() {
    // version, profile 100, compat 0, level 30, 0xFF (4-byte lengths), one SPS, one PPS.
    return cat({Bytes{1, 100, 0, 30, 0xFF, 0xE1}, u16(3), Bytes{0x67, 1, 2}, Bytes{1}, u16(2), Bytes{0x68, 9}});
}

SampleEntry entry(FourCc fourcc, const Bytes& payload, FourCc handler = "vide"_4cc, bool qt = false) {
    auto e = parse_sample_entry(fourcc, payload, handler, qt);
    // Records a failure without stopping the test and then hands back a default entry, so the
    // error result is never dereferenced.
    EXPECT_TRUE(e) << e.error().message();
    return e ? *e : SampleEntry{};
}

std::string entry_error(FourCc fourcc, const Bytes& payload, FourCc handler = "vide"_4cc, bool qt = false) {
    auto e = parse_sample_entry(fourcc, payload, handler, qt);
    // Success becomes the text "ok", so an entry that parses when it should not shows up as a
    // plain string mismatch.
    return e ? "ok" : e.error().message();
}

}  // namespace

TEST(SampleEntry, CommonHeaderAndVisualFields) {
    // One byte short of the 8-byte common header.
    EXPECT_EQ(entry_error("avc1"_4cc, zeros(7)), "truncated data while reading sample entry");
    const Bytes full_entry = visual();
    // 60 bytes get past the common header but stop inside the compressor name, which covers bytes
    // 42 to 73.
    EXPECT_EQ(entry_error("avc1"_4cc, Bytes(full_entry.begin(), full_entry.begin() + 60)),
              "truncated data while reading sample entry");

    const SampleEntry j = entry("jpeg"_4cc, visual());
    ASSERT_TRUE(j.visual);
    EXPECT_EQ(j.data_reference_index, 1);
    EXPECT_EQ(j.visual->width, 64);
    EXPECT_EQ(j.visual->height, 48);
    EXPECT_EQ(j.visual->vendor, "FFMP"_4cc);
    EXPECT_EQ(j.visual->depth, 24);
    EXPECT_EQ(codec_kind(j.config), CodecKind::Jpeg);
    // These codes are recognised with no configuration child, unlike avc1 in the next test.
    EXPECT_EQ(codec_kind(entry("apcn"_4cc, visual()).config), CodecKind::ProRes);
    EXPECT_EQ(codec_kind(entry("AVdn"_4cc, visual()).config), CodecKind::Dnxhd);
    EXPECT_EQ(codec_kind(entry("apv1"_4cc, visual()).config), CodecKind::Apv);

    // One byte of value 40, not forty bytes: the length prefix claims 40 characters. visual() cuts
    // the field to 32 bytes, so at most 31 characters can follow the prefix.
    Bytes name(1, 40);
    for (int i = 0; i < 40; ++i) name.push_back('a' + i % 26);
    EXPECT_EQ(entry("jpeg"_4cc, visual({}, name)).visual->compressor_name.size(), 31u);
    // The invalid byte 0xFF is replaced by U+FFFD, which is EF BF BD in UTF-8. The literal is
    // split because a 'b' directly after \xBD would be read as another hex digit.
    EXPECT_EQ(entry("jpeg"_4cc, visual({}, Bytes{3, 'a', 0xFF, 'b'})).visual->compressor_name, "a\xEF\xBF\xBD" "b");
}

TEST(SampleEntry, CodecBoxesMatchTheirEntryType) {
    const Bytes avcc = box("avcC", avcc_payload());
    // Without its avcC the entry still parses, but as UnknownCodec holding the complete 78-byte
    // payload.
    const SampleEntry none = entry("avc1"_4cc, visual());
    ASSERT_EQ(codec_kind(none.config), CodecKind::Unknown);
    EXPECT_EQ(std::get<UnknownCodec>(none.config).fourcc, "avc1"_4cc);
    EXPECT_EQ(std::get<UnknownCodec>(none.config).payload.size(), 78u);

    Bytes second = avcc_payload();
    // Byte 1 is the profile. Changing it tells the two avcC boxes apart and shows that the later
    // one wins.
    second[1] = 77;
    const SampleEntry two = entry("avc1"_4cc, visual(cat({avcc, box("avcC", second)})));
    EXPECT_EQ(std::get<AvcConfig>(two.config).profile, 77);

    // A codec box under the wrong entry type is ignored rather than treated as an error. The vpcC
    // below has the same layout in both cases, yet counts for vp09 and not for vp08.
    EXPECT_EQ(codec_kind(entry("hvc1"_4cc, visual(avcc)).config), CodecKind::Unknown);
    EXPECT_EQ(codec_kind(entry("vp08"_4cc, visual(box("vpcC", cat({u32(0), zeros(4)})))).config), CodecKind::Unknown);
    EXPECT_EQ(codec_kind(entry("vp09"_4cc, visual(full("vpcC", 0, 0, zeros(4)))).config), CodecKind::Vp9);
    // A broken codec box fails the entry.
    EXPECT_EQ(entry_error("avc1"_4cc, visual(box("avcC", Bytes{1, 2, 3, 4}))), "truncated data while reading avcC");
}

TEST(SampleEntry, VisualChildren) {
    // One entry carries six different children, each with distinct values so that swapped fields
    // would show. gamma stays in raw 16.16 form, where 0x23333 is about 2.2, and the top bit of
    // the last colr byte is the full range flag.
    const SampleEntry e = entry(
        "jpeg"_4cc, visual(cat({box("pasp", cat({u32(4), u32(3)})), box("fiel", Bytes{2, 6}), box("gama", u32(0x23333)),
                                box("clli", cat({u16(1000), u16(400)})), box("btrt", cat({u32(1), u32(2), u32(3)})),
                                box("colr", cat({text("nclx"), u16(1), u16(1), u16(1), Bytes{0x80}}))})));
    ASSERT_TRUE(e.visual);
    EXPECT_EQ(e.visual->pixel_aspect->h_spacing, 4u);
    EXPECT_EQ(e.visual->field_info->detail, 6);
    EXPECT_EQ(*e.visual->gamma, 0x23333u);
    EXPECT_EQ(e.visual->content_light->max_pic_average_light_level, 400);
    EXPECT_EQ(e.bitrate->avg_bitrate, 3u);
    EXPECT_TRUE(std::get<ColourNclx>(*e.visual->colour).full_range);

    // nclx without the range byte; a short nclx drops an earlier colour; 'prof' keeps its bytes.
    const Bytes nclx10 = box("colr", cat({text("nclx"), u16(9), u16(16), u16(9)}));
    EXPECT_FALSE(std::get<ColourNclx>(*entry("jpeg"_4cc, visual(nclx10)).visual->colour).full_range);
    const Bytes nclx6 = box("colr", cat({text("nclx"), u16(1)}));
    EXPECT_FALSE(entry("jpeg"_4cc, visual(cat({nclx10, nclx6}))).visual->colour);
    // The stored data leaves out the four-character colour type, so only the two bytes of u16(7)
    // remain.
    const auto prof = entry("jpeg"_4cc, visual(box("colr", cat({text("prof"), u16(7)})))).visual->colour;
    EXPECT_EQ(std::get<ColourOther>(*prof).data.size(), 2u);

    // A short pasp or btrt fails the whole entry, while an mdcv one byte short of 24 is merely
    // dropped.
    EXPECT_EQ(entry_error("jpeg"_4cc, visual(box("pasp", zeros(6)))), "truncated data while reading pasp");
    EXPECT_EQ(entry_error("jpeg"_4cc, visual(box("btrt", zeros(8)))), "truncated data while reading btrt");
    EXPECT_FALSE(entry("jpeg"_4cc, visual(box("mdcv", zeros(23)))).visual->mastering_display);
    EXPECT_TRUE(entry("jpeg"_4cc, visual(box("mdcv", zeros(24)))).visual->mastering_display);

    // A child larger than what is left ends the walk, keeping what came before.
    const Bytes oversized = cat({u32(500), text("pasp"), zeros(8)});
    const SampleEntry cut = entry("jpeg"_4cc, visual(cat({box("fiel", Bytes{1, 0}), oversized})));
    EXPECT_TRUE(cut.visual->field_info);
    EXPECT_FALSE(cut.visual->pixel_aspect);
}

TEST(SampleEntry, Classification) {
    const Bytes snd = sound(0, 2, 16, 48000u << 16);
    // The visual and audio flags say which part of the entry must be filled in, and visual also
    // picks the payload to parse.
    struct Case {
        FourCc fourcc;
        FourCc handler;
        bool visual, audio;
        CodecKind kind;
    };
    // "raw " takes its meaning from the handler, while mp4a is audio even under a video handler
    // and twos even with a handler of zero. The unlisted code zzzz follows the handler and gets
    // neither part under text. alaw is classed as audio although its configuration stays Unknown.
    const Case cases[] = {
        {"raw "_4cc, "soun"_4cc, false, true, CodecKind::Pcm},
        {"raw "_4cc, "vide"_4cc, true, false, CodecKind::Unknown},
        {"raw "_4cc, "text"_4cc, true, false, CodecKind::Unknown},
        {"mp4a"_4cc, "vide"_4cc, false, true, CodecKind::Unknown},
        {"zzzz"_4cc, "vide"_4cc, true, false, CodecKind::Unknown},
        {"zzzz"_4cc, "text"_4cc, false, false, CodecKind::Unknown},
        {"zzzz"_4cc, "soun"_4cc, false, true, CodecKind::Unknown},
        {"alaw"_4cc, "soun"_4cc, false, true, CodecKind::Unknown},
        {"twos"_4cc, FourCc(0), false, true, CodecKind::Pcm},
    };
    for (const Case& c : cases) {
        // The conditional makes a temporary in both cases. Binding it to a const reference keeps
        // it alive to the end of the iteration.
        const Bytes& payload = c.visual ? visual() : snd;
        const SampleEntry e = entry(c.fourcc, payload, c.handler);
        EXPECT_EQ(e.visual.has_value(), c.visual) << c.fourcc.text() << " in " << c.handler.text();
        EXPECT_EQ(e.audio.has_value(), c.audio) << c.fourcc.text() << " in " << c.handler.text();
        EXPECT_EQ(codec_kind(e.config), c.kind) << c.fourcc.text() << " in " << c.handler.text();
    }

    // After the common header come four reserved bytes, flags, timescale 2500, frame duration 100
    // and 25 frames, where 2500 / 100 = 25. The second name box claims 9 characters but holds
    // none, and must not replace "TCx".
    const Bytes tmcd = cat({common_header(), u32(0), u32(1), u32(2500), u32(100), Bytes{25, 0},
                            box("name", cat({u16(3), u16(0), text("TCx")})), box("name", u16(9))});
    // The tmcd handler alone is enough: an unlisted code gives the same timecode configuration.
    for (FourCc code : {"tmcd"_4cc, "zzzz"_4cc}) {
        const SampleEntry e = entry(code, tmcd, "tmcd"_4cc);
        const auto& tc = std::get<TimecodeConfig>(e.config);
        EXPECT_EQ(tc.flags, 1u);
        EXPECT_EQ(tc.timescale, 2500u);
        EXPECT_EQ(tc.frame_duration, 100u);
        EXPECT_EQ(tc.number_of_frames, 25);
        EXPECT_EQ(tc.name, "TCx");
        EXPECT_FALSE(tc.start_frame);
    }
}

TEST(VideoConfig, Avcc) {
    EXPECT_EQ(parse_avcc(Bytes{1, 2, 3, 4}).error().message(), "truncated data while reading avcC");
    // Declares one SPS of length 0 and ends before any PPS count.
    EXPECT_FALSE(parse_avcc(cat({Bytes{1, 66, 0, 30, 0xFF, 0xE1}, u16(0)})));
    auto a = parse_avcc(avcc_payload());
    ASSERT_TRUE(a);
    EXPECT_EQ(a->nal_length_size, 4);
    ASSERT_EQ(a->sps.size(), 1u);
    EXPECT_EQ(a->sps[0], (Bytes{0x67, 1, 2}));
    EXPECT_EQ(a->pps[0], (Bytes{0x68, 9}));
    // Building from the parsed record must give back the same bytes.
    EXPECT_EQ(build_avcc(*a), avcc_payload());

    // More parameter sets than the count fields can hold: the SPS count has five bits and the PPS
    // count eight, so 40 and 300 are cut to 31 and 255. Each set takes two length bytes and one
    // data byte, which puts the PPS count at 6 + 31 * 3 = 99 and the total size at 865.
    AvcConfig many;
    many.sps.assign(40, Bytes{0x67});
    many.pps.assign(300, Bytes{0x68});
    const Bytes out = build_avcc(many);
    EXPECT_EQ(out[4], 0xFC);
    EXPECT_EQ(out[5], 0xFF);
    EXPECT_EQ(out[6 + 31 * 3], 255);
    EXPECT_EQ(out.size(), 6 + 31 * 3 + 1 + 255 * 3u);
}

TEST(VideoConfig, HevcAv1VpApv) {
    Bytes h = zeros(23);
    h[17] = 0xFA;
    h[21] = 0x0F;  // 4-byte NAL lengths
    h[22] = 1;     // one array
    put(h, Bytes{0xA0});
    // Announces 1000 units, but the 100 zero bytes after it make only 50 empty ones before the
    // data runs out.
    put(h, u16(1000));
    put(h, zeros(100));
    EXPECT_EQ(parse_hvcc(h).error().message(), "truncated data while reading hvcC");
    Bytes ok = zeros(23);
    // The low three bits of 0xFA are 2, and 8 + 2 gives the luma depth of 10.
    ok[17] = 0xFA;
    ok[21] = 0x0F;
    ok[22] = 1;
    // 0xA1 has its top bit set for array_completeness, and its low six bits are 0x21, unit type
    // 33. One unit of two bytes follows.
    put(ok, cat({Bytes{0xA1}, u16(1), u16(2), Bytes{0x40, 0x01}}));
    auto hv = parse_hvcc(ok);
    ASSERT_TRUE(hv);
    EXPECT_EQ(hv->bit_depth_luma, 10);
    EXPECT_EQ(hv->nal_length_size, 4);
    EXPECT_TRUE(hv->arrays[0].array_completeness);
    EXPECT_EQ(hv->arrays[0].nal_unit_type, 33);

    EXPECT_EQ(parse_av1c(Bytes{0x01, 0, 0, 0}).error().message(), "invalid data: av1C marker bit not set");
    // 0x81 is the marker bit with version 1. In the third byte 0x0C sets just the two chroma
    // subsampling bits, leaving the tier bit clear.
    auto av1 = parse_av1c(Bytes{0x81, 0x00, 0x0C, 0x00});
    ASSERT_TRUE(av1);
    EXPECT_FALSE(av1->seq_tier_0);
    EXPECT_TRUE(av1->chroma_subsampling_x);
    EXPECT_TRUE(av1->chroma_subsampling_y);
    EXPECT_TRUE(av1->config_obus.empty());
    EXPECT_FALSE(parse_av1c(Bytes{0x81, 0}));

    EXPECT_TRUE(parse_vpcc(cat({u32(0), Bytes{1, 2, 0x80, 0x11}})));
    // Version 1 needs eight bytes after the version and flags, so seven are one short. Version 0
    // above passes with four.
    EXPECT_EQ(parse_vpcc(cat({u32(0x01000000), zeros(7)})).error().message(), "truncated data while reading vpcC");

    // The record is accepted both behind a version and flags word and on its own, and the stored
    // copy leaves that word out. A first byte of 2 fits neither form and is reported as a version.
    const Bytes rec = cat({Bytes{1, 1, 0, 1}, zeros(13)});
    auto full_box = parse_apvc(cat({u32(0), rec}));
    ASSERT_TRUE(full_box);
    EXPECT_EQ(full_box->record, rec);
    EXPECT_EQ(full_box->frame_width, 0u);
    EXPECT_TRUE(parse_apvc(rec));
    EXPECT_EQ(parse_apvc(Bytes{2, 0, 0, 0}).error().message(), "invalid data: unsupported apvC FullBox version 2");
    // Width and height are the 32-bit values at bytes 8 and 12, and the top bit of the final 0x80
    // gives full_range.
    const Bytes fi = cat({Bytes{1, 1, 0, 1, 0x02, 33, 40, 2}, u32(1920), u32(1080), Bytes{0x22, 5}, Bytes{1, 13, 1, 0x80}});
    auto apv = parse_apvc(fi);
    ASSERT_TRUE(apv);
    EXPECT_EQ(apv->frame_width, 1920u);
    EXPECT_EQ(apv->chroma_format_idc, 2);
    EXPECT_TRUE(apv->full_range);
}

TEST(AudioConfig, Esds) {
    EXPECT_EQ(parse_esds(cat({u32(0), Bytes{4, 2, 0, 0}})).error().message(),
              "invalid data: esds: expected ES_Descriptor, got tag 4");
    // The outer descriptor is well formed, but the one inside it has tag 6 where tag 4 is needed.
    EXPECT_EQ(parse_esds(cat({u32(0), Bytes{3, 5, 0, 1, 0, 6, 0}})).error().message(),
              "invalid data: esds without DecoderConfigDescriptor");

    // Builds an esds around a decoder config. Its length is 13 fixed bytes, 2 for the inner tag
    // and size, and the dsi itself. size_bytes is inserted as given, so callers can try different
    // encodings of the outer size.
    auto esds = [](std::uint8_t object_type, const Bytes& dsi, const Bytes& size_bytes) {
        const Bytes dcd = cat({Bytes{4, std::uint8_t(13 + 2 + dsi.size()), object_type, 0x15}, Bytes{0, 0x10, 0},
                               u32(128000), u32(96000), Bytes{5, std::uint8_t(dsi.size())}, dsi});
        return cat({u32(0), Bytes{3}, size_bytes, u16(1), Bytes{0}, dcd});
    };
    // The bits of 0x12 0x10 split into 00010, 0100 and 0010: object type 2, rate index 4 for 44100
    // Hz, and 2 channels. The size is spread over four bytes of seven bits each.
    auto aac = parse_esds(esds(0x40, Bytes{0x12, 0x10}, Bytes{0x80, 0x80, 0x80, 0x22}));
    ASSERT_TRUE(aac) << aac.error().message();
    const auto& cfg = std::get<AacConfig>(*aac);
    EXPECT_EQ(cfg.audio_object_type, 2);
    EXPECT_EQ(cfg.sample_rate, 44100u);
    EXPECT_EQ(cfg.channel_configuration, 2);
    EXPECT_EQ(cfg.max_bitrate, 128000u);
    EXPECT_EQ(cfg.avg_bitrate, 96000u);
    EXPECT_EQ(cfg.buffer_size_db, 0x1000u);
    // A descriptor size beyond the bytes present is cut to them.
    EXPECT_TRUE(parse_esds(esds(0x40, Bytes{0x12, 0x10}, Bytes{0xFF, 0xFF, 0xFF, 0x7F})));
    // Object type 0x6B selects Mp3 even though decoder specific bytes are present.
    EXPECT_EQ(codec_kind(*parse_esds(esds(0x6B, Bytes{0x12, 0x10}, Bytes{0x20}))), CodecKind::Mp3);

    // Five set bits are the escape to a longer object type, which needs six more bits when only
    // three are left.
    EXPECT_FALSE(parse_audio_specific_config(Bytes{0xF8}));
    EXPECT_FALSE(parse_audio_specific_config(Bytes{0x16, 0x80}));  // index 13
    // The same input that fails above gives a configuration with rate 0 here, not an error.
    EXPECT_EQ(aac_config_from_dsi(Bytes{0xF8}).sample_rate, 0u);
}

TEST(AudioConfig, OpusFlacPcm) {
    // Eleven bytes is the smallest dOps accepted, and its zero mapping family brings no table.
    EXPECT_TRUE(parse_dops(zeros(11))->channel_mapping_table.empty());
    EXPECT_EQ(parse_dops(zeros(10)).error().message(), "truncated data while reading dOps");

    EXPECT_EQ(parse_dfla(zeros(4)).error().message(), "truncated data while reading dfLa");
    // 0x81 marks the last block, of type 1. Its 4-byte header and 4 bytes of data are both kept,
    // making 8, and with no STREAMINFO the rate stays 0.
    auto padding = parse_dfla(cat({u32(0), Bytes{0x81, 0, 0, 4}, zeros(4)}));
    ASSERT_TRUE(padding);
    EXPECT_EQ(padding->metadata_blocks.size(), 8u);
    EXPECT_EQ(padding->sample_rate, 0u);
    // STREAMINFO: 48000 Hz, 2 channels, 24 bits, 1000 samples.
    Bytes si = zeros(34);
    si[10] = 0x0B;
    si[11] = 0xB8;
    si[12] = 0x03;  // rate 0x0BB80, channels-1 = 1, bits-1 high bit 1
    si[13] = 0x70;  // bits-1 low 4 bits 0111 -> 23
    // The sample count ends in bytes 16 and 17, where 0x03E8 is 1000.
    si[17] = 0xE8;
    si[16] = 0x03;
    auto flac = parse_dfla(cat({u32(0), Bytes{0x80, 0, 0, 34}, si}));
    ASSERT_TRUE(flac);
    EXPECT_EQ(flac->sample_rate, 48000u);
    EXPECT_EQ(flac->channels, 2);
    EXPECT_EQ(flac->bits_per_sample, 24);
    EXPECT_EQ(flac->total_samples, 1000u);

    AudioEntry a;
    a.sample_rate = 48000;
    a.channel_count = 2;
    // Bit 0 of the flags means float. Bit 1, for big endian, is clear.
    a.format_specific_flags = 0x9;
    a.const_bits_per_channel = 32;
    auto lpcm = pcm_format_from_entry("lpcm"_4cc, a);
    EXPECT_TRUE(lpcm->is_float);
    EXPECT_FALSE(lpcm->big_endian);
    EXPECT_EQ(lpcm->bits_per_sample, 32);
    // Must be rejected rather than narrowed: cut to 16 bits, 70000 would pass as 4464.
    a.const_bits_per_channel = 70000;
    EXPECT_EQ(pcm_format_from_entry("lpcm"_4cc, a).error().message(), "invalid data: lpcm with 70000 bits per channel");

    AudioEntry r;
    auto raw = pcm_format_from_entry("raw "_4cc, r);
    EXPECT_EQ(raw->bits_per_sample, 8);
    EXPECT_FALSE(raw->is_signed);
    EXPECT_TRUE(raw->big_endian);
    r.sample_size = 8;
    EXPECT_TRUE(pcm_format_from_entry("twos"_4cc, r)->is_signed);
    EXPECT_TRUE(pcm_format_from_entry("in24"_4cc, r)->big_endian);
    // in24 is big endian until the entry says otherwise.
    r.little_endian = true;
    EXPECT_FALSE(pcm_format_from_entry("in24"_4cc, r)->big_endian);
}

TEST(AudioEntry, QuickTimeVersionsAndChildren) {
    // The 16-byte version 1 extension starts with samples per packet. With the QuickTime flag it
    // is read as fields, so the esds after it is found as a child.
    const Bytes v1_ext = cat({u32(1024), u32(0), u32(4), u32(2)});
    const Bytes esds = full("esds", 0, 0,
                            cat({Bytes{3, 21}, u16(1), Bytes{0}, Bytes{4, 15, 0x40, 0x15, 0, 0, 0}, u32(0), u32(0),
                                 Bytes{5, 2, 0x11, 0x90}}));
    auto qt = parse_audio_entry("mp4a"_4cc, sound(1, 2, 16, 48000u << 16, cat({v1_ext, esds})), true);
    ASSERT_TRUE(qt) << qt.error().message();
    EXPECT_EQ(qt->audio.samples_per_packet, 1024u);
    EXPECT_EQ(codec_kind(qt->config), CodecKind::Aac);
    // The same entry in an ISO movie walks the extension as children (and finds junk).
    auto iso = parse_audio_entry("mp4a"_4cc, sound(1, 2, 16, 48000u << 16, cat({v1_ext, esds})), false);
    ASSERT_TRUE(iso);
    EXPECT_EQ(iso->audio.samples_per_packet, 0u);

    const Bytes v2_70000 = cat({u32(72), u64(0x40E7700000000000ull), u32(70000), u32(0x7F000000), u32(16), u32(12),
                                u32(4), u32(1)});
    EXPECT_EQ(parse_audio_entry("lpcm"_4cc, sound(2, 3, 16, 0x10000, v2_70000), true).error().message(),
              "invalid data: QuickTime v2 sound entry with 70000 channels");
    // 0x40E7700000000000 is the double 48000.0. The rate, 8 channels and 24 bits given here must
    // replace the 3 channels, 16 bits and rate of 1.0 in the version 0 fields.
    const Bytes v2 = cat({u32(72), u64(0x40E7700000000000ull), u32(8), u32(0x7F000000), u32(24), u32(12), u32(24),
                          u32(1)});
    auto lpcm = parse_audio_entry("lpcm"_4cc, sound(2, 3, 16, 0x10000, v2), true);
    ASSERT_TRUE(lpcm);
    EXPECT_EQ(lpcm->audio.channel_count, 8u);
    EXPECT_EQ(lpcm->audio.sample_rate, 48000.0);
    EXPECT_EQ(std::get<PcmFormat>(lpcm->config).bits_per_sample, 24);

    // The low 16 bits are the fraction: 32768 / 65536 = 0.5.
    EXPECT_EQ(parse_audio_entry("twos"_4cc, sound(0, 2, 16, 44100u * 65536 + 32768), false)->audio.sample_rate, 44100.5);

    // The enda value 1 means little endian and must take effect although it is nested inside wave.
    const Bytes wave = box("wave", cat({box("frma", text("in24")), box("enda", u16(1)), esds}));
    auto in24 = parse_audio_entry("in24"_4cc, sound(0, 2, 24, 48000u << 16, wave), false);
    EXPECT_EQ(in24->audio.little_endian, true);
    EXPECT_FALSE(std::get<PcmFormat>(in24->config).big_endian);
    EXPECT_EQ(parse_audio_entry("in24"_4cc, sound(0, 2, 24, 48000u << 16, box("enda", Bytes{0})), false)->audio.little_endian,
              false);
    // An esds inside 'wave' is found.
    EXPECT_EQ(codec_kind(parse_audio_entry("mp4a"_4cc, sound(0, 2, 16, 48000u << 16, wave), false)->config),
              CodecKind::Aac);
    // The first of two esds boxes is used.
    const Bytes broken_esds = full("esds", 0, 0, Bytes{4, 0});
    // A broken esds does no harm in second place, but in first place it fails the entry even with
    // a good one behind it. This is the reverse of avcC, where the last box is used.
    EXPECT_TRUE(parse_audio_entry("mp4a"_4cc, sound(0, 2, 16, 0, cat({esds, broken_esds})), false));
    EXPECT_FALSE(parse_audio_entry("mp4a"_4cc, sound(0, 2, 16, 0, cat({broken_esds, esds})), false));

    auto config_of = [](FourCc code, const Bytes& children) {
        return codec_kind(parse_audio_entry(code, sound(0, 2, 16, 48000u << 16, children), false)->config);
    };
    EXPECT_EQ(config_of("alac"_4cc, box("alac", zeros(3))), CodecKind::Unknown);
    // The cookie is four bytes shorter than the 40-byte payload.
    auto alac = parse_audio_entry("alac"_4cc, sound(0, 2, 16, 0, box("alac", zeros(40))), false);
    EXPECT_EQ(std::get<AlacCodec>(alac->config).magic_cookie.size(), 36u);
    // ac-3 and .mp3 are known by their code alone, whereas Opus without its dOps stays Unknown.
    EXPECT_EQ(config_of("ac-3"_4cc, {}), CodecKind::Ac3);
    EXPECT_TRUE(std::get<Ac3Codec>(parse_audio_entry("ac-3"_4cc, sound(0, 2, 16, 0), false)->config).dac3.empty());
    EXPECT_EQ(config_of("Opus"_4cc, {}), CodecKind::Unknown);
    EXPECT_EQ(config_of("ulaw"_4cc, {}), CodecKind::Unknown);
    EXPECT_EQ(config_of(".mp3"_4cc, {}), CodecKind::Mp3);
    // A short btrt is dropped here, although the same box fails a visual entry.
    EXPECT_FALSE(parse_audio_entry("mp4a"_4cc, sound(0, 2, 16, 0, box("btrt", zeros(8))), false)->bitrate);

    // The pcmC flag byte 1 selects little endian, and its 24 bits override the 16 in the entry.
    // Without a pcmC, as for fpcm below, samples are big endian.
    auto ipcm = parse_audio_entry("ipcm"_4cc, sound(0, 2, 16, 0, full("pcmC", 0, 0, Bytes{1, 24})), false);
    const auto& ip = std::get<PcmFormat>(ipcm->config);
    EXPECT_EQ(ip.bits_per_sample, 24);
    EXPECT_FALSE(ip.big_endian);
    EXPECT_TRUE(ip.is_signed);
    auto fpcm = parse_audio_entry("fpcm"_4cc, sound(0, 2, 32, 0), false);
    EXPECT_TRUE(std::get<PcmFormat>(fpcm->config).is_float);
    EXPECT_TRUE(std::get<PcmFormat>(fpcm->config).big_endian);
}
}  // namespace codec_test
