/*
 * Checks read_smf, write_smf and sort_sequence against MIDI files assembled byte by byte, so a
 * failure points at an exact offset or event. Reader tests build input with the byte helpers and
 * compare either the resulting SmfFile or the error text; writer tests go the other way, splitting
 * the output back into MTrk data. Two tests send a written file through the reader again. Ticks in
 * an SmfFile use 960 per quarter note, so files built with division 960 keep their raw tick
 * values. Tests share no state beyond the stateless helpers.
 */
#include "ostrel/midi/smf.hpp"

#include <cmath>
#include <initializer_list>
#include <limits>

#include <gtest/gtest.h>

namespace smf_test {

using namespace ostrel::midi;
using ostrel::model::CtrlEvent;
using ostrel::model::CtrlKind;
using ostrel::model::Note;
using ostrel::model::Sequence;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Keeps only the low 8 bits of each value, which is why header() can pass format >> 8 and ntracks
// >> 8 unmasked.
void append(Bytes& b, std::initializer_list<int> v) {
  for (int x : v) b.push_back(static_cast<std::uint8_t>(x));
}

void be32(Bytes& b, std::uint32_t v) { append(b, {int(v >> 24) & 0xFF, int(v >> 16) & 0xFF, int(v >> 8) & 0xFF, int(v) & 0xFF}); }

// Always yields 14 bytes, so the first chunk after it starts at byte 14. A division with the top
// bit set, such as 0xE7 << 8 | 40, is the SMPTE form: negative frame rate in the high byte, ticks
// per frame in the low one.
Bytes header(int format, int ntracks, int division) {
  Bytes b = {'M', 'T', 'h', 'd'};
  be32(b, 6);
  append(b, {format >> 8, format & 0xFF, ntracks >> 8, ntracks & 0xFF, (division >> 8) & 0xFF, division & 0xFF});
  return b;
}

// Copies exactly four characters of type and takes the length from data, so the chunk is always
// consistent. Cases that need a wrong length spell out the chunk bytes by hand.
void chunk(Bytes& b, const char* type, const Bytes& data) {
  b.insert(b.end(), type, type + 4);
  be32(b, static_cast<std::uint32_t>(data.size()));
  b.insert(b.end(), data.begin(), data.end());
}

// The declared track count matches the list. No End of Track is added: a case that needs one puts
// it in its own data, and most read tests rely on the reader accepting a track that just stops.
Bytes file(int format, int division, std::initializer_list<Bytes> tracks) {
  Bytes b = header(format, static_cast<int>(tracks.size()), division);
  for (const Bytes& t : tracks) chunk(b, "MTrk", t);
  return b;
}

// A failed read is recorded without ending the test, and the caller gets an empty SmfFile. Callers
// that index tracks therefore check the size first.
SmfFile read_ok(const Bytes& b) {
  auto r = read_smf(b);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return r ? *r : SmfFile{};
}

// The placeholder for a successful read equals none of the expected messages, so input that is
// wrongly accepted shows up as a plain mismatch.
std::string read_err(const Bytes& b) {
  auto r = read_smf(b);
  return r ? std::string("(read)") : r.error().message();
}

// Data of each MTrk chunk of a written file.
std::vector<Bytes> written_tracks(const Bytes& b) {
  std::vector<Bytes> out;
  // Starts behind a 14-byte header and trusts each chunk length, so this suits only output of
  // write_smf, not the damaged files of the reader tests. Chunk types are not looked at.
  std::size_t pos = 14;
  while (pos + 8 <= b.size()) {
    std::uint32_t len = (b[pos + 4] << 24) | (b[pos + 5] << 16) | (b[pos + 6] << 8) | b[pos + 7];
    out.emplace_back(b.begin() + pos + 8, b.begin() + pos + 8 + len);
    pos += 8 + len;
  }
  return out;
}

Bytes write_ok(const SmfFile& f) {
  auto r = write_smf(f);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return r ? *r : Bytes{};
}

std::string write_err(const SmfFile& f) {
  auto r = write_smf(f);
  return r ? std::string("(written)") : r.error().message();
}

// The argument order differs from the field order of Note, which has velocity, release and channel
// before start and length. The defaults are channel 0, velocity 100 and release 0.
Note note(std::uint8_t pitch, std::int64_t start, std::int64_t length, std::uint8_t channel = 0,
          std::uint8_t velocity = 100, std::uint8_t release = 0) {
  return Note{pitch, velocity, release, channel, start, length};
}

SmfFile one_track(Sequence seq, std::string name = {}) {
  SmfFile f;
  f.tracks.push_back({std::move(name), std::move(seq)});
  return f;
}

}  // namespace

