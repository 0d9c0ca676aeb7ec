// Writes a session straight to the text of its session file, one record
// after another in declared key order, without building a JSON value first.
#include <algorithm>
#include <cstring>
#include <variant>

#include "ostrel/json/number.hpp"
#include "ostrel/json/writer.hpp"
#include "ostrel/model/session_file.hpp"
#include "session_names.hpp"

namespace ostrel::model {

namespace {

// The fixed layout of the session file (two spaces a level, one member or
// element a line, empty containers as {} and [], no final line break) over
// one buffer. Keys given to key() are the records' own identifiers, which
// need no escaping; map keys go through map_key(). Small pieces are copied
// straight into spare room at the end of the buffer: a session of 100,000
// clips is millions of them.
//
// Growing a buffer of hundreds of megabytes by doubling costs more than
// formatting the text (copies and fresh pages each time), so the session
// is written twice: first into a scratch area only to measure it, then into
// a buffer of exactly that size.
class Emitter {
 public:
  // Both modes run the same code and move pos_ by the same amounts. Measure lets the pieces
  // overwrite one another in a scratch area, while Write lays them end to end in out_.
  enum class Mode { Measure, Write };

  // `size` is the exact length when known (Write after Measure).
  explicit Emitter(Mode mode, std::size_t size = 128) : measuring_(mode == Mode::Measure) {
    // out_ is held longer than its text while writing: pos_ marks where the text ends, and take()
    // cuts off what lies beyond.
    if (!measuring_) out_.resize(std::max<std::size_t>(size, 1));
  }

  // The bytes emitted so far. Read after a Measure pass, it is the length that the Write pass is
  // given; take() sets it back to 0.
  std::size_t size() const { return pos_; }

  // The flag given to open() says whether the container is an array. value() later needs it to
  // decide if a value starts its own line.
  void begin_object() { open('{', false); }
  void end_object() { close('}'); }
  void begin_array() { open('[', true); }
  void end_array() { close(']'); }

  void key(std::string_view k) {
    // The 4 extra bytes are two quotes, a colon and a space, so the key id takes 6 bytes after its
    // indentation. Room for all of them is reserved in one call, because another room() could move
    // the buffer and leave p dangling.
    char* p = separator(k.size() + 4);
    *p++ = '"';
    std::memcpy(p, k.data(), k.size());
    p += k.size();
    std::memcpy(p, "\": ", 3);
    // separator() has already counted the comma, line feed and indentation, so only the key's own
    // bytes are added here.
    pos_ += k.size() + 4;
  }
  // For keys that come from data and may need escaping. quoted() and put() make their own room, so
  // separator() is asked for none and its pointer is dropped.
  void map_key(std::string_view k) {
    separator(0);
    quoted(k);
    put(": ", 2);
  }

  void null() {
    value();
    put("null", 4);
  }
  void boolean(bool b) {
    value();
    b ? put("true", 4) : put("false", 5);
  }
  void u64(std::uint64_t v) {
    value();
    // Room is asked for a full number buffer, but pos_ moves only by the length the formatter
    // returns. The unused bytes are overwritten by the next piece.
    pos_ += json::format_u64(v, room(json::number_buffer_size));
  }
  void i64(std::int64_t v) {
    value();
    pos_ += json::format_i64(v, room(json::number_buffer_size));
  }
  void f32(float v) {
    value();
    pos_ += json::format_f32(v, room(json::number_buffer_size), json::ExponentSign::Plus);
  }
  void f64(double v) {
    value();
    pos_ += json::format_f64(v, room(json::number_buffer_size), json::ExponentSign::Plus);
  }
  void string(std::string_view s) {
    value();
    quoted(s);
  }

  // Trims the spare bytes and moves the text out without copying it. It makes sense only in Write
  // mode, since a measuring emitter never puts text into out_.
  std::string take() {
    out_.resize(pos_);
    pos_ = 0;
    return std::move(out_);
  }

 private:
  // The records nest at most a dozen levels deep.
  static constexpr std::size_t kMaxDepth = 64;

