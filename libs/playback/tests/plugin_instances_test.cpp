// Hosted plug-in instances for playback: the keep rule (with the stored
// state), releases, rate changes, failures tried once, editors and states,
// and where instances die.
#include "ostrel/model/base64.hpp"
#include "playback_impl.hpp"
#include "playback_test_util.hpp"

namespace ostrel::playback {
namespace plugin_instances_test {
namespace {

using namespace test;

// Drives the handle by hand: the session is a mutable working copy, a sync publishes it, and a
// render on the calling thread lets the render side take it up. The hosted log then tells how many
// instances that took. Since no device runs, nothing is rendered between these calls.
class PluginInstances : public ::testing::Test {
 protected:
  void SetUp() override {
    install_test_host();
    // The log is shared by the whole binary, so it is emptied before the handle exists; the counts
    // below then start with this test's first instance.
    hosted_log().clear();
    session = ramp_session(48000, 4000);
    track = session.tracks[0].id;
    // Set before the handle starts, so slot 0 is hosted from the first snapshot and its instance
    // is the first entry in the log.
    session.tracks[0].mixer.inserts[0] = model::Insert{"clap:test.gain"};
    handle = start_undriven(share(session), 48000, PlaybackOptions{0});
  }
  // Shares a copy of the session, so later edits to the member stay invisible to the handle until
  // the next sync.
  void sync() { handle->sync_plugin_instances(share(session)); }
  void render() { drive(*handle, 128); }
  // The instance count the render side holds.
  std::size_t live() const { return hosted_log().count() - hosted_log().destroyed(); }

