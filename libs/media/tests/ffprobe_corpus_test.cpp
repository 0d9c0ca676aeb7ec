// Movies written by ffmpeg at test time open, and every track's sample index and
// description equal what ffprobe reports for the same file.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ostrel/media/isobmff/demux.hpp"
#include "ostrel/test_support/test_support.hpp"

namespace ffprobe_corpus_test {

using namespace ostrel::media;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// One batch, run in parallel (ffprobe's descriptions too), so the whole corpus
// costs a few seconds.
constexpr const char* kGenerateScript = R"SH(
set -u
V="-f lavfi -i testsrc=size=64x48:rate=25:duration=0.24"
A="-f lavfi -i sine=frequency=440:sample_rate=48000:duration=0.24"
Q="-hide_banner -loglevel error -y -threads 1"
X264="-c:v libx264 -preset ultrafast -bf 2 -g 3"
ffmpeg $Q $V $A $X264 -c:a aac -b:a 32k -metadata title="Varnel test" -metadata artist="Someone" -metadata comment="a comment" -metadata date=2024 -metadata:s:a:0 language=fra mp4_h264_aac.mp4 &
ffmpeg $Q $V $A $X264 -c:a aac -b:a 32k -metadata title="QT title" -metadata:s:v:0 language=eng mov_h264_aac.mov &
ffmpeg $Q $V $A $X264 -c:a libmp3lame -b:a 32k -movflags +faststart faststart.mp4 &
ffmpeg $Q $V $A $X264 -c:a aac -b:a 32k -movflags frag_keyframe+empty_moov frag_empty_moov.mp4 &
ffmpeg $Q $V $A $X264 -c:a aac -b:a 32k -movflags frag_keyframe frag_moov.mp4 &
ffmpeg $Q $V $A $X264 -c:a aac -b:a 32k -movflags frag_keyframe+empty_moov+separate_moof+default_base_moof frag_separate_moof.mp4 &
ffmpeg $Q $V $A $X264 -c:a aac -b:a 32k -movflags empty_moov -frag_duration 80000 frag_duration.mp4 &
ffmpeg $Q $V $A -c:v mjpeg -q:v 20 -c:a pcm_s16le -timecode 01:00:00:00 timecode.mov &
ffmpeg $Q $V $A -c:v prores_ks -profile:v 0 -c:a pcm_s24le prores.mov &
if ffmpeg -hide_banner -encoders 2>/dev/null | grep -q libx265; then
  ffmpeg $Q -f lavfi -i testsrc=size=64x64:rate=25:duration=0.24 $A -c:v libx265 -preset ultrafast -x265-params log-level=none:pools=1:frame-threads=1 -tag:v hvc1 -c:a libopus -b:a 16k hevc_opus.mp4 &
fi
ffmpeg $Q $A $A $A $A $A -map 0 -map 1 -map 2 -map 3 -map 4 -c:a:0 alac -c:a:1 flac -c:a:2 ac3 -c:a:3 libopus -c:a:4 libmp3lame -strict -2 audio_mix.mp4 &
ffmpeg $Q $A $A $A $A $A $A $A $A -map 0 -map 1 -map 2 -map 3 -map 4 -map 5 -map 6 -map 7 -c:a:0 pcm_s16be -c:a:1 pcm_s24le -c:a:2 pcm_s32be -c:a:3 pcm_f32le -c:a:4 pcm_f64be -c:a:5 pcm_u8 -c:a:6 alac -c:a:7 pcm_s8 audio_pcm.mov &
wait
for f in *.mp4 *.mov; do
  ffprobe -v error -of json -show_entries "packet=stream_index,pts,dts,duration,size,pos,flags:stream=index,codec_name,codec_tag_string,width,height,sample_rate,channels,duration_ts:stream_tags:format_tags" "$f" > "$f.json" &
done
wait
)SH";

std::int64_t num(const json& v) {
    // ffprobe writes some numbers as JSON strings and others as plain numbers, so both forms are
    // accepted. A string that does not start with a number makes stoll throw, which ends the test
    // with an error.
    return v.is_string() ? std::stoll(v.get<std::string>()) : v.get<std::int64_t>();
}

