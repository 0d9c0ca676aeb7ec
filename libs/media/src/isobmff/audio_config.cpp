// Audio decoder configurations: esds (AAC, MPEG audio), dOps, dfLa and PCM formats.
#include <fmt/format.h>

#include "isobmff/bytes.hpp"
#include "ostrel/media/bitstream.hpp"
#include "ostrel/media/isobmff/codec.hpp"

namespace ostrel::media {

// Turns the payloads of audio configuration boxes, and the fields of parsed sample entries, into
// codec structs. For esds, control descends through nested descriptors: read_descriptor_header
// gives a tag and size, descriptor_body cuts out the body, and the innermost bytes go through
// aac_config_from_dsi to parse_audio_specific_config. The Opus and FLAC parsers keep part of the
// payload as raw bytes beside the decoded fields. The PCM functions depend on an AudioEntry whose
// rate, channel count, sample size and byte order are already filled in.
MediaResult<DescriptorHeader> read_descriptor_header(BoxCursor& c) {
    MEDIA_TRY(tag, c.read_byte());
    std::uint32_t size = 0;
    for (int i = 0; i < 4; ++i) {
        MEDIA_TRY(b, c.read_byte());
        // Each byte adds seven bits, and a clear top bit ends the size: 81 00 gives (1 << 7) | 0 =
        // 128. The loop takes at most four bytes.
        size = (size << 7) | (b & 0x7F);
        if (!(b & 0x80)) break;
    }
    return DescriptorHeader{tag, size};
}

namespace {

// The body of a descriptor: its declared size cut to the bytes present.
ByteSpan descriptor_body(BoxCursor& c, std::uint32_t size) {
    // An oversized descriptor is shortened rather than rejected. The clamp also means read_bytes
    // has enough data, so its result is dereferenced without a check.
    const std::uint64_t n = std::min<std::uint64_t>(size, c.remaining());
    return *c.read_bytes(n);
}

}  // namespace

MediaResult<CodecConfig> parse_esds(ByteSpan payload) {
    BoxCursor c(payload, "esds");
    // Passes the version and flags that start a full box.
    MEDIA_CHECK(c.skip(4));
    MEDIA_TRY(es, read_descriptor_header(c));
    if (es.tag != 3) {
        return tl::unexpected(MediaError::invalid(fmt::format("esds: expected ES_Descriptor, got tag {}", es.tag)));
    }
    BoxCursor body(descriptor_body(c, es.size), "ES_Descriptor");
    // Skips the ES_ID. The optional fields chosen by the flag bits must then be passed in this
    // order, or the loop below would not start on a descriptor tag.
    MEDIA_CHECK(body.skip(2));
    MEDIA_TRY(flags, body.read_byte());
    if (flags & 0x80) MEDIA_CHECK(body.skip(2));
    if (flags & 0x40) {
        MEDIA_TRY(url_len, body.read_byte());
        MEDIA_CHECK(body.skip(url_len));
    }
    if (flags & 0x20) MEDIA_CHECK(body.skip(2));

    std::optional<ByteSpan> dcd;
    // Taking each body moves the cursor to the next sibling, so descriptors with other tags are
    // passed over. The first with tag 4 wins.
    while (body.remaining() > 0) {
        MEDIA_TRY(h, read_descriptor_header(body));
        const ByteSpan sub = descriptor_body(body, h.size);
        if (h.tag == 4) {
            dcd = sub;
            break;
        }
    }
    if (!dcd) return tl::unexpected(MediaError::invalid("esds without DecoderConfigDescriptor"));

    BoxCursor d(*dcd, "DecoderConfigDescriptor");
    MEDIA_TRY(object_type, d.read_byte());
    MEDIA_CHECK(d.skip(1));
    MEDIA_TRY(buffer_size, d.read_u24());
    MEDIA_TRY(max_bitrate, d.read_u32());
    MEDIA_TRY(avg_bitrate, d.read_u32());
    ByteSpan dsi;
    while (d.remaining() > 0) {
        MEDIA_TRY(h, read_descriptor_header(d));
        const ByteSpan sub = descriptor_body(d, h.size);
        if (h.tag == 5) {
            dsi = sub;
            break;
        }
    }
    // These two object types carry no AAC setup, so the buffer size and bitrates are dropped. Any
    // other type is handled as AAC, with an empty dsi if no descriptor with tag 5 was found.
    if (object_type == 0x69 || object_type == 0x6B) return CodecConfig{Mp3Codec{}};
    AacConfig aac = aac_config_from_dsi(dsi);
    aac.buffer_size_db = buffer_size;
    aac.max_bitrate = max_bitrate;
    aac.avg_bitrate = avg_bitrate;
    return CodecConfig{std::move(aac)};
}

std::optional<AudioSpecificConfigInfo> parse_audio_specific_config(ByteSpan bytes) {
    static constexpr std::uint32_t kRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                                 22050, 16000, 12000, 11025, 8000,  7350};
    BitReader r(bytes);
    auto aot = r.read_bits(5);
    if (!aot) return std::nullopt;
    std::uint32_t type = *aot;
    // Type 31 is an escape: six more bits are added to 32, giving 32 to 95, which still fits the
    // 8-bit result.
    if (type == 31) {
        auto ext = r.read_bits(6);
        if (!ext) return std::nullopt;
        type = 32 + *ext;
    }
    auto index = r.read_bits(4);
    if (!index) return std::nullopt;
    std::uint32_t rate = 0;
    // Index 15 means a 24-bit rate follows in the stream, while 13 and 14 have no table entry and
    // fail. The bytes 12 10 give type 2, index 4 (44100 Hz) and channel configuration 2.
    if (*index == 15) {
        auto explicit_rate = r.read_bits(24);
        if (!explicit_rate) return std::nullopt;
        rate = *explicit_rate;
    } else if (*index <= 12) {
        rate = kRates[*index];
    } else {
        return std::nullopt;
    }
    auto channels = r.read_bits(4);
    if (!channels) return std::nullopt;
    return AudioSpecificConfigInfo{rate, std::uint8_t(type), std::uint8_t(*channels)};
}

