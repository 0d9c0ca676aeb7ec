// The session audio health report: each issue code raised by a session built
// to show it, the clip's place in each entry, and the active-playlist end.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "event_fixture.hpp"

namespace audio_health_test {

using namespace ostrel::engine;
using namespace ostrel::engine::testing;
using nlohmann::json;
namespace model = ostrel::model;
namespace audio_io = ostrel::audio_io;

namespace {

// Audio loaded for a source without going through a file.
void load(model::Session& s, std::uint64_t source, std::vector<std::vector<float>> channels, std::uint32_t rate) {
  // Replaces what was loaded under this id and leaves the source's record in `sources` alone, so a
  // case can break one without the other.
  s.source_audio[source] = model::make_source_audio(audio_io::DecodedAudio{std::move(channels), rate});
}

// `clip` points into `session`. It may be used only until the session is moved into an engine or
// the clip list that holds it grows.
struct Built {
  model::Session session;
  std::uint64_t track = 0;
  std::uint64_t source = 0;
  model::Clip* clip = nullptr;
};

// One mono track "A" with a clip of 1000 samples over a 1000-frame source
// loaded at the session rate: healthy until a case breaks it.
Built healthy() {
  // The clip lies at 500 to 1500 on the timeline and uses source frames 0 to 1000, exactly all
  // there are, so one frame more in any case is out of bounds.
  Built b{model::default_session()};
  b.track = add_track(b.session, model::TrackKind::Audio, model::ChannelFormat::Layout::Mono, "A");
  b.source = add_source(b.session, {std::vector<float>(1000, 0.1f)});
  b.clip = &put_clip(b.session, b.track, 500, 1000, model::AudioContent{b.source, 0});
  return b;
}

// Keeps the order of the report, so the comparisons check which issue comes first as well as which
// are present.
std::vector<std::string> codes(const json& report) {
  std::vector<std::string> out;
  for (const auto& i : report["issues"]) out.push_back(i["code"]);
  return out;
}

}  // namespace

TEST(AudioHealth, EachCodeOnTheSessionBuiltForIt) {
  using V = std::vector<std::string>;
  // `want` is the full list of codes, so an extra issue fails a case just as a missing one does.
  // For the bounds, length is divided by stretch: at stretch 2, 1999 samples need 999.5 of the
  // 1000 frames and fit, while 2001 need 1000.5 and do not.
  struct Case {
    const char* name;
    std::function<void(Built&)> brk;
    V want;
  } cases[] = {
      {"healthy", [](Built&) {}, V{}},
      {"record removed, audio still loaded",
       [](Built& b) { b.session.sources.clear(); }, V{"missing_source"}},
      {"no audio loaded: nothing else is checked",
       [](Built& b) {
         b.session.source_audio.clear();
         // Stretch 0 would add `invalid_clip` if the checks went on; its absence from the result
         // shows that they stop here.
         b.clip->stretch = 0.0;
       },
       V{"unavailable_audio"}},
      {"record and audio both gone",
       [](Built& b) {
         b.session.sources.clear();
         b.session.source_audio.clear();
       },
       V{"missing_source", "unavailable_audio"}},
      {"44.1 kHz audio in a 48 kHz session, bounds in its own frames",
       [](Built& b) { load(b.session, b.source, {std::vector<float>(1000)}, 44100); }, V{"sample_rate_mismatch"}},
      {"no channels", [](Built& b) { load(b.session, b.source, {}, 48000); }, V{"empty_audio"}},
      {"a channel without frames ends the checks",
       [](Built& b) {
         load(b.session, b.source, {std::vector<float>(1000), std::vector<float>()}, 44100);
         // Length 0 is a fault too, but it goes unreported because the empty channel ends the
         // checks. The rate is compared before that, so its issue still appears.
         b.clip->length = 0;
       },
       V{"sample_rate_mismatch", "empty_audio"}},
      {"1000 and 999 frames: the shorter one bounds the clip",
       [](Built& b) { load(b.session, b.source, {std::vector<float>(1000), std::vector<float>(999)}, 48000); },
       V{"uneven_channels", "source_bounds"}},
      {"1000 and 999 frames, clip of 999",
       [](Built& b) {
         load(b.session, b.source, {std::vector<float>(1000), std::vector<float>(999)}, 48000);
         // Fits the shorter channel exactly, which leaves the uneven lengths as the one issue.
         b.clip->length = 999;
       },
       V{"uneven_channels"}},
      {"stretch 0 counts as 1 for the bounds", [](Built& b) { b.clip->stretch = 0.0; }, V{"invalid_clip"}},
      {"stretch NaN", [](Built& b) { b.clip->stretch = std::nan(""); }, V{"invalid_clip"}},
      {"length 0", [](Built& b) { b.clip->length = 0; }, V{"invalid_clip"}},
      {"negative offset",
       [](Built& b) {
         // Offset -1 with length 10 ends well inside the source, so only the start can be what is
         // out of bounds.
         b.clip->length = 10;
         std::get<model::AudioContent>(b.clip->content).offset = -1;
       },
       V{"source_bounds"}},
      {"one frame past the end", [](Built& b) { std::get<model::AudioContent>(b.clip->content).offset = 1; },
       V{"source_bounds"}},
      {"stretch 2 plays 1999 samples from 1000 frames", [](Built& b) { b.clip->length = 1999; b.clip->stretch = 2.0; },
       V{}},
      {"stretch 2 with 2001 samples", [](Built& b) { b.clip->length = 2001; b.clip->stretch = 2.0; },
       V{"source_bounds"}},
      {"session rate 0: its own issue first, then the clip's rate",
       [](Built& b) { b.session.sample_rate = 0; }, V{"invalid_sample_rate", "sample_rate_mismatch"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Built b = healthy();
    // Must run before the session is moved into the engine on the next line, since the cases
    // change it through `b`.
    c.brk(b);
    Engine e(std::move(b.session));
    const json out = run_cmd(e, "session.audio_health");
    ASSERT_TRUE(out.is_object()) << out.dump();
    EXPECT_EQ(codes(out), c.want) << out.dump();
    EXPECT_EQ(out["issue_count"], c.want.size());
    EXPECT_EQ(out["healthy"], c.want.empty());
    // The clip is counted in each case, even when its source record or its audio is gone.
    EXPECT_EQ(out["audio_clips"], 1);
  }
}

TEST(AudioHealth, EntriesNameTheirPlaceAndInactivePlaylistsDoNotMoveTheEnd) {
  Built b = healthy();
  model::Session& s = b.session;
  s.track_by_id(b.track)->active()->name = "main";
  // A second playlist, not active, with a clip reaching far later and
  // outside its source.
  model::Playlist alt;
  alt.name = "alt";
  // Copies the healthy clip with its source and offset, and does so before the new playlist is
  // added, which may move the playlists in memory and leave `b.clip` dangling.
  model::Clip late = *b.clip;
  late.id = *s.new_id();
  late.name = "late";
  late.start = 100000;
  // 5000 samples over a source of 1000 frames raises `source_bounds`. If this playlist counted for
  // the end, the end would be 105000.
  late.length = 5000;
  alt.clips.push_back(late);
  s.track_by_id(b.track)->playlists.push_back(alt);
  // A MIDI clip is neither counted nor checked.
  const auto keys = add_track(s, model::TrackKind::Midi, model::ChannelFormat::Layout::Mono, "K");
  // On an active playlist and ending at 900000, so it would set the audio end if MIDI clips were
  // counted.
  put_clip(s, keys, 0, 900000, model::MidiContent{});
  // Read now because the session is moved away on the next step.
  const std::string path = s.sources.front().path;

  Engine e(std::move(s));
  const json out = run_cmd(e, "session.audio_health");
  EXPECT_EQ(out["audio_clips"], 2);
  // Start 500 plus length 1000 of the clip on the active playlist.
  EXPECT_EQ(out["active_audio_end_samples"], 1500);
  EXPECT_DOUBLE_EQ(out["active_audio_end_seconds"].get<double>(), 1500.0 / 48000.0);
  ASSERT_EQ(out["issues"].size(), 1u) << out.dump();
  const json& issue = out["issues"][0];
  EXPECT_EQ(issue["code"], "source_bounds");
  EXPECT_EQ(issue["track"], "A");
  EXPECT_EQ(issue["track_id"], b.track);
  EXPECT_EQ(issue["playlist"], "alt");
  EXPECT_EQ(issue["active"], false);
  EXPECT_EQ(issue["clip"], "late");
  EXPECT_EQ(issue["clip_id"], late.id);
  EXPECT_EQ(issue["source_id"], b.source);
  EXPECT_EQ(issue["message"],
            "Clip extends outside the loaded audio; part will be silent. Trim the clip or replace its source.");
  EXPECT_EQ(issue["path"], path);
  EXPECT_EQ(out["scope"],
            "All playlists; loaded audio availability and clip bounds only. Does not check files on disk, signal "
            "levels, plugins or routing.");
}

TEST(AudioHealth, SessionLevelIssueAndMissingRecordFields) {
  Built b = healthy();
  // With a rate of 0 the end cannot be turned into seconds, so that field must be null and not the
  // result of a division by zero.
  b.session.sample_rate = 0;
  b.session.sources.clear();
  Engine e(std::move(b.session));
  const json out = run_cmd(e, "session.audio_health");
  EXPECT_TRUE(out["active_audio_end_seconds"].is_null());
  // Stops the test before the entries are indexed if the report is too short.
  ASSERT_GE(out["issues"].size(), 2u) << out.dump();
  // Compares the whole object: an issue of the session itself carries these four keys and no clip,
  // playlist or source fields.
  EXPECT_EQ(out["issues"][0], (json{{"code", "invalid_sample_rate"},
                                    {"message",
                                     "Session sample rate is zero. Set a valid rate in Session Setup before playback."},
                                    {"track", "Session"},
                                    {"active", true}}));
  EXPECT_EQ(out["issues"][1]["code"], "missing_source");
  // The path comes from the source's record, which this test removed; the key stays in the entry
  // with a null value.
  EXPECT_TRUE(out["issues"][1]["path"].is_null());
  // A read-only query: no undo step.
  EXPECT_TRUE(run_cmd(e, "engine.history")["undo"].empty());
}
}  // namespace audio_health_test
