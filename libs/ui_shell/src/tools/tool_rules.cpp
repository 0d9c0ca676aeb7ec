/*
 * Supplies the calculations, texts and file handling behind the tool windows, and leaves the
 * drawing to its callers. Most functions take session, tempo or device data and return a new
 * value, so they keep no shared state between calls. Tempo maps are walked segment by segment to
 * convert between samples and ticks, and the results are rounded with saturation before they
 * return to integers. Presets go from an id and a typed name to a folder, an access check and then
 * a file, and are filtered against the plug-in's parameters when read back. Folder listings pass
 * through a filter first and are then ordered.
 */
#include "ostrel/ui_shell/tool_rules.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "ostrel/dsp/plugin.hpp"
#include "ostrel/engine/command_spec.hpp"
#include "ostrel/engine/file_access.hpp"
#include "ostrel/engine/helpers.hpp"
#include "ostrel/model/session.hpp"
#include "ostrel/platform/atomic_file.hpp"
#include "ostrel/platform/utf8.hpp"
#include "ostrel/playback/devices.hpp"
#include "ostrel/timebase/tempo_map.hpp"
#include "ostrel/ui_shell/list_builders.hpp"
#include "ostrel/ui_shell/shortcuts.hpp"
#include "ostrel/ui_shell/ui_commands.hpp"

