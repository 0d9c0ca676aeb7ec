// Audio sample entries: ISO AudioSampleEntry and QuickTime sound descriptions
// (versions 0, 1 and 2), their children and the choice of codec configuration.
#include <bit>

#include <fmt/format.h>

#include "isobmff/bytes.hpp"
#include "ostrel/media/isobmff/codec.hpp"

namespace ostrel::media {

namespace {

// Children in file order, with the children of a 'wave' box in its place.
void collect_children(ByteSpan payload, std::size_t start, std::vector<ChildBox>& out, bool inside_wave) {
    BoxIter it(payload, start, payload.size());
    while (auto child = next_child_box(it)) {
        // Flattening goes one level deep: a 'wave' found inside another is kept as a plain child,
        // which bounds the recursion.
        if (child->type == "wave"_4cc && !inside_wave) {
            collect_children(child->payload, 0, out, true);
        } else {
            out.push_back(*child);
        }
    }
}

// Returns the first match in flattened order. The pointer refers into the vector, so it holds only
// while the vector is alive and unchanged.
const ChildBox* find_child(const std::vector<ChildBox>& children, FourCc type) {
    for (const auto& c : children) {
        if (c.type == type) return &c;
    }
    return nullptr;
}

}  // namespace

// Reads the fixed fields, then any QuickTime version fields, then the child boxes, and last picks
// the codec configuration by fourcc. The order matters, since the cursor's position after the
// fields is where the children start.
MediaResult<ParsedAudioEntry> parse_audio_entry(FourCc fourcc, ByteSpan payload, bool is_quicktime) {
    BoxCursor c(payload, "sample entry");
    // Six reserved bytes and the two-byte data reference index.
    MEDIA_CHECK(c.skip(8));
    AudioEntry a;
    MEDIA_TRY(version, c.read_u16());
    MEDIA_CHECK(c.read_u16());
    MEDIA_TRY(vendor, c.read_fourcc());
    MEDIA_TRY(channels, c.read_u16());
    MEDIA_TRY(sample_size, c.read_u16());
    MEDIA_TRY(compression_id, c.read_u16());
    MEDIA_CHECK(c.read_u16());
    MEDIA_TRY(rate, c.read_u32());
    a.version = version;
    a.vendor = vendor;
    a.channel_count = channels;
    a.sample_size = sample_size;
    a.compression_id = compression_id;
    // The rate is 16.16 fixed point: 0xAC440000 / 65536 gives 44100.
    a.sample_rate = double(rate) / 65536.0;

    // The extra fields are read only for QuickTime. In other files the bytes after the common
    // fields are walked as child boxes whatever the version says.
    if (is_quicktime && version == 1) {
        MEDIA_TRY(spp, c.read_u32());
        MEDIA_TRY(bpp, c.read_u32());
        MEDIA_TRY(bpf, c.read_u32());
        MEDIA_TRY(bps, c.read_u32());
        a.samples_per_packet = spp;
        a.bytes_per_packet = bpp;
        a.bytes_per_frame = bpf;
        a.bytes_per_sample = bps;
    } else if (is_quicktime && version == 2) {
        MEDIA_CHECK(c.read_u32());
        MEDIA_TRY(rate_bits, c.read_u64());
        MEDIA_TRY(ch32, c.read_u32());
        // Version 2 has a 32-bit channel count; more than 16 bits' worth is refused.
        if (ch32 > 65535) {
            return tl::unexpected(MediaError::invalid(fmt::format("QuickTime v2 sound entry with {} channels", ch32)));
        }
        MEDIA_CHECK(c.read_u32());
        MEDIA_TRY(cbpc, c.read_u32());
        MEDIA_TRY(flags, c.read_u32());
        MEDIA_TRY(cbap, c.read_u32());
        MEDIA_TRY(clfpap, c.read_u32());
        // The eight bytes are the bit pattern of a double, not an integer to convert. This rate
        // and the channel count below replace the ones read from the common fields.
        a.sample_rate = std::bit_cast<double>(rate_bits);
        a.channel_count = ch32;
        a.const_bits_per_channel = cbpc;
        a.format_specific_flags = flags;
        a.const_bytes_per_audio_packet = cbap;
        a.const_lpcm_frames_per_audio_packet = clfpap;
    }

    std::vector<ChildBox> children;
    collect_children(payload, std::size_t(c.position()), children, false);
    if (const ChildBox* enda = find_child(children, "enda"_4cc)) {
        const ByteSpan p = enda->payload;
        // Normally a 16-bit value, but a single byte is accepted and an empty box counts as 0,
        // big-endian. This has to run before the switch, because pcm_format_from_entry reads
        // little_endian.
        const unsigned value = p.size() >= 2 ? be16(p.data()) : p.size() == 1 ? p[0] : 0;
        a.little_endian = value != 0;
    }
    ParsedAudioEntry out;
    if (const ChildBox* btrt = find_child(children, "btrt"_4cc)) out.bitrate = parse_btrt_lenient(btrt->payload);

    switch (fourcc.value) {
    case ".mp2"_4cc.value:
    case ".mp3"_4cc.value: out.config = Mp3Codec{}; break;
    case "mp4a"_4cc.value:
        // A missing esds falls back to unknown_config, but one that is present and malformed fails
        // the whole entry. The Opus and fLaC cases follow the same rule.
        if (const ChildBox* esds = find_child(children, "esds"_4cc)) {
            MEDIA_TRY(cfg, parse_esds(esds->payload));
            out.config = std::move(cfg);
        } else {
            out.config = unknown_config(fourcc, payload);
        }
        break;
    case "Opus"_4cc.value:
        if (const ChildBox* dops = find_child(children, "dOps"_4cc)) {
            MEDIA_TRY(cfg, parse_dops(dops->payload));
            out.config = std::move(cfg);
        } else {
            out.config = unknown_config(fourcc, payload);
        }
        break;
    case "fLaC"_4cc.value:
        if (const ChildBox* dfla = find_child(children, "dfLa"_4cc)) {
            MEDIA_TRY(cfg, parse_dfla(dfla->payload));
            out.config = std::move(cfg);
        } else {
            out.config = unknown_config(fourcc, payload);
        }
        break;
    case "alac"_4cc.value: {
        // The child has the same type as the entry itself. It may come from inside a 'wave' box,
        // since those children were merged into the list. Its first 4 bytes, version and flags,
        // are left out of the cookie.
        const ChildBox* cookie = find_child(children, "alac"_4cc);
        if (cookie && cookie->payload.size() >= 4) {
            out.config = AlacCodec{Bytes(cookie->payload.begin() + 4, cookie->payload.end())};
        } else {
            out.config = unknown_config(fourcc, payload);
        }
        break;
    }
    case "ac-3"_4cc.value: {
        const ChildBox* dac3 = find_child(children, "dac3"_4cc);
        // Without a dac3 box the codec is still reported, with empty configuration bytes; ec-3
        // does the same with dec3.
        out.config = Ac3Codec{dac3 ? Bytes(dac3->payload.begin(), dac3->payload.end()) : Bytes{}};
        break;
    }
    case "ec-3"_4cc.value: {
        const ChildBox* dec3 = find_child(children, "dec3"_4cc);
        out.config = Eac3Codec{dec3 ? Bytes(dec3->payload.begin(), dec3->payload.end()) : Bytes{}};
        break;
    }
    case "NONE"_4cc.value:
    case "raw "_4cc.value:
    case "twos"_4cc.value:
    case "sowt"_4cc.value:
    case "in24"_4cc.value:
    case "in32"_4cc.value:
    case "fl32"_4cc.value:
    case "fl64"_4cc.value:
    case "lpcm"_4cc.value: {
        // These formats are described by the entry's own fields, so no child box is required. Only
        // enda, already stored in the entry, affects the result.
        MEDIA_TRY(pcm, pcm_format_from_entry(fourcc, a));
        out.config = pcm;
        break;
    }
    case "ipcm"_4cc.value:
    case "fpcm"_4cc.value:
        if (const ChildBox* pcmc = find_child(children, "pcmC"_4cc)) {
            MEDIA_TRY(pcm, pcm_format_from_pcmc(fourcc, a, pcmc->payload));
            out.config = pcm;
        } else {
            // Without pcmC the width comes from the entry's sample_size and the byte order is
            // taken as big-endian.
            PcmFormat p;
            p.sample_rate = a.sample_rate;
            p.channels = a.channel_count;
            p.bits_per_sample = a.sample_size;
            p.big_endian = true;
            p.is_float = fourcc == "fpcm"_4cc;
            p.is_signed = true;
            out.config = p;
        }
        break;
    default: out.config = unknown_config(fourcc, payload); break;
    }
    // Moved last because the PCM cases above still read from it.
    out.audio = std::move(a);
    return out;
}

}  // namespace ostrel::media
