// h264dec FILE MODE
//
// Decodes FILE (an Annex B stream, or the first H.264 video track of an
// MP4/MOV movie) with our H.264 decoder. MODE is one of:
//   --out F.yuv  the pictures in output order, raw planar 8-bit 4:2:0 (yuv420p),
//                cropped to the display window
//   --md5        the MD5 of exactly those bytes (as `ffmpeg -f rawvideo -pix_fmt
//                yuv420p - | md5sum` gives it)
//   --framemd5   one line per picture in the layout of `ffmpeg -f framemd5`
//                (for an Annex B stream the lines equal ffmpeg's; for a movie
//                compare the last column: ffmpeg counts time in track units)
//   --null       decodes without writing and prints the decoding speed
//   --compare    decodes FILE with ffmpeg too (ffmpeg -threads 1, through a
//                pipe) and names the first frame, plane and macroblock that
//                differ, with the samples of that macroblock side by side
//   --pictures   one line per picture in output order: index, decode-order
//                tag, POC, IDR flag, size (works without slice data decoding)
//   --headers    one line per slice header in decoding order
// Except with --compare, the decoder hands pictures on sharing its decoded
// frames (H264Decoder::set_copy_output(false)), as ffmpeg hands on its frames,
// and they are read line by line.
// Exit status: 0 success (for --compare: identical), 1 decoding errors or a
// difference, 2 usage.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "h264_compare.hpp"
#include "ostrel/video/h264/decoder.hpp"

using namespace ostrel;
using h264test::H264Decoder;
using h264test::Picture;

namespace {

enum class Mode { Out, Md5, FrameMd5, Null, Compare, Pictures, Headers };

int usage() {
    std::fprintf(stderr,
                 "usage: h264dec FILE [--out F.yuv | --md5 | --framemd5 | --null | --compare [N] | --pictures | "
                 "--headers]\n");
    return 2;
}

void write_planes(std::FILE* out, const Picture& p) {
    using namespace video::h264;
    for (std::uint32_t y = 0; y < p.height; ++y) std::fwrite(picture_luma(p) + y * p.luma_stride, 1, p.width, out);
    for (const std::uint8_t* plane : {picture_cb(p), picture_cr(p)})
        for (std::uint32_t y = 0; y < p.chroma_height; ++y)
            std::fwrite(plane + y * p.chroma_stride, 1, p.chroma_width, out);
}

std::size_t picture_bytes(const Picture& p) {
    return std::size_t(p.width) * p.height + 2 * std::size_t(p.chroma_width) * p.chroma_height;
}

void print_framemd5_header(const Picture& p) {
    fmt::print("#format: frame checksums\n#version: 2\n#hash: MD5\n#tb 0: 1/25\n#media_type 0: video\n"
               "#codec_id 0: rawvideo\n#dimensions 0: {}x{}\n#sar 0: {}/{}\n"
               "#stream#, dts,        pts, duration,     size, hash\n",
               p.width, p.height, p.sar_width, p.sar_width ? p.sar_height : 1);
}

int compare(const std::string& path, std::size_t listed) {
    const auto rep = h264test::compare_with_ffmpeg(path, listed);
    if (!rep.failure.empty()) {
        fmt::print("{}\n", rep.failure);
        return 1;
    }
    for (const auto& e : rep.errors) fmt::print("decoder error: {}\n", e);
    for (const auto& d : rep.listed) fmt::print("{}\n", d.text());
    if (rep.first) fmt::print("\nfirst difference: {}\n{}", rep.first->text(), rep.first_dump);
    fmt::print("{} pictures, ffmpeg {}; {} compared, {} differ\n", rep.ours, rep.theirs, rep.compared, rep.differing);
    return rep.identical() && rep.errors.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return usage();
    const std::string path = argv[1];
    const std::string opt = argv[2];
    Mode mode;
    std::string out_path;
    std::size_t listed = 10;
    if (opt == "--out" && argc >= 4) {
        mode = Mode::Out;
        out_path = argv[3];
    } else if (opt == "--md5") {
        mode = Mode::Md5;
    } else if (opt == "--framemd5") {
        mode = Mode::FrameMd5;
    } else if (opt == "--null" || opt == "--time") {
        mode = Mode::Null;
    } else if (opt == "--compare") {
        mode = Mode::Compare;
        if (argc >= 4) listed = std::strtoul(argv[3], nullptr, 10);
    } else if (opt == "--pictures") {
        mode = Mode::Pictures;
    } else if (opt == "--headers") {
        mode = Mode::Headers;
    } else {
        return usage();
    }
    if (mode == Mode::Compare) return compare(path, listed);

    std::FILE* out = nullptr;
    if (mode == Mode::Out) {
        out = std::fopen(out_path.c_str(), "wb");
        if (!out) {
            fmt::print(stderr, "h264dec: cannot write {}\n", out_path);
            return 1;
        }
    }
    h264test::Md5 md5;
    std::uint64_t index = 0;
    auto sink = [&](const Picture& p, const H264Decoder&) {
        switch (mode) {
        case Mode::Out:
            write_planes(out, p);
            break;
        case Mode::Md5:
            h264test::update_picture(md5, p);
            break;
        case Mode::FrameMd5:
            if (index == 0) print_framemd5_header(p);
            fmt::print("0, {:>10}, {:>10}, {:>8}, {:>8}, {}\n", index, index, 1,
                       picture_bytes(p), h264test::picture_md5(p));
            break;
        case Mode::Pictures:
            fmt::print("picture {} tag {} poc {} idr {} size {}x{}\n", index, p.tag, p.poc, p.idr ? 1 : 0, p.width,
                       p.height);
            break;
        case Mode::Null:
        case Mode::Compare:
        case Mode::Headers:
            break;
        }
        ++index;
    };
    auto setup = [&](H264Decoder& decoder) {
        // Pictures share the decoded frames instead of copying them, as
        // ffmpeg hands on its frames: every mode here reads them line by line.
        decoder.set_copy_output(false);
        if (mode != Mode::Headers) return;
        decoder.set_header_observer([](const video::h264::SliceHeader& h) {
            fmt::print("slice nal_ref_idc {} nal_unit_type {} first_mb {} slice_type {} pps {} frame_num {} "
                       "poc_lsb {} idr_pic_id {} qp_delta {} refs {} {} mmcos {}\n",
                       h.nal_ref_idc, h.nal_unit_type, h.first_mb_in_slice, h.slice_type, h.pic_parameter_set_id,
                       h.frame_num, h.pic_order_cnt_lsb, h.idr_pic_id, h.slice_qp_delta, h.num_ref_idx_l0_active,
                       h.num_ref_idx_l1_active, h.mmcos.size());
        });
    };

    const auto start = std::chrono::steady_clock::now();
    const auto run = h264test::decode_file(path, sink, setup);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (out) std::fclose(out);
    if (!run.failure.empty()) {
        fmt::print(stderr, "h264dec: {}\n", run.failure);
        return 1;
    }
    for (const auto& e : run.errors) fmt::print(stderr, "h264dec: {}\n", e);
    if (mode == Mode::Md5) fmt::print("{}\n", md5.hex());
    if (mode == Mode::Null)
        fmt::print("h264dec: {} pictures in {:.3f} s, {:.1f} fps\n", run.pictures, seconds,
                   seconds > 0 ? double(run.pictures) / seconds : 0.0);
    else if (mode != Mode::Headers)
        fmt::print(stderr, "h264dec: {} pictures, {} errors\n", run.pictures, run.errors.size());
    return run.errors.empty() ? 0 : 1;
}
