// Finished takes placed as clips (loop passes, punch, rate conversion, one
// undo step, notices for what cannot be placed), the compact recording
// record read back by jq, and the folders takes may come from.
#include "ostrel/engine/recording.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include <fmt/format.h>

#include "media_oracle.hpp"
#include "ostrel/audio_io/encode.hpp"
#include "ostrel/engine/engine.hpp"
#include "ostrel/engine/text_readers.hpp"
#include "ostrel/json/writer.hpp"
#include "ostrel/platform/utf8.hpp"

namespace recording_test {

using namespace ostrel::engine;
using namespace ostrel::engine::testing;
namespace fs = std::filesystem;
namespace model = ostrel::model;
namespace test = ostrel::test;
namespace audio_io = ostrel::audio_io;

namespace {

// One second in frames at the session rate of 48000, the unit for positions and lengths in the
// tests below.
constexpr std::int64_t kSecond = 48000;

// A take as the recorder writes it: 32-bit float WAV, sample i of channel c
// is (i % 1000 + 1) / 1000 + c.
fs::path write_take(const fs::path& path, std::uint64_t frames, std::uint32_t rate = 48000, std::size_t channels = 1) {
  auto bytes = *audio_io::float_wav_header(channels, rate, frames);
  // Frames are interleaved: with two channels, frame 5 fills slots 10 and 11.
  std::vector<float> samples(frames * channels);
  for (std::uint64_t i = 0; i < frames; ++i)
    for (std::size_t c = 0; c < channels; ++c)
      samples[i * channels + c] = static_cast<float>(i % 1000 + 1) / 1000.0f + static_cast<float>(c);
  // The floats are appended as they lie in memory, four bytes each, which matches the WAV layout
  // on a little-endian host.
  const auto* raw = reinterpret_cast<const std::uint8_t*>(samples.data());
  bytes.insert(bytes.end(), raw, raw + samples.size() * 4);
  test::write_bytes(path, bytes);
  return path;
}

// An engine over a new 48000 Hz session with one mono and one stereo track, plus a folder for take
// files. The folder is declared first, so it is destroyed after the engine.
struct Fixture {
  test::TempDir dir;
  std::unique_ptr<Engine> engine;
  std::uint64_t vox = 0;
  std::uint64_t gtr = 0;

