// Real tools as oracles: files we write are read by ffprobe, ffmpeg and flac;
// our decoder must match ffmpeg on files ffmpeg writes. Fixtures are made at
// test time in a temporary folder.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <algorithm>
#include <functional>
#include <map>
#include <sstream>

#include "ostrel/audio_io/decode.hpp"
#include "ostrel/audio_io/encode.hpp"
#include "ostrel/audio_io/stream_encoder.hpp"
#include "test_util.hpp"

namespace oracle_test {

using namespace ostrel::audio_io;
using audio_test::Bytes;
using audio_test::TempDir;

namespace {

// Each oracle test calls this before anything else, so a machine that lacks either tool skips the
// test and does not fail halfway through it.
bool have_tools() {
  return audio_test::have_tool("ffmpeg") && audio_test::have_tool("ffprobe");
}

// key=value lines of ffprobe for each named file.
std::map<std::string, std::map<std::string, std::string>> probe(const TempDir& dir,
                                                                const std::vector<std::string>& names) {
  // The names are passed relative to the test folder, so each FILE= line echoes exactly the key
  // the caller looks up.
  std::string cmd = "cd " + dir.path().string();
  for (const auto& n : names)
    cmd += " && echo FILE=" + n +
           " && ffprobe -v error -show_entries format=format_name:stream=channels,channel_layout,sample_rate,"
           "duration_ts -of default=nw=1 " + n;
  // The commands are joined with &&, so the first failing probe stops the rest. A map entry
  // appears only once a key line follows its FILE= line, so a file that failed is absent from the
  // result, and the caller's count check notices.
  auto r = audio_test::run(cmd);
  std::map<std::string, std::map<std::string, std::string>> out;
  std::istringstream in(r.out);
  std::string line, file;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    // The split is at the first '=', so a value may itself contain one.
    std::string k = line.substr(0, eq), v = line.substr(eq + 1);
    if (k == "FILE") file = v;
    else out[file][k] = v;
  }
  return out;
}

// What ffmpeg printed about one input. Both strings stay empty if its line was missing or did not
// parse, and the comparison with the expected text then fails.
struct InputInfo {
  std::string format, layout;
};

// Decodes every named file to interleaved f32le beside it (name.raw) in one
// ffmpeg run (one process keeps the suite fast), and returns the container
// and channel layout that ffmpeg reported for each input.
std::map<std::string, InputInfo> ffmpeg_decode_all(const TempDir& dir, const std::vector<std::string>& names) {
  // The bare names matter here too: ffmpeg prints them back in its "from '...'" text, which
  // becomes the map key.
  std::string cmd = "cd " + dir.path().string() + " && ffmpeg -hide_banner -nostdin -y";
  for (const auto& n : names) cmd += " -i " + n;
  // Input i is names[i], because the -i options were added in the same order. Every output
  // therefore selects the first audio stream of its own input by that index.
  for (std::size_t i = 0; i < names.size(); ++i)
    cmd += " -map " + std::to_string(i) + ":a:0 -c:a pcm_f32le -f f32le " + names[i] + ".raw";
  // ffmpeg prints its stream report on stderr, and the parsing below needs that text in r.out.
  auto r = audio_test::run(cmd, true);
  std::map<std::string, InputInfo> out;
  std::istringstream in(r.out);
  std::string line, current;
  while (std::getline(in, line)) {
    if (line.rfind("Input #", 0) == 0) {
      // For "Input #0, wav, from 's16.wav':" c1 is 8 and from is 13. The format is the 3
      // characters at 10, "wav", and the name is the 7 characters at 21, "s16.wav". Format lists
      // such as "mov,mp4" stay whole because their commas have no space after them.
      auto c1 = line.find(", "), from = line.find(", from '");
      if (c1 == std::string::npos || from == std::string::npos) continue;
      current = line.substr(from + 8, line.rfind('\'') - from - 8);
      out[current].format = line.substr(c1 + 2, from - c1 - 2);
    } else if (!current.empty() && line.find("Audio:") != std::string::npos && out[current].layout.empty()) {
      // Only the first Audio line after an input header counts. The output section has such lines
      // too, printed while current still names the last input, and they must not replace that
      // input's layout.
      auto hz = line.find(" Hz, ");
      if (hz == std::string::npos) continue;
      auto rest = line.substr(hz + 5);
      // In "44100 Hz, stereo, s16" the layout is the text between the rate and the next ", ", here
      // "stereo". Layouts such as "5.1(side)" contain no ", " and so are kept whole.
      out[current].layout = rest.substr(0, rest.find(", "));
    }
  }
  return out;
}

// Gives the sample order of ffmpeg's raw output, frame by frame: channels {1, 2} and {3, 4} become
// 1, 3, 2, 4. Every channel must hold at least frames() samples.
std::vector<float> interleave(const DecodedAudio& a) {
  std::vector<float> v;
  const std::size_t n = std::size_t(a.frames());
  v.reserve(n * a.channels.size());
  for (std::size_t i = 0; i < n; ++i)
    for (const auto& c : a.channels) v.push_back(c[i]);
  return v;
}

// Compares bit patterns with no tolerance, so 0.0 and -0.0 differ while equal NaN patterns match.
// The sizes are compared first, which keeps memcmp inside both buffers.
bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * 4) == 0;
}