  // At least n writable bytes at the end; returns where they start. While
  // measuring, every piece goes to the same scratch area.
  char* room(std::size_t n) {
    if (measuring_) {
      // The scratch area grows to the largest single request and stays there, so measuring needs
      // no memory in proportion to the session.
      if (scratch_.size() < n) scratch_.resize(n);
      return scratch_.data();
    }
    // Grows to double the size, or to what is needed if that is more. With 128 bytes and pos_ at
    // 100, a request for 50 gives max(256, 150) = 256, and one for 400 gives 500. Growing may move
    // the buffer, so a returned pointer holds only until the next call.
    if (out_.size() - pos_ < n) out_.resize(std::max(out_.size() * 2, pos_ + n));
    return out_.data() + pos_;
  }
  void put(const char* s, std::size_t n) {
    std::memcpy(room(n), s, n);
    pos_ += n;
  }
  void quoted(std::string_view s) {
    // Plain ASCII is copied at once; anything to escape or check (control
    // characters, quotes, backslashes, UTF-8 sequences) goes through the
    // JSON core's string writer.
    bool plain = true;
    // An empty string passes the loop as plain and comes out as two quotes. The cast makes bytes
    // from 0x80 up compare as 128 to 255 whether or not char is signed.
    for (char c : s) {
      const auto u = static_cast<unsigned char>(c);
      if (u < 0x20 || u >= 0x80 || c == '"' || c == '\\') {
        plain = false;
        break;
      }
    }
    if (plain) {
      // Two bytes more than the text, for the quotes: Kick takes 6. The copy and both quotes go
      // through the one pointer, with no room() call in between.
      char* p = room(s.size() + 2);
      *p++ = '"';
      std::memcpy(p, s.data(), s.size());
      p[s.size()] = '"';
      pos_ += s.size() + 2;
      return;
    }
    // escaped_ is reused between strings. Without the clear, the text of the previous string would
    // be written again in front of this one. No quotes are added around the result here, unlike in
    // the plain branch.
    escaped_.clear();
    json::append_quoted(escaped_, s);
    put(escaped_.data(), escaped_.size());
  }

  // An element of an array starts its own line; a member's value follows
  // its key on the same line.
  void value() {
    // At depth 0 there is no enclosing container, so the root value gets no line break before it.
    // Inside an object nothing is written either, because key() or map_key() has already placed
    // the separator. The upper bound keeps the lookup inside in_array_.
    if (depth_ > 0 && depth_ <= kMaxDepth && in_array_[depth_ - 1]) separator(0);
  }
  void open(char c, bool array) {
    // This has to come before depth_ changes: the bracket is itself a value of the enclosing
    // container and takes its comma and indentation from there.
    value();
    *room(1) = c;
    ++pos_;
    // The entry is stored at the depth before the increment, which is why value() looks at depth_
    // - 1.
    if (depth_ < kMaxDepth) in_array_[depth_] = array;
    ++depth_;
    // The new container has no members yet, so its first separator() leaves out the comma.
    first_ = true;
  }
  void close(char c) {
    // The depth drops first so that the closing bracket lines up with the line that opened the
    // container. Calls must be paired: a close without its open would wrap the unsigned depth_ at
    // 0.
    --depth_;
    // If first_ is still set, nothing was written since the matching open, and the bracket follows
    // directly, giving {} or [].
    if (!first_) newline(1);
    *room(1) = c;
    ++pos_;
    // One flag is enough for all levels: once a container closes, the one around it holds at least
    // that element, so its next separator needs a comma.
    first_ = false;
  }
  // The comma, line feed and indentation before a member or element, with
  // `extra` more bytes of room after them.
  char* separator(std::size_t extra) {
    // The comma is written when the next member arrives, not after the previous one, so no
    // trailing comma can appear before a closing bracket.
    if (!first_) {
      *room(1) = ',';
      ++pos_;
    }
    first_ = false;
    return newline(extra);
  }
  char* newline(std::size_t extra) {
    // Two spaces a level: at depth 3 the indentation is 6 bytes, and the line feed makes it 7.
    const std::size_t indent = 2 * depth_;
    char* p = room(1 + indent + extra);
    *p++ = '\n';
    std::memset(p, ' ', indent);
    // The extra bytes are reserved but not counted. The caller fills them through the returned
    // pointer and adds them to pos_ itself, as key() does.
    pos_ += 1 + indent;
    return p + indent;
  }

  bool measuring_;
  // The text being built, followed by bytes not yet used. It stays empty while measuring.
  std::string out_;
  // Length of the text so far in both modes, and in Write mode also the offset in out_ where the
  // next piece goes.
  std::size_t pos_ = 0;
  std::string scratch_;
  std::string escaped_;
  // The number of containers now open. It sets the indentation and picks the entry of in_array_.
  std::size_t depth_ = 0;
  // True while the innermost open container has no member or element yet.
  bool first_ = true;
  // For each open level, whether its container is an array. Entries of closed levels are left as
  // they are, since the next open() at that depth overwrites them.
  bool in_array_[kMaxDepth] = {};
};

// Walks a session and turns it into calls on one Emitter. Each key() must be followed by exactly
// one value, and the emitter does not check this. The walk depends on nothing but the session, not
// on the mode, so that a measuring pass and a writing pass give the same length.
class SessionWriter {
 public:
  explicit SessionWriter(Emitter::Mode mode, std::size_t size = 128) : w_(mode, size) {}

