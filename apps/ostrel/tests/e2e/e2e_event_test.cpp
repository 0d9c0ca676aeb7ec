// Event, MIDI and Offline FX commands in the real program over
// tools/ostrel-ctl: markers recalled and stepped through, time inserted and
// cut, a MIDI clip with note edits, a reversed clip and a generated tone,
// then every step undone back to a byte-identical session file.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e_ctl_fixture.hpp"
#include "ostrel/model/session.hpp"
#include "ostrel/model/session_file.hpp"
#include "ostrel/test_support/test_support.hpp"

namespace e2e_event_test {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace ostrel::e2e;
namespace model = ostrel::model;
namespace test = ostrel::test;

namespace {

class EventOverCtl : public CtlFixture {
 protected:
  EventOverCtl() : CtlFixture("ostrel-e2e-event", {"sox"}, "Audio Files") {}

  // An audio track "Vox" with a second of a rising tone at 0, a MIDI track
  // "Keys", and two memory locations.
  fs::path write_session() {
    model::Session s = model::default_session();
    s.name = "events";
    const auto vox = *s.add_track(model::TrackKind::Audio, model::ChannelFormat(), "Vox");
    (void)s.add_track(model::TrackKind::Midi, model::ChannelFormat(), "Keys");
    const model::Source src = add_tone_source(s, 48000);
    add_tone_clip(s, vox, src.id, 0, 48000);
    (void)s.add_memory_location("Verse", model::MarkerKind::Marker, 48000, 48000);
    (void)s.add_memory_location("Chorus", model::MarkerKind::Selection, 96000, 144000);
    const fs::path file = exports_ / "events.ostp";
    test::write_text(file, *model::session_to_json(s));
    EXPECT_TRUE(write_tone(exports_ / src.path, "sine 200-800 vol 0.5"));
    return file;
  }
};

TEST_F(EventOverCtl, EditsUndoneToTheSameFile) {
  const fs::path file = write_session();
  ok("session.open", {{"path", file.string()}});

  // Recall and next move the insertion point and the playhead; they leave
  // no undo step.
  const std::size_t opened = undo_depth();
  EXPECT_EQ(ok("markers.recall", {{"number", 1}}), (json{{"at", 48000}}));
  EXPECT_EQ(ok("markers.next"), (json{{"at", 96000}}));
  EXPECT_EQ(ok("session.inspect")["selection"]["start"], 96000);
  EXPECT_EQ(ok("markers.next"), (json{{"moved", false}}));
  EXPECT_EQ(ok("markers.recall", {{"name", "Chorus"}}), (json{{"at", 96000}}));
  EXPECT_EQ(ok("session.inspect")["selection"]["end"], 144000);
  EXPECT_EQ(undo_depth(), opened);

  const std::string before = save_and_read(file);
  ASSERT_FALSE(before.empty());
  const json saved = json::parse(before, nullptr, false);
  ASSERT_FALSE(saved.is_discarded());
  EXPECT_EQ(saved["edit"]["playhead"], 96000);
  const std::size_t depth = undo_depth();

  std::size_t steps = 0;
  auto step = [&](const std::string& id, const json& params) {
    ++steps;
    return ok(id, params);
  };
  EXPECT_EQ(step("markers.add", {{"at", 24000}, {"name", "Intro"}})["number"], 3);
  EXPECT_EQ(step("event.insert_time", {{"start", 12000}, {"length", 24000}}), (json{{"inserted", 24000}}));
  EXPECT_EQ(step("event.cut_time", {{"start", 0}, {"end", 6000}}), (json{{"removed", 6000}}));
  json markers = ok("session.inspect")["markers"];
  ASSERT_EQ(markers.size(), 3u);
  EXPECT_EQ(markers[0]["start"], 42000);   // Intro: 24000 + 24000 - 6000
  EXPECT_EQ(markers[1]["start"], 66000);   // Verse
  EXPECT_EQ(markers[2]["end"], 162000);    // Chorus
  EXPECT_EQ(step("event.tempo", {{"bpm", 90}, {"at", 96000}}), (json{{"bpm", 90.0}, {"tick", 3840}}));

  const json made = step("midi.new_clip", {{"track", "Keys"}, {"start", 0}});
  EXPECT_EQ(made["end"], 96000);
  const std::uint64_t midi_clip = made["clip"];
  EXPECT_EQ(step("midi.note_add", {{"clip", midi_clip}, {"pitch", 64}, {"start_ticks", 480}}),
            (json{{"index", 0}, {"notes", 1}}));
  step("midi.notes_move", {{"clip", midi_clip}, {"indices", {0}}, {"semitones", 3}});
  step("event.transpose", {{"clips", {midi_clip}}, {"semitones", -2}});
  EXPECT_EQ(ok("midi.notes", {{"clip", midi_clip}})["notes"][0]["pitch"], 65);

  // The first piece left of the tone after the cut.
  const json vox_clips = ok("track.inspect", {{"track", "Vox"}})["clips"];
  ASSERT_EQ(vox_clips.size(), 2u) << vox_clips.dump();
  EXPECT_EQ(vox_clips[0]["start"], 0);
  const std::uint64_t piece = vox_clips[0]["id"];
  EXPECT_EQ(step("offline_fx.process", {{"process", "reverse"}, {"clips", {piece}}}),
            (json{{"process", "reverse"}, {"processed", 1}}));
  EXPECT_EQ(ok("track.inspect", {{"track", "Vox"}})["clips"][0]["name"], "tone-reve");
  const json generated = step("offline_fx.process", {{"process", "signal_generator"}, {"tracks", {"Vox"}},
                                                     {"start", 200000}, {"end", 248000}});
  EXPECT_EQ(generated["processed"], 1);
  EXPECT_EQ(ok("track.inspect", {{"track", "Vox"}})["clips"].back()["name"], "Vox-signgene");
  EXPECT_EQ(undo_depth(), depth + steps);

  for (std::size_t i = 0; i < steps; ++i) ok("edit.undo");
  EXPECT_EQ(undo_depth(), depth);
  EXPECT_EQ(save_and_read(file), before);
}

}  // namespace
}  // namespace e2e_event_test