// What a reader must get back from our integer or float file.
std::vector<float> expected_samples(const DecodedAudio& a, SampleEncoding enc) {
  // Float files must return the input untouched. Integer files return the quantized code scaled
  // back to float.
  if (enc == SampleEncoding::Float32) return interleave(a);
  const unsigned bits = encoding_bits(enc);
  DecodedAudio q = a;
  for (auto& c : q.channels) {
    // Each channel starts from a fresh state, so nothing carries over from the channel before it.
    DitherState st{1, bits, false};
    // A 16-bit code of 16384 becomes 16384 / 32768 = 0.5. The division is done in double, where a
    // 32-bit code and a power-of-two divisor are exact, so only the final cast to float rounds.
    for (float& x : c) x = float(double(st.quantize(x)) / std::ldexp(1.0, int(bits) - 1));
  }
  return interleave(q);
}

// One file under test, with everything needed to check it later: the audio and encoding give the
// expected samples, and the bytes are decoded again by our own reader. The layout is written in
// ffmpeg's words.
struct Written {
  std::string name;
  std::string format;  // ffprobe's format_name
  std::string layout;
  DecodedAudio audio;
  SampleEncoding encoding;
  Bytes bytes;
};

// Puts every sample on a multiple of 1/32768, so that in a 24-bit file the low eight bits are
// zero. For example 0.1 becomes 3277/32768, which is 3277 x 256 = 838912 as a 24-bit code.
DecodedAudio sixteen_bit_material(std::size_t frames) {
  auto a = audio_test::test_signal(2, frames, 48000);
  for (auto& c : a.channels)
    for (float& x : c) x = std::round(x * 32768.0f) / 32768.0f;
  return a;
}

}  // namespace