  std::size_t size() const { return w_.size(); }
  std::string take() { return w_.take(); }

  void session(const Session& s) {
    w_.begin_object();
    w_.key("format_version");
    w_.u64(s.format_version);
    w_.key("name");
    w_.string(s.name);
    w_.key("sample_rate");
    w_.u64(s.sample_rate);
    // The enum's number is the index into the table of names, so the order of the table has to
    // follow the order of the enum. The same holds for the other name_at() calls that cast an
    // enum.
    unit("bit_depth", names::name_at(names::kBitDepth, static_cast<std::size_t>(s.bit_depth)));
    unit("frame_rate", names::name_at(names::kFrameRate, static_cast<std::size_t>(s.frame_rate)));
    w_.key("timecode_start");
    w_.i64(s.timecode_start);
    w_.key("tempo");
    tempo_map(s.tempo);
    w_.key("key_signatures");
    w_.begin_array();
    // Each entry becomes a two-element array, position first and then the key's name, not an
    // object.
    for (const auto& [at, key] : s.key_signatures) {
      w_.begin_array();
      w_.i64(at);
      w_.string(key);
      w_.end_array();
    }
    w_.end_array();
    // The member function given here writes one element, while list() writes the key and the
    // brackets around them.
    list("tracks", s.tracks, &SessionWriter::track);
    list("sources", s.sources, &SessionWriter::source);
    list("videos", s.videos, &SessionWriter::video);
    list("busses", s.busses, &SessionWriter::bus);
    list("outputs", s.outputs, &SessionWriter::output_path);
    list("markers", s.markers, &SessionWriter::memory_location);
    list("groups", s.groups, &SessionWriter::group);
    w_.key("edit");
    edit_state(s.edit);
    w_.key("next_id");
    w_.u64(s.next_id);
    w_.key("comments");
    w_.string(s.comments);
    w_.key("midi_originals");
    w_.begin_object();
    char buf[json::number_buffer_size];
    for (const auto& [id, seq] : s.midi_originals) {
      // JSON object keys must be strings, so the id 7 is written as "7". The view points into buf,
      // which the next round overwrites; that is fine because map_key() has copied the text out by
      // then.
      w_.map_key(std::string_view(buf, json::format_u64(id, buf)));
      sequence(seq);
    }
    w_.end_object();
    w_.end_object();
  }

 private:
  template <class T>
  void list(std::string_view key, const std::vector<T>& items, void (SessionWriter::*write)(const T&)) {
    // Elements keep the order of the vector, and an empty vector still writes its key, with [] as
    // the value.
    w_.key(key);
    w_.begin_array();
    for (const T& item : items) (this->*write)(item);
    w_.end_array();
  }

  void unit(std::string_view key, std::string_view variant) {
    w_.key(key);
    w_.string(variant);
  }

  // {"Name": value}: the caller writes the value after this.
  void variant_key(std::string_view name) {
    // The object is left open on purpose. The caller must write one value and then call
    // end_object(), or the brackets and indentation of everything after it would be off by one
    // level.
    w_.begin_object();
    w_.key(name);
  }

  void color(const Rgb& c) {
    w_.begin_array();
    w_.u64(c.r);
    w_.u64(c.g);
    w_.u64(c.b);
    w_.end_array();
  }

  void optional_color(std::string_view key, const std::optional<Rgb>& c) {
    // A missing colour keeps its key and gets null, so the member is present either way.
    w_.key(key);
    if (c) {
      color(*c);
    } else {
      w_.null();
    }
  }

  void optional_u64(std::string_view key, const std::optional<std::uint64_t>& v) {
    if (v) {
      w_.key(key);
      w_.u64(*v);
    } else {
      w_.key(key);
      w_.null();
    }
  }

  void channel_format(const ChannelFormat& f) {
    const auto name = names::name_at(names::kChannelFormat, static_cast<std::size_t>(f.layout));
    // Only an ambisonic layout carries a number. It becomes an object with the layout's name as
    // key and the order as value, while other layouts are just a string.
    if (!f.is_ambisonics()) {
      w_.string(name);
      return;
    }
    variant_key(name);
    w_.u64(f.order);
    w_.end_object();
  }

  void track_height(const TrackHeight& h) {
    const auto name = names::name_at(names::kTrackHeight, static_cast<std::size_t>(h.kind));
    // Takes one of two forms, as channel_format() does: a bare name, or an object holding the
    // pixel count under that name.
    if (!h.has_payload()) {
      w_.string(name);
      return;
    }
    variant_key(name);
    w_.u64(h.pixels_value);
    w_.end_object();
  }