  // The session is moved into the engine at the end, so the tracks are remembered by id and looked
  // up again through the engine.
  Fixture() {
    model::Session s = model::new_session("Rec", 48000);
    vox = *s.add_track(model::TrackKind::Audio, model::ChannelFormat::Layout::Mono, "Vox");
    gtr = *s.add_track(model::TrackKind::Audio, model::ChannelFormat::Layout::Stereo, "Gtr");
    engine = std::make_unique<Engine>(std::move(s));
  }
  // The lookups dereference without a check, so the id must exist in the session. They ask the
  // engine at each call and so see the state after an edit or undo.
  const model::Track& track(std::uint64_t id) const { return *engine->session().track_by_id(id); }
  const model::Clip& clip(std::uint64_t id) const { return *engine->session().find_clip(id); }
  const model::Clip* clip_anywhere(std::uint64_t track_id, std::uint64_t clip_id) const {
    for (const auto& p : track(track_id).playlists)
      for (const auto& c : p.clips)
        if (c.id == clip_id) return &c;
    return nullptr;
  }
  // Follows a clip to its source. std::get throws if the content is not audio, which fails the
  // test.
  const model::Source& source_of(const model::Clip& c) const {
    return *engine->session().source_by_id(std::get<model::AudioContent>(c.content).source);
  }
};

// The frame within the source at which the clip begins. It needs audio content too.
std::int64_t offset_of(const model::Clip& c) { return std::get<model::AudioContent>(c.content).offset; }

TEST(FinishRecordedTakes, ASingleTakeBecomesOneClipOnItsOwnFile) {
  Fixture f;
  // The ten odd frames past the second show that the length is taken exactly, not rounded.
  const fs::path path = write_take(f.dir / "Vox 1.wav", kSecond + 10);
  const auto ids = finish_recorded_takes(*f.engine, 3 * kSecond, std::vector<Take>{{f.vox, path, 1}}, std::nullopt,
                                         std::nullopt);
  ASSERT_EQ(ids.size(), 1u);
  const model::Clip& c = f.clip(ids[0]);
  // The clip is named by the file's stem, without ".wav".
  EXPECT_EQ(c.name, "Vox 1");
  EXPECT_EQ(c.start, 3 * kSecond);
  EXPECT_EQ(c.length, kSecond + 10);
  EXPECT_EQ(offset_of(c), 0);
  EXPECT_EQ(c.gain_db, 0.0f);
  EXPECT_EQ(c.fade_in.len, 0);
  EXPECT_EQ(c.fade_out.len, 0);
  const model::Source& src = f.source_of(c);
  EXPECT_EQ(src.path, path.string());
  EXPECT_FALSE(src.unsaved) << "the take file is the source";
  const auto& audio = f.engine->session().source_audio.at(src.id)->audio;
  EXPECT_EQ(audio.frames(), static_cast<std::uint64_t>(kSecond + 10));
  // Frame 1234 holds (1234 % 1000 + 1) / 1000, or 0.235. Exact equality holds because the float
  // samples need no conversion at the session's own rate.
  EXPECT_EQ(audio.channels[0][1234], 235.0f / 1000.0f);
  ASSERT_EQ(f.engine->undo_stack().size(), 1u);
  EXPECT_EQ(f.engine->undo_stack()[0].label, "Record");
  EXPECT_TRUE(f.engine->notices().empty());
}

// Passes of 4 s: a take of 10.3 s gives three clips (the last 2.3 s is not
// shorter than an eighth of a pass), one of 8.4 s two (its 0.4 s tail is).
// Every pass after the first goes to a new playlist that becomes active.
TEST(FinishRecordedTakes, LoopPassesGoToNewPlaylists) {
  // A take length and the clip lengths expected from it, both in frames.
  struct Row {
    std::int64_t take;
    std::vector<std::int64_t> lengths;
  };
  // A pass is 192000 frames, so the shortest tail kept is 24000. The first take leaves 110400
  // frames, which become a clip, and the second leaves 19200, which do not.
  for (const Row& row : std::vector<Row>{{10 * kSecond + 14400, {4 * kSecond, 4 * kSecond, 2 * kSecond + 14400}},
                                         {8 * kSecond + 19200, {4 * kSecond, 4 * kSecond}}}) {
    SCOPED_TRACE(row.take);
    Fixture f;
    const fs::path path = write_take(f.dir / "Vox 2.wav", static_cast<std::uint64_t>(row.take));
    const auto ids =
        finish_recorded_takes(*f.engine, kSecond, std::vector<Take>{{f.vox, path, 1}}, 4 * kSecond, std::nullopt);
    ASSERT_EQ(ids.size(), row.lengths.size());
    const model::Track& t = f.track(f.vox);
    std::vector<std::string> names;
    for (const auto& p : t.playlists) names.push_back(p.name);
    // The list is cut to the number of passes, so two passes expect "Vox" and "Vox.02". The first
    // pass stays on the playlist the track already had.
    std::vector<std::string> want = {"Vox", "Vox.02", "Vox.03"};
    want.resize(row.lengths.size());
    EXPECT_EQ(names, want);
    // The index counts from 0, so the last pass is the active one.
    EXPECT_EQ(t.active_playlist, row.lengths.size() - 1);
    for (std::size_t i = 0; i < ids.size(); ++i) {
      ASSERT_EQ(t.playlists[i].clips.size(), 1u);
      const model::Clip& c = t.playlists[i].clips[0];
      EXPECT_EQ(c.id, ids[i]);
      EXPECT_EQ(c.start, kSecond) << "passes lie on top of each other";
      EXPECT_EQ(c.length, row.lengths[i]);
      // The passes differ in where they read the shared source: 0, 192000 and 384000 for three
      // passes.
      EXPECT_EQ(offset_of(c), static_cast<std::int64_t>(i) * 4 * kSecond);
      EXPECT_EQ(std::get<model::AudioContent>(c.content).source,
                std::get<model::AudioContent>(t.playlists[0].clips[0].content).source)
          << "one source for all passes";
    }
  }
}

TEST(FinishRecordedTakes, PunchTrimsEachPass) {
  Fixture f;
  const fs::path path = write_take(f.dir / "p.wav", 5 * kSecond);
  // The take covers frames 480000 to 720000 and the punch range 528000 to 624000. The clip
  // therefore starts at 528000, is 96000 long and reads from offset 48000, which keeps the audio
  // at the time it was played.
  const std::int64_t r = 10 * kSecond;
  auto ids = finish_recorded_takes(*f.engine, r, std::vector<Take>{{f.vox, path, 1}}, std::nullopt,
                                   model::Range{r + kSecond, r + 3 * kSecond});
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(f.clip(ids[0]).start, r + kSecond);
  EXPECT_EQ(f.clip(ids[0]).length, 2 * kSecond);
  EXPECT_EQ(offset_of(f.clip(ids[0])), kSecond);

  // Wholly outside the punch range: no clip, no source, no undo step.
  const std::size_t sources = f.engine->session().sources.size();
  // The same take ends at 720000 and this range starts at 768000, so nothing overlaps. The count
  // of one undo step below is the step left by the first call.
  ids = finish_recorded_takes(*f.engine, r, std::vector<Take>{{f.gtr, path, 1}}, std::nullopt,
                              model::Range{r + 6 * kSecond, r + 7 * kSecond});
  EXPECT_TRUE(ids.empty());
  EXPECT_EQ(f.engine->session().sources.size(), sources);
  EXPECT_EQ(f.engine->undo_stack().size(), 1u);
}

TEST(FinishRecordedTakes, AnotherRateIsConvertedAndLeftUnsaved) {
  Fixture f;
  // One second of audio at 44100, so conversion to the session's rate should give about 48000
  // frames.
  const fs::path path = write_take(f.dir / "cd.wav", 44100, 44100);
  const auto ids =
      finish_recorded_takes(*f.engine, 0, std::vector<Take>{{f.vox, path, 1}}, std::nullopt, std::nullopt);
  ASSERT_EQ(ids.size(), 1u);
  const model::Source& src = f.source_of(f.clip(ids[0]));
  EXPECT_TRUE(src.unsaved) << "the converted audio is written at the next save";
  const auto& audio = f.engine->session().source_audio.at(src.id)->audio;
  EXPECT_EQ(audio.sample_rate, 48000u);
  // The resampler may round the end by a frame or two, so the count has a small tolerance.
  EXPECT_NEAR(static_cast<double>(audio.frames()), 48000.0, 2.0);
  // The clip's length counts converted frames. Using the file's 44100 would cut the clip short.
  EXPECT_EQ(f.clip(ids[0]).length, static_cast<std::int64_t>(audio.frames()));
}

// Two tracks, loop passes on both: one undo step takes back every clip,
// source and playlist.
TEST(FinishRecordedTakes, AllTakesAreOneUndoStep) {
  Fixture f;
  // Nine seconds in passes of four leave a tail of one second, above the half-second limit, so
  // each track gets three clips and the two tracks six.
  const std::vector<Take> takes = {{f.vox, write_take(f.dir / "a.wav", 9 * kSecond), 1},
                                   {f.gtr, write_take(f.dir / "b.wav", 9 * kSecond, 48000, 2), 2}};
  // Taken before the call, this is the state that undo has to bring back, compared over the whole
  // track list.
  const auto before = f.engine->snapshot();
  const auto ids = finish_recorded_takes(*f.engine, 0, takes, 4 * kSecond, std::nullopt);
  EXPECT_EQ(ids.size(), 6u);
  EXPECT_EQ(f.track(f.gtr).playlists.size(), 3u);
  EXPECT_EQ(f.track(f.gtr).playlists[2].name, "Gtr.03");
  EXPECT_EQ(f.engine->session().sources.size(), 2u);
  ASSERT_EQ(f.engine->undo_stack().size(), 1u);
  ASSERT_TRUE(f.engine->undo());
  EXPECT_EQ(f.engine->session().tracks, before->tracks);
  EXPECT_TRUE(f.engine->session().sources.empty());
}

// What cannot be placed is named in a notice; the take files stay.
TEST(FinishRecordedTakes, NoticesForWhatIsNotPlaced) {
  // The takes fail in different ways and share one call, which shows that a bad take does not stop
  // the ones after it. Notices come in the order of the takes.
  Fixture f;
  const fs::path gone_track = write_take(f.dir / "orphan.wav", 100);
  const fs::path garbage = f.dir / "garbage.wav";
  test::write_text(garbage, "not a wav at all");
  // A take with no frames gives neither a clip nor a notice, which is why five takes leave four
  // notices.
  const fs::path empty = write_take(f.dir / "empty.wav", 0);
  const fs::path many = write_take(f.dir / "many.wav", 1100);
  const fs::path missing = f.dir / "missing.wav";
  // Track id 999 is not in the session. The pass length of 1 frame turns the 1100 frames of the
  // last take into 1100 passes, of which 1000 are placed and 100 are named in its notice.
  const auto ids = finish_recorded_takes(*f.engine, 0,
                                         std::vector<Take>{{999, gone_track, 1},
                                                           {f.vox, garbage, 1},
                                                           {f.vox, empty, 1},
                                                           {f.vox, missing, 1},
                                                           {f.gtr, many, 1}},
                                         1, std::nullopt);
  EXPECT_EQ(ids.size(), 1000u) << "at most 1000 passes";
  EXPECT_TRUE(fs::exists(gone_track));
  const auto& notes = f.engine->notices();
  ASSERT_EQ(notes.size(), 4u);
  // Mended: a take whose track is gone is named, not dropped without a word.
  EXPECT_EQ(notes[0], gone_track.string() + ": the track it was recorded on no longer exists; the file stays on disk");
  // Just the path prefix is compared here, so the decoder's wording may change freely.
  EXPECT_TRUE(notes[1].starts_with(garbage.string() + ": ")) << notes[1];
  EXPECT_EQ(notes[2], missing.string() + ": No such file or directory (os error 2)");
  EXPECT_EQ(notes[3], many.string() + ": 100 loop pass(es) beyond the first 1000 were not placed");
  EXPECT_EQ(f.track(f.gtr).playlists.size(), 1000u);
  // Playlist numbers are padded to two digits but may grow past them, as "Gtr.02" and "Gtr.1000"
  // show. The first pass uses "Gtr" itself, so the thousandth playlist is number 1000.
  EXPECT_EQ(f.track(f.gtr).playlists.back().name, "Gtr.1000");
}

TEST(RecordingRecord, CompactJsonInKeyOrderThatJqReads) {
  // A record and the exact text it must be written as.
  struct Row {
    Recording record;
    std::string text;
  };
  // The first row has the optional fields unset and no takes. The second has negative positions,
  // the largest 64-bit values, quotes, backslashes and a non-ASCII letter, so number range and
  // escaping are both covered.
  const std::vector<Row> rows = {
      {Recording{0, std::nullopt, std::nullopt, 44100, {}},
       R"({"start":0,"pass":null,"punch":null,"rate":44100,"takes":[]})"},
      {Recording{-5, 192000, model::Range{-1, 9223372036854775807}, 48000,
                 {{3, R"(C:\Takes\Vox "1".wav)", 2}, {18446744073709551615u, "/t/ü.wav", 1}}},
       R"({"start":-5,"pass":192000,"punch":{"start":-1,"end":9223372036854775807},"rate":48000,"takes":[)"
       R"({"track":3,"path":"C:\\Takes\\Vox \"1\".wav","channels":2},)"
       R"({"track":18446744073709551615,"path":"/t/ü.wav","channels":1}]})"},
  };
  // Without jq the text and read-back comparisons still run, and just the outside check is
  // skipped.
  const bool jq = test::have_oracle_tool("jq");
  for (const Row& row : rows) {
    auto text = model::recording_to_json(row.record);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, row.text);
    // Reading the text back must give an equal record, including the integers too large for a
    // double.
    EXPECT_EQ(parse_recording_file(*text), row.record);
    if (!jq) continue;
    test::TempDir dir;
    test::write_text(dir / "recording.json", *text);
    // jq reads every key back in its place (its numbers are doubles: the
    // fields compared are the ones a double holds exactly).
    const auto back = run("jq -j '[.start, .pass, .punch.start, .rate, (.takes | length), .takes[0].track, "
                          ".takes[0].channels, .takes[0].path, (keys_unsorted | join(\",\"))] | map(tostring) | "
                          "join(\"|\")' " + q(dir / "recording.json"));
    ASSERT_TRUE(back.ok()) << back.out;
    // For a record without takes this is a placeholder, and the expected text below uses "null"
    // instead of its values.
    const Take first = row.record.takes.empty() ? Take{} : row.record.takes[0];
    auto shown = [](const auto& v) { return v ? fmt::format("{}", *v) : std::string("null"); };
    // The first row expects "0|null|null|44100|0|null|null|null|" followed by the key names.
    EXPECT_EQ(back.out,
              fmt::format("{}|{}|{}|{}|{}|{}|{}|{}|start,pass,punch,rate,takes", row.record.start, shown(row.record.pass),
                          row.record.punch ? fmt::format("{}", row.record.punch->start) : "null", row.record.rate,
                          row.record.takes.size(), row.record.takes.empty() ? "null" : std::to_string(first.track),
                          row.record.takes.empty() ? "null" : std::to_string(first.channels),
                          row.record.takes.empty() ? "null" : first.path.string()));
  }
  // A take in a folder whose name is not UTF-8 is written as UTF-8 text and
  // read back to the very same bytes.
  const Recording odd{0, std::nullopt, std::nullopt, 48000, {{1, "/t/caf\xe9 Mix/\xff%.wav", 1}}};
  auto text = model::recording_to_json(odd);
  ASSERT_TRUE(text.has_value());
  EXPECT_FALSE(ostrel::platform::utf8_error(*text)) << *text;
  EXPECT_EQ(parse_recording_file(*text), odd);
}

// Unset and empty folders are left out, and the rest keep the order given. A relative path is
// joined to the current folder, and "/not/there" is listed as it stands, so a folder need not
// exist.
TEST(TakeFolders, AbsoluteFormsOfTheGivenFolders) {
  EXPECT_TRUE(take_absolute_path(std::nullopt, std::nullopt).empty());
  EXPECT_EQ(take_absolute_path(fs::path("/a/b"), std::nullopt), std::vector<fs::path>{"/a/b"});
  EXPECT_EQ(take_absolute_path(fs::path("rel/x"), fs::path("/not/there")),
            (std::vector<fs::path>{fs::current_path() / "rel/x", "/not/there"}));
  EXPECT_EQ(take_absolute_path(fs::path(""), fs::path("/b")), std::vector<fs::path>{"/b"});
}

}  // namespace
}  // namespace recording_test
