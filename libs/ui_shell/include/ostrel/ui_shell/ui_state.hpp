#pragma once
// The persisted UI settings: 54 keys written to ui.json in declaration order,
// and the same record as a generic JSON value for ui.set, inspection and the
// stored window configurations.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>
#include <tl/expected.hpp>

#include "ostrel/json/error.hpp"
#include "ostrel/ui_shell/audio_config.hpp"
#include "ostrel/ui_shell/workspace.hpp"

namespace ostrel::ui_shell {

enum class MainWindow : std::uint8_t { Edit, Mix };
enum class ThemeMode : std::uint8_t { System, Light, Dark };

// A generic JSON value held inside a record, copied deeply; keeps the heavy
// JSON header out of this one.
class StoredValue {
 public:
  StoredValue();
  explicit StoredValue(nlohmann::json value);
  StoredValue(const StoredValue& other);
  StoredValue(StoredValue&& other) noexcept;
  StoredValue& operator=(const StoredValue& other);
  StoredValue& operator=(StoredValue&& other) noexcept;
  ~StoredValue();
  const nlohmann::json& get() const { return *value_; }
  bool operator==(const StoredValue& other) const;

 private:
  std::unique_ptr<nlohmann::json> value_;
};

// The plug-in editor slot that stands for a track's instrument.
inline constexpr std::uint64_t kInstrumentSlot = ~std::uint64_t{0};

struct UiState {
  std::vector<std::string> recent_sessions;
  Workspace docking = default_edit_workspace();
  Workspace mix_docking = default_mix_workspace();
  MainWindow window = MainWindow::Edit;
  bool show_tracks_list = true;
  bool show_clip_list = true;
  bool show_transport = false;
  bool show_memory_locations = false;
  bool show_big_counter = false;
  bool show_undo_history = false;
  bool show_session_info = false;
  bool show_audio_health = false;
  bool show_about = false;
  bool show_midi_editor = false;
  bool show_panorama = false;
  bool narrow_mix = false;
  std::vector<std::string> mix_views{"inserts_ae", "sends_ae", "io", "color"};
  std::vector<std::string> edit_views{"color"};
  float track_tint = 0.5f;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> plugin_windows;  // track id, slot
  std::optional<std::string> offline_fx;
  std::string status;
  bool show_automation = false;
  bool show_color_palette = false;
  bool show_disk_usage = false;
  bool show_system_usage = false;
  bool show_task_manager = false;
  bool show_metadata = false;
  bool show_event_list = false;
  bool show_midi_keyboard = false;
  bool show_workspace = false;
  bool show_configurations = false;
  bool show_playback_engine = false;
  AudioConfig audio;
  bool mix_separate = false;
  bool show_io_setup = false;
  bool show_shortcuts = false;
  bool show_clip_effects = false;
  bool show_beat_mapper = false;
  bool show_tempo_ops = false;
  bool show_time_ops = false;
  bool show_midi_ops = false;
  bool show_rtp = false;
  bool show_score = false;
  bool show_search = false;
  bool show_video = false;
  bool show_video_panorama = false;
  bool video_burn_in = false;
  std::string workspace_dir;
  std::vector<std::pair<std::string, StoredValue>> configurations;  // name, UiState value
  ThemeMode theme = ThemeMode::Dark;
  std::array<float, 2> window_size{1600.0f, 1000.0f};
  bool window_maximized = false;
  float ui_scale = 1.0f;

  // In memory only: the send whose level popup is open (track id, slot 0..9).
  std::optional<std::pair<std::uint64_t, std::uint8_t>> send_popup;

  // Appends the pretty text (two-space indent, keys in declaration order, no
  // final newline) to `out`.
  void write_json(std::string& out) const;
  // The same record as a generic value (keys sorted, floats widened).
  nlohmann::json to_json_value() const;

  bool operator==(const UiState&) const = default;
};

inline constexpr std::size_t kUiStateKeyCount = 54;

std::string_view theme_name(ThemeMode mode);

// Readers: the object form (unknown keys skipped, missing keys defaulted) and
// the array form (elements in declaration order, missing tail defaulted).
json::Result<UiState> ui_state_from_value(const nlohmann::json& v);

// Opens or closes the panels of one window's workspace to match the state's
// show flags (tracks, memory, history; in the Edit window also clips and
// MIDI); stops at the first error.
tl::expected<void, std::string> apply_panel_visibility(Workspace& workspace, const UiState& state,
                                                       MainWindow window);

// ---- changes made by UI commands that keep the state storable ----

// The largest ui.json the program writes or reads.
inline constexpr std::size_t kSettingsSizeLimit = 4 * 1024 * 1024;
// The largest window side the program opens or accepts as a saved size.
inline constexpr float kMaxWindowSide = 16384.0f;

// The ui.json text of a state as the settings file stores it (plug-in windows
// and the status line emptied).
std::string settings_text(const UiState& state);

// The settings text parses and reads back as a UiState (deep dock trees can
// pass the reader's nesting limit; a non-finite float is written as null,
// which no float member takes).
tl::expected<void, std::string> check_reads_back(const std::string& text);

// The state can be written to ui.json and read back: its text stays within
// the size limit and the JSON nesting limit.
tl::expected<void, std::string> check_storable(const UiState& state);

// The fields that name files and folders (`workspace_dir`, the
// `recent_sessions`, the browser folder each stored configuration brings
// back) are checked like a command's paths: each value that `next` brings in
// (not already in `before`) must be readable under the file authority in
// force; the refusal is the policy's text.
tl::expected<void, std::string> check_path_fields(const UiState& before, const UiState& next);

// The windows the state has open, each by a key of its own: the name of its
// show flag ("show_workspace", "mix_separate") or "plugin_windows:{track}:{slot}"
// for a plug-in window; in the order of the state's members.
std::vector<std::string> open_window_keys(const UiState& state);
// The key of a window shown by this flag ("show_workspace").
std::string_view window_key(bool UiState::*flag);

// `ui.set`: the parameters laid over the state's value, read back, checked
// (paths as `check_path_fields` checks them).
// On failure the state is unchanged and the error is the command's text.
// Called with the checked new state just before it replaces the old one
// (the dock areas drop their drags when their layouts change).
using BeforeStateStored = std::function<void(const UiState& next)>;
tl::expected<nlohmann::json, std::string> ui_set(UiState& state, const nlohmann::json& params,
                                                 const BeforeStateStored& before_store = {});

// `view.mix_section`.
tl::expected<nlohmann::json, std::string> view_mix_section(UiState& state,
                                                          const nlohmann::json& params);

// `ui.theme`.
tl::expected<nlohmann::json, std::string> ui_theme(UiState& state, const nlohmann::json& params);

// Window configurations: store the current state as a new entry; recall one.
tl::expected<void, std::string> add_configuration(UiState& state);
enum class RecallOutcome { Applied, Unreadable, Refused };
// Unreadable entries change nothing silently; a refused one sets the status
// line. The caller drops the dock areas' live state when Applied.
RecallOutcome recall_configuration(UiState& state, std::size_t index, const BeforeStateStored& before_store = {});

}  // namespace ostrel::ui_shell