  void route(const Route& r) {
    const auto name = names::name_at(names::kRoute, static_cast<std::size_t>(r.kind));
    switch (r.kind) {
      case Route::Kind::Bus:
        variant_key(name);
        w_.u64(r.bus);
        w_.end_object();
        return;
      case Route::Kind::Hardware:
        variant_key(name);
        w_.string(r.hardware);
        w_.end_object();
        return;
      // Kinds other than Bus and Hardware have nothing to add to their name and are written as a
      // plain string.
      default: w_.string(name);
    }
  }

  void auto_param(const AutoParam& p) {
    // The name is looked up by index() while the switch below goes by tag. The two must agree, or
    // a parameter would get the name of one kind and the payload of another.
    const auto name = names::name_at(names::kAutoParam, p.index());
    switch (p.tag) {
      case AutoParam::Tag::Volume:
      case AutoParam::Tag::Mute: w_.string(name); return;
      case AutoParam::Tag::Plugin:
        variant_key(name);
        // Two values belong to a plug-in parameter, so its payload is an object of its own inside
        // the variant object. That is why two end_object() calls follow.
        w_.begin_object();
        w_.key("slot");
        w_.u64(p.slot);
        w_.key("param");
        w_.string(p.param);
        w_.end_object();
        w_.end_object();
        return;
      // The remaining tags carry just a slot number. A new tag without a slot would need its own
      // case above.
      default:
        variant_key(name);
        w_.u64(p.slot);
        w_.end_object();
    }
  }

  void grid_value(const timebase::GridValue& g) {
    using timebase::GridValue;
    variant_key(names::name_at(names::kGridValue, static_cast<std::size_t>(g.tag)));
    // There is no default case: a new tag needs one here, since otherwise the key written above
    // would be left without a value.
    switch (g.tag) {
      case GridValue::Tag::Note:
        w_.begin_object();
        unit("value", names::name_at(names::kNoteValue, static_cast<std::size_t>(g.note)));
        w_.key("dotted");
        w_.boolean(g.dotted);
        w_.key("triplet");
        w_.boolean(g.triplet);
        w_.end_object();
        break;
      case GridValue::Tag::Seconds: w_.f64(g.seconds); break;
      case GridValue::Tag::Frames:
      case GridValue::Tag::Samples: w_.i64(g.count); break;
    }
    w_.end_object();
  }

  void tempo_map(const timebase::TempoMap& m) {
    w_.begin_object();
    w_.key("tempos");
    w_.begin_array();
    for (const auto& e : m.tempos) {
      w_.begin_object();
      w_.key("tick");
      w_.i64(e.tick);
      w_.key("bpm");
      w_.f64(e.bpm);
      w_.end_object();
    }
    w_.end_array();
    w_.key("meters");
    w_.begin_array();
    for (const auto& e : m.meters) {
      w_.begin_object();
      w_.key("tick");
      w_.i64(e.tick);
      w_.key("numerator");
      w_.u64(e.numerator);
      w_.key("denominator");
      w_.u64(e.denominator);
      w_.end_object();
    }
    w_.end_array();
    w_.end_object();
  }

  void sequence(const Sequence& s) {
    w_.begin_object();
    w_.key("notes");
    w_.begin_array();
    for (const Note& n : s.notes) {
      w_.begin_object();
      w_.key("pitch");
      w_.u64(n.pitch);
      w_.key("velocity");
      w_.u64(n.velocity);
      w_.key("release_velocity");
      w_.u64(n.release_velocity);
      w_.key("channel");
      w_.u64(n.channel);
      w_.key("start");
      w_.i64(n.start);
      w_.key("length");
      w_.i64(n.length);
      w_.end_object();
    }
    w_.end_array();
    w_.key("ctrls");
    w_.begin_array();
    for (const CtrlEvent& e : s.ctrls) {
      w_.begin_object();
      w_.key("tick");
      w_.i64(e.tick);
      w_.key("channel");
      w_.u64(e.channel);
      w_.key("kind");
      const auto name = names::name_at(names::kCtrlKind, e.kind.index());
      // A controller kind with a payload is written as an object from name to number, one without
      // as a bare name.
      if (e.kind.has_payload()) {
        variant_key(name);
        w_.u64(e.kind.payload);
        w_.end_object();
      } else {
        w_.string(name);
      }
      w_.key("value");
      w_.i64(e.value);
      w_.end_object();
    }
    w_.end_array();
    w_.end_object();
  }

  void fade(std::string_view key, const Fade& f) {
    w_.key(key);
    w_.begin_object();
    w_.key("len");
    w_.i64(f.len);
    unit("shape", names::name_at(names::kFadeShape, static_cast<std::size_t>(f.shape)));
    w_.key("curvature");
    w_.f32(f.curvature);
    w_.end_object();
  }

