/*
 * Converts Standard MIDI Files to and from the in-memory model. Reading checks the header, picks a
 * tick scale from the division, then walks the chunks: channel messages go to the current track's
 * sequence, while tempos, meters, keys and markers from all tracks gather in the file and are
 * sorted at the end. Writing turns the model into events with a tick and a rank, sorts them and
 * encodes one chunk for the conductor and one per track. The two halves mirror each other: the
 * reader drops the conductor track that the writer adds, and both follow the same running-status
 * rules.
 */
#include "ostrel/midi/smf.hpp"
#include "ostrel/platform/saturating.hpp"
#include "ostrel/platform/utf8.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <memory>
#include <string_view>

#include <fmt/format.h>

namespace ostrel::midi {

using model::CtrlEvent;
using model::CtrlKind;
using model::Note;
using model::Sequence;

namespace {

using platform::sat_add;
using platform::sat_sub;

constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();
// Largest value that fits in four bytes of 7 bits each. Writers check against it before calling
// put_vlq, whose buffer has four places.
constexpr std::uint32_t kVlqMax = 0x0FFFFFFF;

// Big-endian read; the caller has to make sure that four bytes are there.
std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

// Lossy UTF-8 decoding: each maximal invalid subpart becomes U+FFFD.
std::string utf8_lossy(const std::uint8_t* p, std::size_t n) {
  return platform::lossy_utf8(std::string_view(reinterpret_cast<const char*>(p), n));
}

// Conversion of raw file ticks to system ticks: tick = (raw * n + d / 2) / d.
struct TickScale {
  std::uint64_t n = 960;
  std::uint64_t d = 960;

  // Adding half the divisor rounds to the nearest tick. With 1024 ticks per quarter note, raw tick
  // 1 becomes (960 + 512) / 1024 = 1. The product needs 128 bits because raw can use all 64.
  std::int64_t convert(std::uint64_t raw) const {
    unsigned __int128 v = static_cast<unsigned __int128>(raw) * n + d / 2;
    v /= d;
    return v > static_cast<unsigned __int128>(kI64Max) ? kI64Max : static_cast<std::int64_t>(v);
  }
};

struct OpenNote {
  std::int64_t start;
  std::uint8_t velocity;
};

// First-in-first-out queues of open notes, one per channel and pitch.
class OpenNotes {
 public:
  // The key is channel * 128 + pitch, below 2048 for 16 channels and 7-bit pitches; it is not
  // checked here.
  void push(std::size_t key, OpenNote n) { queues_[key].push_back(n); }

  // Takes the oldest open note of this key, or returns false if none is open. The head index moves
  // forward instead of erasing from the front, and the storage is reset once the queue runs empty.
  bool pop(std::size_t key, OpenNote& out) {
    auto& q = queues_[key];
    std::size_t& h = heads_[key];
    if (h == q.size()) return false;
    out = q[h++];
    if (h == q.size()) {
      q.clear();
      h = 0;
    }
    return true;
  }

  template <class F>
  void drain(F&& f) {
    // Visits what is still open by key, oldest first, and empties the queues so that no note leaks
    // into the next track.
    for (std::size_t key = 0; key < queues_.size(); ++key) {
      for (std::size_t i = heads_[key]; i < queues_[key].size(); ++i) f(key, queues_[key][i]);
      queues_[key].clear();
      heads_[key] = 0;
    }
  }

 private:
  std::array<std::vector<OpenNote>, 2048> queues_;
  std::array<std::size_t, 2048> heads_{};
};

Note make_note(std::size_t key, const OpenNote& open, std::int64_t end, std::uint8_t release) {
  Note n;
  // Undoes the key: channel in the bits above 7, pitch in the low seven.
  n.channel = static_cast<std::uint8_t>(key >> 7);
  n.pitch = static_cast<std::uint8_t>(key & 0x7F);
  n.velocity = open.velocity;
  n.release_velocity = release;
  n.start = open.start;
  // A note that ends on its own start tick still gets length 1.
  n.length = std::max<std::int64_t>(sat_sub(end, open.start), 1);
  return n;
}

// Parses one file in a single run. It only views the input, so the bytes must outlive it, and
// run() moves the result out, so an instance cannot be used twice.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : b_(bytes) {}