// ffprobe's short codec names.
std::string codec_name(const SampleEntry& e) {
    // std::visit needs an overload for each alternative of the configuration variant, so a newly
    // added codec type does not compile until it gets a name here.
    struct Visitor {
        std::string operator()(const AvcConfig&) const { return "h264"; }
        std::string operator()(const HevcConfig&) const { return "hevc"; }
        std::string operator()(const Av1Config&) const { return "av1"; }
        std::string operator()(const VpConfig&) const { return "vp9"; }
        std::string operator()(const ProResCodec&) const { return "prores"; }
        std::string operator()(const JpegCodec&) const { return "mjpeg"; }
        std::string operator()(const DnxhdCodec&) const { return "dnxhd"; }
        std::string operator()(const ApvConfig&) const { return "apv"; }
        std::string operator()(const AacConfig&) const { return "aac"; }
        std::string operator()(const Mp3Codec&) const { return "mp3"; }
        std::string operator()(const PcmFormat& p) const {
            // For example, signed 24-bit little-endian samples give pcm_s24le. Byte order means
            // nothing for single bytes, so 8-bit formats stay without a suffix, as in pcm_u8.
            std::string s = fmt::format("pcm_{}{}", p.is_float ? 'f' : p.is_signed ? 's' : 'u', p.bits_per_sample);
            if (p.bits_per_sample > 8) s += p.big_endian ? "be" : "le";
            return s;
        }
        std::string operator()(const AlacCodec&) const { return "alac"; }
        std::string operator()(const OpusConfig&) const { return "opus"; }
        std::string operator()(const FlacConfig&) const { return "flac"; }
        std::string operator()(const Ac3Codec&) const { return "ac3"; }
        std::string operator()(const Eac3Codec&) const { return "eac3"; }
        // ffprobe gives no codec name for a timecode track, and compare_stream reads a missing
        // name as an empty string, so the two match. The "?" below is meant to match nothing, so
        // an unrecognised entry fails the comparison.
        std::string operator()(const TimecodeConfig&) const { return ""; }
        std::string operator()(const UnknownCodec&) const { return "?"; }
    };
    return std::visit(Visitor{}, e.config);
}

// ffprobe shows unprintable vendor bytes as "[n]".
std::string vendor_text(FourCc c) {
    std::string s;
    // Goes from the highest byte to the lowest, the order in which the code stands in the file. A
    // vendor of zero becomes "[0][0][0][0]".
    for (int shift = 24; shift >= 0; shift -= 8) {
        const auto b = std::uint8_t(c.value >> shift);
        s += (b >= 0x20 && b < 0x7F) ? std::string(1, char(b)) : fmt::format("[{}]", b);
    }
    return s;
}

std::string timecode_text(const TimecodeConfig& tc) {
    // A frame count of 0 is raised to 1 so that the divisions below are defined. With 25 frames
    // per second, start frame 90000 gives 90000 / (25 * 3600) = 1 hour and zeros for the rest, so
    // 01:00:00:00. Hours wrap at 24, and flag bit 0 puts a semicolon before the frames.
    const std::uint32_t fps = std::max<std::uint32_t>(tc.number_of_frames, 1);
    const std::uint32_t f = tc.start_frame.value_or(0);
    return fmt::format("{:02}:{:02}:{:02}{}{:02}", f / (fps * 3600) % 24, f / (fps * 60) % 60, f / fps % 60,
                       (tc.flags & 1) ? ';' : ':', f % fps);
}

// Movie-level metadata keys as ffprobe names them.
const std::map<std::string, std::string>& tag_names() {
    // Keys are in the form the demuxer returns, with the 0xA9 byte as the UTF-8 pair C2 A9. Some
    // literals are split because letters such as A, c or d would be read as part of the hex
    // escape. compare_format fails on a key that is not listed, so new tags in the script need a
    // line here.
    static const std::map<std::string, std::string> m = {
        {"\xC2\xA9nam", "title"},   {"\xC2\xA9" "ART", "artist"}, {"\xC2\xA9" "cmt", "comment"},
        {"\xC2\xA9" "day", "date"}, {"\xC2\xA9too", "encoder"},   {"\xC2\xA9swr", "encoder"},
        {"\xC2\xA9" "alb", "album"}, {"\xC2\xA9gen", "genre"},    {"desc", "description"},
        {"cprt", "copyright"},
    };
    return m;
}