  void clip_content(const ClipContent& content) {
    // The name comes from the position of the held alternative in the std::variant, so the names
    // table must list them in the order of the variant's declaration.
    variant_key(names::name_at(names::kClipContent, content.index()));
    w_.begin_object();
    if (const auto* midi = std::get_if<MidiContent>(&content)) {
      w_.key("sequence");
      sequence(midi->sequence);
    } else if (const auto* audio = std::get_if<AudioContent>(&content)) {
      w_.key("source");
      w_.u64(audio->source);
      w_.key("offset");
      w_.i64(audio->offset);
    } else {
      // The last alternative is fetched with std::get, which throws std::bad_variant_access if the
      // content holds anything else.
      const auto& video = std::get<VideoContent>(content);
      w_.key("source");
      w_.u64(video.source);
      w_.key("offset");
      w_.i64(video.offset);
    }
    // The first call closes the payload, the second the object that variant_key() opened.
    w_.end_object();
    w_.end_object();
  }

  void clip(const Clip& c) {
    w_.begin_object();
    w_.key("id");
    w_.u64(c.id);
    w_.key("name");
    w_.string(c.name);
    w_.key("start");
    w_.i64(c.start);
    w_.key("length");
    w_.i64(c.length);
    w_.key("content");
    clip_content(c.content);
    w_.key("gain_db");
    w_.f32(c.gain_db);
    w_.key("gain_env");
    w_.begin_array();
    // Gain points are written as pairs of position and value, unlike automation points, which are
    // objects with named members.
    for (const GainPoint& p : c.gain_env) {
      w_.begin_array();
      w_.i64(p.at);
      w_.f32(p.value);
      w_.end_array();
    }
    w_.end_array();
    fade("fade_in", c.fade_in);
    fade("fade_out", c.fade_out);
    w_.key("muted");
    w_.boolean(c.muted);
    w_.key("edit_locked");
    w_.boolean(c.edit_locked);
    w_.key("time_locked");
    w_.boolean(c.time_locked);
    w_.key("rating");
    w_.u64(c.rating);
    w_.key("sync_point");
    w_.i64(c.sync_point);
    optional_color("color", c.color);
    w_.key("stretch");
    w_.f64(c.stretch);
    optional_u64("group", c.group);
    optional_u64("loop_id", c.loop_id);
    w_.end_object();
  }

  void playlist(const Playlist& p) {
    w_.begin_object();
    w_.key("name");
    w_.string(p.name);
    list("clips", p.clips, &SessionWriter::clip);
    w_.end_object();
  }

  void surround_pan(std::string_view key, const std::optional<SurroundPan>& p) {
    w_.key(key);
    // The key is already out at this point, so a missing pan has to write null before returning.
    if (!p) {
      w_.null();
      return;
    }
    w_.begin_object();
    w_.key("x");
    w_.f32(p->x);
    w_.key("y");
    w_.f32(p->y);
    w_.key("z");
    w_.f32(p->z);
    w_.key("divergence");
    w_.f32(p->divergence);
    w_.key("center");
    w_.f32(p->center);
    w_.key("lfe_db");
    w_.f32(p->lfe_db);
    w_.end_object();
  }

  void insert(const Insert& i) {
    w_.begin_object();
    w_.key("plugin");
    w_.string(i.plugin);
    w_.key("params");
    w_.begin_object();
    for (const auto& [name, value] : i.params) {
      // Parameter names are data and not fixed identifiers, so they go through the escaping
      // map_key().
      w_.map_key(name);
      w_.f32(value);
    }
    w_.end_object();
    w_.key("bypass");
    w_.boolean(i.bypass);
    w_.key("active");
    w_.boolean(i.active);
    w_.key("preset");
    w_.string(i.preset);
    // The only keys ever left out: a plug-in without state or sample.
    if (i.state) {
      w_.key("state");
      w_.string(*i.state);
    }
    if (i.sample) {
      w_.key("sample");
      w_.u64(*i.sample);
    }
    w_.end_object();
  }

  void send_slot(const SendSlot& s) {
    w_.begin_object();
    w_.key("target");
    route(s.target);
    w_.key("level_db");
    w_.f32(s.level_db);
    w_.key("pan");
    w_.f32(s.pan);
    w_.key("mute");
    w_.boolean(s.mute);
    w_.key("pre_fader");
    w_.boolean(s.pre_fader);
    w_.key("follow_main_pan");
    w_.boolean(s.follow_main_pan);
    surround_pan("surround", s.surround);
    w_.end_object();
  }