AacConfig aac_config_from_dsi(ByteSpan dsi) {
    AacConfig a;
    a.decoder_specific_info.assign(dsi.begin(), dsi.end());
    // A failed parse is not an error here: the raw bytes are kept and these three fields stay as
    // AacConfig set them.
    if (auto asc = parse_audio_specific_config(dsi)) {
        a.sample_rate = asc->sample_rate;
        a.audio_object_type = asc->audio_object_type;
        a.channel_configuration = asc->channel_configuration;
    }
    return a;
}

MediaResult<OpusConfig> parse_dops(ByteSpan payload) {
    BoxCursor c(payload, "dOps");
    OpusConfig o;
    MEDIA_CHECK(c.skip(1));
    MEDIA_TRY(channels, c.read_byte());
    MEDIA_TRY(pre_skip, c.read_u16());
    MEDIA_TRY(rate, c.read_u32());
    MEDIA_TRY(gain, c.read_u16());
    MEDIA_TRY(family, c.read_byte());
    o.output_channel_count = channels;
    o.pre_skip = pre_skip;
    o.input_sample_rate = rate;
    // The gain is a signed 16-bit value, so 0xFF00 becomes -256.
    o.output_gain = std::int16_t(gain);
    o.channel_mapping_family = family;
    // The reads above consumed 1 + 1 + 2 + 4 + 2 + 1 = 11 bytes, so this offset is within the
    // payload. With exactly 11 bytes the table is empty.
    o.channel_mapping_table.assign(payload.begin() + 11, payload.end());
    return o;
}