  tl::expected<SmfFile, SmfError> run() {
    const std::size_t size = b_.size();
    if (size < 4 || std::string_view(reinterpret_cast<const char*>(b_.data()), 4) != "MThd") {
      return tl::unexpected(SmfError::not_smf());
    }
    if (size < 8) return tl::unexpected(SmfError::unexpected_end(4));
    const std::uint32_t header_len = be32(&b_[4]);
    if (header_len < 6) return tl::unexpected(SmfError::invalid_data(4, "header chunk shorter than 6 bytes"));
    // Compared with what is left after the 8 bytes already checked, so the subtraction cannot wrap
    // and the reads up to byte 13 stay in bounds.
    if (header_len > size - 8) return tl::unexpected(SmfError::chunk_too_long(4, header_len));

    file_.format = be16(&b_[8]);
    if (file_.format > 2) return tl::unexpected(SmfError::unsupported("SMF format greater than 2"));
    const std::uint16_t division = be16(&b_[12]);
    // A clear top bit means ticks per quarter note. Otherwise the high byte is a negative frame
    // rate and the low byte the ticks per frame.
    if ((division & 0x8000) == 0) {
      if (division == 0) return tl::unexpected(SmfError::invalid_data(12, "division of 0 ticks per quarter note"));
      scale_ = {960, division};
    } else {
      const auto fps_code = static_cast<std::int8_t>(division >> 8);
      const std::uint64_t ticks_per_frame = division & 0xFF;
      if ((fps_code != -24 && fps_code != -25 && fps_code != -29 && fps_code != -30) || ticks_per_frame == 0) {
        return tl::unexpected(SmfError::invalid_data(12, "invalid SMPTE division"));
      }
      // The code 29 stands for 30000/1001 frames per second. One raw tick is 1920 * 1001 / (30000
      // * ticks per frame) system ticks, and 1920 * 1001 is the 1'921'920 here.
      if (fps_code == -29) {
        scale_ = {1'921'920, ticks_per_frame * 30'000};
      } else {
        // With 25 frames of 40 ticks there are 1000 raw ticks per second, so the scale is 1920 /
        // 1000.
        scale_ = {1920, static_cast<std::uint64_t>(-fps_code) * ticks_per_frame};
      }
    }

    // A header longer than 6 bytes is accepted and its extra bytes are skipped. The track count it
    // states is not read; the chunks found decide.
    std::size_t pos = 8 + static_cast<std::size_t>(header_len);
    // Each length is checked against the remainder before pos moves, so pos meets size exactly and
    // cannot step over it.
    while (pos != size) {
      const std::size_t remaining = size - pos;
      if (remaining < 4) return tl::unexpected(SmfError::unexpected_end(pos));
      if (remaining < 8) return tl::unexpected(SmfError::unexpected_end(pos + 4));
      const std::uint32_t len = be32(&b_[pos + 4]);
      if (len > remaining - 8) return tl::unexpected(SmfError::chunk_too_long(pos, len));
      const std::size_t data = pos + 8;
      // Chunks of other types are skipped by their length.
      if (std::string_view(reinterpret_cast<const char*>(&b_[pos]), 4) == "MTrk") {
        if (file_.tracks.size() >= kSmfMaxTracks) return tl::unexpected(SmfError::too_many_tracks(kSmfMaxTracks));
        auto track = read_track(data, data + len);
        if (!track) return tl::unexpected(std::move(track.error()));
        file_.tracks.push_back(std::move(*track));
      }
      pos = data + len;
    }

    finish();
    return std::move(file_);
  }

 private:
  // Reads a variable-length quantity of at most 4 bytes ending before `end`.
  tl::expected<std::uint32_t, SmfError> vlq(std::size_t& pos, std::size_t end) {
    // Each byte adds 7 bits, high bits first, and a set top bit means more follow: 0x81 0x48 gives
    // 1 * 128 + 72 = 200. pos moves past the bytes read; a fourth byte that still asks for more is
    // an error reported at the first one.
    const std::size_t first = pos;
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      if (pos >= end) return tl::unexpected(SmfError::unexpected_end(end));
      const std::uint8_t c = b_[pos++];
      v = (v << 7) | (c & 0x7F);
      if ((c & 0x80) == 0) return v;
    }
    return tl::unexpected(SmfError::vlq_too_long(first));
  }

