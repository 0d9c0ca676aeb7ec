// ClapPlugin over the test plug-ins: activation, ports, chunked processing,
// the event queue, notes, transport and the channel maps.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "clap_fixture.hpp"
#include "ostrel/clap_host/host.hpp"
#include "test_logger.hpp"

namespace ostrel::clap_host::test {
namespace plugin_test {
namespace {

using namespace ffi;

// Drives ClapPlugin through prepare, note and parameter calls and process, then compares the audio
// with what the test plug-in recorded in its Probe. Changes go into a queue first and reach the
// plug-in with the next process call, so the tests queue, process and then read the recorded
// events. A plug-in must be prepared before it processes; host_plugin does that unless its last
// argument is false. Where the plug-in cannot run or reports an error, the buffers keep their
// input.
TEST(ClapPluginPrepare, ClampsRateBlockAndChannels) {
  struct Case {
    float rate;
    std::uint32_t block, channels;
    double want_rate;
    std::uint32_t want_block, want_channels;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // A rate that is zero, negative or not finite becomes 48000. Blocks are held to 1 .. 65536 and
  // channels to 1 .. 64, so 100000 frames and 200 channels come out as 65536 and 64.
  const Case cases[] = {
      {0.0f, 512, 2, 48000.0, 512, 2},      {-44100.0f, 512, 2, 48000.0, 512, 2}, {nan, 512, 2, 48000.0, 512, 2},
      {inf, 512, 2, 48000.0, 512, 2},       {44100.0f, 0, 0, 44100.0, 1, 1},      {96000.0f, 100000, 200, 96000.0, 65536, 64},
  };
  // Not prepared by the helper, so the counts at the end belong to the loop alone.
  Hosted h = host_plugin("gain", "ostrel.test.gain", false);
  for (const auto& c : cases) {
    h.plugin->prepare(c.rate, c.block, c.channels);
    EXPECT_EQ(h.probe().activated_rate, c.want_rate);
    EXPECT_EQ(h.probe().activated_min, 1u);
    EXPECT_EQ(h.probe().activated_max, c.want_block);
    EXPECT_EQ(h.plugin->channels(), c.want_channels);
    EXPECT_EQ(h.plugin->latency(), 64u);
  }
  // Every prepare after the first deactivated the plug-in first.
  EXPECT_EQ(h.probe().activate, 6);
  EXPECT_EQ(h.probe().deactivate, 5);
}

TEST(ClapPluginPrepare, HonoursAPendingCallbackAndStopsBeforeReactivating) {
  Hosted h = host_plugin("gain", "ostrel.test.gain");
  Channels ch(2, 64);
  // Starts processing, which gives prepare something to stop.
  h.plugin->process(ch.buffers(), 64);
  // The request just raises a flag in the host state. The plug-in's on_main_thread runs later,
  // inside prepare.
  h.probe().host->request_callback(h.probe().host);
  h.plugin->prepare(48000.0f, 256, 2);
  EXPECT_EQ(h.probe().on_main_thread, 1);
  EXPECT_EQ(h.probe().stop_processing, 1);
  EXPECT_EQ(h.probe().deactivate, 1);
  // One activation from the helper and one from this test.
  EXPECT_EQ(h.probe().activate, 2);
}

TEST(ClapPluginPrepare, FailuresLeaveTheAudioUnchanged) {
  TestLogger& log = TestLogger::installed();
  log.admit(platform::LogLevel::Warn);
  log.take();
  struct Case {
    std::string id;
    std::string warning;  // empty: none
  };
  const Case cases[] = {
      {"ostrel.test.17-outputs", "CLAP processing: 17 audio output ports (at most 16 supported)"},
      {"ostrel.test.65-channels", "CLAP processing: audio input port 1 has 65 channels (at most 64 supported)"},
      {"ostrel.test.no-activate", "CLAP processing: plugin has no activate"},
      {"ostrel.test.activate-fails", "CLAP processing: activate failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // The helper's own prepare fails here, so the warning is already logged when the next line
    // reads it.
    Hosted h = host_plugin("misbehave", c.id);
    EXPECT_EQ(log.take(), std::vector<std::string>{"WARN ostrel_clap_host::plugin: clap:" + c.id + ": " + c.warning});
    Channels ch(2, 128, 0.25f);
    h.plugin->process(ch.buffers(), 128);
    EXPECT_EQ(ch.data[0][127], 0.25f);
    // Process is not called on a plug-in that failed to activate, and its latency counts as 0.
    EXPECT_EQ(h.probe().process, 0);
    EXPECT_EQ(h.plugin->latency(), 0u);
  }
}

TEST(ClapPluginProcess, ChoosesTheMainPortsAndMapsChannels) {
  struct Case {
    std::string id;
    std::size_t host_channels;
    std::vector<float> in;    // one value per host channel
    std::vector<float> want;  // per host channel after processing
  };
  // With a single host channel both plug-in inputs get it: 0.1 becomes 0.1 and 0.3, and their
  // mean, 0.2, goes back. With more host channels than outputs, the last output is repeated.
  const Case cases[] = {
      {"ostrel.test.non-main", 2, {0.1f, 0.2f}, {0.2f, 0.2f}},          // the only ports, though not main
      {"ostrel.test.main-choice", 2, {0.1f, 0.2f}, {0.3f, 0.6f}},       // first main port with channels
      {"ostrel.test.first-with-channels", 2, {0.1f, 0.2f}, {0.5f, 0.5f}},  // no main port has channels
      {"ostrel.test.no-ports", 2, {0.1f, 0.2f}, {0.1f, 0.2f}},          // no audio ports: passes through
      {"ostrel.test.stereo-avg", 1, {0.1f}, {0.2f}},                    // (L + 3L) / 2
      {"ostrel.test.mono", 2, {0.1f, 0.2f}, {0.2f, 0.2f}},              // one output channel to both
      {"ostrel.test.quad-in", 2, {0.1f, 0.2f}, {0.2f, 0.2f}},           // input channels 2, 3 from host channel 1
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    Hosted h = host_plugin("misbehave", c.id);
    // Prepared again, because the channel count belongs to the case.
    h.plugin->prepare(48000.0f, 1024, static_cast<std::uint32_t>(c.host_channels));
    Channels ch(c.host_channels, 32);
    for (std::size_t k = 0; k < c.host_channels; ++k) std::fill(ch.data[k].begin(), ch.data[k].end(), c.in[k]);
    h.plugin->process(ch.buffers(), 32);
    // Holds for the plug-in without audio ports too: it is still run, though the audio passes it
    // by.
    EXPECT_EQ(h.probe().process, 1);
    for (std::size_t k = 0; k < c.host_channels; ++k) {
      // The first and the last frame are compared, so a mapping that covered just part of the
      // block would show.
      EXPECT_FLOAT_EQ(ch.data[k][0], c.want[k]) << "channel " << k;
      EXPECT_FLOAT_EQ(ch.data[k][31], c.want[k]) << "channel " << k;
    }
  }
}

TEST(ClapPluginProcess, LongBlocksRunInChunksWithEventsInTheirChunk) {
  Hosted h = host_plugin("instrument", "ostrel.test.synth");
  // The time counts from the start of the next block handed to process, not from the start of a
  // chunk.
  h.plugin->note_on(1500, 60, 127);
  Channels ch(2, 2500);
  h.plugin->process(ch.buffers(), 2500);
  const Probe& p = h.probe();
  ASSERT_EQ(p.call_count, 3);
  // 1024 + 1024 + 452 makes up the 2500 frames.
  const std::uint32_t frames[] = {1024, 1024, 452};
  const std::int64_t steady[] = {0, 1024, 2048};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(p.calls[i].frames, frames[i]);
    EXPECT_EQ(p.calls[i].steady_time, steady[i]);
  }
  ASSERT_EQ(p.event_count, 1);
  EXPECT_EQ(p.events[0].call, 1u);
  // The second call covers frames 1024 .. 2047, and event times count from the start of their own
  // call: 1500 - 1024 = 476.
  EXPECT_EQ(p.events[0].time, 476u);
  EXPECT_EQ(p.events[0].type, CLAP_EVENT_NOTE_ON);
  EXPECT_EQ(p.events[0].size, 40u);
  // The note sounds from its exact sample.
  EXPECT_EQ(ch.data[0][1499], 0.0f);
  // Velocity 127 is full scale, 1.0.
  EXPECT_EQ(ch.data[0][1500], 1.0f);
  EXPECT_EQ(ch.data[1][2499], 1.0f);
  // The steady time advances by the frames processed, so the chunks and later blocks follow on
  // without a gap.
  EXPECT_EQ(h.plugin->steady_time(), 2500);
}

TEST(ClapPluginProcess, EventsPastTheBlockArriveOnItsLastFrame) {
  Hosted h = host_plugin("instrument", "ostrel.test.synth");
  h.plugin->note_on(5000, 64, 100);
  Channels ch(2, 512);
  h.plugin->process(ch.buffers(), 512);
  ASSERT_EQ(h.probe().event_count, 1);
  // Time 5000 lies beyond this block of 512. The note is moved to frame 511 instead of being
  // dropped or kept for a later block.
  EXPECT_EQ(h.probe().events[0].time, 511u);
  EXPECT_EQ(ch.data[0][510], 0.0f);
  EXPECT_FLOAT_EQ(ch.data[0][511], 100.0f / 127.0f);
}

TEST(ClapPluginNotes, DialectsVelocitiesAndHeldKeys) {
  struct Case {
    std::uint32_t dialects;
    bool note_ports;
    NoteMode mode;
    bool midi;
  };
  // CLAP notes win when both dialects are offered, while raw MIDI is available whenever that
  // dialect is. MPE alone gives neither, and without note ports the dialects do not count.
  const Case cases[] = {
      {CLAP_NOTE_DIALECT_CLAP | CLAP_NOTE_DIALECT_MIDI, true, NoteMode::Clap, true},
      {CLAP_NOTE_DIALECT_MIDI, true, NoteMode::Midi, true},
      {CLAP_NOTE_DIALECT_CLAP, true, NoteMode::Clap, false},
      {CLAP_NOTE_DIALECT_MIDI_MPE, true, NoteMode::None, false},
      {CLAP_NOTE_DIALECT_CLAP, false, NoteMode::None, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "dialects " << c.dialects << " ports " << c.note_ports);
    Hosted h = host_plugin("instrument", "ostrel.test.synth", false);
    // Set before the new instance is made, as the plug-in answers from these fields.
    h.probe().note_dialects = c.dialects;
    h.probe().note_ports = c.note_ports;
    // The extension is asked for at creation: make the instance again.
    h.plugin.reset();
    // Made from the same loaded library, so the probe keeps the settings above.
    ClapInstance inst = make_instance(h.lib, "ostrel.test.synth");
    // Taken while inst still holds the plug-in, because the next line moves it away.
    const auto& d = keep_descriptor(inst, "ostrel.test.synth");
    h.plugin = std::make_unique<ClapPlugin>(std::move(inst), d);
    h.plugin->prepare(48000.0f, 1024, 2);
    h.probe().clear_records();
    EXPECT_EQ(h.plugin->note_mode(), c.mode);
    EXPECT_EQ(h.plugin->midi_dialect(), c.midi);

    // Velocity 200 is limited to 127, which shows up as 1.0 in a CLAP note and as 127 in a MIDI
    // one.
    h.plugin->note_on(0, 60, 200);
    h.plugin->note_on(0, 128, 100);  // not a key
    // The three MIDI bytes are packed from the lowest up: status 0xB0, controller 7, value 99.
    h.plugin->midi_event(1, 0xB0 | (7 << 8) | (99 << 16));
    h.plugin->all_notes_off();
    Channels ch(2, 16);
    h.plugin->process(ch.buffers(), 16);
    const Probe& p = h.probe();
    if (c.mode == NoteMode::None) {
      // Without notes no key is held, so all_notes_off sends nothing either.
      EXPECT_EQ(p.event_count, c.midi ? 1 : 0);
      continue;
    }
    // The note-on, its note-off and, with MIDI, the controller. Key 128 left no trace, neither as
    // a note nor as a held key.
    ASSERT_EQ(p.event_count, c.midi ? 3 : 2);
    const clap_test::ProbeEvent& on = p.events[0];
    if (c.mode == NoteMode::Clap) {
      EXPECT_EQ(on.type, CLAP_EVENT_NOTE_ON);
      EXPECT_EQ(on.key, 60);
      EXPECT_EQ(on.value, 1.0);
      EXPECT_EQ(p.events[1].type, CLAP_EVENT_NOTE_OFF);  // all_notes_off, time 0, queued after the note-on
    } else {
      EXPECT_EQ(on.type, CLAP_EVENT_MIDI);
      // A 16-byte header, a 2-byte port and 3 data bytes make 21, padded to 24.
      EXPECT_EQ(on.size, 24u);
      EXPECT_EQ(on.midi[0], 0x90);
      EXPECT_EQ(on.midi[1], 60);
      EXPECT_EQ(on.midi[2], 127);
      EXPECT_EQ(p.events[1].midi[0], 0x80);
    }
    if (c.midi) {
      // The controller was queued before the note-off yet arrives last: events go out by time, 1
      // after 0, and those at the same time keep their queue order.
      EXPECT_EQ(p.events[2].type, CLAP_EVENT_MIDI);
      EXPECT_EQ(p.events[2].time, 1u);
      EXPECT_EQ(p.events[2].midi[0], 0xB0);
      EXPECT_EQ(p.events[2].midi[1], 7);
      EXPECT_EQ(p.events[2].midi[2], 99);
    }
  }
}

TEST(ClapPluginNotes, AFullQueueDropsTheNoteButKeepsItsKeyHeld) {
  Hosted h = host_plugin("instrument", "ostrel.test.synth");
  // 1024 events fill the queue to its limit.
  for (int i = 0; i < 1024; ++i) h.plugin->midi_event(0, 0xB0);
  EXPECT_EQ(h.plugin->queue().size(), 1024u);
  h.plugin->note_on(0, 61, 90);
  EXPECT_EQ(h.plugin->queue().size(), 1024u);
  Channels ch(2, 16);
  h.plugin->process(ch.buffers(), 16);
  EXPECT_EQ(h.plugin->queue().size(), 0u);
  // Key 61 counts as held although its note-on was refused, so a note-off is queued for it.
  h.plugin->all_notes_off();
  ASSERT_EQ(h.plugin->queue().size(), 1u);
  EXPECT_EQ(h.plugin->queue()[0].kind, QueuedEvent::NoteOff);
  // The key number travels in byte1.
  EXPECT_EQ(h.plugin->queue()[0].byte1, 61);
}

TEST(ClapPluginNotes, ResetDropsNotesAndKeepsParameterChanges) {
  Hosted h = host_plugin("gain", "ostrel.test.gain");
  // The gain has no note ports: use the queue through set_param and a synth.
  Hosted s = host_plugin("instrument", "ostrel.test.synth");
  s.plugin->note_on(3, 60, 100);
  s.plugin->reset();
  EXPECT_EQ(s.plugin->queue().size(), 0u);
  // The plug-in's own reset is called as well as the queue being cleared of notes.
  EXPECT_EQ(s.probe().reset, 1);
  ASSERT_TRUE(h.plugin->set_param("1", -6.0f));
  h.plugin->reset();
  // The plug-in has not yet received this value, so dropping it would leave its sound out of step
  // with param().
  ASSERT_EQ(h.plugin->queue().size(), 1u);
  EXPECT_EQ(h.plugin->queue()[0].kind, QueuedEvent::ParamValue);
}

TEST(ClapPluginProcess, AFailedCallKeepsTheInputAndTheNextBlockTriesAgain) {
  Hosted h = host_plugin("gain", "ostrel.test.gain");
  // Processing errors are logged at debug level, which the usual Warn setting would filter out.
  TestLogger::installed().admit(platform::LogLevel::Debug);
  TestLogger::installed().take();
  h.probe().process_status = CLAP_PROCESS_ERROR;
  Channels ch(2, 100, 0.5f);
  h.plugin->process(ch.buffers(), 100);
  EXPECT_EQ(ch.data[0][99], 0.5f);
  EXPECT_EQ(TestLogger::installed().take(),
            std::vector<std::string>{
                "DEBUG ostrel_clap_host::plugin: clap:ostrel.test.gain: CLAP processing: plugin reported a processing error"});
  TestLogger::installed().admit(platform::LogLevel::Warn);
  h.probe().process_status = CLAP_PROCESS_CONTINUE;
  // A different level from the failed block, so that old and new samples can be told apart.
  Channels next(2, 100, 0.25f);
  h.plugin->process(next.buffers(), 100);
  // The failed block did reach the plug-in, so its samples sit in the 64-sample delay and come out
  // first now.
  EXPECT_EQ(h.probe().process, 2);
  // The plug-in's output again: 64 samples of the last block, then this one.
  EXPECT_EQ(next.data[0][63], 0.5f);
  EXPECT_EQ(next.data[0][64], 0.25f);

  Hosted start = host_plugin("misbehave", "ostrel.test.start-fails");
  Channels in(2, 10, 0.5f);
  start.plugin->process(in.buffers(), 10);  // start_processing fails once
  EXPECT_EQ(in.data[0][0], 0.5f);
  EXPECT_EQ(start.probe().process, 0);
  start.plugin->process(in.buffers(), 10);
  // The failed start is tried again with the next block instead of switching the plug-in off for
  // good.
  EXPECT_EQ(start.probe().start_processing, 2);
  // The buffer still held 0.5 from the failed block, so the changed sign shows that the plug-in
  // ran.
  EXPECT_EQ(in.data[0][0], -0.5f);
}

TEST(ClapPluginProcess, TransportIsPassedAsFixedPoint) {
  Hosted h = host_plugin("gain", "ostrel.test.gain");
  Channels ch(2, 8);
  h.plugin->process(ch.buffers(), 8);
  // Until set_transport is called the plug-in gets no transport at all.
  EXPECT_FALSE(h.probe().calls[0].has_transport);

  dsp::TransportInfo t;
  t.tempo_bpm = 93.5;
  t.seconds = 1.25;
  t.beats = 2.5;
  t.bar_start_beats = -0.75;
  t.bar_index = 5;
  // Too large for the 16-bit field. It is replaced by 4, as checked below, rather than cut to its
  // low bits.
  t.time_sig_numerator = 70000;
  t.time_sig_denominator = 8;
  t.playing = true;
  h.plugin->set_transport(t);
  h.plugin->process(ch.buffers(), 8);
  ASSERT_TRUE(h.probe().calls[1].has_transport);
  const clap_event_transport& e = h.probe().calls[1].transport;
  EXPECT_EQ(e.header.size, 104u);
  EXPECT_EQ(e.header.type, CLAP_EVENT_TRANSPORT);
  // The low four flags say that tempo, beats, seconds and time signature are present.
  EXPECT_EQ(e.flags, 0xFu | CLAP_TRANSPORT_IS_PLAYING);
  // Positions are fixed point with 31 fraction bits: 2.5 times 2147483648 is 5368709120, and
  // negative values such as the bar start work the same way.
  EXPECT_EQ(e.song_pos_beats, 5368709120);
  EXPECT_EQ(e.song_pos_seconds, 2684354560);
  EXPECT_EQ(e.bar_start, -1610612736);
  EXPECT_EQ(e.tempo, 93.5);
  EXPECT_EQ(e.bar_number, 5);
  EXPECT_EQ(e.tsig_num, 4);
  EXPECT_EQ(e.tsig_denom, 8);

  // Beyond the 32-bit bar number, so it gives 0.
  t.bar_index = std::int64_t{1} << 40;
  t.beats = std::numeric_limits<double>::quiet_NaN();
  t.seconds = 1e300;
  t.recording = true;
  const clap_event_transport f = clap_transport(t);
  EXPECT_EQ(f.bar_number, 0);
  EXPECT_EQ(f.song_pos_beats, 0);
  // NaN beats become 0, while seconds too large for the fixed-point range stop at the largest
  // 64-bit value.
  EXPECT_EQ(f.song_pos_seconds, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(f.flags, 0xFu | CLAP_TRANSPORT_IS_PLAYING | CLAP_TRANSPORT_IS_RECORDING);
}

}  // namespace
}  // namespace plugin_test
}  // namespace ostrel::clap_host::test