MediaResult<FlacConfig> parse_dfla(ByteSpan payload) {
    if (payload.size() < 4) return tl::unexpected(MediaError::truncated("dfLa"));
    FlacConfig f;
    f.metadata_blocks.assign(payload.begin() + 4, payload.end());
    if (payload.size() < 8) return tl::unexpected(MediaError::truncated("dfLa"));
    // The top bit of a FLAC block header marks the last block, and the other seven hold the type.
    // Type 0 is STREAMINFO; if another type comes first, only the raw blocks are returned.
    const std::uint8_t type = payload[4] & 0x7F;
    const std::uint32_t length = be24(payload.data() + 5);
    if (type != 0) return f;
    if (payload.size() < 8 + std::min<std::uint32_t>(length, 34)) return tl::unexpected(MediaError::truncated("dfLa"));
    if (length < 18) return f;
    // Offset 18 is 4 bytes of version and flags, 4 of block header and 10 of block and frame
    // sizes. The length check above guarantees 8 + 18 = 26 bytes, and the reads take 20 + 3 + 5 +
    // 36 = 64 bits, so none can fail.
    BitReader r(payload.subspan(18, 8));
    f.sample_rate = *r.read_bits(20);
    // Channels and bit depth are stored minus one.
    f.channels = std::uint8_t(*r.read_bits(3) + 1);
    f.bits_per_sample = std::uint8_t(*r.read_bits(5) + 1);
    f.total_samples = *r.read_bits64(36);
    return f;
}

MediaResult<PcmFormat> pcm_format_from_entry(FourCc fourcc, const AudioEntry& e) {
    PcmFormat p;
    p.sample_rate = e.sample_rate;
    p.channels = e.channel_count;
    const bool le = e.little_endian.value_or(false);
    if (fourcc == "NONE"_4cc || fourcc == "raw "_4cc) {
        p.bits_per_sample = e.sample_size ? e.sample_size : 8;
        p.big_endian = true;
        // In these formats 8-bit samples are unsigned and wider ones signed, so this must follow
        // the choice of width.
        p.is_signed = p.bits_per_sample != 8;
    } else if (fourcc == "twos"_4cc) {
        p.bits_per_sample = e.sample_size ? e.sample_size : 16;
        p.big_endian = true;
        p.is_signed = true;
    } else if (fourcc == "sowt"_4cc) {
        p.bits_per_sample = e.sample_size ? e.sample_size : 16;
        p.big_endian = false;
        p.is_signed = true;
    } else if (fourcc == "in24"_4cc || fourcc == "in32"_4cc || fourcc == "fl32"_4cc || fourcc == "fl64"_4cc) {
        // The width comes from the code itself, and sample_size is ignored. Byte order is
        // big-endian unless the entry's little_endian is true.
        p.bits_per_sample = fourcc == "in24"_4cc ? 24 : fourcc == "fl64"_4cc ? 64 : 32;
        p.is_float = fourcc == "fl32"_4cc || fourcc == "fl64"_4cc;
        p.big_endian = !le;
        p.is_signed = true;
    } else if (fourcc == "lpcm"_4cc) {
        // Without this limit the 16-bit cast below would wrap, turning 65536 into 0.
        if (e.const_bits_per_channel > 65535) {
            return tl::unexpected(
                MediaError::invalid(fmt::format("lpcm with {} bits per channel", e.const_bits_per_channel)));
        }
        p.bits_per_sample = e.const_bits_per_channel ? std::uint16_t(e.const_bits_per_channel) : e.sample_size;
        const std::uint32_t f = e.format_specific_flags;
        // Bit 0 is float, bit 1 big-endian and bit 2 signed; float samples count as signed
        // whatever bit 2 says. Flags of 4 thus mean signed little-endian integers.
        p.is_float = f & 1;
        p.big_endian = f & 2;
        p.is_signed = (f & 1) || (f & 4);
    } else {
        return tl::unexpected(MediaError::unsupported(fmt::format("PCM format '{}'", fourcc.text())));
    }
    return p;
}

MediaResult<PcmFormat> pcm_format_from_pcmc(FourCc fourcc, const AudioEntry& e, ByteSpan payload) {
    BoxCursor c(payload, "pcmC");
    MEDIA_CHECK(c.skip(4));
    MEDIA_TRY(flags, c.read_byte());
    MEDIA_TRY(bits, c.read_byte());
    PcmFormat p;
    p.sample_rate = e.sample_rate;
    p.channels = e.channel_count;
    p.bits_per_sample = bits;
    // Bit 0 of the pcmC flags marks little-endian samples, so it is inverted here.
    p.big_endian = !(flags & 1);
    p.is_float = fourcc == "fpcm"_4cc;
    p.is_signed = true;
    return p;
}

}  // namespace ostrel::media