TEST(SmfRead, RefusesBrokenHeadersAndChunks) {
  // A complete file of 26 bytes: 14 of header, 8 of chunk header and 4 of End of Track. Whatever
  // is appended is thus the only thing wrong, and its errors are reported relative to end.
  Bytes stray = file(1, 96, {{0x00, 0xFF, 0x2F, 0x00}});
  const std::size_t end = stray.size();
  struct Case {
    const char* what;
    Bytes bytes;
    std::string message;
  };
  std::vector<Case> cases = {
      {"3 bytes", {'M', 'T', 'h'}, "not a Standard MIDI File (missing MThd header)"},
      {"RIFF", {'R', 'I', 'F', 'F', 0, 0, 0, 0}, "not a Standard MIDI File (missing MThd header)"},
      {"MThd + 2", {'M', 'T', 'h', 'd', 0, 0}, "unexpected end of data at byte 4"},
      {"short header", {'M', 'T', 'h', 'd', 0, 0, 0, 5, 0, 1, 0, 1, 0}, "invalid MIDI data at byte 4: header chunk shorter than 6 bytes"},
      {"header past end", {'M', 'T', 'h', 'd', 0, 0, 0, 100, 0, 1, 0, 1, 0, 96}, "chunk length 100 at byte 4 exceeds the remaining data"},
      {"header length 4 GiB", {'M', 'T', 'h', 'd', 0xFF, 0xFF, 0xFF, 0xFF, 0, 1, 0, 1, 0, 96}, "chunk length 4294967295 at byte 4 exceeds the remaining data"},
      {"format 3", header(3, 1, 96), "unsupported MIDI file: SMF format greater than 2"},
      {"division 0", header(1, 1, 0), "invalid MIDI data at byte 12: division of 0 ticks per quarter note"},
      {"SMPTE -23", header(1, 1, 0xE9 << 8 | 4), "invalid MIDI data at byte 12: invalid SMPTE division"},
      {"SMPTE 0 ticks", header(1, 1, 0xE7 << 8), "invalid MIDI data at byte 12: invalid SMPTE division"},
  };
  // One to three bytes cannot hold a chunk type, so the error lies at the start of the leftover
  // bytes.
  for (int n = 1; n <= 3; ++n) {
    Bytes b = stray;
    for (int i = 0; i < n; ++i) b.push_back('M');
    cases.push_back({"stray bytes", b, "unexpected end of data at byte " + std::to_string(end)});
  }
  {
    Bytes b = stray;
    // The type is complete here but the length has one byte of four, so the error moves to the
    // length field at end + 4.
    append(b, {'M', 'T', 'r', 'k', 0});
    cases.push_back({"5 stray bytes", b, "unexpected end of data at byte " + std::to_string(end + 4)});
    b = stray;
    // An oversized track chunk is reported at the start of the chunk, whereas the header cases
    // above report the length field at byte 4.
    append(b, {'M', 'T', 'r', 'k', 0x7F, 0xFF, 0xFF, 0xFF, 0x00, 0xFF, 0x2F, 0x00});
    cases.push_back({"chunk past end", b, "chunk length 2147483647 at byte " + std::to_string(end) + " exceeds the remaining data"});
    b = stray;
    append(b, {'M', 'T', 'r', 'k', 0, 0, 0, 5, 0x00, 0xFF, 0x2F, 0x00});
    cases.push_back({"chunk one byte short", b, "chunk length 5 at byte " + std::to_string(end) + " exceeds the remaining data"});
  }
  for (const Case& c : cases) EXPECT_EQ(read_err(c.bytes), c.message) << c.what;
}

