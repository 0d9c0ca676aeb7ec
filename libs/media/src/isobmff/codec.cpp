// Sample entries: classification, visual and timecode entries, and the small
// boxes they carry.
#include <algorithm>

#include "isobmff/bytes.hpp"
#include "ostrel/media/isobmff/codec.hpp"

namespace ostrel::media {

namespace {

// Turns one sample description entry into a SampleEntry. parse_sample_entry checks the common
// 8-byte prefix, picks a kind from the fourcc and the track's handler type, and passes the whole
// payload on to the visual, timecode or audio parser; whatever matches no kind keeps a raw copy of
// its bytes. The visual and timecode parsers read a fixed header and then walk the child boxes
// behind it. For visual entries a codec configuration box decides the config, and the fourcc alone
// decides it only when no such box was accepted.
constexpr FourCc kVisual[] = {
    "2vuy"_4cc, "AVdh"_4cc, "AVdn"_4cc, "ap4h"_4cc, "ap4x"_4cc, "apch"_4cc, "apcn"_4cc, "apco"_4cc,
    "apcs"_4cc, "apv1"_4cc, "av01"_4cc, "avc1"_4cc, "avc3"_4cc, "encv"_4cc, "hev1"_4cc, "hvc1"_4cc,
    "jpeg"_4cc, "mjpa"_4cc, "mjpb"_4cc, "mp4v"_4cc, "raw "_4cc, "v210"_4cc, "vp08"_4cc, "vp09"_4cc,
};
// "raw " is not listed here because it counts as visual; parse_sample_entry sends it to the audio
// parser when the handler is "soun".
constexpr FourCc kAudio[] = {
    ".mp2"_4cc, ".mp3"_4cc, "NONE"_4cc, "Opus"_4cc, "ac-3"_4cc, "alac"_4cc, "alaw"_4cc,
    "ec-3"_4cc, "enca"_4cc, "fLaC"_4cc, "fl32"_4cc, "fl64"_4cc, "fpcm"_4cc, "in24"_4cc,
    "in32"_4cc, "ipcm"_4cc, "lpcm"_4cc, "mp4a"_4cc, "sowt"_4cc, "twos"_4cc, "ulaw"_4cc,
};

bool is_one_of(FourCc c, std::initializer_list<FourCc> set) {
    return std::find(set.begin(), set.end(), c) != set.end();
}

// The entry arrives with its fourcc and data reference index set. A short header, or a failure in
// pasp, clap, gama, fiel, btrt or an accepted codec box, fails the whole entry, while an
// unreadable colr or a short mdcv or clli does not.
MediaResult<SampleEntry> parse_visual_entry(SampleEntry entry, ByteSpan payload) {
    BoxCursor c(payload, "sample entry");
    // parse_sample_entry has already taken the data reference index out of these 8 bytes.
    MEDIA_CHECK(c.skip(8));
    VisualEntry v;
    MEDIA_CHECK(c.skip(2));
    MEDIA_CHECK(c.read_u16());
    MEDIA_TRY(vendor, c.read_fourcc());
    MEDIA_TRY(tq, c.read_u32());
    MEDIA_TRY(sq, c.read_u32());
    MEDIA_TRY(width, c.read_u16());
    MEDIA_TRY(height, c.read_u16());
    MEDIA_TRY(hres, c.read_u32());
    MEDIA_TRY(vres, c.read_u32());
    MEDIA_CHECK(c.skip(4));
    MEDIA_TRY(frame_count, c.read_u16());
    MEDIA_TRY(name, c.read_bytes(32));
    MEDIA_TRY(depth, c.read_u16());
    MEDIA_CHECK(c.read_u16());
    v.vendor = vendor;
    v.temporal_quality = tq;
    v.spatial_quality = sq;
    v.width = width;
    v.height = height;
    v.horizontal_resolution = hres;
    v.vertical_resolution = vres;
    v.frame_count = frame_count;
    // The first of the 32 bytes is a length and at most 31 can follow it, so a length byte of 200
    // still reads only bytes 1 to 31.
    v.compressor_name = utf8_lossy(name.subspan(1, std::min<std::size_t>(name[0], 31)));
    v.depth = depth;

    const FourCc fourcc = entry.fourcc;
    std::optional<CodecConfig> config;
    // The reads above consume exactly 78 bytes, which is where the child boxes begin. Adding or
    // dropping a header read means changing this number too.
    BoxIter it(payload, 78, payload.size());
    // A malformed child header ends this loop just as the end of the payload does, so stray bytes
    // after the last child do not fail the entry.
    while (auto child = next_child_box(it)) {
        const ByteSpan p = child->payload;
        switch (child->type.value) {
        case "pasp"_4cc.value: {
            BoxCursor b(p, "pasp");
            MEDIA_TRY(h, b.read_u32());
            MEDIA_TRY(vs, b.read_u32());
            v.pixel_aspect = PixelAspect{h, vs};
            break;
        }
        case "clap"_4cc.value: {
            BoxCursor b(p, "clap");
            std::uint32_t f[8];
            for (auto& x : f) {
                MEDIA_TRY(val, b.read_u32());
                x = val;
            }
            v.clean_aperture = CleanAperture{f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7]};
            break;
        }
        case "gama"_4cc.value: {
            BoxCursor b(p, "gama");
            MEDIA_TRY(g, b.read_u32());
            v.gamma = g;
            break;
        }
        case "fiel"_4cc.value: {
            BoxCursor b(p, "fiel");
            MEDIA_TRY(fields, b.read_byte());
            MEDIA_TRY(detail, b.read_byte());
            v.field_info = FieldInfo{fields, detail};
            break;
        }
        case "btrt"_4cc.value: {
            MEDIA_TRY(br, parse_btrt(p));
            entry.bitrate = br;
            break;
        }
        case "colr"_4cc.value: {
            auto colr = parse_colr(p);
            if (colr) {
                // A repeated box replaces the earlier one, and a colr that fails to parse clears
                // the colour instead of failing the entry.
                v.colour = std::move(*colr);
            } else {
                v.colour.reset();
            }
            break;
        }
        case "mdcv"_4cc.value: v.mastering_display = parse_mdcv(p); break;
        case "clli"_4cc.value:
            // A payload under 4 bytes leaves any earlier value in place, unlike mdcv above, where
            // a short box clears the field.
            if (p.size() >= 4) v.content_light = ContentLight{be16(p.data()), be16(p.data() + 2)};
            break;
        case "avcC"_4cc.value:
            // Configuration boxes count only under their own fourccs. An avcC inside an "encv"
            // entry is passed over, and that entry ends up in unknown_config with its full
            // payload.
            if (fourcc == "avc1"_4cc || fourcc == "avc3"_4cc) {
                MEDIA_TRY(avc, parse_avcc(p));
                config = CodecConfig{std::move(avc)};
            }
            break;
        case "hvcC"_4cc.value:
            if (fourcc == "hev1"_4cc || fourcc == "hvc1"_4cc) {
                MEDIA_TRY(hevc, parse_hvcc(p));
                config = CodecConfig{std::move(hevc)};
            }
            break;
        case "av1C"_4cc.value:
            if (fourcc == "av01"_4cc) {
                MEDIA_TRY(av1, parse_av1c(p));
                config = CodecConfig{std::move(av1)};
            }
            break;
        case "vpcC"_4cc.value:
            if (fourcc == "vp09"_4cc) {
                MEDIA_TRY(vp, parse_vpcc(p));
                config = CodecConfig{std::move(vp)};
            }
            break;
        case "apvC"_4cc.value:
            if (fourcc == "apv1"_4cc) {
                MEDIA_TRY(apv, parse_apvc(p));
                config = CodecConfig{std::move(apv)};
            }
            break;
        default: break;
        }
    }
    if (config) {
        entry.config = std::move(*config);
    } else if (is_one_of(fourcc, {"apch"_4cc, "apcn"_4cc, "apco"_4cc, "apcs"_4cc, "ap4h"_4cc, "ap4x"_4cc})) {
        entry.config = ProResCodec{fourcc};
    } else if (is_one_of(fourcc, {"jpeg"_4cc, "mjpa"_4cc, "mjpb"_4cc})) {
        entry.config = JpegCodec{fourcc};
    } else if (is_one_of(fourcc, {"AVdn"_4cc, "AVdh"_4cc})) {
        entry.config = DnxhdCodec{fourcc};
    } else if (fourcc == "apv1"_4cc) {
        // An "apv1" entry without an apvC box gets a default config, whereas an "avc1" entry
        // without an avcC falls through to unknown_config.
        entry.config = ApvConfig{};
    } else {
        entry.config = unknown_config(fourcc, payload);
    }
    entry.visual = std::move(v);
    return entry;
}

// Reads a 26-byte header and an optional name. start_frame is not set here, since it lives in the
// track's first sample and probe_movie_boxes reads it at the end.
MediaResult<SampleEntry> parse_timecode_entry(SampleEntry entry, ByteSpan payload) {
    BoxCursor c(payload, "sample entry");
    MEDIA_CHECK(c.skip(8));
    TimecodeConfig t;
    MEDIA_CHECK(c.skip(4));
    MEDIA_TRY(flags, c.read_u32());
    MEDIA_TRY(timescale, c.read_u32());
    MEDIA_TRY(frame_duration, c.read_u32());
    MEDIA_TRY(frames, c.read_byte());
    MEDIA_CHECK(c.skip(1));
    t.flags = flags;
    t.timescale = timescale;
    t.frame_duration = frame_duration;
    t.number_of_frames = frames;
    BoxIter it(payload, 26, payload.size());
    while (auto child = next_child_box(it)) {
        // The text follows a 16-bit length and two more bytes that are not used, hence the minimum
        // of 4.
        if (child->type != "name"_4cc || child->payload.size() < 4) continue;
        const ByteSpan p = child->payload;
        // The declared length is cut to what the box holds: a length of 20 in a 10-byte payload
        // gives 6 bytes.
        const std::size_t len = std::min<std::size_t>(be16(p.data()), p.size() - 4);
        t.name = utf8_lossy(p.subspan(4, len));
    }
    entry.config = std::move(t);
    return entry;
}

}  // namespace

