#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine_fixture.hpp"
#include "ostrel/engine/command_hold.hpp"

namespace engine_test {

using namespace ostrel::engine;
using namespace ostrel::engine::testing;
using ostrel::model::EditMode;

namespace {
Engine make_engine() { return Engine(session_with_track(), test_commands()); }
}  // namespace

TEST(Execute, UnknownCommandAndRecordingGuard) {
  Engine e = make_engine();
  EXPECT_EQ(e.execute("t.nope", Json::object()).error().text(), "unknown command `t.nope`");
  e.transport_mut().recording = true;
  EXPECT_EQ(e.execute("session.open", Json::object()).error().text(),
            "`session.open` is not available: stop recording first");
  EXPECT_TRUE(e.execute("transport.play", Json::object()).has_value());
}

TEST(Execute, AvailabilityIsOverriddenOnlyByExplicitTargets) {
  Engine e = make_engine();
  EXPECT_EQ(e.execute("t.needs_selection", Json::object()).error().text(),
            "`t.needs_selection` is not available: nothing is selected");
  EXPECT_FALSE(e.execute("t.needs_selection", Json::array()).has_value());
  EXPECT_TRUE(e.execute("t.needs_selection", Json{{"track", nullptr}}).has_value());
  EXPECT_TRUE(e.execute("t.needs_selection", Json{{"at", 5}}).has_value());
}

// What a greyed menu item says on hover is the reason `execute` would give.
TEST(Execute, AvailabilityGivesTheReasonExecuteRefusesWith) {
  Engine e = make_engine();
  const auto reason_of_execute = [&](std::string_view id) -> std::string {
    auto r = e.execute(id, Json::object());
    if (r) return {};
    const std::string text = r.error().text();
    const std::string marker = "is not available: ";
    const auto at = text.find(marker);
    return at == std::string::npos ? text : text.substr(at + marker.size());
  };
  EXPECT_EQ(e.availability("t.nope").error(), "unknown command `t.nope`");
  EXPECT_EQ(e.availability("t.needs_selection").error(), "nothing is selected");
  EXPECT_EQ(reason_of_execute("t.needs_selection"), "nothing is selected");
  EXPECT_TRUE(e.availability("session.open").has_value());
  e.transport_mut().recording = true;
  for (std::string_view id : {"session.open", "t.needs_selection"}) {
    const auto a = e.availability(id);
    ASSERT_FALSE(a.has_value()) << id;
    EXPECT_EQ(a.error(), reason_of_execute(id)) << id;
  }
  EXPECT_EQ(e.availability("session.open").error(), "stop recording first");
  EXPECT_TRUE(e.availability("transport.play").has_value());
}

TEST(Execute, FailureRollsBackTheSessionButKeepsSideChannels) {
  Engine e = make_engine();
  SessionRef before = e.snapshot();
  std::uint64_t rev = e.revision();
  auto r = e.execute("t.fail", Json::object());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(e.snapshot(), before);       // the very same snapshot
  EXPECT_EQ(e.revision(), rev + 2);      // raised by the access and by the rollback
  EXPECT_TRUE(e.undo_stack().empty());
  EXPECT_TRUE(e.journal().empty());
  EXPECT_EQ(e.notices().size(), 1u);     // notices stay as the handler left them
  EXPECT_FALSE(e.is_dirty());
}

TEST(Execute, ExceptionBecomesInternalAndRestoresEverything) {
  Engine e = make_engine();
  SessionRef before = e.snapshot();
  std::uint64_t rev = e.revision();
  auto r = e.execute("t.throw", Json::object());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), CommandError::Kind::Internal);
  EXPECT_EQ(r.error().text().rfind("internal error in `t.throw`: ", 0), 0u) << r.error().text();
  EXPECT_EQ(e.snapshot(), before);
  EXPECT_EQ(e.revision(), rev + 1);
  EXPECT_EQ(e.clipboard().length, 0);
  EXPECT_TRUE(e.notices().empty());
  EXPECT_TRUE(e.transport_requests().empty());
}

TEST(Execute, SuccessRecordsUndoJournalAndLastSelection) {
  Engine e = make_engine();
  ASSERT_TRUE(e.execute("t.rename", Json{{"name", "A"}}).has_value());
  ASSERT_EQ(e.undo_stack().size(), 1u);
  EXPECT_EQ(e.undo_stack()[0].label, "t.rename");
  EXPECT_EQ(e.journal().size(), 1u);
  EXPECT_FALSE(e.last_selection().has_value());

  // Journaled but not undoable, and nothing changed: still journaled.
  ASSERT_TRUE(e.execute("transport.play", Json::object()).has_value());
  EXPECT_EQ(e.journal().size(), 2u);
  EXPECT_EQ(e.undo_stack().size(), 1u);

  ASSERT_TRUE(e.execute("t.select", Json{{"start", 10}, {"end", 20}}).has_value());
  ASSERT_TRUE(e.last_selection().has_value());
  EXPECT_EQ(*e.last_selection(), (LastSelection{0, 0, {}}));
  ASSERT_TRUE(e.execute("t.select", Json{{"start", 30}, {"end", 40}}).has_value());
  EXPECT_EQ(*e.last_selection(), (LastSelection{10, 20, {}}));
  ASSERT_TRUE(e.execute("t.rename", Json::object()).has_value());
  EXPECT_EQ(*e.last_selection(), (LastSelection{10, 20, {}}));  // unchanged selection keeps it
}