// Writes every file first, decodes them all in one ffmpeg run, and only then compares. Both
// ffmpeg's samples and our reader's are held against the same expected values, so a match also
// means the two decoders agree bit for bit.
TEST(Oracle, OurFilesAreReadByTheTools) {
  if (!have_tools()) OSTREL_SKIP_WITHOUT_ORACLE("ffmpeg/ffprobe not installed");
  TempDir dir;
  std::vector<Written> files;
  // A failed ASSERT here leaves only the lambda: that file is not listed and the test goes on with
  // the others. The file must be written to disk before name and bytes are moved into the list.
  auto add = [&](std::string name, std::string format, std::string layout, DecodedAudio a, SampleEncoding enc,
                 tl::expected<Bytes, AudioError> bytes) {
    ASSERT_TRUE(bytes) << name << ": " << bytes.error().message();
    audio_test::write_bytes(dir / name, *bytes);
    files.push_back({std::move(name), std::move(format), std::move(layout), std::move(a), enc, std::move(*bytes)});
  };
  using E = SampleEncoding;
  auto st44 = audio_test::test_signal(2, 1000, 44100);
  // An odd frame count makes odd-sized sample data, 1001 x 3 = 3003 bytes at 24 bits and 1001 at 8
  // bits, which WAV and AIFF chunks have to pad to an even length.
  auto mono = audio_test::test_signal(1, 1001, 48000);
  auto six = audio_test::test_signal(6, 700, 48000);
  auto quad = audio_test::test_signal(4, 500, 96000);
  auto twelve = audio_test::test_signal(12, 300, 48000);
  BroadcastInfo bi;
  bi.description = "take 1";
  bi.originator = "Ostrel";
  // Layouts as ffmpeg shows them; it guesses one for plain 16-byte fmt
  // chunks and AIFF, which carry none (ffprobe says "unknown" there).
  add("s16.wav", "wav", "stereo", st44, E::Int16, write_wav(st44, E::Int16, false, std::nullopt));
  add("s24m.wav", "wav", "mono", mono, E::Int24, write_wav(mono, E::Int24, false, std::nullopt));
  add("s32_51.wav", "wav", "5.1", six, E::Int32, write_wav(six, E::Int32, false, std::nullopt));
  add("f32.wav", "wav", "stereo", st44, E::Float32, write_wav(st44, E::Float32, false, std::nullopt));
  add("u8.wav", "wav", "mono", mono, E::Int8, write_wav(mono, E::Int8, false, std::nullopt));
  add("quad.wav", "wav", "quad", quad, E::Int16, write_wav(quad, E::Int16, false, std::nullopt));
  add("s24_714.wav", "wav", "12 channels (FL+FR+FC+LFE+BL+BR+SL+SR+TFL+TFR+TBL+TBR)", twelve, E::Int24, write_wav(twelve, E::Int24, false, std::nullopt));
  add("bext.wav", "wav", "stereo", st44, E::Int24, write_wav(st44, E::Int24, false, bi));
  {
    // This file goes through the streaming encoder into memory instead of write_wav. finish() is
    // called on the moved encoder, so all frames have to be written before it.
    auto enc = StreamEncoder::new_wav(AudioSink::memory(), 2, 44100, E::Int24, false, {}, {}, true);
    ASSERT_TRUE(enc->write_frames(st44.channels, 1000));
    add("rf64.wav", "wav", "stereo", st44, E::Int24, std::move(*enc).finish()->take_bytes());
  }
  add("s16.aiff", "aiff", "stereo", st44, E::Int16, write_aiff(st44, E::Int16, false));
  add("s24m.aiff", "aiff", "mono", mono, E::Int24, write_aiff(mono, E::Int24, false));
  add("s32.aiff", "aiff", "5.1", six, E::Int32, write_aiff(six, E::Int32, false));
  add("f32.aifc", "aiff", "stereo", st44, E::Float32, write_aiff(st44, E::Float32, false));
  add("s8.aiff", "aiff", "mono", mono, E::Int8, write_aiff(mono, E::Int8, false));
  // Longer than one 4096-sample FLAC block: 10000 = 2 x 4096 + 1808, so the file has several
  // frames and a short last one.
  auto long_st = audio_test::test_signal(2, 10000, 44100);
  // 11025 and 100000 Hz have no code of their own in the FLAC frame header, so the rate is spelled
  // out in extra bytes after the block size.
  auto m11 = audio_test::test_signal(1, 5000, 11025);
  auto m100k = audio_test::test_signal(1, 5000, 100000);
  auto wasted = sixteen_bit_material(9000);
  add("s16.flac", "flac", "stereo", long_st, E::Int16, write_flac(long_st, E::Int16, false));
  add("s24_51.flac", "flac", "5.1(side)", six, E::Int24, write_flac(six, E::Int24, false));
  add("s8.flac", "flac", "mono", mono, E::Int8, write_flac(mono, E::Int8, false));
  add("r11025.flac", "flac", "mono", m11, E::Int16, write_flac(m11, E::Int16, false));
  add("r100k.flac", "flac", "mono", m100k, E::Int24, write_flac(m100k, E::Int24, false));
  add("wasted24.flac", "flac", "stereo", wasted, E::Int24, write_flac(wasted, E::Int24, false));
  auto eight = audio_test::test_signal(8, 5000, 192000);
  // The shortest non-empty file: one frame of one sample per channel.
  auto one = audio_test::test_signal(2, 1, 44100);
  add("s24_8ch.flac", "flac", "7.1", eight, E::Int24, write_flac(eight, E::Int24, false));
  add("one.flac", "flac", "stereo", one, E::Int16, write_flac(one, E::Int16, false));
  {  // silence and a full-scale square: CONSTANT and VERBATIM subframes
    DecodedAudio edge{{std::vector<float>(5000, 0.0f), std::vector<float>(5000)}, 48000};
    // +1.0 does not fit a 16-bit code, since 1.0 x 32768 is one above the largest value, 32767.
    // The expected samples go through DitherState too, so the test does not spell out the result
    // at that limit.
    for (std::size_t i = 0; i < 5000; ++i) edge.channels[1][i] = i % 2 ? -1.0f : 1.0f;
    add("edge.flac", "flac", "stereo", edge, E::Int16, write_flac(edge, E::Int16, false));
  }

  std::vector<std::string> names;
  for (const auto& f : files) names.push_back(f.name);
  // This call also leaves the .raw files in the folder, which the sample comparison below reads.
  auto seen = ffmpeg_decode_all(dir, names);
  // ffprobe on one file of each kind: format, layout and sample count.
  auto probes = probe(dir, {"s32_51.wav", "rf64.wav", "f32.aifc", "s24_51.flac", "s24m.wav"});
  for (const auto& [name, p] : probes) {
    SCOPED_TRACE(name);
    auto it = std::find_if(files.begin(), files.end(), [&](const Written& w) { return w.name == name; });
    ASSERT_NE(it, files.end());
    EXPECT_EQ(p.at("format_name"), it->format);
    EXPECT_EQ(p.at("channels"), std::to_string(it->audio.channels.size()));
    EXPECT_EQ(p.at("channel_layout"), it->format == "aiff" ? "unknown" : it->layout);
    EXPECT_EQ(p.at("sample_rate"), std::to_string(it->audio.sample_rate));
    // For WAV, AIFF and FLAC ffprobe counts duration_ts in units of one sample period, so it
    // equals the frame count, for example 1001 for s24m.wav.
    EXPECT_EQ(p.at("duration_ts"), std::to_string(it->audio.frames()));
  }
  // The loop above checks only what was parsed, so this catches a file whose probe gave nothing.
  EXPECT_EQ(probes.size(), 5u);
  for (const auto& f : files) {
    SCOPED_TRACE(f.name);
    // A file that ffmpeg did not report gets an empty entry from operator[] and fails here.
    EXPECT_EQ(seen[f.name].format, f.format);
    EXPECT_EQ(seen[f.name].layout, f.layout);
    EXPECT_TRUE(same_bits(audio_test::read_f32(dir / (f.name + ".raw")), expected_samples(f.audio, f.encoding)));
    // And our own reader agrees (WAV and AIFF read here, FLAC through FFmpeg).
    auto ours = decode_audio_file(f.bytes, std::nullopt);
    ASSERT_TRUE(ours) << ours.error().message();
    EXPECT_TRUE(same_bits(interleave(ours->audio), expected_samples(f.audio, f.encoding)));
  }
  // The name has to be one added above, as the search result is dereferenced directly. The
  // reference stays valid because files no longer grows.
  auto named = [&](const std::string& n) -> const Bytes& {
    return std::find_if(files.begin(), files.end(), [&](const Written& w) { return w.name == n; })->bytes;
  };
  auto bext = decode_audio_file(named("bext.wav"), "wav");
  ASSERT_TRUE(bext && bext->broadcast);
  EXPECT_EQ(bext->broadcast->description, "take 1");

  if (ostrel::test::have_oracle_tool("flac")) {
    // -t decodes without writing output and -s keeps flac quiet. The echo runs only if every file
    // passes, so the output must be exactly "ok".
    auto t = audio_test::run("cd " + dir.path().string() + " && flac -t -s *.flac && echo ok");
    EXPECT_TRUE(t.ok());
    EXPECT_EQ(t.out, "ok\n");
  }
}

