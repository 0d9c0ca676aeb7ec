#pragma once
// The rules behind the tool windows, as plain functions the windows call
// every frame: tempo and meter at the playhead, note names, preset files,
// usage figures, shortcut rows, the on-screen keyboard, the folder browser
// and the audio device chooser.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>
#include <tl/expected.hpp>

#include "ostrel/playback/audio_config.hpp"

namespace ostrel::model {
struct Session;
}
namespace ostrel::timebase {
struct TempoMap;
}
namespace ostrel::dsp {
struct PluginDescriptor;
}

namespace ostrel::ui_shell {

// ---- Transport window

// The tick at `position` by the window's own walk over the tempo events
// (the first event counts from tick 0; 120 bpm without events), rounded,
// NaN as 0, saturating.
std::int64_t transport_tick_at(const timebase::TempoMap& map, std::uint32_t sample_rate, std::int64_t position);

struct TempoMeterAt {
  double bpm = 120.0;
  std::uint32_t numerator = 4;
  std::uint32_t denominator = 4;
};
TempoMeterAt transport_tempo_meter_at(const timebase::TempoMap& map, std::uint32_t sample_rate,
                                      std::int64_t position);
// "♩ = 120.00   4/4"
std::string transport_tempo_text(const TempoMeterAt& at);

struct TransportSections {
  bool counter = false;
  bool expanded = false;
  bool midi_controls = false;
  bool output_meters = false;
};
// Which sections the flag options show. The counter shows with its own
// flag or the expanded one, and for an empty set of options.
TransportSections transport_sections(const std::set<std::string>& flags);

// ---- About window

// The Models tab's share: "{}%" of commits × 100 ÷ max(total, 111), in the
// shortest text that reads back ("4.504504504504505%" for 5).
std::string model_share_text(std::uint64_t commits, std::uint64_t total);

// ---- MIDI

// "C3" for 60, "C-2" for 0, "G8" for 127.
std::string note_name(int pitch);

// ---- plug-in presets

inline constexpr std::string_view kPresetFormat = "ostrel-plugin-preset";
inline constexpr std::string_view kDefaultSettingsPreset = "<default settings>";
// Preset files are the user's: larger ones are not read.
inline constexpr std::uintmax_t kPresetReadLimit = 1024 * 1024;

// The plug-in's folder under the presets root: ASCII letters, digits, "-"
// and "." kept, every other character (each non-ASCII one too) one "_".
std::string preset_folder_name(std::string_view plugin_id);
// The compact file text: {"format":...,"params":{...},"plugin":...}.
std::string preset_file_text(std::string_view plugin_id, const std::map<std::string, float>& params);
// The names of a preset folder as the menu lists them: the names the folder
// rule gives (preset_names_in_folder),
// sorted by bytes. A folder that cannot be listed gives none.
std::vector<std::string> list_preset_names(const std::filesystem::path& folder);
// What a chosen preset applies: none when the file cannot be read (the file
// authority in force refuses it, it is over the limit) or is not JSON; else the members of `params` that name a
// parameter of the descriptor and hold a finite number (an empty object
// when `params` is missing or no object).
std::optional<nlohmann::json> read_preset_params(const std::filesystem::path& file,
                                                 const dsp::PluginDescriptor& descriptor);
// Every parameter at its default (null when not finite).
nlohmann::json default_preset_params(const dsp::PluginDescriptor& descriptor);
// Writes `<root>/<folder>/<stem>.json` (folders made as needed, the file
// replaced atomically) where the file authority in force may write; the
// stem written, or the cause of the failure (the policy's refusal).
tl::expected<std::string, std::string> save_preset_file(const std::filesystem::path& root, std::string_view plugin_id,
                                                        std::string_view typed_name,
                                                        const std::map<std::string, float>& params);

// ---- usage windows

struct DiskUsage {
  std::size_t files = 0;
  double media_mb = 0.0;
  double record_mb_per_minute = 0.0;
};
DiskUsage disk_usage(const model::Session& session);
// "Session media: 2 files, 0.4 MB in memory (32-bit float)", then the
// recording line.
std::vector<std::string> disk_usage_lines(const DiskUsage& usage);
// Insert slots holding a plug-in over all tracks (instruments not counted).
std::size_t plugin_instance_count(const model::Session& session);
// The Task Manager's fraction of a bounce: half per pass when it normalises.
double bounce_fraction(std::int64_t start, std::int64_t end, std::int64_t done, bool normalize, bool measuring);

// ---- Session Audio Health window

// Height of the issue list: up to 260 points, less where the window's room
// (`avail`) would otherwise push the closing lines (`footer` high) out of
// sight; never below `min_height`.
float health_issues_height(float avail, float footer, float min_height);

// ---- Keyboard Shortcuts window

struct ShortcutRow {
  std::string shortcut;
  std::string label;
  std::string path;  // menu levels joined with " › "
  friend bool operator==(const ShortcutRow&, const ShortcutRow&) = default;
};
// Engine commands in registry order, then the UI commands in table order;
// commands without a shortcut give no row.
std::vector<ShortcutRow> keyboard_shortcut_rows(bool apple);

// ---- MIDI Keyboard window

inline constexpr int kKeyboardLowNote = 48;
inline constexpr int kKeyboardHighNote = 95;
inline constexpr std::int64_t kStepTicks = 480;
struct KeyRect {
  int note = 0;
  bool black = false;
  float left = 0, top = 0, right = 0, bottom = 0;
};
// White keys first (left to right), then the black keys.
std::vector<KeyRect> midi_keyboard_keys(float left, float top, float width, float height);
// A black key under the point wins over the white one; edges count.
std::optional<int> midi_keyboard_hit(const std::vector<KeyRect>& keys, float x, float y);
struct StepEntry {
  std::int64_t start_ticks = 0;    // within the clip
  std::int64_t cursor_ticks = 0;   // the cursor's rounded tick
};
// The note's start inside the clip for a click with the cursor at `cursor`.
StepEntry step_entry_at(const model::Session& session, std::int64_t clip_start, std::int64_t cursor);
// The cursor after a step, in samples: `cursor_ticks` + 480 through the map.
std::int64_t step_cursor_after(const model::Session& session, std::int64_t cursor_ticks);

// ---- Workspace browser

struct BrowserEntry {
  std::string name;
  bool is_dir = false;
  friend bool operator==(const BrowserEntry&, const BrowserEntry&) = default;
};
inline constexpr std::size_t kBrowserRowLimit = 2000;
// The folder shown: `workspace_dir`, else HOME, else ".".
std::filesystem::path workspace_folder_shown(const std::string& workspace_dir);
// The listing rule: hidden names dropped, folders (symbolic links to folders
// too) kept, files only with a known extension in any letter case.
std::optional<BrowserEntry> workspace_entry_filter(const std::filesystem::directory_entry& entry);
// The folder's entries in browser order (folders first, then by the
// lower-case name); empty when the folder cannot be read.
std::vector<BrowserEntry> list_workspace_folder(const std::filesystem::path& folder);
// Stable: folders before files, then by the Unicode lower-case names byte
// by byte.
void order_browser_entries(std::vector<BrowserEntry>& entries);
enum class BrowserAction : std::uint8_t { EnterFolder, OpenSession, ImportMidi, ImportAudio };
// What a double-click does; the session and MIDI endings in any letter case.
BrowserAction workspace_action(const BrowserEntry& entry);

// ---- Playback Engine window

// By name ignoring ASCII case, else the first default system, else the first.
const playback::AudioSystemInfo* find_audio_system(const std::vector<playback::AudioSystemInfo>& systems,
                                                   const std::optional<std::string>& name);
// The output whose name equals the choice, else the first default one.
const playback::AudioDeviceInfo* reference_output_device(const playback::AudioSystemInfo* system,
                                                         const std::optional<std::string>& output);
// The buffer sizes offered: the nine candidates within the device's bounds.
std::vector<std::uint32_t> buffer_size_choices(const playback::AudioDeviceInfo* device);

// ---- Metadata Inspector

std::string_view frame_rate_label(std::uint8_t frame_rate_index);
std::string_view bit_depth_label(std::uint8_t bit_depth_index);
// The eight (label, value) rows of the session's facts.
std::vector<std::pair<std::string, std::string>> metadata_rows(const model::Session& session);
// Comments longer than this are cut (at a character boundary).
inline constexpr std::size_t kCommentsLimit = 4096;
std::string capped_comments(std::string text);

// ---- Automation window

inline constexpr std::string_view kAutomationKinds[] = {"volume",     "pan",       "mute",  "send level",
                                                        "send pan",   "send mute", "plugin"};
// "automation.enable.send_level.off" for "send level".
std::string automation_kind_option(std::string_view label);

}  // namespace ostrel::ui_shell