TEST(Execute, ViewportCommandsRestoreZoomOnFailureAndRecordNothing) {
  Engine e = make_engine();
  std::uint64_t rev = e.revision();
  ASSERT_TRUE(e.execute("t.zoom", Json{{"scroll", 500}}).has_value());
  EXPECT_EQ(e.session().edit.zoom.scroll, 500);
  EXPECT_EQ(e.revision(), rev);
  EXPECT_TRUE(e.undo_stack().empty());
  EXPECT_TRUE(e.journal().empty());
  EXPECT_FALSE(e.execute("t.zoom", Json{{"scroll", 900}, {"fail", true}}).has_value());
  EXPECT_EQ(e.session().edit.zoom.scroll, 500);
  EXPECT_FALSE(e.is_dirty());  // view state never makes a session dirty
}

TEST(Undo, LimitRedoAndEditOptionsCarriedAcross) {
  Engine e = make_engine();
  for (int i = 0; i < 201; ++i) ASSERT_TRUE(e.execute("t.rename", Json{{"name", std::to_string(i)}}).has_value());
  EXPECT_EQ(e.undo_stack().size(), 200u);
  while (e.undo()) {
  }
  EXPECT_EQ(e.session().name, "0");  // the first rename can no longer be undone
  EXPECT_FALSE(e.undo());
  EXPECT_TRUE(e.redo());
  EXPECT_EQ(e.session().name, "1");

  Engine g = make_engine();
  ASSERT_TRUE(g.execute("t.rename", Json::object()).has_value());
  ASSERT_TRUE(g.execute("t.grid", Json::object()).has_value());
  ASSERT_TRUE(g.undo());  // undoes the grid change itself ...
  ASSERT_TRUE(g.undo());  // ... and the rename
  EXPECT_EQ(g.session().edit.edit_mode, EditMode::Grid);  // ... but the mode stays
  EXPECT_TRUE(g.session().edit.has_flag("edit.snap_to_grid"));
  EXPECT_EQ(g.session().name, "Untitled");
}

TEST(Undo, MergedGesturesKeepTheFirstStep) {
  Engine e = make_engine();
  // The first merged command after a load is never merged away.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(e.execute_merged("t.rename", Json{{"name", std::to_string(i)}}, "fader").has_value());
  EXPECT_EQ(e.undo_stack().size(), 1u);
  EXPECT_EQ(e.session().name, "9");
  ASSERT_TRUE(e.undo());
  EXPECT_EQ(e.session().name, "Untitled");
  ASSERT_TRUE(e.redo());

  // A query does not end the run; an unmerged change does.
  ASSERT_TRUE(e.execute_merged("t.rename", Json{{"name", "a"}}, "fader").has_value());
  ASSERT_TRUE(e.execute("t.query", Json::object()).has_value());
  ASSERT_TRUE(e.execute_merged("t.rename", Json{{"name", "b"}}, "fader").has_value());
  EXPECT_EQ(e.undo_stack().size(), 1u);
  ASSERT_TRUE(e.execute("t.rename", Json{{"name", "c"}}).has_value());
  ASSERT_TRUE(e.execute_merged("t.rename", Json{{"name", "d"}}, "fader").has_value());
  EXPECT_EQ(e.undo_stack().size(), 3u);

  // The gesture key overrides the caller's keys.
  e.set_gesture_key(std::string("automation_pass"));
  ASSERT_TRUE(e.execute_merged("t.rename", Json{{"name", "e"}}, "x").has_value());
  ASSERT_TRUE(e.execute_merged("t.rename", Json{{"name", "f"}}, "y").has_value());
  EXPECT_EQ(e.undo_stack().size(), 4u);

  // A failed merged command records no key: the next one starts afresh.
  e.set_gesture_key(std::nullopt);
  ASSERT_FALSE(e.execute_merged("t.fail", Json::object(), "knob").has_value());
  ASSERT_TRUE(e.execute_merged("t.rename", Json{{"name", "g"}}, "knob").has_value());
  EXPECT_EQ(e.undo_stack().size(), 5u);
}