// The opposite direction: ffmpeg writes the files, and our decoder must return the same float bits
// as ffmpeg's own decode of each one.
TEST(Oracle, DecoderMatchesFfmpegOnPcmFiles) {
  if (!have_tools()) OSTREL_SKIP_WITHOUT_ORACLE("ffmpeg/ffprobe not installed");
  quiet_decoder_library_logs();
  TempDir dir;
  const std::string src =
      "ffmpeg -v error -y -f lavfi -i \"aevalsrc=exprs=0.6*sin(2*PI*440*t)+0.3*(random(0)-0.5)|"
      "0.4*sin(2*PI*660*t)+0.2*(random(1)-0.5):s=44100:d=0.25\" ";
  const std::vector<std::pair<std::string, std::string>> fixtures = {
      {"u8.wav", "-c:a pcm_u8"},          {"s16.wav", "-c:a pcm_s16le"},
      {"s24.wav", "-c:a pcm_s24le"},      {"s32.wav", "-c:a pcm_s32le"},
      {"f32.wav", "-c:a pcm_f32le"},      {"f64.wav", "-c:a pcm_f64le"},
      {"ima.wav", "-c:a adpcm_ima_wav"},  {"msadpcm.wav", "-c:a adpcm_ms"},
      {"mulaw.wav", "-c:a pcm_mulaw"},    {"rf64.wav", "-c:a pcm_s24le -rf64 always"},
      {"bext.wav", "-c:a pcm_s16le -write_bext 1 -metadata description=ostrel"},
      {"s8.aiff", "-c:a pcm_s8"},         {"s16.aiff", "-c:a pcm_s16be"},
      {"s24.aiff", "-c:a pcm_s24be"},     {"s32.aiff", "-c:a pcm_s32be"},
      {"f32.aiff", "-c:a pcm_f32be"},     {"f64.aiff", "-c:a pcm_f64be"},
      {"alaw.aiff", "-c:a pcm_alaw"},
  };
  std::string cmd = "cd " + dir.path().string() + " && " + src;
  std::vector<std::string> names;
  for (const auto& [name, args] : fixtures) {
    // ffmpeg applies output options to the next output name only, so one run and one source
    // produce every fixture.
    cmd += " " + args + " " + name;
    names.push_back(name);
  }
  ASSERT_TRUE(audio_test::run(cmd).ok());
  // BW64 is RF64 with another magic; ffmpeg does not write it.
  Bytes bw = audio_test::read_bytes(dir / "rf64.wav");
  // Only the first four bytes change, so the samples are those of rf64.wav and its .raw file
  // serves as the reference for both.
  std::memcpy(bw.data(), "BW64", 4);
  audio_test::write_bytes(dir / "bw64.wav", bw);
  ffmpeg_decode_all(dir, names);
  for (const auto& [name, args] : fixtures) {
    SCOPED_TRACE(name);
    auto ours = decode_audio_file(audio_test::read_bytes(dir / name), name.substr(name.find('.')));
    ASSERT_TRUE(ours) << ours.error().message();
    EXPECT_EQ(ours->audio.channels.size(), 2u);
    EXPECT_EQ(ours->info.sample_rate, 44100u);
    // A quarter second at 44100 Hz is 11025 frames. This is only a lower bound; the comparison
    // below fixes the exact count.
    EXPECT_GE(ours->info.frames, 11000u);
    EXPECT_TRUE(same_bits(interleave(ours->audio), audio_test::read_f32(dir / (name + ".raw"))));
  }
  auto bw64 = decode_audio_file(bw, std::nullopt);
  ASSERT_TRUE(bw64);
  EXPECT_TRUE(same_bits(interleave(bw64->audio), audio_test::read_f32(dir / "rf64.wav.raw")));
  auto bext = decode_audio_file(audio_test::read_bytes(dir / "bext.wav"), std::nullopt);
  ASSERT_TRUE(bext->broadcast);
  EXPECT_EQ(bext->broadcast->description, "ostrel");
  // The container and the sample coding are reported separately: the file is still WAV although
  // its ADPCM data matches none of the plain sample formats.
  auto ima = decode_audio_file(audio_test::read_bytes(dir / "ima.wav"), std::nullopt);
  EXPECT_EQ(ima->info.sample_format, SampleFormat::Other);
  EXPECT_EQ(ima->info.container, FileFormat::Wav);
}