bool is_visual_fourcc(FourCc c) { return std::find(std::begin(kVisual), std::end(kVisual), c) != std::end(kVisual); }
bool is_audio_fourcc(FourCc c) { return std::find(std::begin(kAudio), std::end(kAudio), c) != std::end(kAudio); }

// Folds a bad header and the normal end into one empty result, for walks that should keep what
// they have. Code that must fail on a bad header calls read_box_header itself.
std::optional<ChildBox> next_child_box(BoxIter& it) {
    auto r = read_box_header(it);
    if (!r || !*r) return std::nullopt;
    return ChildBox{(*r)->type, (*r)->payload};
}

// Copies the payload, including the 8-byte prefix, so the result does not depend on the caller's
// buffer.
CodecConfig unknown_config(FourCc fourcc, ByteSpan payload) {
    return UnknownCodec{fourcc, Bytes(payload.begin(), payload.end())};
}

MediaResult<SampleEntry> parse_sample_entry(FourCc fourcc, ByteSpan payload, FourCc handler_type, bool is_quicktime) {
    // This check also keeps the 16-bit read at offset 6 inside the payload.
    if (payload.size() < 8) return tl::unexpected(MediaError::truncated("sample entry"));
    SampleEntry entry;
    entry.fourcc = fourcc;
    entry.data_reference_index = be16(payload.data() + 6);

    const bool visual = is_visual_fourcc(fourcc);
    const bool audio = is_audio_fourcc(fourcc);
    enum class Kind { Timecode, Visual, Audio, Unknown } kind;
    // The order of these tests matters. A "tmcd" fourcc wins over the handler, but a "tmcd"
    // handler does not override a known visual fourcc.
    if (fourcc == "tmcd"_4cc || (handler_type == "tmcd"_4cc && !visual)) {
        kind = Kind::Timecode;
    } else if (fourcc == "raw "_4cc) {
        kind = handler_type == "soun"_4cc ? Kind::Audio : Kind::Visual;
    } else if (visual) {
        kind = Kind::Visual;
    } else if (handler_type == "vide"_4cc) {
        // Under a video handler an unlisted fourcc is still parsed as visual, and only a listed
        // audio fourcc is taken as audio.
        kind = audio ? Kind::Audio : Kind::Visual;
    } else if (handler_type == "soun"_4cc || audio) {
        kind = Kind::Audio;
    } else {
        kind = Kind::Unknown;
    }

    switch (kind) {
    case Kind::Timecode: return parse_timecode_entry(std::move(entry), payload);
    case Kind::Visual: return parse_visual_entry(std::move(entry), payload);
    case Kind::Audio: {
        MEDIA_TRY(a, parse_audio_entry(fourcc, payload, is_quicktime));
        // Only the audio, bitrate and config fields are filled from the result; the fourcc and
        // data reference index set above stay.
        entry.audio = std::move(a.audio);
        entry.bitrate = a.bitrate;
        entry.config = std::move(a.config);
        return entry;
    }
    case Kind::Unknown: break;
    }
    entry.config = unknown_config(fourcc, payload);
    return entry;
}