  model::Session session;
  std::uint64_t track = 0;
  std::unique_ptr<Playback> handle;
};

// Mend (issue 30): an instance whose stored state changed is made anew rather than kept.
TEST_F(PluginInstances, KeepRuleAndWhatMakesAnInstanceAnew) {
  render();
  ASSERT_EQ(hosted_log().count(), 1u);
  // Edits pile up: each row changes the session the rows before it left behind, so the order of
  // the rows matters to their counts.
  struct Row {
    const char* change;
    std::function<void(model::Session&)> edit;
    // For example, by the rate change the swap has moved the first insert to slot 1 and another
    // hosted insert sits in slot 4, so both are made again and the count is 2. The swap itself
    // counts 1 because an instance belongs to its slot.
    std::size_t made;  // new instances this change makes
  };
  const std::vector<Row> rows = {
      {"nothing", [](model::Session&) {}, 0},
      {"a parameter", [](model::Session& s) { s.tracks[0].mixer.inserts[0]->params["gain"] = 0.5f; }, 0},
      {"the volume", [](model::Session& s) { s.tracks[0].mixer.volume_db = -3.0f; }, 0},
      {"the stored state (undo, preset)",
       [](model::Session& s) { s.tracks[0].mixer.inserts[0]->set_state_bytes(std::vector<std::uint8_t>{1, 2, 3}); },
       1},
      {"the same stored state again", [](model::Session&) {}, 0},
      {"the channel format", [](model::Session& s) { s.tracks[0].format = Layout::Quad; }, 1},
      {"the plug-in id", [](model::Session& s) { s.tracks[0].mixer.inserts[0]->plugin = "clap:test.other"; }, 1},
      {"a move from slot a to b",
       [](model::Session& s) { std::swap(s.tracks[0].mixer.inserts[0], s.tracks[0].mixer.inserts[1]); }, 1},
      {"a second hosted insert", [](model::Session& s) { s.tracks[0].mixer.inserts[4] = model::Insert{"clap:test.gain"}; }, 1},
      {"a sample rate of 44100", [](model::Session& s) { s.sample_rate = 44100; }, 2},
      {"an id no host makes", [](model::Session& s) { s.tracks[0].mixer.inserts[4] = model::Insert{"clap:none"}; }, 0},
      {"the removed inserts", [](model::Session& s) { s.tracks[0].mixer.inserts = {}; s.tracks[0].mixer.sanitize(); }, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.change);
    // The log only grows during a test, so the difference across the row is what this edit made.
    const std::size_t before = hosted_log().count();
    row.edit(session);
    sync();
    render();
    render();
    handle->poll_editor_changes();  // frees what came back
    EXPECT_EQ(hosted_log().count() - before, row.made);
  }
  // The last row removed the remaining inserts, so even instances that were kept across several
  // rows must be gone by now.
  EXPECT_EQ(live(), 0u) << "everything replaced was destroyed";
  ASSERT_FALSE(hosted_log().loaded_states.empty());
  // The insert starts without stored state, so the first bytes loaded are those of the stored
  // state row.
  EXPECT_EQ(hosted_log().loaded_states.front(), (std::vector<std::uint8_t>{1, 2, 3}));
}

TEST_F(PluginInstances, ASnapshotThatNeedsNothingNewStillGoesToTheRenderSide) {
  render();
  // A volume change makes no instance, so only the session held by the render side can show that
  // the snapshot arrived.
  session.tracks[0].mixer.volume_db = -12.0f;
  sync();
  render();
  EXPECT_FLOAT_EQ(handle->impl().undriven->session().tracks[0].mixer.volume_db, -12.0f);
  EXPECT_EQ(hosted_log().count(), 1u);
}

TEST_F(PluginInstances, APlugInThatCannotBeMadeIsTriedOncePerIdChannelsAndRate) {
  session.tracks[0].mixer.inserts[1] = model::Insert{"clap:missing"};
  // Installs the recorder if no earlier test did, and drops the lines recorded so far so that only
  // the syncs below are counted.
  log_recorder().take();
  for (int i = 0; i < 3; ++i) {
    // Gives 0, -1 and -2 dB, so three differing snapshots carry the same missing id and a repeated
    // attempt would show up.
    session.tracks[0].mixer.volume_db = -1.0f * static_cast<float>(i);
    sync();
    render();
  }
  // The registry's debug line names each attempt; one for the missing id.
  int attempts = 0;
  for (const auto& m : messages(log_recorder().take(), kLogTarget))
    if (m.find("clap:missing") != std::string::npos && m.starts_with("plugin instance for")) {
      ++attempts;
      EXPECT_EQ(m, fmt::format("plugin instance for TrackId({}) slot 1: clap:missing (2 ch, created: false)", track));
    }
  EXPECT_EQ(attempts, 1);
  session.sample_rate = 44100;
  // No render is needed here: the attempt is made and logged within the sync. The earlier take
  // emptied the recorder, so this count starts afresh.
  sync();
  attempts = 0;
  for (const auto& m : messages(log_recorder().take(), kLogTarget))
    attempts += m.find("clap:missing") != std::string::npos && m.starts_with("plugin instance for") ? 1 : 0;
  EXPECT_EQ(attempts, 1) << "a new rate tries again";
}

TEST_F(PluginInstances, EditorsAndParameterChanges) {
  session.tracks[0].mixer.inserts[2] = model::Insert{"clap:test.noeditor"};
  model::Track& synth = add_track(session, model::TrackKind::Instrument, Layout::Stereo, "Synth");
  synth.instrument = model::Insert{"clap:test.instrument"};
  const std::uint64_t synth_id = synth.id;
  sync();
  render();
  auto& made = hosted_log().made;
  // The indexes below rely on the order of making: 0 is slot 0 from the setup, 1 the plug-in
  // without an editor, 2 the instrument.
  ASSERT_EQ(made.size(), 3u);

  EXPECT_TRUE(handle->has_plugin_ui(track, 0));
  EXPECT_FALSE(handle->has_plugin_ui(track, 2)) << "a plug-in without an editor";
  EXPECT_FALSE(handle->has_plugin_ui(track, 5));
  EXPECT_TRUE(handle->has_plugin_ui(synth_id, kInstrumentSlot));
  EXPECT_FALSE(handle->any_editor_open());

  const std::string no_editor = "this plugin has no editor (or it is not loaded)";
  EXPECT_EQ(handle->open_plugin_editor(track, 2).error(), no_editor);
  EXPECT_EQ(handle->open_plugin_editor(track, 7).error(), no_editor) << "an empty slot";
  session.tracks[0].mixer.inserts[3] = model::Insert{"eq_1band"};
  sync();
  EXPECT_EQ(handle->open_plugin_editor(track, 3).error(), no_editor) << "a built-in";

  ASSERT_TRUE(handle->open_plugin_editor(track, 0));
  EXPECT_EQ(made[0]->editor_title, "Test Hosted");
  EXPECT_TRUE(handle->plugin_editor_open(track, 0));
  EXPECT_TRUE(handle->any_editor_open());
  handle->set_editor_param(track, 0, "gain", 0.5f);
  EXPECT_EQ(made[0]->shown["gain"], 0.5f);
  EXPECT_EQ(handle->param_value_text(track, 0, "gain", 0.5f), std::optional<std::string>("gain=50%"));
  EXPECT_EQ(handle->param_value_text(track, 9, "gain", 0.5f), std::nullopt);

  // Two editors with changes: all of both in one call, then none.
  made[0]->changes = {{"gain", 0.25f}, {"gain", 0.3f}};
  made[2]->changes = {{"cutoff", 0.9f}};
  auto changes = handle->poll_editor_changes();
  // Sorting by track keeps the test independent of which handle is polled first; the expected list
  // has the audio track before the synth.
  std::sort(changes.begin(), changes.end(), [](const auto& a, const auto& b) { return a.track < b.track; });
  EXPECT_EQ(changes, (std::vector<ParamChange>{{"gain", track, 0, 0.25f},
                                               {"gain", track, 0, 0.3f},
                                               {"cutoff", synth_id, kInstrumentSlot, 0.9f}}));
  EXPECT_TRUE(handle->poll_editor_changes().empty());

  // Every handle is asked for its dirty mark.
  made[0]->dirty = true;
  made[2]->dirty = true;
  // Three instances exist, but the one without an editor has no state handle either, so two can
  // report.
  EXPECT_EQ(handle->take_dirty_plugins().size(), 2u);
  EXPECT_FALSE(made[0]->dirty || made[2]->dirty);
  EXPECT_TRUE(handle->take_dirty_plugins().empty());

  handle->close_plugin_editor(track, 0);
  EXPECT_FALSE(handle->plugin_editor_open(track, 0));
  ASSERT_TRUE(handle->open_plugin_editor(synth_id, kInstrumentSlot));
  handle->close_all_plugin_editors();
  EXPECT_FALSE(handle->any_editor_open());

  // Releasing a slot closes its editor first.
  ASSERT_TRUE(handle->open_plugin_editor(track, 0));
  session.tracks[0].mixer.inserts[0].reset();
  sync();
  // The log shares ownership of this record, so it can still be read after the slot was released.
  EXPECT_FALSE(made[0]->editor_open);
  EXPECT_FALSE(handle->has_plugin_ui(track, 0));
}

TEST_F(PluginInstances, StatesCollectedStoredAndProtected) {
  session.tracks[0].mixer.inserts[1] = model::Insert{"clap:test.refuses"};
  session.tracks[0].mixer.inserts[1]->set_state_bytes(std::vector<std::uint8_t>{9, 9});
  session.tracks[0].mixer.inserts[2] = model::Insert{"clap:test.noeditor"};
  sync();
  render();
  auto& made = hosted_log().made;
  ASSERT_EQ(made.size(), 3u);
  made[0]->state = {1};
  made[1]->state = {2};
  // This state must never turn up in a result below, as the plug-in offers no state handle to
  // fetch it through.
  made[2]->state = {3};

  // The refused state is not collected until its editor opened once.
  EXPECT_EQ(handle->all_plugin_states(), (std::vector<SavedState>{{{track, 0}, {1}}}));
  ASSERT_TRUE(handle->open_plugin_editor(track, 1));
  EXPECT_EQ(handle->all_plugin_states(),
            (std::vector<SavedState>{{{track, 0}, {1}}, {{track, 1}, {2}}}));
  // Wanted keys in any order come back in slot order; unknown keys are left out.
  const std::vector<SlotKey> wanted = {{track, 2}, {track, 1}, {track, 0}, {track, 8}};
  EXPECT_EQ(handle->save_plugin_states(wanted), (std::vector<SavedState>{{{track, 0}, {1}}, {{track, 1}, {2}}}));
  made[0]->state.clear();
  EXPECT_EQ(handle->save_plugin_states(wanted), (std::vector<SavedState>{{{track, 1}, {2}}}))
      << "a plug-in that gives no state keeps the stored one";

  // States written into the session keep their instances at the next sync.
  made[0]->state = {4, 5};
  const auto states = handle->all_plugin_states();
  // Counts the slots written: slot 0 with the new bytes and slot 1 with its collected state.
  EXPECT_EQ(handle->store_plugin_states(session, states), 2u);
  EXPECT_EQ(model::base64_decode(*session.tracks[0].mixer.inserts[0]->state), (std::vector<std::uint8_t>{4, 5}));
  const std::size_t before = hosted_log().count();
  sync();
  render();
  // Changed stored bytes normally cause a new instance, as the keep rule test shows; bytes written
  // by the store call must be recognised as the instance's own.
  EXPECT_EQ(hosted_log().count(), before) << "a save never makes instances anew";
  // A state for a slot whose plug-in changed since is not written.
  model::Session other = session;
  other.tracks[0].mixer.inserts[0]->plugin = "eq_1band";
  // Slot 0 now names another plug-in, so only the state for slot 1 is written.
  EXPECT_EQ(handle->store_plugin_states(other, states), 1u);
}

TEST_F(PluginInstances, HostedInstancesDieOnTheUiThreadOnly) {
  const auto ui = std::this_thread::get_id();
  std::thread renderer;
  // The render side runs on another thread; replacements, a rate change
  // and the end of the handle all bring instances back here.
  std::atomic<bool> stop{false};
  renderer = std::thread([&] {
    std::vector<float> buf(2 * 256);
    while (!stop.load()) {
      handle->drive(buf, 2);
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  });
  for (int i = 0; i < 20; ++i) {
    // Slots cycle by three and ids by two, so a slot gets the other id each time it comes round:
    // slot 0 takes b at 0, a at 3 and b at 6. Every pass therefore asks for a replacement.
    session.tracks[0].mixer.inserts[i % 3] = model::Insert{i % 2 ? "clap:test.a" : "clap:test.b"};
    if (i == 10) session.sample_rate = 96000;
    sync();
    // Leaves the renderer, which pauses about 300 microseconds between buffers, time to take up
    // the snapshot and hand back what it replaced before the poll frees it on this thread.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    handle->poll_editor_changes();
  }
  stop.store(true);
  // The renderer uses the handle and the stop flag by reference, so it must have ended before the
  // handle is reset.
  renderer.join();
  handle.reset();
  auto& log = hosted_log();
  EXPECT_GT(log.count(), 10u);
  // Checked after the reset, because instances still in use are only destroyed along with the
  // handle.
  EXPECT_EQ(log.destroyed(), log.count());
  for (const auto& id : log.destroyed_on) EXPECT_EQ(id, ui);
}

}  // namespace
}  // namespace plugin_instances_test
}  // namespace ostrel::playback