  // Reads one track's events between pos and end, where end lies within the buffer. Notes are
  // added when they close, so the sequence is out of order until the sort at the end.
  tl::expected<SmfTrack, SmfError> read_track(std::size_t pos, const std::size_t end) {
    SmfTrack track;
    bool named = false;
    std::uint8_t running = 0;
    bool running_valid = false;
    std::uint64_t raw = 0;
    std::int64_t tick = 0;

    while (pos < end) {
      // The count runs over all tracks of the file, so many small tracks cannot get around the
      // limit.
      if (events_ >= kSmfMaxEvents) return tl::unexpected(SmfError::too_many_events(kSmfMaxEvents));
      ++events_;

      auto delta = vlq(pos, end);
      if (!delta) return tl::unexpected(std::move(delta.error()));
      raw = raw > std::numeric_limits<std::uint64_t>::max() - *delta ? std::numeric_limits<std::uint64_t>::max()
                                                                        : raw + *delta;
      // The running total is converted, not each delta, so rounding errors do not add up along the
      // track.
      tick = scale_.convert(raw);

      const std::size_t event_at = pos;
      if (pos >= end) return tl::unexpected(SmfError::unexpected_end(end));
      std::uint8_t status = b_[pos];
      // Without a status byte the previous channel status is reused, and pos stays put because
      // this byte is already the first data byte.
      if (status & 0x80) {
        ++pos;
      } else if (running_valid) {
        status = running;
      } else {
        return tl::unexpected(SmfError::invalid_data(event_at, "data byte without running status"));
      }

      if (status < 0xF0) {
        // The mask leaves 0xC0 for both program change (0xC0) and channel pressure (0xD0), the
        // messages with one data byte; the other channel messages have two.
        const std::size_t count = (status & 0xE0) == 0xC0 ? 1 : 2;
        std::uint8_t d[2] = {0, 0};
        for (std::size_t i = 0; i < count; ++i) {
          if (pos >= end) return tl::unexpected(SmfError::unexpected_end(end));
          d[i] = b_[pos++];
          if (d[i] & 0x80) {
            return tl::unexpected(SmfError::invalid_data(event_at, "status byte where a data byte was expected"));
          }
        }
        running = status;
        running_valid = true;
        channel_message(track.sequence, status, d[0], d[1], tick);
      } else if (status == 0xF0 || status == 0xF7) {
        // System exclusive data is skipped by its length. It also cancels running status, as meta
        // events do below.
        auto len = vlq(pos, end);
        if (!len) return tl::unexpected(std::move(len.error()));
        // Comparing with end - pos avoids an overflow that pos + len could have.
        if (*len > end - pos) return tl::unexpected(SmfError::unexpected_end(pos));
        pos += *len;
        running_valid = false;
      } else if (status == 0xFF) {
        if (pos >= end) return tl::unexpected(SmfError::unexpected_end(end));
        const std::uint8_t type = b_[pos++];
        auto len = vlq(pos, end);
        if (!len) return tl::unexpected(std::move(len.error()));
        if (*len > end - pos) return tl::unexpected(SmfError::unexpected_end(pos));
        // An empty event at the end of the file leaves pos equal to the buffer size, where b_[pos]
        // would be out of range; adding to the first element's address is still allowed.
        const std::uint8_t* data = &b_[0] + pos;
        const std::size_t n = *len;
        pos += n;
        running_valid = false;
        // End of track: any bytes left in the chunk are ignored. A track without this event is
        // accepted too and ends where its data does.
        if (type == 0x2F) break;
        meta_event(track, named, type, data, n, tick);
      } else {
        return tl::unexpected(SmfError::invalid_data(event_at, "system real-time/common status in a track"));
      }
    }

    // Notes never closed end at the last tick reached, with release velocity 64 because the file
    // gave none.
    open_.drain([&](std::size_t key, const OpenNote& open) { track.sequence.notes.push_back(make_note(key, open, tick, 64)); });
    sort_sequence(track.sequence);
    return track;
  }