TEST(SmfRead, RefusesBrokenTrackData) {
  // Track data begins at byte 22.
  struct Case {
    const char* what;
    Bytes track;
    std::string message;
  };
  // Offsets name where the failing item starts. In the 5-byte delta case the bytes 0x00, 0xC0, 1
  // fill 22 to 24, so the quantity starts at 25. A status byte inside an event is reported at that
  // event's own status, 23, not at the stray byte. In the meta case 0x8F 0xFF 0xFF 0x7F is a valid
  // length of 33554431, and the error points at byte 29, where the payload would begin.
  const std::vector<Case> cases = {
      {"delta of 5 bytes", {0x00, 0xC0, 1, 0x81, 0x80, 0x80, 0x80, 0x00, 0xC0, 1}, "variable-length quantity longer than 4 bytes at byte 25"},
      {"delta cut by chunk end", {0x00, 0xC0, 1, 0x81}, "unexpected end of data at byte 26"},
      {"chunk ends after delta", {0x00}, "unexpected end of data at byte 23"},
      {"data byte first", {0x00, 0x40, 0x40}, "invalid MIDI data at byte 23: data byte without running status"},
      {"no running status after meta", {0x00, 0x90, 60, 100, 0x00, 0xFF, 0x01, 0x00, 0x00, 60, 0}, "invalid MIDI data at byte 31: data byte without running status"},
      {"no running status after sysex", {0x00, 0x90, 60, 100, 0x00, 0xF0, 0x00, 0x00, 60, 0}, "invalid MIDI data at byte 30: data byte without running status"},
      {"status as data", {0x00, 0x90, 60, 0x90}, "invalid MIDI data at byte 23: status byte where a data byte was expected"},
      {"real-time status", {0x00, 0xF8}, "invalid MIDI data at byte 23: system real-time/common status in a track"},
      {"song position", {0x00, 0x90, 60, 100, 0x10, 0xF2, 0, 0}, "invalid MIDI data at byte 27: system real-time/common status in a track"},
      {"note cut by chunk end", {0x00, 0x90, 60}, "unexpected end of data at byte 25"},
      {"sysex past chunk end", {0x00, 0xF0, 0x05, 1, 2}, "unexpected end of data at byte 25"},
      {"sysex length too long", {0x00, 0xF0, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, "variable-length quantity longer than 4 bytes at byte 24"},
      {"meta past chunk end", {0x00, 0xFF, 0x03, 0x8F, 0xFF, 0xFF, 0x7F, 'a'}, "unexpected end of data at byte 29"},
      {"meta without type", {0x00, 0xFF}, "unexpected end of data at byte 24"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_err(file(1, 96, {c.track})), c.message) << c.what;
}

TEST(SmfRead, LimitsTracksAndEvents) {
  // The loop supplies 4096 chunks, the most the reader takes. The limit applies to chunks present,
  // before the conductor is dropped, so 4096 chunks succeed with 4095 tracks and one more chunk
  // fails.
  Bytes many = header(1, 0xFFFF, 96);  // an absurd declared count is not trusted
  for (int i = 0; i < 4096; ++i) chunk(many, "MTrk", {});
  auto f = read_ok(many);
  EXPECT_EQ(f.tracks.size(), 4095u);  // the empty first track is the conductor
  chunk(many, "MTrk", {});
  EXPECT_EQ(read_err(many), "too many tracks (limit 4096)");

  // Every event counts, End of Track included: 4,999,999 sysex events plus
  // End of Track is exactly the budget.
  Bytes events;
  // Room for 4,999,999 events of 3 bytes plus the 7 bytes added last, 15,000,004 in all, which
  // avoids regrowing a large buffer.
  events.reserve(15'000'010);
  for (int i = 0; i < 4'999'999; ++i) append(events, {0x00, 0xF0, 0x00});
  Bytes at_limit = events;
  append(at_limit, {0x00, 0xFF, 0x2F, 0x00});
  EXPECT_EQ(read_ok(file(0, 96, {at_limit})).tracks.size(), 1u);
  // One more sysex before End of Track makes 5,000,001 events, the smallest count over the limit.
  append(events, {0x00, 0xF0, 0x00, 0x00, 0xFF, 0x2F, 0x00});
  EXPECT_EQ(read_err(file(0, 96, {events})), "too many events (limit 5000000)");
}

TEST(SmfRead, ScalesDivisionsToSystemTicks) {
  // One note on at raw tick d, its off at raw tick d + d2.
  auto start_and_length = [](int division, int delta) {
    Bytes t = {0x00, 0xC0, 0x00};
    Bytes vlq;
    std::uint32_t v = static_cast<std::uint32_t>(delta);
    Bytes tmp;
    // Encodes the delta from its lowest 7 bits upwards, inserting each group in front; every group
    // but the first one made gets the continuation bit. For example, 1000 gives 0x68, then 7 with
    // the bit set, so the bytes are 0x87 0x68. The body runs at least once because a delta of 0
    // still needs one byte.
    do {
      tmp.insert(tmp.begin(), static_cast<std::uint8_t>((v & 0x7F) | (tmp.empty() ? 0 : 0x80)));
      v >>= 7;
    } while (v);
    t.insert(t.end(), tmp.begin(), tmp.end());
    append(t, {0xB0, 7, 100});
    auto f = read_ok(file(0, division, {t}));
    return f.tracks.empty() || f.tracks[0].sequence.ctrls.size() != 2 ? -1 : f.tracks[0].sequence.ctrls[1].tick;
  };
  // Metrical divisions scale by 960 / division and round to nearest: 1 at 480 gives 2, 1 at 1000
  // is 0.96 and gives 1, and 3 at 1000 is 2.88 and gives 3.
  EXPECT_EQ(start_and_length(480, 1), 2);
  EXPECT_EQ(start_and_length(1000, 1), 1);
  EXPECT_EQ(start_and_length(1000, 3), 3);
  // SMPTE ticks measure real time, and one second maps to 1920 ticks, which is two quarter notes
  // at 120 bpm. Here 25 frames of 40 ticks make 1000 raw ticks per second.
  EXPECT_EQ(start_and_length(0xE7 << 8 | 40, 1000), 1920);  // -25 fps x 40: one second
  EXPECT_EQ(start_and_length(0xE8 << 8 | 80, 1920), 1920);  // -24 fps x 80
  EXPECT_EQ(start_and_length(0xE2 << 8 | 1, 30), 1920);     // -30 fps x 1
  // 29.97 fps: 30 frames last 30 * 1001 / 30000 s.
  EXPECT_EQ(start_and_length(0xE3 << 8 | 2, 60), (60LL * 1'921'920 + 30'000) / 60'000);
}

TEST(SmfRead, PairsNotesFirstInFirstOut) {
  // The two notes on pitch 60 overlap, so the off at 20 must close the one from 0 and the off at
  // 30 the one from 10; last-in-first-out pairing would give lengths 10 and 30 instead of 20 and
  // 20.
  Bytes t = {0x00, 0x90, 60, 100,  // on at 0
             0x0A, 60, 90,         // on at 10 (running status)
             0x0A, 0x80, 60, 30,   // off at 20
             0x0A, 60, 31,         // off at 30
             0x00, 0x91, 62, 80, 0x00, 62, 0,  // on and velocity-0 off at 30, channel 1
             0x00, 0x80, 61, 0,    // off without on: ignored
             0x00, 0x92, 64, 70,   // open at 30, closed at End of Track (500)
             0x83, 0x56, 0x92, 65, 1,  // open at 500
             0x00, 0xFF, 0x2F, 0x00,
             0x00, 0x90, 66, 1};   // after End of Track: ignored
  auto f = read_ok(file(0, 960, {t}));
  ASSERT_EQ(f.tracks.size(), 1u);
  // Release velocity comes from a real note off; a velocity-0 note on or a close at End of Track
  // gives 64. Lengths are at least 1, as for pitch 62, which starts and ends at 30. The delta 0x83
  // 0x56 is 3 * 128 + 86 = 470, so the track ends at 500.
  const std::vector<Note> expected = {
      note(60, 0, 20, 0, 100, 30), note(60, 10, 20, 0, 90, 31), note(62, 30, 1, 1, 80, 64),
      note(64, 30, 470, 2, 70, 64), note(65, 500, 1, 2, 1, 64),
  };
  EXPECT_EQ(f.tracks[0].sequence.notes, expected);
  EXPECT_TRUE(f.tracks[0].sequence.ctrls.empty());
}

TEST(SmfRead, ControllersMetaAndSysex) {
  Bytes t = {0x00, 0xFF, 0x03, 0x03, 'B', 0xFF, 's',  // name with an invalid byte
             0x00, 0xFF, 0x03, 0x01, 'X',             // second name: ignored
             0x00, 0xF0, 0x03, 0x7E, 0x7F, 0xF7,      // sysex skipped
             0x00, 0xF7, 0x01, 0x01,                  // escape skipped
             0x00, 0xA3, 60, 33, 0x00, 0xB3, 7, 100, 0x00, 0xC3, 5, 0x00, 0xD3, 44,
             0x00, 0xE3, 0x00, 0x00, 0x00, 0x7F, 0x7F, 0x00, 0x00, 0x40,
             0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20,  // 120 bpm
             0x00, 0xFF, 0x51, 0x02, 0x07, 0xA1,        // wrong length: ignored
             0x00, 0xFF, 0x51, 0x03, 0x00, 0x00, 0x00,  // zero: ignored
             0x00, 0xFF, 0x58, 0x04, 0x06, 0x03, 0x18, 0x08,
             0x00, 0xFF, 0x58, 0x02, 0x00, 0x02,        // numerator 0: ignored
             0x00, 0xFF, 0x58, 0x02, 0x03, 0x08,        // exponent 8: ignored
             0x00, 0xFF, 0x59, 0x02, 0xFD, 0x01,        // 3 flats minor
             0x00, 0xFF, 0x59, 0x02, 0x08, 0x00,        // 8 sharps: ignored
             0x00, 0xFF, 0x06, 0x05, 'V', 'e', 'r', 's', 'e',
             0x00, 0xFF, 0x7F, 0x02, 0x00, 0x01};       // sequencer-specific: skipped
  auto f = read_ok(file(0, 960, {t}));
  ASSERT_EQ(f.tracks.size(), 1u);
  EXPECT_EQ(f.format, 0);
  // The byte 0xFF cannot occur in UTF-8 and is replaced by U+FFFD, the three bytes EF BF BD, while
  // the text around it is kept.
  EXPECT_EQ(f.tracks[0].name, "B\xEF\xBF\xBDs");
  // Events on one tick keep their file order. Pitch bend is sent low 7 bits first and centred on
  // 8192: 0x00 0x00 gives -8192, 0x7F 0x7F gives 8191 and 0x00 0x40 gives 0. The last two bends
  // rely on running status.
  const std::vector<CtrlEvent> ctrls = {
      {0, 3, CtrlKind::poly_pressure(60), 33}, {0, 3, CtrlKind::cc(7), 100},     {0, 3, CtrlKind::program(), 5},
      {0, 3, CtrlKind::channel_pressure(), 44}, {0, 3, CtrlKind::pitch_bend(), -8192},
      {0, 3, CtrlKind::pitch_bend(), 8191},    {0, 3, CtrlKind::pitch_bend(), 0},
  };
  EXPECT_EQ(f.tracks[0].sequence.ctrls, ctrls);
  // Tempo is stored as microseconds per quarter note, and 0x07A120 is 500000, hence 120 bpm. The
  // meter denominator is an exponent of two, so 3 means 8; the key byte 0xFD is -3 as a signed
  // value.
  EXPECT_EQ(f.tempos, (std::vector<SmfTempo>{{0, 120.0}}));
  EXPECT_EQ(f.meters, (std::vector<SmfMeter>{{0, 6, 8}}));
  EXPECT_EQ(f.keys, (std::vector<SmfKey>{{0, -3, true}}));
  EXPECT_EQ(f.markers, (std::vector<SmfMarker>{{0, "Verse"}}));
}

TEST(SmfRead, ConductorTrackAndChunkOrder) {
  const Bytes conductor = {0x00, 0xFF, 0x03, 0x01, 'C', 0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20};
  const Bytes notes = {0x00, 0x90, 60, 100, 0x10, 0x80, 60, 0};
  const Bytes meta_only = {0x00, 0xFF, 0x03, 0x01, 'M', 0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20};
  const Bytes unnamed_meta = {0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20};

  // In format 1 a first track without notes or controllers is taken as the conductor: its tempo
  // goes to the file-wide list and the track itself is dropped, even when named.
  auto f = read_ok(file(1, 960, {conductor, notes}));
  ASSERT_EQ(f.tracks.size(), 1u);
  EXPECT_EQ(f.tracks[0].sequence.notes.size(), 1u);
  EXPECT_EQ(f.tempos.size(), 1u);

  // The same kind of track is kept when it is the only one and has a name, since dropping it would
  // lose the name. Without a name it is dropped.
  f = read_ok(file(1, 960, {meta_only}));
  ASSERT_EQ(f.tracks.size(), 1u);
  EXPECT_EQ(f.tracks[0].name, "M");
  EXPECT_EQ(read_ok(file(1, 960, {unnamed_meta})).tracks.size(), 0u);
  EXPECT_EQ(read_ok(file(1, 960, {{}})).tracks.size(), 1u);  // nothing at all: kept
  // Formats 0 and 2 have no conductor track, so a track holding only meta events stays.
  EXPECT_EQ(read_ok(file(0, 960, {unnamed_meta})).tracks.size(), 1u);
  EXPECT_EQ(read_ok(file(2, 960, {conductor, notes})).tracks.size(), 2u);

  // Declared 2 tracks, 3 present; a foreign chunk in between is skipped; the
  // header may be longer than 6 bytes.
  Bytes b = {'M', 'T', 'h', 'd', 0, 0, 0, 8, 0, 2, 0, 2, 0x03, 0xC0, 0xAA, 0xBB};
  chunk(b, "MTrk", notes);
  chunk(b, "XFIH", {1, 2, 3});
  chunk(b, "MTrk", notes);
  chunk(b, "MTrk", notes);
  f = read_ok(b);
  EXPECT_EQ(f.format, 2);
  EXPECT_EQ(f.tracks.size(), 3u);

  // File-wide lists interleave by tick, stably.
  const Bytes m1 = {0x00, 0xFF, 0x06, 0x01, 'a', 0x20, 0xFF, 0x06, 0x01, 'c'};
  const Bytes m2 = {0x10, 0xFF, 0x06, 0x01, 'b', 0x10, 0xFF, 0x06, 0x01, 'd'};
  f = read_ok(file(1, 960, {m1, m2}));
  std::string order;
  for (const auto& m : f.markers) order += m.text;
  EXPECT_EQ(order, "abcd");
}

TEST(SmfWrite, ConductorBytes) {
  SmfFile f;
  // Values out of range are clamped here, not refused. A tempo of 3 bpm needs 20,000,000
  // microseconds per quarter note, more than three bytes hold, and becomes 0xFFFFFF; the key -9
  // becomes -7 (0xF9), and the marker at -5 moves to tick 0.
  f.tempos = {{0, 120.0}, {10, 3.0}};
  f.meters = {{0, 6, 8}};
  f.keys = {{0, -9, true}};
  f.markers = {{-5, "A"}};
  Bytes b = write_ok(f);
  const Bytes head = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 1, 0, 1, 0x03, 0xC0};
  ASSERT_GE(b.size(), 14u);
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 14), head);
  auto tracks = written_tracks(b);
  ASSERT_EQ(tracks.size(), 1u);
  // On a shared tick the order is tempo, meter, key, marker. The second tempo follows after a
  // delta of 10, and End of Track closes the chunk.
  const Bytes expected = {0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20, 0x00, 0xFF, 0x58, 0x04, 0x06, 0x03, 0x18, 0x08,
                          0x00, 0xFF, 0x59, 0x02, 0xF9, 0x01, 0x00, 0xFF, 0x06, 0x01, 'A',
                          0x0A, 0xFF, 0x51, 0x03, 0xFF, 0xFF, 0xFF, 0x00, 0xFF, 0x2F, 0x00};
  EXPECT_EQ(tracks[0], expected);

  // With nothing to store, not even a conductor is written: the file is the bare header with a
  // track count of 0.
  EXPECT_EQ(write_ok(SmfFile{}), (Bytes{'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 1, 0, 0, 0x03, 0xC0}));
}

TEST(SmfWrite, RefusesWhatMidiCannotHold) {
  struct Case {
    double bpm;
    const char* message;
  };
  // The number appears in the message in plain decimal notation, without an exponent even for
  // -1e21. Not-a-number and both infinities have fixed spellings.
  for (const Case& c : {Case{0.0, "cannot write MIDI file: invalid tempo 0 bpm"},
                        Case{-5.0, "cannot write MIDI file: invalid tempo -5 bpm"},
                        Case{-0.5, "cannot write MIDI file: invalid tempo -0.5 bpm"},
                        Case{std::nan(""), "cannot write MIDI file: invalid tempo NaN bpm"},
                        Case{INFINITY, "cannot write MIDI file: invalid tempo inf bpm"},
                        Case{-INFINITY, "cannot write MIDI file: invalid tempo -inf bpm"},
                        Case{-1e21, "cannot write MIDI file: invalid tempo -1000000000000000000000 bpm"}}) {
    SmfFile f;
    f.tempos = {{0, c.bpm}};
    EXPECT_EQ(write_err(f), c.message);
  }
  SmfFile f;
  f.meters = {{0, 6, 6}};
  EXPECT_EQ(write_err(f), "cannot write MIDI file: meter denominator 6 is not a power of two");
  f.meters = {{0, 6, 0}};
  EXPECT_EQ(write_err(f), "cannot write MIDI file: meter denominator 0 is not a power of two");

  // The note off at tick 1 precedes the next note on.
  f = one_track({{note(60, 0, 1), note(60, 0x10000000, 1)}, {}});
  EXPECT_TRUE(write_smf(f).has_value());
  f = one_track({{note(60, 0, 1), note(60, 0x10000001, 1)}, {}});
  EXPECT_EQ(write_err(f), "cannot write MIDI file: value 268435456 does not fit in a MIDI variable-length quantity");

  f = SmfFile{};
  // The conductor takes one place in the 16-bit track count of the header, so 65534 tracks make
  // exactly 65535 chunks and one more no longer fits.
  f.tracks.resize(65534);
  EXPECT_TRUE(write_smf(f).has_value());
  f.tracks.resize(65535);
  EXPECT_EQ(write_err(f), "cannot write MIDI file: more than 65535 tracks");
}

TEST(SmfWrite, NoteAndControllerBytes) {
  struct Case {
    const char* what;
    Sequence seq;
    Bytes track;
  };
  // A second note on a sounding pitch cuts the first: its off falls at 50 (0x32), just ahead of
  // the new on. Notes with the same start collapse into the longest, 200 ticks or 0x81 0x48.
  // Channel 0x13 keeps its low four bits and becomes 3. Velocity 0 is raised to 1, because a note
  // on with velocity 0 would be read as a note off. Controllers on one tick stay in input order,
  // and tick -3 moves to 0.
  const std::vector<Case> cases = {
      {"overlap cut, off before on",
       {{note(60, 0, 100), note(60, 50, 100)}, {}},
       {0x00, 0x90, 60, 100, 0x32, 0x80, 60, 0, 0x00, 0x90, 60, 100, 0x64, 0x80, 60, 0}},
      {"same start keeps the longest",
       {{note(60, 0, 100), note(60, 0, 200, 0, 90)}, {}},
       {0x00, 0x90, 60, 90, 0x81, 0x48, 0x80, 60, 0}},
      {"zero length and negative start",
       {{note(60, -5, 0)}, {}},
       {0x00, 0x90, 60, 100, 0x01, 0x80, 60, 0}},
      {"running status on one channel only",
       {{note(60, 0, 10), note(64, 0, 10), note(67, 0, 10, 1)}, {}},
       {0x00, 0x90, 60, 100, 0x00, 64, 100, 0x00, 0x91, 67, 100, 0x0A, 0x80, 60, 0, 0x00, 64, 0, 0x00, 0x81, 67, 0}},
      {"clamped values",
       {{note(200, 0, 1, 0x13, 0, 255)}, {}},
       {0x00, 0x93, 127, 1, 0x01, 0x83, 127, 127}},
      {"controllers clamped, offs before controllers before ons",
       {{note(60, 0, 10), note(62, 10, 10)},
        {{10, 0, CtrlKind::cc(200), 300}, {10, 0, CtrlKind::cc(1), -4}, {10, 0, CtrlKind::pitch_bend(), 8191},
         {10, 0, CtrlKind::pitch_bend(), -9000}, {-3, 5, CtrlKind::program(), 7},
         {10, 5, CtrlKind::channel_pressure(), 64}, {10, 5, CtrlKind::poly_pressure(61), 65}}},
       {0x00, 0xC5, 7, 0x00, 0x90, 60, 100, 0x0A, 0x80, 60, 0, 0x00, 0xB0, 127, 127, 0x00, 1, 0, 0x00, 0xE0, 0x7F,
        0x7F, 0x00, 0x00, 0x00, 0x00, 0xD5, 64, 0x00, 0xA5, 61, 65, 0x00, 0x90, 62, 100, 0x0A, 0x80, 62, 0}},
  };
  for (const Case& c : cases) {
    auto tracks = written_tracks(write_ok(one_track(c.seq)));
    ASSERT_EQ(tracks.size(), 2u) << c.what;
    // The cases list events only; the closing End of Track is the same for all and is added here.
    // Index 0 is the conductor, so the notes are in tracks[1].
    Bytes expected = c.track;
    append(expected, {0x00, 0xFF, 0x2F, 0x00});
    EXPECT_EQ(tracks[1], expected) << c.what;
  }

  // The name comes first; the conductor of a file without tempo is empty.
  auto tracks = written_tracks(write_ok(one_track({{note(60, 0, 1)}, {}}, "Keys")));
  ASSERT_EQ(tracks.size(), 2u);
  EXPECT_EQ(tracks[0], (Bytes{0x00, 0xFF, 0x2F, 0x00}));
  EXPECT_EQ(tracks[1], (Bytes{0x00, 0xFF, 0x03, 0x04, 'K', 'e', 'y', 's', 0x00, 0x90, 60, 100, 0x01, 0x80, 60, 0,
                              0x00, 0xFF, 0x2F, 0x00}));

  // Tempo only: one conductor track, which the reader drops again.
  SmfFile f;
  f.tempos = {{0, 140.0}};
  Bytes b = write_ok(f);
  // Byte 11 is the low byte of the track count in the header.
  EXPECT_EQ(b[11], 1);
  auto back = read_ok(b);
  EXPECT_TRUE(back.tracks.empty());
  // 60,000,000 / 140 is 428571.43 and is stored as 428571, so the tempo comes back as about
  // 140.00014 bpm. Comparing with 140.0 would fail.
  EXPECT_EQ(back.tempos.at(0).bpm, 60'000'000.0 / 428571);  // whole microseconds per quarter
}

// Uses characters that take two and three bytes in UTF-8, so a length counted in characters
// instead of bytes would cut the text.
TEST(SmfWrite, UnicodeTextSurvivesOwnRoundTrip) {
  SmfFile f = one_track({{note(60, 0, 1)}, {}}, "Flügel ♪");
  f.markers = {{5, "Strophe – 2"}};
  auto back = read_ok(write_ok(f));
  ASSERT_EQ(back.tracks.size(), 1u);
  EXPECT_EQ(back.tracks[0].name, "Flügel ♪");
  EXPECT_EQ(back.markers, f.markers);
}

TEST(SortSequence, CanonicalOrderIsStable) {
  Sequence s;
  // Start ranks first, then pitch, then length, then velocity. Pitch 59 on channel 1 precedes
  // pitch 60 on channel 0, and length 4 with velocity 100 precedes length 5 with velocity 3.
  s.notes = {note(60, 10, 5, 0, 9), note(60, 10, 5, 0, 3), note(59, 10, 5, 1), note(60, 10, 4, 0, 100),
             note(60, 0, 5, 2), note(60, 10, 5, 0, 3, 7)};
  // Controllers are ordered by tick alone: cc(1) stays ahead of cc(0) at tick 5 because it was
  // first in the input. Sorting by number as well would change the result of successive controller
  // messages.
  s.ctrls = {{5, 0, CtrlKind::cc(1), 1}, {0, 0, CtrlKind::cc(2), 2}, {5, 0, CtrlKind::cc(0), 3}};
  sort_sequence(s);
  EXPECT_EQ(s.notes, (std::vector<Note>{note(60, 0, 5, 2), note(59, 10, 5, 1), note(60, 10, 4, 0, 100),
                                         note(60, 10, 5, 0, 3), note(60, 10, 5, 0, 3, 7), note(60, 10, 5, 0, 9)}));
  EXPECT_EQ(s.ctrls, (std::vector<CtrlEvent>{{0, 0, CtrlKind::cc(2), 2}, {5, 0, CtrlKind::cc(1), 1}, {5, 0, CtrlKind::cc(0), 3}}));
}
}  // namespace smf_test