// While a reader holds the session by reference (the GUI drawing a frame),
// running a command or loading a session is its caller's fault: assertion
// builds stop the program; other builds refuse the command and leave the
// session as it was.
TEST(HeldCommandsDeathTest, CommandsAndLoadsWhileHeld) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Engine e = make_engine();
  const SessionRef before = e.snapshot();
  const std::uint64_t revision = e.revision();
  {
    CommandHold hold;
    EXPECT_TRUE(CommandHold::active());
#if defined(_GLIBCXX_ASSERTIONS)
    EXPECT_DEATH((void)e.execute("t.rename", Json{{"name", "x"}}), "");
    EXPECT_DEATH((void)e.execute_merged("t.rename", Json{{"name", "x"}}, "fader"), "");
    EXPECT_DEATH(e.load_session(ostrel::model::default_session()), "");
#else
    for (bool merged : {false, true}) {
      auto r = merged ? e.execute_merged("t.rename", Json{{"name", "x"}}, "fader")
                      : e.execute("t.rename", Json{{"name", "x"}});
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text(), "internal error in `t.rename`: ran while a frame was drawn");
    }
    EXPECT_FALSE(e.merge_key().has_value());
#endif
    {
      CommandHold nested;
    }
    EXPECT_TRUE(CommandHold::active()) << "an inner hold ends, the outer one stays";
  }
  EXPECT_FALSE(CommandHold::active());
  EXPECT_EQ(e.snapshot(), before);
  EXPECT_EQ(e.revision(), revision);
  EXPECT_TRUE(e.undo_stack().empty());
  ASSERT_TRUE(e.execute("t.rename", Json{{"name", "x"}}).has_value());
  EXPECT_EQ(e.session().name, "x");
}

// Each undo step holds a whole session: 200 steps of a large session once
// took gigabytes, so the steps are bounded by their estimated size as well.
TEST(Undo, HistoryIsBoundedByMemoryAsWellAsBySteps) {
  // The program's bound is 1 GiB; at a sixteenth of it the same happens
  // with a sixteenth of the memory.
  constexpr std::uint64_t kLimit = Engine::kUndoMemoryLimit / 16;
  ostrel::model::Session big = session_with_track();
  ostrel::model::Insert state;
  state.plugin = "clap:big";
  state.state = std::string(std::size_t{6} << 20, 'A');  // a 6 MiB plug-in state
  big.tracks[0].mixer.inserts.at(0) = std::move(state);
  Engine e(std::move(big), test_commands(), kLimit);
  const std::uint64_t one = ostrel::model::estimated_bytes(e.session());
  ASSERT_GT(one, std::uint64_t{6} << 20);
  const std::size_t fit = kLimit / one;
  ASSERT_EQ(fit, 10u);
  auto held = [&] {
    std::uint64_t n = 0;
    for (const auto& step : e.undo_stack()) n += step.bytes;
    return n;
  };

  for (std::size_t i = 0; i < fit + 2; ++i)
    ASSERT_TRUE(e.execute("t.rename", Json{{"name", std::to_string(i)}}).has_value());
  EXPECT_EQ(e.undo_stack().size(), fit);
  EXPECT_LE(held(), kLimit);
  EXPECT_EQ(e.undo_stack().front().session->name, "1");  // the two oldest went

  // A merged run at the bound keeps the step of its first command and
  // drops nothing older for the others.
  ASSERT_TRUE(e.execute_merged("t.rename", Json{{"name", "drag 1"}}, "fader").has_value());
  const std::string oldest = e.undo_stack().front().session->name;
  for (int i = 2; i <= 4; ++i)
    ASSERT_TRUE(e.execute_merged("t.rename", Json{{"name", fmt::format("drag {}", i)}}, "fader").has_value());
  EXPECT_EQ(e.undo_stack().size(), fit);
  EXPECT_EQ(e.undo_stack().front().session->name, oldest);
  EXPECT_EQ(e.undo_stack().back().label, "t.rename");
  ASSERT_TRUE(e.undo());
  EXPECT_EQ(e.session().name, std::to_string(fit + 1));
  ASSERT_TRUE(e.redo());
  EXPECT_EQ(e.session().name, "drag 4");
  EXPECT_LE(held(), kLimit);

  // A step larger than the whole bound still leaves one undo.
  ASSERT_TRUE(e.execute("t.rename", Json{{"name", std::string(kLimit, 'n')}}).has_value());
  ASSERT_TRUE(e.execute("t.rename", Json{{"name", "last"}}).has_value());
  ASSERT_EQ(e.undo_stack().size(), 1u);
  ASSERT_TRUE(e.undo());
  EXPECT_EQ(e.session().name.size(), kLimit);
}