  void channel_message(Sequence& seq, std::uint8_t status, std::uint8_t d0, std::uint8_t d1, std::int64_t tick) {
    const std::uint8_t channel = status & 0x0F;
    const std::size_t key = std::size_t{channel} * 128 + d0;
    switch (status & 0xF0) {
      case 0x90:
        // A note-on with velocity 0 counts as a note-off and falls through to that case, where it
        // gets release velocity 64.
        if (d1 > 0) {
          open_.push(key, {tick, d1});
          break;
        }
        [[fallthrough]];
      case 0x80: {
        OpenNote open;
        // Overlapping notes of one key close in the order they began. A note-off with no open note
        // is ignored.
        if (open_.pop(key, open)) {
          seq.notes.push_back(make_note(key, open, tick, (status & 0xF0) == 0x80 ? d1 : std::uint8_t{64}));
        }
        break;
      }
      case 0xA0: seq.ctrls.push_back({tick, channel, CtrlKind::poly_pressure(d0), d1}); break;
      case 0xB0: seq.ctrls.push_back({tick, channel, CtrlKind::cc(d0), d1}); break;
      case 0xC0: seq.ctrls.push_back({tick, channel, CtrlKind::program(), d0}); break;
      case 0xD0: seq.ctrls.push_back({tick, channel, CtrlKind::channel_pressure(), d0}); break;
      // Two 7-bit halves, low one first, centred on 0: the bytes 0 and 64 give 0 + 128 * 64 - 8192
      // = 0.
      case 0xE0: seq.ctrls.push_back({tick, channel, CtrlKind::pitch_bend(), d0 + 128 * d1 - 8192}); break;
      default: break;
    }
  }

  void meta_event(SmfTrack& track, bool& named, std::uint8_t type, const std::uint8_t* data, std::size_t n,
                  std::int64_t tick) {
    switch (type) {
      case 0x03:
        // The first name event wins. The flag is separate from the text so that an empty first
        // name also counts.
        if (!named) {
          track.name = utf8_lossy(data, n);
          named = true;
        }
        break;
      case 0x06: file_.markers.push_back({tick, utf8_lossy(data, n)}); break;
      case 0x51:
        // Three bytes of microseconds per quarter note: 500000 gives 120 bpm. Events of another
        // size are ignored, and so is zero, which would divide by zero.
        if (n == 3) {
          const std::uint32_t us = (std::uint32_t{data[0]} << 16) | (std::uint32_t{data[1]} << 8) | data[2];
          if (us != 0) file_.tempos.push_back({tick, 60'000'000.0 / us});
        }
        break;
      case 0x58:
        // The denominator is stored as a power of two, so 6/8 comes as 6 and 3. An exponent above
        // 7 would not fit in the 8-bit field.
        if (n >= 2 && data[0] != 0 && data[1] <= 7) {
          file_.meters.push_back({tick, data[0], static_cast<std::uint8_t>(1u << data[1])});
        }
        break;
      case 0x59:
        if (n >= 2) {
          // The byte is signed: 0xFD is -3, three flats. Values outside -7..7 are ignored.
          const auto sharps = static_cast<std::int8_t>(data[0]);
          if (sharps >= -7 && sharps <= 7) file_.keys.push_back({tick, sharps, data[1] == 1});
        }
        break;
      default: break;
    }
  }

