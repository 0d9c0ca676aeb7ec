// Decodes a ProRes 422 HQ 1920x1080 movie and prints frames per second beside
// ffmpeg decoding the same file on one thread. The comparison is whole process
// against whole process (this program decoding the movie as a process, start-up
// and demuxing included, as ffmpeg's run has them); the in-process decoding
// speeds are printed for reference.
//   ostrel_video_bench [folder]   (default: $TMPDIR/ostrel-video-bench)
//   ostrel_video_bench --decode FILE
//     decodes every picture of FILE to 10-bit planes: our side as a process,
//     also for checking the figures by hand
//   ostrel_video_bench --md5 FILE
//     the MD5 of every picture's planes in decode order, laid out as ffmpeg's
//     rawvideo output (16-bit little-endian Y, Cb, Cr): for checking that a
//     change to the decoder keeps its output
// The movie is generated once with ffmpeg and kept in the folder.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "ostrel/media/isobmff/source.hpp"
#include "ostrel/video/movie.hpp"
#include "ostrel/video/prores.hpp"
#include "h264_compare.hpp"
#include "process_time.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace ostrel;

namespace {

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

constexpr int kFrames = 48;

// Every sample of the movie through the ProRes decoder, in decode order; the
// planes of each picture go to `md5` when given.
bool decode_planes(video::MovieReader& reader, h264test::Md5* md5 = nullptr) {
    video::ProResPicture pic = video::ProResPicture::make(0, 0, false, 10, false);
    for (std::uint64_t i = 0; i < reader.frame_count; ++i) {
        auto sample = video::read_video_sample(reader, i);
        if (!sample) return fmt::print(stderr, "{}\n", sample.error().message()), false;
        if (auto r = video::prores_decode_frame(*sample, {}, pic); !r)
            return fmt::print(stderr, "{}\n", r.error().message()), false;
        if (md5) {
            for (const auto* plane : {&pic.y, &pic.cb, &pic.cr, pic.alpha ? &*pic.alpha : nullptr}) {
                if (!plane) continue;
                std::vector<std::uint8_t> le(plane->size() * 2);
                for (std::size_t k = 0; k < plane->size(); ++k) {
                    le[2 * k] = std::uint8_t((*plane)[k]);
                    le[2 * k + 1] = std::uint8_t((*plane)[k] >> 8);
                }
                md5->update(le.data(), le.size());
            }
        }
    }
    return true;
}

video::VideoResult<video::MovieReader> open(const fs::path& file) {
    auto source = media::FileSource::open(file);
    if (!source) return tl::unexpected(video::VideoError::not_readable(source.error().text));
    return video::open_movie(media::SharedByteSource(*source));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string_view(argv[1]) == "--decode") {
        auto reader = open(argv[2]);
        if (!reader) return fmt::print(stderr, "{}\n", reader.error().message()), 1;
        return decode_planes(*reader) ? 0 : 1;
    }
    if (argc == 3 && std::string_view(argv[1]) == "--md5") {
        auto reader = open(argv[2]);
        if (!reader) return fmt::print(stderr, "{}\n", reader.error().message()), 1;
        h264test::Md5 md5;
        if (!decode_planes(*reader, &md5)) return 1;
        fmt::print("{}\n", md5.hex());
        return 0;
    }
    const fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "ostrel-video-bench";
    fs::create_directories(dir);
    const fs::path file = dir / "prores_hq_1080p.mov";
    if (!fs::exists(file)) {
        fmt::print("generating {} ...\n", file.string());
        // Noise keeps the bit rate near that of camera footage.
        const std::string cmd = fmt::format(
            "ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i testsrc2=size=1920x1080:rate=25 "
            "-vf noise=alls=12:allf=t -frames:v {} -c:v prores_ks -profile:v 3 -pix_fmt yuv422p10le {}",
            kFrames, file.string());
        if (std::system(cmd.c_str()) != 0 || !fs::exists(file)) {
            fmt::print(stderr, "ffmpeg failed: {}\n", cmd);
            return 1;
        }
    }
    auto reader = open(file);
    if (!reader) {
        fmt::print(stderr, "{}\n", reader.error().message());
        return 1;
    }
    const std::uint64_t n = reader->frame_count;
    fmt::print("{}: {} {}x{}, {} frames, {:.1f} MB\n", file.filename().string(), reader->codec_name, reader->width,
               reader->height, n, double(fs::file_size(file)) / 1e6);

    // Planar 10-bit decoding (what ffmpeg's decoder outputs), reading each sample from the file.
    double best_planes = 1e30;
    for (int run = 0; run < 3; ++run) {
        const auto t0 = Clock::now();
        if (!decode_planes(*reader)) return 1;
        best_planes = std::min(best_planes, seconds_since(t0));
    }
    if (std::getenv("OSTREL_BENCH_PLANES_ONLY")) {
        fmt::print("ostrel prores_decode_frame (10-bit planes): {:7.1f} fps\n", double(n) / best_planes);
        return 0;
    }
    // Whole RGBA frames through the movie interface (8-bit decode and colour conversion).
    double best_rgba = 1e30;
    for (int run = 0; run < 2; ++run) {
        const auto t0 = Clock::now();
        for (std::uint64_t i = 0; i < n; ++i) {
            auto f = video::decode_intra_picture(*reader, reader->presentation_order[i], i);
            if (!f) return fmt::print(stderr, "{}\n", f.error().message()), 1;
        }
        best_rgba = std::min(best_rgba, seconds_since(t0));
    }
    const auto ours_process = bench::best_process_time({bench::self_path(), "--decode", file.string()}, 3);
    const auto theirs = bench::best_process_time({"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin",
                                                  "-threads", "1", "-i", file.string(), "-f", "null", "-"},
                                                 3);
    auto fps = [&](const std::optional<bench::ProcessTime>& t, double bench::ProcessTime::*field) {
        return t ? fmt::format("{:7.1f} fps", double(n) / (t.value().*field)) : fmt::format("{:>11}", "n/a");
    };
    auto ratio = [&](double bench::ProcessTime::*field) {
        return ours_process && theirs ? fmt::format("{:7.2f}x", theirs.value().*field / ours_process.value().*field)
                                      : fmt::format("{:>8}", "n/a");
    };
    using PT = bench::ProcessTime;
    fmt::print("whole processes (best of 3), by wall time and by CPU time:\n");
    fmt::print("  ostrel_video_bench --decode (10-bit planes): {} {}\n", fps(ours_process, &PT::wall),
               fps(ours_process, &PT::cpu));
    fmt::print("  ffmpeg -threads 1 (decode, null output):     {} {}\n", fps(theirs, &PT::wall), fps(theirs, &PT::cpu));
    fmt::print("  ratio (ours / ffmpeg):                        {}    {}\n", ratio(&PT::wall), ratio(&PT::cpu));
    fmt::print("in process, for reference: prores_decode_frame (10-bit planes) {:.1f} fps, decode_intra_picture "
               "(RGBA) {:.1f} fps\n",
               double(n) / best_planes, double(n) / best_rgba);
    return 0;
}