// Each instance checks one movie file, whose name is the parameter. The folder and the skip reason
// are static because they are set once for the suite, before any fixture object exists, and the
// test body reads them.
class FfprobeCorpus : public ::testing::TestWithParam<std::string> {
protected:
    // CTest runs every case in its own process: the first one generates the
    // corpus under a lock, the others reuse it. The folder name carries a hash of
    // the script, so a changed script makes a fresh corpus.
    static void SetUpTestSuite() {
        if (!ostrel::test::have_tool("ffmpeg") || !ostrel::test::have_tool("ffprobe")) {
            // The reason is just stored here; the test body reports the skip for its own case.
            skip_reason_ = "ffmpeg or ffprobe is not installed";
            return;
        }
        // The user id keeps accounts that share the temporary directory apart, since one could not
        // write into a folder owned by another.
        dir_ = fs::temp_directory_path() /
               fmt::format("ostrel-media-corpus-{:016x}-{}", std::hash<std::string_view>{}(kGenerateScript), ::getuid());
        fs::create_directories(dir_);
        // O_CLOEXEC keeps the descriptor out of the shell and the ffmpeg processes it starts. An
        // inherited copy would go on holding the lock after this process closes its own.
        const int lock = ::open((dir_ / ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
        // Blocks until another process that is generating the corpus has finished. The marker is
        // looked up after this, under the lock, so a process that waited finds the finished files
        // and does not generate them again.
        if (lock >= 0) ::flock(lock, LOCK_EX);
        if (!fs::exists(dir_ / ".complete")) {
            std::ofstream(dir_ / "gen.sh") << kGenerateScript;
            // The script ends with a bare wait, which returns 0 even if a background ffmpeg
            // failed. Success here therefore means that the batch ran to its end; a movie that was
            // not written is noticed by the test for that file.
            if (std::system(fmt::format("cd '{}' && /bin/bash gen.sh", dir_.string()).c_str()) == 0) {
                // Written last, so a run that was interrupted leaves no marker and the next
                // process generates the corpus again instead of using half of it.
                std::ofstream(dir_ / ".complete") << "ok\n";
            }
        }
        if (lock >= 0) ::close(lock);
    }
    static inline fs::path dir_;
    static inline std::string skip_reason_;
};

// A missing key is recorded as a failure, and 0 is returned so that the comparison goes on and
// reports the remaining differences too. The text in at tells which track and sample it was.
std::int64_t field(const json& p, const char* key, const std::string& at) {
    if (!p.contains(key)) {
        ADD_FAILURE() << at << ": ffprobe gives no " << key;
        return 0;
    }
    return num(p.at(key));
}

// The container's duration of packet i as ffprobe reports it. ffprobe replaces
// the stored duration of some AAC packets (the priming-extended first and the
// cut last sample of ffmpeg's fragmented files) with the codec frame length, or
// leaves it out; its own dts steps and the stream's duration_ts still carry the
// container's value.
std::optional<std::int64_t> container_duration(const std::vector<json>& pk, std::size_t i, bool fragmented,
                                               std::int64_t duration_ts) {
    const bool has = pk[i].contains("duration");
    if (i + 1 < pk.size()) {
        // For all but the last packet the distance to the next decode time is the container's
        // duration: steps from 0 to 1024 give 1024, whatever the packet's own duration says.
        const std::int64_t step = num(pk[i + 1].at("dts")) - num(pk[i].at("dts"));
        if (has && num(pk[i].at("duration")) == step) return step;
        return step;
    }
    // The last packet has no successor, so its duration is what remains of the stream. With a
    // stream duration of 11520, a first dts of -1024 and a last one of 9216, that is 11520 - 10240
    // = 1280.
    if (fragmented) return duration_ts - (num(pk[i].at("dts")) - num(pk[0].at("dts")));
    if (has) return num(pk[i].at("duration"));
    // With no value to compare against, the caller leaves out the duration check for this packet.
    return std::nullopt;
}

void compare_packets(const MovieTrack& t, const std::vector<json>& pk, bool fragmented, std::int64_t duration_ts,
                     const std::string& where) {
    // ffprobe reports times after applying the edit list, while the samples keep plain media
    // times. Adding the offset lines them up: with an offset of -1024 a sample at decode time 0
    // has to appear at -1024.
    const std::int64_t shift = t.presentation_offset;
    if (t.pcm_chunked) {
        // Our PCM entries hold whole chunks; ffprobe cuts them into packets. Each
        // entry must be exactly a run of consecutive packets.
        std::size_t p = 0;
        for (std::size_t i = 0; i < t.samples.size(); ++i) {
            const MovieSample& s = t.samples[i];
            const std::string at = fmt::format("{} PCM entry {}", where, i);
            // Has to be an assertion because the next lines index the packet list. It returns from
            // this function alone, so compare_format still runs afterwards.
            ASSERT_LT(p, pk.size()) << at;
            EXPECT_EQ(field(pk[p], "pos", at), std::int64_t(s.offset)) << at;
            EXPECT_EQ(field(pk[p], "dts", at), s.decode_time + shift) << at;
            EXPECT_EQ(field(pk[p], "pts", at), s.composition_time + shift) << at;
            std::uint64_t bytes = 0, duration = 0;
            // Takes packets until the entry's size is reached. A packet that reaches past the end
            // of the entry makes the byte sum too large, which the check after the loop reports.
            while (p < pk.size() && bytes < s.size) {
                EXPECT_EQ(std::uint64_t(field(pk[p], "pos", at)), s.offset + bytes) << at << " packet " << p;
                // The first character of the flags is K for a key packet. The default "_" keeps
                // the index valid when the field is missing and then counts as not a key packet.
                EXPECT_EQ(pk[p].value("flags", std::string("_"))[0], 'K') << at << " packet " << p;
                bytes += std::uint64_t(field(pk[p], "size", at));
                duration += std::uint64_t(field(pk[p], "duration", at));
                ++p;
            }
            EXPECT_EQ(bytes, s.size) << at;
            EXPECT_EQ(duration, s.duration) << at;
            EXPECT_TRUE(s.is_sync) << at;
        }
        // Packets left over here would mean that the demuxer lost data at the end of the track.
        EXPECT_EQ(p, pk.size()) << where;
        return;
    }
    // The loop below indexes both lists with the same number, so unequal lengths have to stop the
    // comparison first.
    ASSERT_EQ(pk.size(), t.samples.size()) << where;
    for (std::size_t i = 0; i < pk.size(); ++i) {
        const MovieSample& s = t.samples[i];
        const json& p = pk[i];
        const std::string at = fmt::format("{} sample {}", where, i);
        EXPECT_EQ(field(p, "pos", at), std::int64_t(s.offset)) << at;
        EXPECT_EQ(field(p, "size", at), std::int64_t(s.size)) << at;
        EXPECT_EQ(field(p, "dts", at), s.decode_time + shift) << at;
        EXPECT_EQ(field(p, "pts", at), s.composition_time + shift) << at;
        if (auto d = container_duration(pk, i, fragmented, duration_ts)) {
            EXPECT_EQ(*d, std::int64_t(s.duration)) << at;
        }
        if (p.contains("duration") && i + 1 < pk.size() &&
            num(p.at("duration")) == num(pk[i + 1].at("dts")) - num(p.at("dts"))) {
            EXPECT_EQ(num(p.at("duration")), std::int64_t(s.duration)) << at;
        }
        EXPECT_EQ(p.value("flags", std::string("_"))[0] == 'K', s.is_sync) << at;
    }
}

void compare_stream(const MovieTrack& t, const json& st, const std::string& where) {
    // The stream is compared with the first sample entry, so there must be one; a track with
    // several descriptions has just that one checked.
    ASSERT_FALSE(t.sample_entries.empty()) << where;
    const SampleEntry& e = t.sample_entries[0];
    // A stream without tags gets an empty object, so the lookups below fall back to their defaults
    // instead of throwing.
    const json tags = st.value("tags", json::object());
    EXPECT_EQ(st.value("codec_name", std::string()), codec_name(e)) << where;
    EXPECT_EQ(st.value("codec_tag_string", std::string()), e.fourcc.text()) << where;
    // ffprobe leaves out an undetermined language of a QuickTime track.
    EXPECT_EQ(tags.value("language", std::string("und")), t.language) << where;
    EXPECT_EQ(tags.value("handler_name", std::string()), t.handler_name) << where;
    if (e.visual) {
        EXPECT_EQ(num(st.at("width")), e.visual->width) << where;
        EXPECT_EQ(num(st.at("height")), e.visual->height) << where;
        EXPECT_EQ(tags.value("vendor_id", std::string()), vendor_text(e.visual->vendor)) << where;
        EXPECT_EQ(tags.value("encoder", std::string()), e.visual->compressor_name) << where;
    }
    if (e.audio) {
        // ffprobe describes the stream as the codec configuration does where it
        // carries the layout (ffmpeg writes 2 channels into every ISO audio entry).
        std::int64_t channels = e.audio->channel_count;
        std::int64_t rate = std::int64_t(e.audio->sample_rate);
        if (const auto* aac = std::get_if<AacConfig>(&e.config)) {
            // A configuration of 0 means that the channel layout is not given by this number, so
            // the count from the container entry stays. A missing sample rate is handled the same
            // way.
            if (aac->channel_configuration) channels = aac->channel_configuration;
            if (aac->sample_rate) rate = aac->sample_rate;
        } else if (const auto* opus = std::get_if<OpusConfig>(&e.config)) {
            // The rate is left as the container entry gives it; the configuration replaces the
            // channel count alone.
            channels = opus->output_channel_count;
        } else if (const auto* flac = std::get_if<FlacConfig>(&e.config)) {
            channels = flac->channels;
            rate = flac->sample_rate;
        } else if (const auto* ac3 = std::get_if<Ac3Codec>(&e.config); ac3 && ac3->dac3.size() >= 2) {
            // dac3: fscod(2) bsid(5) bsmod(3) acmod(3) lfeon(1)
            static constexpr int kAcmodChannels[8] = {2, 1, 2, 3, 3, 4, 4, 5};
            // Joins the second and third byte, so the two low bits of bsmod are on top, acmod sits
            // at bits 13 to 11 and lfeon at bit 10. A second byte of 0x3C gives acmod 7 and lfeon
            // 1, so 5 + 1 = 6 channels; 0x08 gives acmod 1, which is mono. The fields all lie in
            // the second byte, so a missing third one does no harm.
            const unsigned bits = (unsigned(ac3->dac3[1]) << 8) | (ac3->dac3.size() > 2 ? ac3->dac3[2] : 0);
            channels = kAcmodChannels[(bits >> 11) & 7] + ((bits >> 10) & 1);
        }
        EXPECT_EQ(num(st.at("sample_rate")), rate) << where;
        // MP3 keeps its channel mode in every frame header, not in the entry.
        if (!std::holds_alternative<Mp3Codec>(e.config)) {
            EXPECT_EQ(num(st.at("channels")), channels) << where;
        }
        EXPECT_EQ(tags.value("vendor_id", std::string()), vendor_text(e.audio->vendor)) << where;
    }
    if (const auto* tc = std::get_if<TimecodeConfig>(&e.config)) {
        // The start frame is read from the track's first media sample, so this also shows that the
        // demuxer followed the chunk offset to the right place.
        ASSERT_TRUE(tc->start_frame.has_value()) << where;
        EXPECT_EQ(tags.value("timecode", std::string()), timecode_text(*tc)) << where;
    }
}

void compare_format(const Movie& m, const json& tags, const std::string& where) {
    EXPECT_EQ(tags.value("major_brand", std::string()), m.major_brand.text()) << where;
    EXPECT_EQ(tags.value("minor_version", std::string()), std::to_string(m.minor_version)) << where;
    // ffprobe prints the compatible brands as one string without separators, so the four-character
    // codes are joined the same way. This checks their order too.
    std::string brands;
    for (FourCc b : m.compatible_brands) brands += b.text();
    EXPECT_EQ(tags.value("compatible_brands", std::string()), brands) << where;
    std::size_t ours = 0;
    for (const MetadataEntry& e : m.metadata) {
        const auto name = tag_names().find(e.key);
        // Returns before name is dereferenced, since an unknown key leaves it at the end of the
        // map.
        ASSERT_NE(name, tag_names().end()) << where << " unexpected key " << e.key;
        EXPECT_EQ(tags.value(name->second, std::string()), e.value) << where << " " << e.key;
        ++ours;
    }
    std::size_t theirs = 0;
    for (const auto& [k, v] : tags.items()) {
        if (k != "major_brand" && k != "minor_version" && k != "compatible_brands") ++theirs;
    }
    // Values were compared from our side alone, so equal counts are needed to show that ffprobe
    // has no tag the demuxer missed. The three ftyp tags are left out because they were compared
    // above. Two entries that map to one name, such as both encoder keys, would count twice on our
    // side and fail here.
    EXPECT_EQ(ours, theirs) << where << " " << tags.dump();
}

TEST_P(FfprobeCorpus, SampleIndexAndDescriptionMatchFfprobe) {
    if (!skip_reason_.empty()) OSTREL_SKIP_WITHOUT_ORACLE(skip_reason_);
    const fs::path file = dir_ / GetParam();
    // The script makes the HEVC movie only when ffmpeg has libx265, so its absence is a skip. Any
    // other missing file means that generation went wrong and must fail, or a broken script would
    // pass unnoticed.
    if (!fs::exists(file)) {
        if (GetParam() == "hevc_opus.mp4") OSTREL_SKIP_WITHOUT_ORACLE("ffmpeg has no HEVC encoder (libx265)");
        FAIL() << "ffmpeg did not write " << file;
    }
    auto source = FileSource::open(file);
    ASSERT_TRUE(source) << source.error().text;
    auto movie = probe_movie_boxes(SharedByteSource(*source));
    ASSERT_TRUE(movie) << movie.error().message();

    std::ifstream probe(file.string() + ".json");
    ASSERT_TRUE(probe) << "ffprobe did not describe " << file;
    const json j = json::parse(probe);
    const auto& streams = j.at("streams");
    // Tracks and streams are matched by position, so the counts must agree before they are indexed
    // together.
    ASSERT_EQ(streams.size(), movie->tracks.size());
    std::vector<std::vector<json>> packets(streams.size());
    // ffprobe lists the packets of all streams in one array. Appending them by stream index keeps
    // the order within each stream, which the comparison with the sample index needs. An index out
    // of range throws.
    for (const json& p : j.at("packets")) packets.at(std::size_t(num(p.at("stream_index")))).push_back(p);

    for (std::size_t i = 0; i < movie->tracks.size(); ++i) {
        const std::string where = fmt::format("{} track {}", GetParam(), i);
        compare_stream(movie->tracks[i], streams[i], where);
        // Needed for the last sample of a fragmented track; a stream that does not state it gets
        // 0.
        const std::int64_t duration_ts = streams[i].contains("duration_ts") ? num(streams[i].at("duration_ts")) : 0;
        compare_packets(movie->tracks[i], packets[i], movie->fragment_count > 0, duration_ts, where);
    }
    compare_format(*movie, j.at("format").value("tags", json::object()), GetParam());
    // True for names that start with frag_. Without this a movie whose fragments went unnoticed
    // would be compared by the rules for unfragmented files.
    if (GetParam().rfind("frag_", 0) == 0) {
        EXPECT_TRUE(movie->is_fragmented);
        EXPECT_GT(movie->fragment_count, 0u);
    }
}

// These names must equal the output names in the script. A movie added in one place alone is
// either generated and not tested, or reported as not written.
INSTANTIATE_TEST_SUITE_P(Movies, FfprobeCorpus,
                         ::testing::Values("mp4_h264_aac.mp4", "mov_h264_aac.mov", "faststart.mp4",
                                           "frag_empty_moov.mp4", "frag_moov.mp4", "frag_separate_moof.mp4",
                                           "frag_duration.mp4", "timecode.mov", "prores.mov", "hevc_opus.mp4",
                                           "audio_mix.mp4", "audio_pcm.mov"),
                         [](const auto& info) {
                             // Test names may contain just letters, digits and underscores, so
                             // mp4_h264_aac.mp4 becomes mp4_h264_aac_mp4. File names that differ
                             // only in such characters would collide.
                             std::string n = info.param;
                             for (char& c : n) {
                                 // The cast is needed because isalnum is undefined for negative
                                 // values, which a plain char can hold.
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             }
                             return n;
                         });

}  // namespace
}  // namespace ffprobe_corpus_test
