// h264dec FILE [--out F.yuv | --md5 | --framemd5 | --pictures | --headers]
//
// Decodes FILE (an Annex B stream, or the first video track of an MP4/MOV
// movie) with our H.264 decoder.
//   --out F.yuv  the pictures in output order, planar 8-bit 4:2:0, cropped
//   --md5        the MD5 of exactly those bytes
//   --framemd5   one line per picture: index, size and MD5 of its bytes
//   --pictures   one line per picture in output order: index, decode-order
//                tag, POC, IDR flag, size (works without slice data decoding)
//   --headers    one line per slice header in decoding order
// While the slice data stage is not built, --out, --md5 and --framemd5 refuse
// to run rather than print digests of undecoded pictures.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "md5.hpp"
#include "ostrel/media/isobmff/demux.hpp"
#include "ostrel/video/h264/access_unit.hpp"
#include "ostrel/video/h264/decoder.hpp"

using namespace ostrel;
using video::h264::H264Decoder;
using video::h264::Picture;

namespace {

enum class Mode { Out, Md5, FrameMd5, Pictures, Headers };

struct Sink {
    Mode mode = Mode::Md5;
    std::FILE* out = nullptr;
    h264dec::Md5 md5;
    std::uint64_t index = 0;

    void picture(const Picture& p) {
        auto write_plane = [&](const std::vector<std::uint8_t>& v, h264dec::Md5& m) {
            if (mode == Mode::Out) std::fwrite(v.data(), 1, v.size(), out);
            m.update(v.data(), v.size());
        };
        switch (mode) {
        case Mode::Out:
        case Mode::Md5:
            write_plane(p.luma, md5);
            write_plane(p.cb, md5);
            write_plane(p.cr, md5);
            break;
        case Mode::FrameMd5: {
            h264dec::Md5 m;
            write_plane(p.luma, m);
            write_plane(p.cb, m);
            write_plane(p.cr, m);
            const auto size = p.luma.size() + p.cb.size() + p.cr.size();
            fmt::print("0, {:>10}, {:>10}, {:>8}, {:>8}, {}\n", index, index, 1, size, m.hex());
            break;
        }
        case Mode::Pictures:
            fmt::print("picture {} tag {} poc {} idr {} size {}x{}\n", index, p.tag, p.poc, p.idr ? 1 : 0, p.width,
                       p.height);
            break;
        case Mode::Headers:
            break;
        }
        ++index;
    }
};

int usage() {
    std::fprintf(stderr, "usage: h264dec FILE [--out F.yuv | --md5 | --framemd5 | --pictures | --headers]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return usage();
    const std::string path = argv[1];
    const std::string opt = argv[2];
    Sink sink;
    sink.mode = Mode::Md5;
    std::string out_path;
    if (opt == "--out" && argc >= 4) {
        sink.mode = Mode::Out;
        out_path = argv[3];
    } else if (opt == "--md5") {
        sink.mode = Mode::Md5;
    } else if (opt == "--framemd5") {
        sink.mode = Mode::FrameMd5;
    } else if (opt == "--pictures") {
        sink.mode = Mode::Pictures;
    } else if (opt == "--headers") {
        sink.mode = Mode::Headers;
    } else {
        return usage();
    }
    const bool needs_pixels = sink.mode == Mode::Out || sink.mode == Mode::Md5 || sink.mode == Mode::FrameMd5;
    if (needs_pixels && !video::h264::slice_data_decoding_built()) {
        std::fprintf(stderr, "h264dec: slice data decoding is not built yet; use --pictures or --headers\n");
        return 3;
    }

    auto source = media::FileSource::open(path);
    if (!source) {
        fmt::print(stderr, "h264dec: cannot open {}: {}\n", path, source.error().text);
        return 1;
    }
    if (sink.mode == Mode::Out) {
        sink.out = std::fopen(out_path.c_str(), "wb");
        if (!sink.out) {
            fmt::print(stderr, "h264dec: cannot write {}\n", out_path);
            return 1;
        }
    }

    H264Decoder decoder;
    if (sink.mode == Mode::Headers) {
        decoder.set_header_observer([](const video::h264::SliceHeader& h) {
            fmt::print("slice nal_ref_idc {} nal_unit_type {} first_mb {} slice_type {} pps {} frame_num {} "
                       "poc_lsb {} idr_pic_id {} qp_delta {} refs {} {} mmcos {}\n",
                       h.nal_ref_idc, h.nal_unit_type, h.first_mb_in_slice, h.slice_type, h.pic_parameter_set_id,
                       h.frame_num, h.pic_order_cnt_lsb, h.idr_pic_id, h.slice_qp_delta, h.num_ref_idx_l0_active,
                       h.num_ref_idx_l1_active, h.mmcos.size());
        });
    }
    int errors = 0;
    auto report = [&](auto result, std::uint64_t tag) {
        if (!result) {
            fmt::print(stderr, "h264dec: access unit {}: {}\n", tag, result.error().message());
            ++errors;
            return;
        }
        for (const auto& p : *result) sink.picture(p);
    };

    // A movie: its first H.264 video track; otherwise an Annex B stream.
    auto movie = media::probe_movie_boxes(*source.value());
    const media::MovieTrack* track = nullptr;
    const media::AvcConfig* avc = nullptr;
    if (movie) {
        for (const auto& t : movie->tracks) {
            if (t.kind != media::HandlerKind::Video || t.sample_entries.empty()) continue;
            avc = std::get_if<media::AvcConfig>(&t.sample_entries[0].config);
            if (avc) {
                track = &t;
                break;
            }
        }
        if (!track) {
            fmt::print(stderr, "h264dec: {} has no H.264 video track\n", path);
            return 1;
        }
    }
    if (track) {
        auto configured = decoder.configure(media::build_avcc(*avc));
        if (!configured) {
            fmt::print(stderr, "h264dec: {}\n", configured.error().message());
            return 1;
        }
        if (const auto& v = track->sample_entries[0].visual) decoder.set_declared_size(v->width, v->height);
        std::vector<std::uint8_t> buf;
        for (std::size_t i = 0; i < track->samples.size(); ++i) {
            const auto& s = track->samples[i];
            buf.resize(s.size);
            if (!source.value()->read_at(s.offset, buf)) {
                fmt::print(stderr, "h264dec: cannot read sample {}\n", i);
                return 1;
            }
            report(decoder.decode_sample(buf, i), i);
        }
    } else {
        std::ifstream in(path, std::ios::binary);
        std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto units = video::h264::split_access_units(data);
        for (std::size_t i = 0; i < units.size(); ++i) report(decoder.decode_sample(units[i], i), i);
    }
    for (const auto& p : decoder.flush()) sink.picture(p);
    if (auto e = decoder.take_error()) {
        fmt::print(stderr, "h264dec: {}\n", e->message());
        ++errors;
    }
    if (sink.mode == Mode::Md5) fmt::print("{}\n", sink.md5.hex());
    if (sink.out) std::fclose(sink.out);
    if (sink.mode != Mode::Headers) fmt::print(stderr, "h264dec: {} pictures, {} errors\n", sink.index, errors);
    return errors == 0 ? 0 : 1;
}