MediaResult<ColourInfo> parse_colr(ByteSpan payload) {
    BoxCursor c(payload, "colr");
    MEDIA_TRY(type, c.read_fourcc());
    if (type == "nclx"_4cc || type == "nclc"_4cc) {
        MEDIA_TRY(prim, c.read_u16());
        MEDIA_TRY(transfer, c.read_u16());
        MEDIA_TRY(matrix, c.read_u16());
        if (type == "nclc"_4cc) return ColourInfo{ColourNclc{prim, transfer, matrix}};
        bool full = false;
        // "nclc" has returned by now, so only "nclx" looks for the range byte. The flag is its top
        // bit (0x80 gives true), and a missing byte means false.
        if (auto b = c.read_byte()) full = (*b >> 7) & 1;
        return ColourInfo{ColourNclx{prim, transfer, matrix, full}};
    }
    // Reading the type proved that 4 bytes exist, so begin() + 4 is in range; the rest may be
    // empty.
    return ColourInfo{ColourOther{type, Bytes(payload.begin() + 4, payload.end())}};
}

MediaResult<BitRate> parse_btrt(ByteSpan payload) {
    if (payload.size() < 12) return tl::unexpected(MediaError::truncated("btrt"));
    return BitRate{be32(payload.data()), be32(payload.data() + 4), be32(payload.data() + 8)};
}

std::optional<BitRate> parse_btrt_lenient(ByteSpan payload) {
    auto r = parse_btrt(payload);
    if (!r) return std::nullopt;
    return *r;
}

std::optional<MasteringDisplay> parse_mdcv(ByteSpan p) {
    // 24 bytes cover three pairs of 16-bit primaries (12), the white point (4) and two 32-bit
    // luminances (8).
    if (p.size() < 24) return std::nullopt;
    MasteringDisplay m;
    for (int i = 0; i < 3; ++i) {
        // Values stay raw and in file order; i = 2 reads offsets 8 and 10.
        m.display_primaries[i][0] = be16(p.data() + 4 * i);
        m.display_primaries[i][1] = be16(p.data() + 4 * i + 2);
    }
    m.white_point_x = be16(p.data() + 12);
    m.white_point_y = be16(p.data() + 14);
    m.max_luminance = be32(p.data() + 16);
    m.min_luminance = be32(p.data() + 20);
    return m;
}

}  // namespace ostrel::media
