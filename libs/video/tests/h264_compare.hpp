#pragma once
// Our H.264 decode of a file beside ffmpeg's, for the conformance tests and
// for `h264dec --compare`: reading a file (Annex B stream or a movie's first
// H.264 track) through H264Decoder, per-picture MD5s, ffmpeg's frames and
// digests through a pipe, and the first frame, plane and macroblock where the
// two decodes part.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "ostrel/media/isobmff/demux.hpp"
#include "ostrel/video/h264/access_unit.hpp"
#include "ostrel/video/h264/decoder.hpp"

namespace h264test {

using ostrel::video::h264::H264Decoder;
using ostrel::video::h264::Picture;

// MD5 (RFC 1321), for comparing decoded pictures with reference digests.
class Md5 {
public:
    void update(const std::uint8_t* p, std::size_t n) {
        total_ += n;
        while (n > 0) {
            const std::size_t take = std::min(n, std::size_t(64) - fill_);
            std::memcpy(buf_.data() + fill_, p, take);
            fill_ += take;
            p += take;
            n -= take;
            if (fill_ == 64) {
                block(buf_.data());
                fill_ = 0;
            }
        }
    }
    void update(const std::vector<std::uint8_t>& v) { update(v.data(), v.size()); }
    // The digest as 32 lower-case hex digits; the object is used up.
    std::string hex() {
        const std::uint64_t bits = total_ * 8;
        const std::uint8_t pad = 0x80;
        update(&pad, 1);
        const std::uint8_t zero = 0;
        while (fill_ != 56) update(&zero, 1);
        std::uint8_t len[8];
        for (int i = 0; i < 8; ++i) len[i] = std::uint8_t(bits >> (8 * i));
        update(len, 8);
        static const char* digits = "0123456789abcdef";
        std::string out;
        for (std::uint32_t v : h_)
            for (int i = 0; i < 4; ++i) {
                const std::uint8_t b = std::uint8_t(v >> (8 * i));
                out += digits[b >> 4];
                out += digits[b & 15];
            }
        return out;
    }

private:
    static std::uint32_t rotl(std::uint32_t x, int c) { return (x << c) | (x >> (32 - c)); }
    void block(const std::uint8_t* p) {
        static const std::uint32_t k[64] = {
            0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
            0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
            0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
            0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
            0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
            0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
            0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
            0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
        static const int r[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                                  5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                                  4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                                  6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
        std::uint32_t w[16];
        for (int i = 0; i < 16; ++i)
            w[i] = std::uint32_t(p[4 * i]) | (std::uint32_t(p[4 * i + 1]) << 8) | (std::uint32_t(p[4 * i + 2]) << 16) |
                   (std::uint32_t(p[4 * i + 3]) << 24);
        std::uint32_t a = h_[0], b = h_[1], c = h_[2], d = h_[3];
        for (int i = 0; i < 64; ++i) {
            std::uint32_t f;
            int g;
            if (i < 16) {
                f = (b & c) | (~b & d);
                g = i;
            } else if (i < 32) {
                f = (d & b) | (~d & c);
                g = (5 * i + 1) % 16;
            } else if (i < 48) {
                f = b ^ c ^ d;
                g = (3 * i + 5) % 16;
            } else {
                f = c ^ (b | ~d);
                g = (7 * i) % 16;
            }
            const std::uint32_t t = d;
            d = c;
            c = b;
            b = b + rotl(a + f + k[i] + w[g], r[i]);
            a = t;
        }
        h_[0] += a;
        h_[1] += b;
        h_[2] += c;
        h_[3] += d;
    }
    std::array<std::uint32_t, 4> h_{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    std::array<std::uint8_t, 64> buf_{};
    std::size_t fill_ = 0;
    std::uint64_t total_ = 0;
};

// The planes of one picture as packed planar 4:2:0 (Y, Cb, Cr) into `m`, line
// by line (the picture may share its decoded frame, whose lines are longer).
inline void update_picture(Md5& m, const Picture& p) {
    using namespace ostrel::video::h264;
    for (std::uint32_t y = 0; y < p.height; ++y) m.update(picture_luma(p) + y * p.luma_stride, p.width);
    for (const std::uint8_t* plane : {picture_cb(p), picture_cr(p)})
        for (std::uint32_t y = 0; y < p.chroma_height; ++y) m.update(plane + y * p.chroma_stride, p.chroma_width);
}

// The MD5 of one picture as packed planar 4:2:0 (Y, Cb, Cr), as ffmpeg's
// framemd5 computes it for a yuv420p frame.
inline std::string picture_md5(const Picture& p) {
    Md5 m;
    update_picture(m, p);
    return m.hex();
}

inline std::size_t yuv420_bytes(std::uint32_t w, std::uint32_t h) {
    const std::size_t cw = w - w / 2, ch = h - h / 2;
    return std::size_t(w) * h + 2 * cw * ch;
}

// ---- Our decode ---------------------------------------------------------------

// Where the display window starts in the coded picture (luma samples), so
// that a difference can be named by the macroblock that holds it.
struct CropOrigin {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
};

inline CropOrigin crop_origin(const H264Decoder& d) {
    const auto& sps = d.active_sps();
    if (!sps || !sps->frame_cropping_flag) return {};
    // 4:2:0 frames: CropUnitX = CropUnitY = 2.
    return {2 * sps->frame_crop_left_offset, 2 * sps->frame_crop_top_offset};
}

struct DecodeRun {
    std::size_t pictures = 0;
    std::size_t samples = 0;
    bool movie = false;
    std::vector<std::string> errors;  // "sample N: <message>", in order
    std::string failure;              // the file could not be read at all
};

using PictureSink = std::function<void(const Picture&, const H264Decoder&)>;

// Decodes FILE with H264Decoder: the first H.264 video track of an MP4/MOV
// movie (avcC, length-prefixed samples, tags = sample index), or else an Annex
// B stream cut into access units (tags = access unit index). `setup` runs on
// the new decoder before anything is fed to it.
inline DecodeRun decode_file(const std::filesystem::path& path, const PictureSink& sink,
                             const std::function<void(H264Decoder&)>& setup = {}) {
    namespace media = ostrel::media;
    DecodeRun run;
    auto source = media::FileSource::open(path);
    if (!source) {
        run.failure = fmt::format("cannot open {}: {}", path.string(), source.error().text);
        return run;
    }
    H264Decoder decoder;
    if (setup) setup(decoder);
    auto emit = [&](const std::vector<ostrel::video::h264::Picture>& pictures) {
        for (const auto& p : pictures) {
            ++run.pictures;
            if (sink) sink(p, decoder);
        }
    };
    auto take = [&](auto result, std::uint64_t index) {
        ++run.samples;
        if (result) {
            emit(*result);
            return;
        }
        run.errors.push_back(fmt::format("sample {}: {}", index, result.error().message()));
        // Pictures finished in a failing call wait for the next one; collect
        // them now so a run of damaged samples cannot pile them up.
        if (auto held = decoder.decode_sample({}, index)) emit(*held);
    };

    auto movie = media::probe_movie_boxes(*source.value());
    if (movie) {
        const media::MovieTrack* track = nullptr;
        const media::AvcConfig* avc = nullptr;
        for (const auto& t : movie->tracks) {
            if (t.kind != media::HandlerKind::Video || t.sample_entries.empty()) continue;
            avc = std::get_if<media::AvcConfig>(&t.sample_entries[0].config);
            if (avc) {
                track = &t;
                break;
            }
        }
        if (!track) {
            run.failure = fmt::format("{} has no H.264 video track", path.string());
            return run;
        }
        run.movie = true;
        auto configured = decoder.configure(media::build_avcc(*avc));
        if (!configured) {
            run.failure = fmt::format("avcC: {}", configured.error().message());
            return run;
        }
        if (const auto& v = track->sample_entries[0].visual) decoder.set_declared_size(v->width, v->height);
        std::vector<std::uint8_t> buf;
        for (std::size_t i = 0; i < track->samples.size(); ++i) {
            const auto& s = track->samples[i];
            buf.resize(s.size);
            if (!source.value()->read_at(s.offset, buf)) {
                run.failure = fmt::format("cannot read sample {}", i);
                return run;
            }
            take(decoder.decode_sample(buf, i), i);
        }
    } else {
        // The stream read a window at a time into one reused buffer, as a
        // player reads it (a whole-file buffer costs fresh pages and a cold
        // pass more than decoding a fast stream). Every access unit but the
        // window's last is complete; the last moves to the buffer's front and
        // is split again with the next window (or taken whole at the end).
        constexpr std::size_t kWindow = std::size_t(1) << 20;
        const std::uint64_t length = source.value()->len();
        std::vector<std::uint8_t> buffer;
        std::size_t held = 0, index = 0;
        for (std::uint64_t offset = 0; offset < length || held > 0;) {
            const std::size_t n = std::size_t(std::min<std::uint64_t>(kWindow, length - offset));
            if (buffer.size() < held + n) buffer.resize(held + n);
            if (n > 0 && !source.value()->read_at(offset, std::span<std::uint8_t>(buffer.data() + held, n))) {
                run.failure = fmt::format("cannot read {}", path.string());
                return run;
            }
            offset += n;
            const bool end = offset >= length;
            const std::span<const std::uint8_t> data(buffer.data(), held + n);
            const auto units = ostrel::video::h264::split_access_units(data);
            const std::size_t complete = end ? units.size() : units.empty() ? 0 : units.size() - 1;
            for (std::size_t i = 0; i < complete; ++i, ++index) take(decoder.decode_sample(units[i], index), index);
            if (end) break;
            // Keep from the last unit's start on (everything when no unit has begun yet).
            const std::size_t keep_from = complete < units.size() ? std::size_t(units[complete].data() - data.data()) : 0;
            held = data.size() - keep_from;
            std::memmove(buffer.data(), buffer.data() + keep_from, held);
        }
    }
    for (const auto& p : decoder.flush()) {
        ++run.pictures;
        if (sink) sink(p, decoder);
    }
    if (auto e = decoder.take_error()) run.errors.push_back(fmt::format("after flush: {}", e->message()));
    return run;
}

// ---- ffmpeg's decode ----------------------------------------------------------

inline std::string shell_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// The options every ffmpeg oracle run uses: one thread, every decoded frame
// passed on unchanged (no frame-rate conversion), no pixel format change (a
// full-range stream stays yuvj420p, whose layout is that of yuv420p).
inline std::string ffmpeg_decode_command(const std::filesystem::path& file, const std::string& format) {
    return fmt::format("ffmpeg -nostdin -v error -threads 1 -i {} -map 0:v:0 -vsync passthrough -f {} - 2>/dev/null",
                       shell_quote(file.string()), format);
}

// ffmpeg's per-frame MD5s (`-f framemd5`) of FILE's first video stream, in
// output order.
inline std::vector<std::string> ffmpeg_frame_md5s(const std::filesystem::path& file) {
    std::vector<std::string> out;
    if (FILE* p = popen(ffmpeg_decode_command(file, "framemd5").c_str(), "r")) {
        char line[512];
        while (std::fgets(line, sizeof line, p)) {
            if (line[0] == '#') continue;
            std::string s(line);
            while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
            const auto comma = s.rfind(',');
            if (comma == std::string::npos) continue;
            out.push_back(s.substr(s.find_first_not_of(' ', comma + 1)));
        }
        pclose(p);
    }
    return out;
}

// ffmpeg's decoded frames of FILE as packed planar 4:2:0, read one at a time
// from a pipe (so long streams need no memory for all of them).
class FfmpegFrames {
public:
    explicit FfmpegFrames(const std::filesystem::path& file) {
        std::string dims;
        const std::string probe = fmt::format(
            "ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0 {} 2>/dev/null",
            shell_quote(file.string()));
        if (FILE* p = popen(probe.c_str(), "r")) {
            char buf[128];
            while (std::fgets(buf, sizeof buf, p)) dims += buf;
            pclose(p);
        }
        if (std::sscanf(dims.c_str(), "%u,%u", &width_, &height_) != 2) width_ = height_ = 0;
        pipe_ = popen(ffmpeg_decode_command(file, "rawvideo").c_str(), "r");
    }
    ~FfmpegFrames() {
        if (pipe_) pclose(pipe_);
    }
    FfmpegFrames(const FfmpegFrames&) = delete;
    FfmpegFrames& operator=(const FfmpegFrames&) = delete;

    bool ok() const { return pipe_ && width_ > 0 && height_ > 0; }
    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }

    // The next frame; false at the end of ffmpeg's output.
    bool next(std::vector<std::uint8_t>& frame) {
        if (!ok()) return false;
        frame.resize(yuv420_bytes(width_, height_));
        return std::fread(frame.data(), 1, frame.size(), pipe_) == frame.size();
    }

private:
    FILE* pipe_ = nullptr;
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
};

// ---- Where two decodes part -----------------------------------------------------

struct FrameDifference {
    std::size_t frame = 0;  // output order
    std::uint64_t tag = 0;
    std::int32_t poc = 0;
    int plane = 0;          // 0 Y, 1 Cb, 2 Cr: the first plane that differs in the macroblock below
    std::uint32_t mb_x = 0;  // the first differing macroblock in raster order, in the coded picture
    std::uint32_t mb_y = 0;
    std::uint32_t x = 0;  // its first differing sample, in the plane of the cropped picture
    std::uint32_t y = 0;
    int ours = 0;
    int theirs = 0;
    std::array<bool, 3> planes_differ{};  // in that macroblock
    std::size_t differing_mbs = 0;        // in the whole frame, any plane
    std::size_t total_mbs = 0;

    static const char* plane_name(int p) { return p == 0 ? "Y" : p == 1 ? "Cb" : "Cr"; }

    std::string text() const {
        std::string planes;
        for (int p = 0; p < 3; ++p)
            if (planes_differ[p]) planes += std::string(planes.empty() ? "" : " ") + plane_name(p);
        return fmt::format(
            "frame {} (tag {}, POC {}) differs: first macroblock ({}, {}) [planes {}], {} sample ({}, {}) ours {} "
            "ffmpeg {}; {} of {} macroblocks differ",
            frame, tag, poc, mb_x, mb_y, planes, plane_name(plane), x, y, ours, theirs, differing_mbs, total_mbs);
    }
};

// Compares one of our pictures with ffmpeg's frame of the same size (packed
// planar 4:2:0). `crop` places the picture in the coded frame, so that
// macroblock positions are those of the stream.
inline std::optional<FrameDifference> compare_picture(const Picture& p, std::span<const std::uint8_t> ref,
                                                      std::size_t frame, CropOrigin crop = {}) {
    const std::uint32_t w = p.width, h = p.height, cw = p.chroma_width, ch = p.chroma_height;
    if (ref.size() < yuv420_bytes(w, h) || p.luma.size() < std::size_t(w) * h ||
        p.cb.size() < std::size_t(cw) * ch || p.cr.size() < std::size_t(cw) * ch)
        return std::nullopt;
    const std::uint32_t mbs_w = (crop.x + w + 15) / 16, mbs_h = (crop.y + h + 15) / 16;
    std::vector<std::uint8_t> differs(std::size_t(mbs_w) * mbs_h, 0);
    std::optional<FrameDifference> first;
    std::uint64_t first_key = ~std::uint64_t(0);
    const std::uint8_t* planes_ref[3] = {ref.data(), ref.data() + std::size_t(w) * h,
                                         ref.data() + std::size_t(w) * h + std::size_t(cw) * ch};
    const std::uint8_t* planes_ours[3] = {p.luma.data(), p.cb.data(), p.cr.data()};
    for (int plane = 0; plane < 3; ++plane) {
        const std::uint32_t pw = plane ? cw : w, ph = plane ? ch : h;
        const std::uint32_t mb_size = plane ? 8 : 16;
        const std::uint32_t ox = plane ? crop.x / 2 : crop.x, oy = plane ? crop.y / 2 : crop.y;
        for (std::uint32_t y = 0; y < ph; ++y) {
            const std::uint8_t* a = planes_ours[plane] + std::size_t(y) * pw;
            const std::uint8_t* b = planes_ref[plane] + std::size_t(y) * pw;
            if (std::memcmp(a, b, pw) == 0) continue;
            for (std::uint32_t x = 0; x < pw; ++x) {
                if (a[x] == b[x]) continue;
                const std::uint32_t mx = (x + ox) / mb_size, my = (y + oy) / mb_size;
                differs[std::size_t(my) * mbs_w + mx] = 1;
                const std::uint64_t key = std::uint64_t(my) * mbs_w + mx;
                if (key < first_key) {
                    first_key = key;
                    first = FrameDifference{};
                    first->plane = plane;
                    first->mb_x = mx;
                    first->mb_y = my;
                    first->x = x;
                    first->y = y;
                    first->ours = a[x];
                    first->theirs = b[x];
                }
                if (key == first_key) first->planes_differ[plane] = true;
            }
        }
    }
    if (!first) return std::nullopt;
    first->frame = frame;
    first->tag = p.tag;
    first->poc = p.poc;
    first->total_mbs = differs.size();
    first->differing_mbs = std::size_t(std::count(differs.begin(), differs.end(), std::uint8_t(1)));
    return first;
}

// The samples of the first differing macroblock in its first differing plane,
// ours beside ffmpeg's, differing samples marked with '*'.
inline std::string macroblock_dump(const Picture& p, std::span<const std::uint8_t> ref, const FrameDifference& d,
                                   CropOrigin crop = {}) {
    const int plane = d.plane;
    const std::uint32_t w = p.width, h = p.height, cw = p.chroma_width, ch = p.chroma_height;
    const std::uint32_t pw = plane ? cw : w, ph = plane ? ch : h;
    const std::uint32_t n = plane ? 8 : 16;
    const std::uint32_t ox = plane ? crop.x / 2 : crop.x, oy = plane ? crop.y / 2 : crop.y;
    const std::uint8_t* ours = plane == 0 ? p.luma.data() : plane == 1 ? p.cb.data() : p.cr.data();
    const std::uint8_t* theirs = ref.data() + (plane == 0   ? 0
                                               : plane == 1 ? std::size_t(w) * h
                                                            : std::size_t(w) * h + std::size_t(cw) * ch);
    std::string out = fmt::format("macroblock ({}, {}) {}: ours | ffmpeg\n", d.mb_x, d.mb_y, FrameDifference::plane_name(plane));
    for (std::uint32_t r = 0; r < n; ++r) {
        const std::int64_t y = std::int64_t(d.mb_y) * n + r - oy;
        if (y < 0 || y >= std::int64_t(ph)) continue;
        std::string left, right;
        for (std::uint32_t c = 0; c < n; ++c) {
            const std::int64_t x = std::int64_t(d.mb_x) * n + c - ox;
            if (x < 0 || x >= std::int64_t(pw)) {
                left += "    ";
                right += "    ";
                continue;
            }
            const std::size_t i = std::size_t(y) * pw + std::size_t(x);
            const char mark = ours[i] != theirs[i] ? '*' : ' ';
            left += fmt::format("{:>3}{}", ours[i], mark);
            right += fmt::format("{:>3}{}", theirs[i], mark);
        }
        out += left + "| " + right + "\n";
    }
    return out;
}

struct CompareReport {
    std::size_t ours = 0;    // pictures we output
    std::size_t theirs = 0;  // frames ffmpeg output
    std::size_t compared = 0;
    std::size_t differing = 0;
    std::optional<FrameDifference> first;
    std::string first_dump;
    std::vector<FrameDifference> listed;  // the first `max_listed` differing frames
    std::vector<std::string> errors;      // our decoder's errors
    std::string failure;                  // one side could not decode at all, or sizes disagree

    bool identical() const { return failure.empty() && differing == 0 && ours == theirs; }

    std::string summary() const {
        if (!failure.empty()) return failure;
        std::string s = fmt::format("{} pictures (ffmpeg {}), {} compared, {} differ", ours, theirs, compared, differing);
        if (first) s += "; " + first->text();
        if (!errors.empty()) s += fmt::format("; decoder errors: {} (first: {})", errors.size(), errors.front());
        return s;
    }
};

// Decodes FILE with our decoder and with ffmpeg, frame by frame in output
// order, and reports where they first part.
inline CompareReport compare_with_ffmpeg(const std::filesystem::path& file, std::size_t max_listed = 0) {
    CompareReport rep;
    FfmpegFrames ffmpeg(file);
    if (!ffmpeg.ok()) {
        rep.failure = fmt::format("ffmpeg cannot decode {}", file.string());
        return rep;
    }
    std::vector<std::uint8_t> frame;
    bool ffmpeg_ended = false;
    const auto run = decode_file(file, [&](const Picture& p, const H264Decoder& d) {
        const std::size_t index = rep.ours++;
        if (!rep.failure.empty() || ffmpeg_ended) return;
        if (!ffmpeg.next(frame)) {
            ffmpeg_ended = true;
            return;
        }
        ++rep.theirs;
        if (p.width != ffmpeg.width() || p.height != ffmpeg.height()) {
            rep.failure = fmt::format("frame {}: size {}x{}, ffmpeg {}x{}", index, p.width, p.height, ffmpeg.width(),
                                      ffmpeg.height());
            return;
        }
        ++rep.compared;
        const CropOrigin crop = crop_origin(d);
        auto diff = compare_picture(p, frame, index, crop);
        if (!diff) return;
        ++rep.differing;
        if (!rep.first) {
            rep.first = diff;
            rep.first_dump = macroblock_dump(p, frame, *diff, crop);
        }
        if (rep.listed.size() < max_listed) rep.listed.push_back(*diff);
    });
    if (!run.failure.empty() && rep.failure.empty()) rep.failure = run.failure;
    rep.errors = run.errors;
    if (rep.failure.empty() && !ffmpeg_ended)
        while (ffmpeg.next(frame)) ++rep.theirs;
    if (rep.failure.empty() && rep.theirs == 0) rep.failure = fmt::format("ffmpeg decoded nothing of {}", file.string());
    return rep;
}

}  // namespace h264test