TEST(Oracle, LibraryPathDecodesCompressedFormats) {
  if (!have_tools()) OSTREL_SKIP_WITHOUT_ORACLE("ffmpeg/ffprobe not installed");
  quiet_decoder_library_logs();
  TempDir dir;
  const std::string src =
      "ffmpeg -v error -y -f lavfi -i \"aevalsrc=exprs=0.5*sin(2*PI*440*t)+0.2*(random(0)-0.5)|"
      "0.4*sin(2*PI*550*t):s=48000:d=0.3\" ";
  struct Fixture {
    std::string name, args;
    FileFormat container;
    std::uint32_t rate;
  };
  // The expected container is not simply the file extension. An .m4a is reported as Aac or Alac by
  // its codec, and Vorbis in .mka counts as Ogg, while ALAC in .caf stays Caf and PCM in .mka is
  // Other.
  const std::vector<Fixture> fixtures = {
      {"a.mp3", "-c:a libmp3lame -b:a 128k", FileFormat::Mp3, 48000},
      {"a.m4a", "-c:a aac -b:a 128k", FileFormat::Aac, 48000},
      {"alac.m4a", "-c:a alac", FileFormat::Alac, 48000},
      {"alac.caf", "-c:a alac", FileFormat::Caf, 48000},
      {"ima.caf", "-c:a adpcm_ima_qt", FileFormat::Caf, 48000},
      {"a.ogg", "-c:a libvorbis", FileFormat::Ogg, 48000},
      {"a.opus", "-c:a libopus -b:a 96k", FileFormat::Ogg, 48000},
      {"a.flac", "-c:a flac", FileFormat::Flac, 48000},
      {"a.mka", "-c:a libvorbis", FileFormat::Ogg, 48000},
      {"pcm.mka", "-c:a pcm_s24le", FileFormat::Other, 48000},
  };
  std::string cmd = "cd " + dir.path().string() + " && " + src;
  std::vector<std::string> names;
  for (const auto& f : fixtures) {
    cmd += " " + f.args + " " + f.name;
    names.push_back(f.name);
  }
  ASSERT_TRUE(audio_test::run(cmd).ok());
  ffmpeg_decode_all(dir, names);
  for (const auto& f : fixtures) {
    SCOPED_TRACE(f.name);
    // Without a hint, the format has to be recognized from the bytes alone.
    auto ours = decode_audio_file(audio_test::read_bytes(dir / f.name), std::nullopt);
    ASSERT_TRUE(ours) << ours.error().message();
    EXPECT_EQ(ours->info.container, f.container);
    EXPECT_EQ(ours->info.sample_rate, f.rate);
    EXPECT_EQ(ours->audio.channels.size(), 2u);
    const auto theirs = audio_test::read_f32(dir / (f.name + ".raw"));
    // theirs holds interleaved stereo, two floats per frame. Only the length is compared here, not
    // the samples. The source is 0.3 s x 48000 = 14400 frames, so the bound below also rules out a
    // decode that is badly cut short.
    EXPECT_EQ(ours->info.frames * 2, theirs.size());
    EXPECT_GT(ours->info.frames, 13000u);
  }
}

TEST(Oracle, ThirtyTwoBitFlacIsAClearError) {
  if (!have_tools() || !audio_test::have_tool("flac")) OSTREL_SKIP_WITHOUT_ORACLE("ffmpeg/flac not installed");
  TempDir dir;
  auto a = audio_test::test_signal(2, 4000, 48000);
  // Our own FLAC writer refuses 32 bits, so the fixture is made by writing a WAV and letting the
  // flac tool convert it.
  audio_test::write_bytes(dir / "s32.wav", *write_wav(a, SampleEncoding::Int32, false, std::nullopt));
  auto r = audio_test::run("cd " + dir.path().string() + " && flac -s -f s32.wav -o s32.flac");
  if (!r.ok()) GTEST_SKIP() << "this flac cannot write 32-bit files";
  auto d = decode_audio_file(audio_test::read_bytes(dir / "s32.flac"), "flac");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "unsupported audio: 32-bit FLAC cannot be decoded");
}
}  // namespace oracle_test