TEST(Dirty, DecidedBySavedContentIgnoringViewState) {
  Engine e = make_engine();
  EXPECT_FALSE(e.is_dirty());
  ASSERT_TRUE(e.execute("t.select", Json{{"start", 1}, {"end", 2}}).has_value());
  ASSERT_TRUE(e.execute("t.zoom", Json{{"scroll", 7}}).has_value());
  EXPECT_FALSE(e.is_dirty());
  ASSERT_TRUE(e.execute("t.mute", Json{{"on", true}}).has_value());
  EXPECT_TRUE(e.is_dirty());
  ASSERT_TRUE(e.execute("t.mute", Json{{"on", false}}).has_value());
  EXPECT_FALSE(e.is_dirty());
  ASSERT_TRUE(e.execute("t.mute", Json{{"on", true}}).has_value());
  e.mark_saved(std::filesystem::path("/tmp/x.ostp"));
  EXPECT_FALSE(e.is_dirty());
  ASSERT_TRUE(e.undo());
  EXPECT_TRUE(e.is_dirty());
  ASSERT_TRUE(e.redo());
  EXPECT_FALSE(e.is_dirty());  // back at the saved state
}

TEST(Engine, LoadSessionResetsHistoryAndQueuesStop) {
  Engine e = make_engine();
  ASSERT_TRUE(e.execute("t.rename", Json::object()).has_value());
  e.request_transport(TransportRequest::Play);
  ostrel::model::Session next = ostrel::model::default_session();
  next.edit.selection = {-5, 10};
  e.load_session(next);
  EXPECT_TRUE(e.undo_stack().empty());
  EXPECT_EQ(e.transport().position, 0);
  ASSERT_EQ(e.transport_requests().size(), 1u);
  EXPECT_EQ(e.transport_requests()[0].code, TransportRequest::StopAndLocate);
  EXPECT_EQ(e.journal().size(), 1u);  // the journal is kept
  EXPECT_FALSE(e.is_dirty());
}

TEST(Engine, NoticesAndDecodedAudioAreBounded) {
  Engine e = make_engine();
  for (int i = 0; i < 101; ++i) e.notice(std::to_string(i));
  ASSERT_EQ(e.notices().size(), 100u);
  EXPECT_EQ(e.notices().front(), "1");

  auto entry = [](const char* path, std::uint32_t rate) {
    DecodedImport d;
    d.path = path;
    d.sample_rate = rate;
    return d;
  };
  for (const char* p : {"/a.wav", "/b.wav", "/c.wav", "/d.wav", "/e.wav", "/c.wav"}) e.add_decoded_audio(entry(p, 48000));
  ASSERT_EQ(e.decoded_audio().size(), 4u);
  EXPECT_EQ(e.decoded_audio().front().path, "/b.wav");
  EXPECT_EQ(e.decoded_audio().back().path, "/c.wav");
  EXPECT_FALSE(e.take_decoded_audio("/a.wav").has_value());
  e.add_decoded_audio(entry("/f.wav", 44100));  // prepared for another rate
  EXPECT_FALSE(e.take_decoded_audio("/f.wav").has_value());
  EXPECT_TRUE(e.take_decoded_audio("/d.wav").has_value());
  EXPECT_FALSE(e.take_decoded_audio("/d.wav").has_value());
}

// A new entry replaces one for the same file however its path is spelled.
TEST(Engine, DecodedAudioOfOnePathIsKeptOnce) {
  auto entry = [](const char* path) {
    DecodedImport d;
    d.path = path;
    d.sample_rate = 48000;
    return d;
  };
  const struct {
    const char* first;
    const char* second;
    std::size_t kept;
  } cases[] = {
      {"C:\\media\\a.wav", "C:/media/a.wav", 1},
      {"/media/a.wav", "/media//a.wav/", 1},
      {"/media/a.wav", "/media/./a.wav", 1},
      {"/media/a.wav", "/media/b.wav", 2},
      {"/media/a.wav", "/media/A.wav", 2},
  };
  for (const auto& c : cases) {
    Engine e = make_engine();
    e.add_decoded_audio(entry(c.first));
    e.add_decoded_audio(entry(c.second));
    ASSERT_EQ(e.decoded_audio().size(), c.kept) << c.first << " then " << c.second;
    EXPECT_EQ(e.decoded_audio().back().path, c.second);
  }
}

TEST(Engine, ClipboardForRangeMeasuresFromTheGridLine) {
  ostrel::model::Session s = ostrel::model::default_session();  // 120 bpm, 48 kHz, sixteenth grid
  Clipboard c = clipboard_for_range(s, 6500, 10000);
  EXPECT_EQ(c.length, 3500);
  EXPECT_EQ(c.grid_offset, 500);  // a sixteenth is 6000 samples
  EXPECT_TRUE(c.clips.empty());
}
}  // namespace engine_test