  void mixer(const Mixer& m) {
    w_.begin_object();
    w_.key("volume_db");
    w_.f32(m.volume_db);
    w_.key("pan");
    w_.begin_array();
    for (float p : m.pan) w_.f32(p);
    w_.end_array();
    w_.key("mute");
    w_.boolean(m.mute);
    w_.key("solo");
    w_.boolean(m.solo);
    w_.key("solo_safe");
    w_.boolean(m.solo_safe);
    w_.key("record_arm");
    w_.boolean(m.record_arm);
    w_.key("input_monitor");
    w_.boolean(m.input_monitor);
    w_.key("phase_invert");
    w_.boolean(m.phase_invert);
    w_.key("input");
    route(m.input);
    w_.key("output");
    route(m.output);
    w_.key("inserts");
    w_.begin_array();
    // An empty slot is written as null and not skipped, so that later slots keep their place: with
    // slots 0 and 2 filled, the array is insert, null, insert.
    for (const auto& slot : m.inserts) {
      if (slot) {
        insert(*slot);
      } else {
        w_.null();
      }
    }
    w_.end_array();
    w_.key("sends");
    w_.begin_array();
    for (const auto& slot : m.sends) {
      if (slot) {
        send_slot(*slot);
      } else {
        w_.null();
      }
    }
    w_.end_array();
    unit("automation_mode", names::name_at(names::kAutomationMode, static_cast<std::size_t>(m.automation_mode)));
    w_.key("trim_db");
    w_.f32(m.trim_db);
    optional_u64("vca", m.vca);
    surround_pan("surround", m.surround);
    w_.end_object();
  }

  void automation_lane(const AutomationLane& lane) {
    w_.begin_object();
    w_.key("param");
    auto_param(lane.param);
    w_.key("points");
    w_.begin_array();
    for (const AutomationPoint& p : lane.points) {
      w_.begin_object();
      w_.key("at");
      w_.i64(p.at);
      w_.key("value");
      w_.f32(p.value);
      w_.end_object();
    }
    w_.end_array();
    w_.key("enabled");
    w_.boolean(lane.enabled);
    w_.end_object();
  }

  void track(const Track& t) {
    w_.begin_object();
    w_.key("id");
    w_.u64(t.id);
    w_.key("name");
    w_.string(t.name);
    unit("kind", names::name_at(names::kTrackKind, static_cast<std::size_t>(t.kind)));
    w_.key("format");
    channel_format(t.format);
    w_.key("color");
    color(t.color);
    w_.key("height");
    track_height(t.height);
    list("playlists", t.playlists, &SessionWriter::playlist);
    w_.key("active_playlist");
    w_.u64(t.active_playlist);
    w_.key("mixer");
    mixer(t.mixer);
    list("automation", t.automation, &SessionWriter::automation_lane);
    w_.key("view");
    w_.string(t.view);
    w_.key("hidden");
    w_.boolean(t.hidden);
    w_.key("inactive");
    w_.boolean(t.inactive);
    w_.key("frozen");
    w_.boolean(t.frozen);
    w_.key("comments");
    w_.string(t.comments);
    optional_u64("folder", t.folder);
    w_.key("folder_open");
    w_.boolean(t.folder_open);
    w_.key("instrument");
    if (t.instrument) {
      // The instrument has the same form as an insert slot of the mixer, including the keys that
      // insert() may leave out.
      insert(*t.instrument);
    } else {
      w_.null();
    }
    w_.key("ticks_timebase");
    w_.boolean(t.ticks_timebase);
    if (t.elastic) {
      w_.key("elastic");
      w_.string(*t.elastic);
    } else {
      w_.key("elastic");
      w_.null();
    }
    w_.key("pinned");
    w_.boolean(t.pinned);
    w_.end_object();
  }

  void source(const Source& s) {
    w_.begin_object();
    w_.key("id");
    w_.u64(s.id);
    w_.key("name");
    w_.string(s.name);
    w_.key("path");
    w_.string(s.path);
    w_.key("channels");
    w_.u64(s.channels);
    w_.key("frames");
    w_.u64(s.frames);
    w_.key("sample_rate");
    w_.u64(s.sample_rate);
    unit("format", names::name_at(names::kFileFormat, static_cast<std::size_t>(s.format)));
    w_.key("time_reference");
    w_.u64(s.time_reference);
    w_.key("unsaved");
    w_.boolean(s.unsaved);
    w_.end_object();
  }

  void video(const VideoSource& v) {
    w_.begin_object();
    w_.key("id");
    w_.u64(v.id);
    w_.key("name");
    w_.string(v.name);
    w_.key("path");
    w_.string(v.path);
    w_.key("width");
    w_.u64(v.width);
    w_.key("height");
    w_.u64(v.height);
    w_.key("frame_rate");
    w_.f64(v.frame_rate);
    w_.key("duration");
    w_.f64(v.duration);
    w_.key("codec");
    w_.string(v.codec);
    w_.end_object();
  }