  void finish() {
    auto& tracks = file_.tracks;
    // Drops a first track that only served as conductor, so that reading a written file gives back
    // the same tracks. With two or more tracks its name goes with it. A lone track goes only if it
    // has no name and the file holds tempos, meters, markers or keys; a named empty track is kept.
    if (file_.format == 1 && !tracks.empty() && tracks[0].sequence.notes.empty() && tracks[0].sequence.ctrls.empty()) {
      const bool any_meta =
          !file_.tempos.empty() || !file_.meters.empty() || !file_.markers.empty() || !file_.keys.empty();
      if (tracks.size() >= 2 || (tracks[0].name.empty() && any_meta)) tracks.erase(tracks.begin());
    }
    auto by_tick = [](const auto& a, const auto& b) { return a.tick < b.tick; };
    // The lists were filled track by track, so their ticks can jump back. Stable sorting keeps
    // file order among events at one tick.
    std::stable_sort(file_.tempos.begin(), file_.tempos.end(), by_tick);
    std::stable_sort(file_.meters.begin(), file_.meters.end(), by_tick);
    std::stable_sort(file_.markers.begin(), file_.markers.end(), by_tick);
    std::stable_sort(file_.keys.begin(), file_.keys.end(), by_tick);
  }

  std::span<const std::uint8_t> b_;
  SmfFile file_;
  TickScale scale_;
  std::uint64_t events_ = 0;
  OpenNotes open_;
};

// ---- writing ----

struct OutEvent {
  std::int64_t tick;
  // Rank among events at the same tick, lower first. In a track it is name 0, note-off 1,
  // controller 2, note-on 3; in the conductor track it is tempo 0, meter 1, key 2, marker 3.
  int kind;
  std::uint8_t status;  // channel status, or 0xFF for meta
  std::uint8_t meta_type;
  std::uint8_t d0;
  std::uint8_t d1;
  std::string_view meta;  // meta data (points into the file or into `owned`)
};

std::uint8_t clamp7(std::int64_t v) { return static_cast<std::uint8_t>(std::clamp<std::int64_t>(v, 0, 127)); }

// Plain decimal without exponent, shortest text that reads back the same.
std::string plain_number(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  // Fixed notation of a double can run to over 300 characters, for very large and very small
  // values alike; the shortest form fits in this buffer.
  char buf[512];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// Collects 7-bit groups from the low end, then writes them in reverse with the top bit set on all
// but the last: 200 becomes 0x81 0x48. v must not exceed kVlqMax, or tmp overflows.
void put_vlq(std::vector<std::uint8_t>& out, std::uint32_t v) {
  std::uint8_t tmp[4];
  int n = 0;
  do {
    tmp[n++] = v & 0x7F;
    v >>= 7;
  } while (v != 0);
  while (n > 1) out.push_back(tmp[--n] | 0x80);
  out.push_back(tmp[0]);
}

void put_be32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

tl::expected<void, SmfError> write_chunk(std::vector<std::uint8_t>& out, std::vector<OutEvent>& events) {
  // Deltas need rising ticks, and the rank puts a note-off before a note-on at the same tick.
  // Stability keeps equal events in the order they were added.
  std::stable_sort(events.begin(), events.end(),
                   [](const OutEvent& a, const OutEvent& b) { return a.tick != b.tick ? a.tick < b.tick : a.kind < b.kind; });
  std::vector<std::uint8_t> data;
  std::int64_t prev = 0;
  // An int, so that -1 can mean "no running status" without matching any status byte.
  int last_status = -1;  // status of the preceding event when it was a channel event
  for (const OutEvent& e : events) {
    // Callers limit ticks to 0 or more, so after the sort this difference is never negative. The
    // first delta counts from tick 0.
    const std::uint64_t delta = static_cast<std::uint64_t>(e.tick - prev);
    if (delta > kVlqMax) return tl::unexpected(SmfError::write(fmt::format("value {} does not fit in a MIDI variable-length quantity", delta)));
    prev = e.tick;
    put_vlq(data, static_cast<std::uint32_t>(delta));
    if (e.status == 0xFF) {
      data.push_back(0xFF);
      data.push_back(e.meta_type);
      put_vlq(data, static_cast<std::uint32_t>(e.meta.size()));  // checked when the event was made
      data.insert(data.end(), e.meta.begin(), e.meta.end());
      // Meta events cancel running status, so the next channel event has to carry its status byte
      // again, as read_track expects.
      last_status = -1;
    } else {
      // A repeated status is left out and the reader takes it from the event before.
      if (e.status != last_status) data.push_back(e.status);
      last_status = e.status;
      data.push_back(e.d0);
      const std::uint8_t high = e.status & 0xF0;
      if (high != 0xC0 && high != 0xD0) data.push_back(e.d1);
    }
    // Checked after each event as well, so the buffer does not keep growing once the 32-bit chunk
    // length is exceeded.
    if (data.size() > 0xFFFFFFFFull) return tl::unexpected(SmfError::write("track larger than 4 GiB"));
  }
  // End-of-track event with delta 0, right after the last event.
  data.insert(data.end(), {0x00, 0xFF, 0x2F, 0x00});
  if (data.size() > 0xFFFFFFFFull) return tl::unexpected(SmfError::write("track larger than 4 GiB"));
  // The chunk is built apart because its length comes before its data. An error above therefore
  // leaves out unchanged.
  out.insert(out.end(), {'M', 'T', 'r', 'k'});
  put_be32(out, static_cast<std::uint32_t>(data.size()));
  out.insert(out.end(), data.begin(), data.end());
  return {};
}

// Makes a meta event after checking that its length can be encoded. Only a view of the data is
// kept, so the text must outlive the event.
tl::expected<OutEvent, SmfError> meta_event(std::int64_t tick, int kind, std::uint8_t type, std::string_view data) {
  if (data.size() > kVlqMax) {
    return tl::unexpected(
        SmfError::write(fmt::format("value {} does not fit in a MIDI variable-length quantity", data.size())));
  }
  return OutEvent{tick, kind, 0xFF, type, 0, 0, data};
}

// A note limited to what MIDI can hold. Entry i belongs to note i of the sequence, which supplies
// the velocities later.
struct WriteNote {
  std::uint8_t channel;
  std::uint8_t pitch;
  std::int64_t tick;
  std::int64_t end;
  bool dropped = false;
};

// Turns notes into note-on and note-off pairs without overlaps on one channel and pitch, since a
// note-off cannot say which of two sounding notes it ends. Notes at 0..960 and 480..1200 on the
// same key are written as 0..480 and 480..1200.
void track_note_events(const Sequence& seq, std::vector<OutEvent>& events) {
  const auto& notes = seq.notes;
  std::vector<WriteNote> w;
  w.reserve(notes.size());
  for (const Note& n : notes) {
    WriteNote x;
    x.channel = n.channel & 0x0F;
    x.pitch = std::min<std::uint8_t>(n.pitch, 127);
    x.tick = std::max<std::int64_t>(n.start, 0);
    // A start before 0 moves to 0, but the end is worked out from the original start. Start -100
    // with length 50 would end before 0 and is written as 0..1.
    x.end = std::max(std::max<std::int64_t>(sat_add(n.start, n.length), 0), sat_add(x.tick, 1));
    w.push_back(x);
  }
  std::vector<std::size_t> order(w.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const WriteNote& x = w[a];
    const WriteNote& y = w[b];
    if (x.channel != y.channel) return x.channel < y.channel;
    if (x.pitch != y.pitch) return x.pitch < y.pitch;
    if (x.tick != y.tick) return x.tick < y.tick;
    // The longest note comes first among those starting together, so it is kept and the rest are
    // dropped below.
    return x.end > y.end;
  });
  // Points into w, which does not grow after this, so the pointer stays valid.
  WriteNote* kept = nullptr;
  for (std::size_t i : order) {
    WriteNote& n = w[i];
    if (kept && kept->channel == n.channel && kept->pitch == n.pitch) {
      if (n.tick == kept->tick) {
        n.dropped = true;
        continue;
      }
      // The next note starts later than the kept one, so the shortened note still lasts at least
      // one tick.
      if (n.tick < kept->end) kept->end = n.tick;
    }
    kept = &n;
  }
  for (std::size_t i = 0; i < notes.size(); ++i) {
    const WriteNote& n = w[i];
    if (n.dropped) continue;
    // Raised to at least 1, because velocity 0 would be read back as a note-off.
    const std::uint8_t vel = std::max<std::uint8_t>(std::min<std::uint8_t>(notes[i].velocity, 127), 1);
    events.push_back({n.tick, 3, static_cast<std::uint8_t>(0x90 | n.channel), 0, n.pitch, vel, {}});
    events.push_back({n.end, 1, static_cast<std::uint8_t>(0x80 | n.channel), 0, n.pitch,
                      std::min<std::uint8_t>(notes[i].release_velocity, 127), {}});
  }
}

void track_ctrl_events(const Sequence& seq, std::vector<OutEvent>& events) {
  for (const CtrlEvent& c : seq.ctrls) {
    const std::int64_t tick = std::max<std::int64_t>(c.tick, 0);
    const std::uint8_t ch = c.channel & 0x0F;
    const std::uint8_t payload = std::min<std::uint8_t>(c.kind.payload, 127);
    OutEvent e{tick, 2, 0, 0, 0, 0, {}};
    switch (c.kind.tag) {
      case CtrlKind::Tag::Cc: e.status = 0xB0 | ch; e.d0 = payload; e.d1 = clamp7(c.value); break;
      case CtrlKind::Tag::PolyPressure: e.status = 0xA0 | ch; e.d0 = payload; e.d1 = clamp7(c.value); break;
      case CtrlKind::Tag::ChannelPressure: e.status = 0xD0 | ch; e.d0 = clamp7(c.value); break;
      case CtrlKind::Tag::Program: e.status = 0xC0 | ch; e.d0 = clamp7(c.value); break;
      case CtrlKind::Tag::PitchBend: {
        // Shifts the centre from 0 to 8192 and limits to 14 bits, adding in 64 bits so that large
        // values cannot overflow. Value 0 is sent as the halves 0 and 64.
        const auto v = static_cast<std::uint16_t>(std::clamp<std::int64_t>(std::int64_t{c.value} + 8192, 0, 16383));
        e.status = 0xE0 | ch;
        e.d0 = v & 0x7F;
        e.d1 = static_cast<std::uint8_t>(v >> 7);
        break;
      }
      default: continue;  // an unknown kind has no MIDI form
    }
    events.push_back(e);
  }
}

}  // namespace