namespace ostrel::ui_shell {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// Rounds halves away from zero, turns NaN into 0 and holds large values at the integer limits,
// since casting an out-of-range double is undefined.
std::int64_t round_saturating(double v) {
  if (std::isnan(v)) return 0;
  const double r = std::round(v);
  // The literal is rounded to 2^63 as a double, one more than the largest int64, so the comparison
  // must include equality.
  if (r >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (r <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

std::int64_t add_saturating(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  // Addition can overflow only when both operands have the same sign, so the sign of b picks the
  // limit.
  if (__builtin_add_overflow(a, b, &out)) return b > 0 ? std::numeric_limits<std::int64_t>::max()
                                                        : std::numeric_limits<std::int64_t>::min();
  return out;
}

// Changes ASCII letters only. Bytes of multi-byte UTF-8 characters stay as they are, and the
// result does not depend on the C locale.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Only the name is lowered, so the suffix must be passed in lower case.
bool ends_with_ci(std::string_view name, std::string_view suffix) {
  return name.size() >= suffix.size() && lower_ascii(name.substr(name.size() - suffix.size())) == suffix;
}

}  // namespace

// ---- Transport window

std::int64_t transport_tick_at(const timebase::TempoMap& map, std::uint32_t sample_rate, std::int64_t position) {
  // This is samples per minute; n ticks last n * r / (960 * bpm) samples. At 48000 Hz and 120 bpm,
  // position 48000 gives 48000 * 960 * 120 / 2880000 = 1920 ticks.
  const double r = static_cast<double>(sample_rate) * 60.0;
  const auto& ev = map.tempos;
  double seg_sample = 0.0;
  double seg_tick = 0.0;
  double seg_bpm = ev.empty() ? 120.0 : ev.front().bpm;
  const double p = static_cast<double>(position);
  if (!ev.empty()) {
    double s = 0.0;
    // Adds up the length of each tempo segment until one starts after the position. The seg_
    // values then describe the segment that holds it. The events must be in ascending tick order.
    for (std::size_t k = 1; k < ev.size(); ++k) {
      // The first tempo is taken to hold from tick 0, whatever tick its event carries.
      const double prev_tick = k == 1 ? 0.0 : static_cast<double>(ev[k - 1].tick);
      s += (static_cast<double>(ev[k].tick) - prev_tick) * r / (960.0 * ev[k - 1].bpm);
      if (s > p) break;
      seg_sample = s;
      seg_tick = static_cast<double>(ev[k].tick);
      seg_bpm = ev[k].bpm;
    }
  }
  return round_saturating((p - seg_sample) * 960.0 * seg_bpm / r + seg_tick);
}

// Converts the position to a tick once, then picks the tempo and the meter in force there. An
// empty list leaves the defaults of TempoMeterAt.
TempoMeterAt transport_tempo_meter_at(const timebase::TempoMap& map, std::uint32_t sample_rate,
                                      std::int64_t position) {
  TempoMeterAt at;
  const std::int64_t t = transport_tick_at(map, sample_rate, position);
  if (!map.tempos.empty()) {
    // The first tempo also covers positions before its own event; after that, the last event at or
    // before the tick wins.
    at.bpm = map.tempos.front().bpm;
    for (const auto& e : map.tempos)
      if (e.tick <= t) at.bpm = e.bpm;
  }
  if (!map.meters.empty()) {
    // The first meter holds until the second one's tick, even if its own tick is later than the
    // position.
    std::size_t i = 0;
    while (i + 1 < map.meters.size() && map.meters[i + 1].tick <= t) ++i;
    at.numerator = map.meters[i].numerator;
    at.denominator = map.meters[i].denominator;
  }
  return at;
}

std::string transport_tempo_text(const TempoMeterAt& at) {
  return fmt::format("\u2669 = {:.2f}   {}/{}", at.bpm, at.numerator, at.denominator);
}

// Derives the visible parts from the view flags. The expanded flag brings in the counter and the
// MIDI controls by itself, but output meters need their own flag.
TransportSections transport_sections(const std::set<std::string>& flags) {
  TransportSections s;
  const bool counters = flags.count("view.transport.counters") > 0;
  s.expanded = flags.count("view.transport.expanded") > 0;
  s.midi_controls = flags.count("view.transport.midi_controls") > 0 || s.expanded;
  s.output_meters = flags.count("view.transport.output_meters") > 0;
  // A session without any option (older files) still shows its counter.
  s.counter = counters || s.expanded || flags.empty();
  return s;
}

// ---- MIDI

std::string note_name(int pitch) {
  static constexpr std::array<std::string_view, 12> kNames = {"C",  "C#", "D",  "D#", "E",  "F",
                                                              "F#", "G",  "G#", "A",  "A#", "B"};
  // Holds the pitch to 0..255 so that the table index stays valid. Octaves are numbered so that
  // pitch 60 is C3 (60 / 12 - 2 = 3) and pitch 69 is A3.
  const int p = std::clamp(pitch, 0, 255);
  return fmt::format("{}{}", kNames[static_cast<std::size_t>(p % 12)], p / 12 - 2);
}

// ---- plug-in presets

std::string preset_folder_name(std::string_view plugin_id) {
  // Keeps ASCII letters, digits, "-" and "." and replaces any other character with "_", so path
  // separators cannot split the name: "a/b c" becomes "a_b_c".
  std::string out;
  for (std::size_t i = 0; i < plugin_id.size();) {
    // The unsigned cast matters: bytes from 0x80 up could be negative as char, which would defeat
    // the range test and is not allowed for std::isalnum.
    const auto c = static_cast<unsigned char>(plugin_id[i]);
    if (c < 0x80) {
      const bool keep = std::isalnum(c) != 0 || c == '-' || c == '.';
      out.push_back(keep ? static_cast<char>(c) : '_');
      ++i;
      continue;
    }
    // One "_" per character: skip the continuation bytes of the sequence.
    out.push_back('_');
    // The lead byte is stepped over before the loop, so the scan advances even on malformed text.
    ++i;
    while (i < plugin_id.size() && (static_cast<unsigned char>(plugin_id[i]) & 0xC0) == 0x80) ++i;
  }
  return out;
}

std::string preset_file_text(std::string_view plugin_id, const std::map<std::string, float>& params) {
  Json p = Json::object();
  // JSON has no NaN or infinity, so such values are written as null.
  for (const auto& [id, v] : params) p[id] = std::isfinite(v) ? Json(static_cast<double>(v)) : Json(nullptr);
  Json file = Json::object();
  file["format"] = kPresetFormat;
  file["params"] = std::move(p);
  file["plugin"] = plugin_id;
  // The -1 asks for compact text on one line. The replace handler substitutes invalid UTF-8 in an
  // id, where the default handler would throw.
  return file.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::vector<std::string> list_preset_names(const fs::path& folder) {
  std::vector<std::string> names = preset_names_in_folder(folder);
  std::sort(names.begin(), names.end());
  return names;
}

// Two kinds of failure are kept apart: nullopt means the file could not be read or is not JSON,
// while an empty object means it is valid JSON without usable parameters.
std::optional<Json> read_preset_params(const fs::path& file, const dsp::PluginDescriptor& descriptor) {
  if (!engine::check_read_access(file)) return std::nullopt;
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  // The size is tested before the buffer is allocated, so an oversized file is rejected without
  // being loaded.
  if (ec || size > kPresetReadLimit) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(static_cast<std::size_t>(size), '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // The file may have shrunk since its size was taken; trimming to the bytes read keeps trailing
  // zeros out of the parser.
  text.resize(static_cast<std::size_t>(in.gcount()));
  // With exceptions switched off, a syntax error comes back as a discarded value, tested on the
  // next line.
  Json doc = Json::parse(text, nullptr, false);
  if (doc.is_discarded()) return std::nullopt;
  Json kept = Json::object();
  if (!doc.is_object()) return kept;
  auto params = doc.find("params");
  if (params == doc.end() || !params->is_object()) return kept;
  for (const auto& [key, value] : preset_params_for_plugin(*params, descriptor.params)) kept[key] = value;
  return kept;
}

// Builds the same shape as read_preset_params returns, with ids mapped to numbers, and writes null
// for a default that is not finite.
Json default_preset_params(const dsp::PluginDescriptor& descriptor) {
  Json out = Json::object();
  for (const auto& p : descriptor.params) {
    const double v = p.default_value;
    out[std::string(p.id)] = std::isfinite(v) ? Json(v) : Json(nullptr);
  }
  return out;
}

// On success returns the file stem actually used, which can differ from the typed name after
// sanitizing; on failure returns the error text.
tl::expected<std::string, std::string> save_preset_file(const fs::path& root, std::string_view plugin_id,
                                                        std::string_view typed_name,
                                                        const std::map<std::string, float>& params) {
  const std::string stem = engine::sanitize_file_name(typed_name);
  const fs::path folder = root / preset_folder_name(plugin_id);
  // Access is checked before any folder is created, so a refused save leaves no empty folder
  // behind.
  if (auto c = engine::check_write_access(folder / (stem + ".json")); !c) return tl::unexpected(c.error());
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return tl::unexpected(ec.message());
  if (auto r = platform::atomic_replace(folder / (stem + ".json"), preset_file_text(plugin_id, params)); !r)
    return tl::unexpected(r.error());
  return stem;
}

// ---- usage windows

DiskUsage disk_usage(const model::Session& session) {
  DiskUsage u;
  u.files = session.sources.size();
  std::uint64_t bytes = 0;
  for (const auto& s : session.sources) {
    std::uint64_t b = 0;
    // Size in memory is channels * frames * 4 bytes for 32-bit samples. One stereo minute at 48000
    // Hz is 2 * 2880000 * 4 = 23040000 bytes, about 22.0 MB. A product that overflows counts as
    // the largest value instead of wrapping to a small one.
    if (__builtin_mul_overflow(static_cast<std::uint64_t>(s.channels), static_cast<std::uint64_t>(s.frames), &b) ||
        __builtin_mul_overflow(b, std::uint64_t{4}, &b))
      b = std::numeric_limits<std::uint64_t>::max();
    // Tests the room left before adding, so the total stops at the limit.
    bytes = bytes > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                                   : bytes + b;
  }
  u.media_mb = static_cast<double>(bytes) / 1048576.0;
  // Three bytes per sample for 24-bit audio: at 48000 Hz this is 8640000 bytes, about 8.2 MB per
  // minute.
  u.record_mb_per_minute = static_cast<double>(session.sample_rate) * 60.0 * 3.0 / 1048576.0;
  return u;
}

std::vector<std::string> disk_usage_lines(const DiskUsage& usage) {
  return {fmt::format("Session media: {} files, {:.1f} MB in memory (32-bit float)", usage.files, usage.media_mb),
          fmt::format("Recording at 24-bit uses {:.1f} MB per mono track-minute", usage.record_mb_per_minute)};
}

// Counts the filled insert slots over all tracks; empty slots hold no value and are passed over.
std::size_t plugin_instance_count(const model::Session& session) {
  std::size_t n = 0;
  for (const auto& t : session.tracks)
    for (const auto& slot : t.mixer.inserts)
      if (slot) ++n;
  return n;
}

// With normalizing, the work takes two passes that share one progress bar: measuring fills the
// first half, the next pass the second. For a span of 1000 with 500 done, the result is 0.25 while
// measuring, 0.75 after it, and 0.5 without normalizing.
double bounce_fraction(std::int64_t start, std::int64_t end, std::int64_t done, bool normalize, bool measuring) {
  std::int64_t span = 0;
  if (__builtin_sub_overflow(end, start, &span)) span = std::numeric_limits<std::int64_t>::max();
  // A span of zero or less counts as 1, which avoids dividing by zero, and progress past the end
  // is held at 1.
  const double pass = std::min(static_cast<double>(done) / static_cast<double>(std::max<std::int64_t>(span, 1)), 1.0);
  if (!normalize) return pass;
  return measuring ? pass * 0.5 : 0.5 + pass * 0.5;
}

// Leaves room for the footer and stops at 260, but the minimum wins when space is short. With a
// footer of 60 and a minimum of 80, 300 available gives 240, and 100 available gives 80.
float health_issues_height(float avail, float footer, float min_height) {
  return std::max(std::min(260.0f, avail - footer), min_height);
}

// ---- Keyboard Shortcuts window

std::vector<ShortcutRow> keyboard_shortcut_rows(bool apple) {
  std::vector<ShortcutRow> rows;
  // Engine commands come first, in registry order, followed by the window commands. Commands
  // without a shortcut get no row. Here the menu path is stored as separate parts, which only need
  // joining.
  for (const auto& c : engine::registry()) {
    if (!c.shortcut) continue;
    std::string path;
    for (std::size_t i = 0; i < c.menu.size(); ++i) {
      if (i > 0) path += " \u203A ";
      path += c.menu[i];
    }
    rows.push_back({command_shortcut_text(*c.shortcut, apple), std::string(c.label), std::move(path)});
  }
  // These commands store the menu path as one string, so it is split at " > " and joined with the
  // same sign as above: "File > Export" becomes "File › Export".
  for (const auto& c : UI_COMMANDS) {
    if (!c.shortcut) continue;
    std::string path;
    std::string_view rest = c.menu;
    while (!rest.empty()) {
      const auto at = rest.find(" > ");
      // When no separator is left, the position is npos and substr takes the whole remainder,
      // which ends the loop below.
      path += rest.substr(0, at);
      if (at == std::string_view::npos) break;
      path += " \u203A ";
      rest.remove_prefix(at + 3);
    }
    rows.push_back({command_shortcut_text(*c.shortcut, apple), std::string(c.label), std::move(path)});
  }
  return rows;
}

// ---- MIDI Keyboard window

namespace {
// Expects a note of 0 or more, since a negative remainder would match none of the cases.
bool is_black(int note) {
  const int m = note % 12;
  return m == 1 || m == 3 || m == 6 || m == 8 || m == 10;
}
}  // namespace

std::vector<KeyRect> midi_keyboard_keys(float left, float top, float width, float height) {
  std::vector<KeyRect> keys;
  // The width is divided for 28 white keys, four octaves of seven. The note range set by the two
  // key constants has to match, or the keys will not fill the width.
  const float w = width / 28.0f;
  int white = 0;
  for (int n = kKeyboardLowNote; n <= kKeyboardHighNote; ++n) {
    if (is_black(n)) continue;
    const float x = left + static_cast<float>(white) * w;
    // The right edge is drawn in by one unit, which leaves a gap between neighbouring white keys.
    keys.push_back({n, false, x, top, x + w - 1.0f, top + height});
    ++white;
  }
  // A second pass puts the black keys after the white ones in the list. The count restarts and now
  // tells how many white keys lie to the left.
  white = 0;
  for (int n = kKeyboardLowNote; n <= kKeyboardHighNote; ++n) {
    if (!is_black(n)) {
      ++white;
      continue;
    }
    // The boundary between the two white neighbours is at white * w, and stepping back 0.3 w
    // centres a key 0.6 w wide on it. With w = 20 the first C sharp after a C at the left edge
    // runs from 14 to 26.
    const float x = left + static_cast<float>(white) * w - 0.3f * w;
    keys.push_back({n, true, x, top, x + 0.6f * w, top + 0.6f * height});
  }
  return keys;
}

// Black keys overlap white ones, so a black match returns at once while a white match is only
// remembered until the list ends. This makes the result independent of the list's order between
// the two colours. Edges count as inside; a point in a gap gives no note.
std::optional<int> midi_keyboard_hit(const std::vector<KeyRect>& keys, float x, float y) {
  std::optional<int> hit;
  for (const auto& k : keys) {
    if (x < k.left || x > k.right || y < k.top || y > k.bottom) continue;
    if (k.black) return k.note;
    if (!hit) hit = k.note;
  }
  return hit;
}

namespace {
// The step-entry conversion: the first tempo from tick 0, each later one
// from its tick; 120 bpm without tempos.
double ticks_at_sample(const timebase::TempoMap& map, std::uint32_t rate, double sample) {
  const auto& ev = map.tempos;
  const double sr = static_cast<double>(rate);
  // The divisor is samples per tick: 48000 * 60 / (120 * 960) = 25 at 48000 Hz and 120 bpm.
  if (ev.empty()) return sample / (sr * 60.0 / (120.0 * 960.0));
  double seg_sample = 0.0;
  double seg_tick = 0.0;
  double bpm = ev.front().bpm;
  for (std::size_t k = 1; k < ev.size(); ++k) {
    const double next_sample =
        seg_sample + (static_cast<double>(ev[k].tick) - seg_tick) * (sr * 60.0 / (bpm * 960.0));
    // Stops at the first segment that begins after the sample, so the tempo events must be in
    // ascending order.
    if (next_sample > sample) break;
    seg_sample = next_sample;
    seg_tick = static_cast<double>(ev[k].tick);
    bpm = ev[k].bpm;
  }
  return seg_tick + (sample - seg_sample) / (sr * 60.0 / (bpm * 960.0));
}

// The inverse of ticks_at_sample, walking the same segments by tick. At 48000 Hz with 120 bpm,
// then 60 bpm from tick 960, tick 1920 lies at 960 * 25 + 960 * 50 = 72000 samples.
double samples_at_tick(const timebase::TempoMap& map, std::uint32_t rate, double tick) {
  const auto& ev = map.tempos;
  const double sr = static_cast<double>(rate);
  if (ev.empty()) return tick * (sr * 60.0 / (120.0 * 960.0));
  double seg_sample = 0.0;
  double seg_tick = 0.0;
  double bpm = ev.front().bpm;
  for (std::size_t k = 1; k < ev.size(); ++k) {
    if (static_cast<double>(ev[k].tick) > tick) break;
    seg_sample += (static_cast<double>(ev[k].tick) - seg_tick) * (sr * 60.0 / (bpm * 960.0));
    seg_tick = static_cast<double>(ev[k].tick);
    bpm = ev[k].bpm;
  }
  return seg_sample + (tick - seg_tick) * (sr * 60.0 / (bpm * 960.0));
}
}  // namespace

// Gives the cursor in ticks on the session's timeline and the new note's start relative to the
// clip. A cursor before the clip starts the note at 0.
StepEntry step_entry_at(const model::Session& session, std::int64_t clip_start, std::int64_t cursor) {
  StepEntry e;
  e.cursor_ticks = round_saturating(ticks_at_sample(session.tempo, session.sample_rate, static_cast<double>(cursor)));
  const std::int64_t clip_ticks =
      round_saturating(ticks_at_sample(session.tempo, session.sample_rate, static_cast<double>(clip_start)));
  std::int64_t diff = 0;
  // A negative clip start means the difference overflowed upward and is held at the maximum.
  // Otherwise it ran below the range, and 0 is the result the clamp below would give anyway.
  if (__builtin_sub_overflow(e.cursor_ticks, clip_ticks, &diff))
    diff = clip_ticks < 0 ? std::numeric_limits<std::int64_t>::max() : 0;
  e.start_ticks = std::max<std::int64_t>(0, diff);
  return e;
}

// The step is added in ticks and only then converted to samples, so steps keep their musical
// length when the tempo changes.
std::int64_t step_cursor_after(const model::Session& session, std::int64_t cursor_ticks) {
  const std::int64_t next = add_saturating(cursor_ticks, kStepTicks);
  return round_saturating(samples_at_tick(session.tempo, session.sample_rate, static_cast<double>(next)));
}

// ---- Workspace browser

fs::path workspace_folder_shown(const std::string& workspace_dir) {
  // Takes the chosen folder first, then HOME if it is set and valid UTF-8, then the current
  // folder.
  if (!workspace_dir.empty()) return fs::path(workspace_dir);
  if (const char* home = std::getenv("HOME"); home != nullptr && platform::is_valid_utf8(home)) return fs::path(home);
  return fs::path(".");
}

std::optional<BrowserEntry> workspace_entry_filter(const fs::directory_entry& entry) {
  static constexpr std::string_view kExtensions[] = {"ostp", "aiff", "flac", "midi", "wav", "aif",
                                                     "mp3",  "ogg",  "m4a",  "m4b",  "caf", "mid"};
  BrowserEntry out;
  out.name = platform::lossy_utf8(entry.path().filename().string());
  // Names starting with a dot are hidden, folders included.
  if (out.name.empty() || out.name.front() == '.') return std::nullopt;
  std::error_code ec;
  // Only real folders are folders here: a symbolic link to one is judged by
  // its name like any other entry, so browsing never wanders through links.
  if (fs::is_directory(entry.symlink_status(ec))) {
    out.is_dir = true;
    return out;
  }
  // The last dot decides, so "take.1.WAV" has the extension "wav" once lowered. A name without a
  // dot is left out.
  const auto dot = out.name.rfind('.');
  if (dot == std::string::npos) return std::nullopt;
  const std::string ext = lower_ascii(std::string_view(out.name).substr(dot + 1));
  if (std::find(std::begin(kExtensions), std::end(kExtensions), ext) == std::end(kExtensions)) return std::nullopt;
  return out;
}

// A folder that cannot be opened gives an empty list, and an error while stepping through it ends
// the listing with the entries found so far.
std::vector<BrowserEntry> list_workspace_folder(const fs::path& folder) {
  std::vector<BrowserEntry> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (auto e = workspace_entry_filter(*it)) out.push_back(std::move(*e));
  }
  order_browser_entries(out);
  return out;
}

// Folders come first, then names are compared without regard to case. The lowered keys are built
// once per entry, not in each comparison, and the root locale keeps the order the same for any
// user language.
void order_browser_entries(std::vector<BrowserEntry>& entries) {
  std::vector<std::pair<std::string, BrowserEntry>> keyed;
  keyed.reserve(entries.size());
  for (auto& e : entries) {
    std::string key;
    icu::UnicodeString::fromUTF8(e.name).toLower(icu::Locale::getRoot()).toUTF8String(key);
    keyed.emplace_back(std::move(key), std::move(e));
  }
  // Being stable, the sort leaves names that differ only in case in the order they came in.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (a.second.is_dir != b.second.is_dir) return a.second.is_dir;
    return a.first < b.first;
  });
  entries.clear();
  for (auto& k : keyed) entries.push_back(std::move(k.second));
}

// Expects an entry accepted by workspace_entry_filter: with sessions and MIDI files handled, the
// extensions that remain are audio. The folder test comes first, so a folder named "x.ostp" is
// entered, not opened as a session.
BrowserAction workspace_action(const BrowserEntry& entry) {
  if (entry.is_dir) return BrowserAction::EnterFolder;
  if (ends_with_ci(entry.name, ".ostp")) return BrowserAction::OpenSession;
  if (ends_with_ci(entry.name, ".mid") || ends_with_ci(entry.name, ".midi")) return BrowserAction::ImportMidi;
  return BrowserAction::ImportAudio;
}

// ---- Playback Engine window

const playback::AudioSystemInfo* find_audio_system(const std::vector<playback::AudioSystemInfo>& systems,
                                                   const std::optional<std::string>& name) {
  // The choice falls back from the saved name to the default system and then to the first one, so
  // the result is null only for an empty list. The pointer refers into the vector passed in and
  // lasts no longer than its elements.
  if (systems.empty()) return nullptr;
  if (name) {
    // A name saved before the system was renamed still finds it.
    const std::string want = lower_ascii(playback::current_audio_system_name(*name));
    for (const auto& s : systems)
      if (lower_ascii(s.name) == want) return &s;
  }
  for (const auto& s : systems)
    if (s.is_default) return &s;
  return &systems.front();
}

const playback::AudioDeviceInfo* reference_output_device(const playback::AudioSystemInfo* system,
                                                         const std::optional<std::string>& output) {
  // Prefers the named output, then the default one. Unlike find_audio_system it does not fall back
  // to the first entry, so callers must expect null.
  if (system == nullptr) return nullptr;
  if (output)
    for (const auto& d : system->outputs)
      if (d.name == *output) return &d;
  for (const auto& d : system->outputs)
    if (d.is_default) return &d;
  return nullptr;
}

std::vector<std::uint32_t> buffer_size_choices(const playback::AudioDeviceInfo* device) {
  // Without a device the general list of sizes is offered.
  if (device == nullptr)
    return {playback::BUFFER_SIZE_CHOICES.begin(), playback::BUFFER_SIZE_CHOICES.end()};
  return device->buffer_sizes();
}

// ---- Metadata Inspector

std::string_view frame_rate_label(std::uint8_t index) {
  // The index is the numeric value of the session's frame rate, as cast in metadata_rows, so the
  // order here must follow that enumeration. An index past the end gives "?".
  static constexpr std::string_view kNames[] = {"23.976", "24", "25",    "29.97",      "29.97 Drop",
                                                "30",     "47.952", "48", "50",        "59.94",
                                                "59.94 Drop", "60", "100", "119.88", "120"};
  return index < std::size(kNames) ? kNames[index] : std::string_view("?");
}

std::string_view bit_depth_label(std::uint8_t index) {
  // Indexed by the numeric value of the session's bit depth, under the same rule as
  // frame_rate_label.
  static constexpr std::string_view kNames[] = {"Int16", "Int24", "Float32"};
  return index < std::size(kNames) ? kNames[index] : std::string_view("?");
}

std::vector<std::pair<std::string, std::string>> metadata_rows(const model::Session& s) {
  // Counts clips in the active playlists only; clips in a track's other playlists are not
  // included.
  std::size_t clips = 0;
  for (const auto& t : s.tracks)
    if (const auto* p = t.active()) clips += p->clips.size();
  return {
      {"Sample rate", fmt::format("{} Hz", s.sample_rate)},
      {"Bit depth", std::string(bit_depth_label(static_cast<std::uint8_t>(s.bit_depth)))},
      {"Timecode rate", std::string(frame_rate_label(static_cast<std::uint8_t>(s.frame_rate)))},
      {"Tracks", std::to_string(s.tracks.size())},
      {"Clips", std::to_string(clips)},
      {"Audio files", std::to_string(s.sources.size())},
      {"Markers", std::to_string(s.markers.size())},
      {"Length", s.format_position(s.content_end(), timebase::TimeFormat::MinSecs)},
  };
}

// Limits the text to kCommentsLimit code points, not bytes, so accented letters stored in two
// bytes count once.
std::string capped_comments(std::string text) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character and are not counted. The cut therefore falls
    // on the first byte of the character past the limit and never splits one.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (++chars > kCommentsLimit) {
      text.resize(i);
      break;
    }
  }
  return text;
}

// ---- Automation window

std::string automation_kind_option(std::string_view label) {
  // Spaces become underscores to form the option key: "Send Level" gives
  // "automation.enable.Send_Level.off". Letter case is kept.
  std::string key(label);
  std::replace(key.begin(), key.end(), ' ', '_');
  return fmt::format("automation.enable.{}.off", key);
}

}  // namespace ostrel::ui_shell