  void bus(const Bus& b) {
    w_.begin_object();
    w_.key("id");
    w_.u64(b.id);
    w_.key("name");
    w_.string(b.name);
    w_.key("format");
    channel_format(b.format);
    w_.end_object();
  }

  void output_path(const OutputPath& o) {
    w_.begin_object();
    w_.key("name");
    w_.string(o.name);
    w_.key("first_channel");
    w_.u64(o.first_channel);
    w_.key("format");
    channel_format(o.format);
    w_.end_object();
  }

  void memory_location(const MemoryLocation& m) {
    w_.begin_object();
    w_.key("id");
    w_.u64(m.id);
    w_.key("number");
    w_.u64(m.number);
    w_.key("name");
    w_.string(m.name);
    unit("kind", names::name_at(names::kMarkerKind, static_cast<std::size_t>(m.kind)));
    w_.key("start");
    w_.i64(m.start);
    w_.key("end");
    w_.i64(m.end);
    w_.key("comments");
    w_.string(m.comments);
    optional_color("color", m.color);
    w_.key("ruler");
    w_.u64(m.ruler);
    optional_u64("track", m.track);
    w_.end_object();
  }

  // A code point as UTF-8 (an invalid one as U+FFFD).
  static std::string_view utf8(char32_t c, char (&buf)[4]) {
    // Surrogates and values above 0x10FFFF have no valid UTF-8 form. The replacement happens
    // before the length is chosen, so U+FFFD takes the three-byte branch below.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    if (c < 0x80) {
      buf[0] = static_cast<char>(c);
      return {buf, 1};
    }
    // Two bytes hold 11 bits, 5 in the first and 6 in the second: U+00E9 becomes C3 A9.
    if (c < 0x800) {
      buf[0] = static_cast<char>(0xC0 | (c >> 6));
      buf[1] = static_cast<char>(0x80 | (c & 0x3F));
      return {buf, 2};
    }
    // Three bytes hold 16 bits, split 4, 6 and 6: U+20AC becomes E2 82 AC.
    if (c < 0x10000) {
      buf[0] = static_cast<char>(0xE0 | (c >> 12));
      buf[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      buf[2] = static_cast<char>(0x80 | (c & 0x3F));
      return {buf, 3};
    }
    // Four bytes, split 3, 6, 6 and 6 bits: U+1F3B5 becomes F0 9F 8E B5.
    buf[0] = static_cast<char>(0xF0 | (c >> 18));
    buf[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    buf[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    buf[3] = static_cast<char>(0x80 | (c & 0x3F));
    return {buf, 4};
  }

  void group(const Group& g) {
    w_.begin_object();
    w_.key("id");
    w_.u64(g.id);
    w_.key("name");
    w_.string(g.name);
    // utf8() returns a view into this buffer, so it has to live until string() has copied the
    // text. The bytes carry no terminating zero; the view's length is what counts.
    char buf[4];
    w_.key("letter");
    w_.string(utf8(g.letter, buf));
    w_.key("members");
    w_.begin_array();
    for (std::uint64_t id : g.members) w_.u64(id);
    w_.end_array();
    w_.key("edit");
    w_.boolean(g.edit);
    w_.key("mix");
    w_.boolean(g.mix);
    w_.key("active");
    w_.boolean(g.active);
    w_.key("color");
    color(g.color);
    w_.key("attributes");
    w_.begin_array();
    for (const auto& a : g.attributes) w_.string(a);
    w_.end_array();
    w_.end_object();
  }

  void range(std::string_view key, const Range& r) {
    w_.key(key);
    w_.begin_object();
    w_.key("start");
    w_.i64(r.start);
    w_.key("end");
    w_.i64(r.end);
    w_.end_object();
  }

  void u64_list(std::string_view key, const std::vector<std::uint64_t>& ids) {
    w_.key(key);
    w_.begin_array();
    for (std::uint64_t id : ids) w_.u64(id);
    w_.end_array();
  }

  void edit_state(const EditState& e) {
    w_.begin_object();
    unit("tool", names::name_at(names::kTool, static_cast<std::size_t>(e.tool)));
    unit("edit_mode", names::name_at(names::kEditMode, static_cast<std::size_t>(e.edit_mode)));
    range("selection", e.selection);
    u64_list("selected_tracks", e.selected_tracks);
    u64_list("selected_clips", e.selected_clips);
    u64_list("selected_sources", e.selected_sources);
    w_.key("playhead");
    w_.i64(e.playhead);
    w_.key("grid");
    grid_value(e.grid);
    w_.key("nudge");
    // The nudge step uses the same tagged form as the grid, so a change to grid_value() affects
    // both members.
    grid_value(e.nudge);
    w_.key("grid_lines");
    w_.boolean(e.grid_lines);
    unit("main_counter", names::name_at(names::kTimeFormat, static_cast<std::size_t>(e.main_counter)));
    // unit() writes key and value together, so the empty case must write the key itself before the
    // null.
    if (e.sub_counter) {
      unit("sub_counter", names::name_at(names::kTimeFormat, static_cast<std::size_t>(*e.sub_counter)));
    } else {
      w_.key("sub_counter");
      w_.null();
    }
    w_.key("zoom");
    w_.begin_object();
    w_.key("samples_per_px");
    w_.f64(e.zoom.samples_per_px);
    w_.key("scroll");
    w_.i64(e.zoom.scroll);
    w_.key("waveform_zoom");
    w_.f32(e.zoom.waveform_zoom);
    w_.key("presets");
    w_.begin_array();
    for (double p : e.zoom.presets) w_.f64(p);
    w_.end_array();
    w_.end_object();
    w_.key("zoom_toggle");
    if (e.zoom_toggle) {
      w_.begin_object();
      w_.key("samples_per_px");
      w_.f64(e.zoom_toggle->samples_per_px);
      w_.key("scroll");
      w_.i64(e.zoom_toggle->scroll);
      w_.key("heights");
      w_.begin_array();
      // Heights are pairs of id and height. The second element can be a string or an object,
      // depending on what track_height() finds.
      for (const auto& [id, height] : e.zoom_toggle->heights) {
        w_.begin_array();
        w_.u64(id);
        track_height(height);
        w_.end_array();
      }
      w_.end_array();
      w_.end_object();
    } else {
      w_.null();
    }
    w_.key("rulers");
    w_.begin_array();
    for (const auto& r : e.rulers) w_.string(r);
    w_.end_array();
    w_.key("link_timeline_edit");
    w_.boolean(e.link_timeline_edit);
    w_.key("link_track_edit");
    w_.boolean(e.link_track_edit);
    w_.key("insertion_follows_playback");
    w_.boolean(e.insertion_follows_playback);
    w_.key("loop_playback");
    w_.boolean(e.loop_playback);
    w_.key("pre_post_roll");
    w_.boolean(e.pre_post_roll);
    w_.key("pre_roll");
    w_.i64(e.pre_roll);
    w_.key("post_roll");
    w_.i64(e.post_roll);
    w_.key("tab_to_transient");
    w_.boolean(e.tab_to_transient);
    w_.key("automation_follows_edit");
    w_.boolean(e.automation_follows_edit);
    w_.key("markers_follow_edit");
    w_.boolean(e.markers_follow_edit);
    w_.key("layered_editing");
    w_.boolean(e.layered_editing);
    w_.key("mirrored_midi");
    w_.boolean(e.mirrored_midi);
    w_.key("click");
    w_.boolean(e.click);
    w_.key("countoff");
    w_.boolean(e.countoff);
    w_.key("countoff_bars");
    w_.u64(e.countoff_bars);
    w_.key("midi_merge");
    w_.boolean(e.midi_merge);
    w_.key("record_mode");
    w_.string(e.record_mode);
    w_.key("loop_record");
    w_.boolean(e.loop_record);
    w_.key("live_punch");
    w_.boolean(e.live_punch);
    w_.key("scrolling");
    w_.string(e.scrolling);
    w_.key("solo_mode");
    w_.string(e.solo_mode);
    w_.key("pre_fader_metering");
    w_.boolean(e.pre_fader_metering);
    w_.key("delay_compensation");
    w_.boolean(e.delay_compensation);
    w_.key("keyboard_focus");
    w_.string(e.keyboard_focus);
    range("timeline_selection", e.timeline_selection);
    w_.key("flags");
    w_.begin_array();
    for (const auto& f : e.flags) w_.string(f);
    w_.end_array();
    w_.key("values");
    w_.begin_object();
    for (const auto& [k, v] : e.values) {
      w_.map_key(k);
      w_.f64(v);
    }
    w_.end_object();
    w_.end_object();
  }

  // Holds the position and nesting of one pass, so each pass over a session gets a SessionWriter
  // of its own.
  Emitter w_;
};

}  // namespace

tl::expected<std::string, SessionLoadError> session_to_json(const Session& session) {
  // A NaN would be written as null and refused on reading; an exhausted
  // counter is refused on reading too. Better no file than one that will
  // not open.
  if (auto ok = session.check_saveable(); !ok) return tl::unexpected(SessionLoadError::invalid(ok.error().message()));
  // The first pass runs the complete formatting and keeps only the length. The session must not
  // change before the second pass ends, or that length would no longer fit.
  SessionWriter measure(Emitter::Mode::Measure);
  measure.session(session);
  SessionWriter writer(Emitter::Mode::Write, measure.size());
  writer.session(session);
  return writer.take();
}

}  // namespace ostrel::model