std::string SmfError::message() const {
  switch (kind) {
    case Kind::NotSmf: return "not a Standard MIDI File (missing MThd header)";
    case Kind::UnexpectedEnd: return fmt::format("unexpected end of data at byte {}", offset);
    case Kind::VlqTooLong: return fmt::format("variable-length quantity longer than 4 bytes at byte {}", offset);
    case Kind::ChunkTooLong: return fmt::format("chunk length {} at byte {} exceeds the remaining data", length, offset);
    case Kind::InvalidData: return fmt::format("invalid MIDI data at byte {}: {}", offset, text);
    case Kind::Unsupported: return fmt::format("unsupported MIDI file: {}", text);
    case Kind::TooManyEvents: return fmt::format("too many events (limit {})", limit);
    case Kind::TooManyTracks: return fmt::format("too many tracks (limit {})", limit);
    case Kind::Write: return fmt::format("cannot write MIDI file: {}", text);
  }
  // Reached only if kind holds a value outside the enum.
  return {};
}

tl::expected<SmfFile, SmfError> read_smf(std::span<const std::uint8_t> bytes) {
  // The open-note queues are large; keep them off the caller's stack.
  auto reader = std::make_unique<Reader>(bytes);
  return reader->run();
}

tl::expected<std::vector<std::uint8_t>, SmfError> write_smf(const SmfFile& file) {
  // A file with no content at all is written as a bare header with zero tracks. Anything else gets
  // a conductor track, even when it has no tempos or markers to hold.
  const bool conductor = !file.tracks.empty() || !file.tempos.empty() || !file.meters.empty() ||
                         !file.keys.empty() || !file.markers.empty();
  const std::size_t count = file.tracks.size() + (conductor ? 1 : 0);
  // The header stores the track count in 16 bits.
  if (count > 65535) return tl::unexpected(SmfError::write("more than 65535 tracks"));

  std::vector<std::uint8_t> out = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 1};
  out.push_back(static_cast<std::uint8_t>(count >> 8));
  out.push_back(static_cast<std::uint8_t>(count));
  out.push_back(kSmfDivision >> 8);
  out.push_back(kSmfDivision & 0xFF);
  if (!conductor) return out;

  // Meta payloads built here must outlive the events that point at them.
  std::vector<std::array<char, 4>> payloads;
  // The events hold pointers into this vector, so it must not reallocate while it fills. The
  // reserved size covers one entry per tempo, meter and key; a new kind of payload has to be added
  // to the sum.
  payloads.reserve(file.tempos.size() + file.meters.size() + file.keys.size());
  std::vector<OutEvent> events;
  for (const SmfTempo& t : file.tempos) {
    if (!std::isfinite(t.bpm) || !(t.bpm > 0)) {
      return tl::unexpected(SmfError::write(fmt::format("invalid tempo {} bpm", plain_number(t.bpm))));
    }
    // Rounded to whole microseconds and limited to the three bytes available and to at least 1, as
    // the reader ignores 0. Tempos below about 3.58 bpm are all written as the slowest value.
    const double us = std::clamp(std::round(60'000'000.0 / t.bpm), 1.0, 16'777'215.0);
    const auto v = static_cast<std::uint32_t>(us);
    payloads.push_back({static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v), 0});
    events.push_back({std::max<std::int64_t>(t.tick, 0), 0, 0xFF, 0x51, 0, 0, {payloads.back().data(), 3}});
  }
  for (const SmfMeter& m : file.meters) {
    const unsigned d = m.denominator;
    // A power of two has a single bit set, so d & (d - 1) is 0. Zero passes that test as well and
    // needs its own check.
    if (d == 0 || (d & (d - 1)) != 0) {
      return tl::unexpected(SmfError::write(fmt::format("meter denominator {} is not a power of two", d)));
    }
    // The position of the set bit is the exponent: denominator 8 is stored as 3.
    payloads.push_back({static_cast<char>(m.numerator), static_cast<char>(std::countr_zero(d)), 24, 8});
    events.push_back({std::max<std::int64_t>(m.tick, 0), 1, 0xFF, 0x58, 0, 0, {payloads.back().data(), 4}});
  }
  for (const SmfKey& k : file.keys) {
    payloads.push_back({static_cast<char>(std::clamp<int>(k.sharps, -7, 7)), static_cast<char>(k.minor ? 1 : 0), 0, 0});
    events.push_back({std::max<std::int64_t>(k.tick, 0), 2, 0xFF, 0x59, 0, 0, {payloads.back().data(), 2}});
  }
  for (const SmfMarker& m : file.markers) {
    // Marker text is not copied; the event points into the caller's file, which lives through the
    // call.
    auto e = meta_event(std::max<std::int64_t>(m.tick, 0), 3, 0x06, m.text);
    if (!e) return tl::unexpected(std::move(e.error()));
    events.push_back(*e);
  }
  if (auto r = write_chunk(out, events); !r) return tl::unexpected(std::move(r.error()));

  for (const SmfTrack& track : file.tracks) {
    // The buffer is reused for each track, so the events of the chunk already written have to go
    // first.
    events.clear();
    // An empty name is left out, which reads back as an empty name.
    if (!track.name.empty()) {
      auto e = meta_event(0, 0, 0x03, track.name);
      if (!e) return tl::unexpected(std::move(e.error()));
      events.push_back(*e);
    }
    track_note_events(track.sequence, events);
    track_ctrl_events(track.sequence, events);
    if (auto r = write_chunk(out, events); !r) return tl::unexpected(std::move(r.error()));
  }
  return out;
}

void sort_sequence(Sequence& sequence) {
  // Release velocity takes no part in the comparison, so notes differing only there keep their
  // order.
  std::stable_sort(sequence.notes.begin(), sequence.notes.end(), [](const Note& a, const Note& b) {
    if (a.start != b.start) return a.start < b.start;
    if (a.pitch != b.pitch) return a.pitch < b.pitch;
    if (a.channel != b.channel) return a.channel < b.channel;
    if (a.length != b.length) return a.length < b.length;
    return a.velocity < b.velocity;
  });
  std::stable_sort(sequence.ctrls.begin(), sequence.ctrls.end(),
                   [](const CtrlEvent& a, const CtrlEvent& b) { return a.tick < b.tick; });
}

}  // namespace ostrel::midi
