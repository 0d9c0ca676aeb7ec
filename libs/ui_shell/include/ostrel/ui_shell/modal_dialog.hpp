#pragma once
// The modal dialog the GUI shows (at most one at a time): its kinds and the
// fields their bodies edit. An opener assigns `UiApp::dialog`, which drops
// whatever dialog was open.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ostrel/platform/audio_memory.hpp"
#include "ostrel/ui_shell/list_builders.hpp"
#include "ostrel/ui_shell/spot.hpp"
#include "ostrel/ui_shell/track_picker.hpp"

namespace ostrel::ui_shell {

// A deep copy of a JSON value held by a dialog (kept behind a pointer so the
// public header needs no JSON definition).
class JsonValueCopy {
 public:
  JsonValueCopy();
  explicit JsonValueCopy(const nlohmann::json& value);
  JsonValueCopy(const JsonValueCopy& other);
  JsonValueCopy& operator=(const JsonValueCopy& other);
  JsonValueCopy(JsonValueCopy&&) noexcept;
  JsonValueCopy& operator=(JsonValueCopy&&) noexcept;
  ~JsonValueCopy();
  const nlohmann::json& get() const { return *value_; }

 private:
  std::unique_ptr<nlohmann::json> value_;
};

namespace modal {

struct NewTracks {
  std::string format = "Mono";  // a channel-format display name
  std::string kind = "audio";    // a serialised track kind
  std::string timebase = "samples";
  std::string name = "Audio";
  std::uint32_t count = 1;
};
struct NewSession {
  std::string name = "Untitled";
  std::uint32_t sample_rate = 48000;
  bool demo = false;
};
struct Bounce {
  std::string path;
  std::string format = "wav";
  std::string bit_depth = "24";
  bool normalize = false;
  bool dither = false;
};
struct RenameTrack {
  std::string name;
  std::uint64_t track = 0;
};
struct RenameClip {
  std::string name;
  std::uint64_t clip = 0;
};
struct RenameMarker {
  std::string name;
  std::uint64_t marker = 0;
};
struct ClearClips {
  std::vector<std::uint64_t> clips;
  std::vector<std::uint64_t> sources;
  std::string message;
};
struct Path {
  std::string command;
  std::string title;
  std::string path;
  std::string key = "path";  // "path" or "dir"
};
struct Number {
  std::string command;
  std::string label;  // also the title
  std::string key;
  std::string unit;
  double value = 0.0;
};
// One line of text for a command's parameter, with what it is and the form
// it takes written above the field.
struct Text {
  std::string command;
  std::string label;  // also the title
  std::string key;
  std::string form;   // "... (HH:MM:SS:FF)"
  std::string text;
};
struct TempoChange {
  std::int64_t at = 0;
  double bpm = 120.0;
};
struct Spot {
  SpotDialog state;
};
struct Fades {
  std::string shape = "equal power";
};
struct StripSilence {
  double threshold_db = -48.0;
  double min_length_ms = 50.0;
  double pad_before_ms = 5.0;
  double pad_after_ms = 20.0;
};
struct Group {
  bool modify = false;
  std::uint64_t group = 0;  // when modifying
  std::string name;
  std::vector<TrackChecklistRow> members;  // every track, ticked when it joins
  bool edit = true;
  bool mix = true;
};
struct SessionSetup {
  std::string frame_rate = "30";
  std::string bit_depth = "24";
};
struct ScoreSetup {
  std::string title;
  std::string composer;
  std::uint32_t bars_per_system = 4;
  bool show_track_names = true;
};
// Scroll to Track: a filter over the track names and the highlighted
// track; the pick runs `track.scroll_to`.
struct ScrollToTrack {
  std::string filter;
  std::optional<std::uint64_t> highlighted;
  // The row drawn as the choice in the last frame: a new choice (the first
  // one, or one the arrows or the filter made) is scrolled into view.
  std::optional<std::uint64_t> shown_choice;
  // The listed rows and the widest name, kept while the filter and the
  // session stay as they are.
  TrackPickerList list;
};
// The command held while the Unsaved Changes (or Revert) prompt is open.
struct SaveChanges {
  std::string command;
  JsonValueCopy params;
};

}  // namespace modal

using ModalDialogVariant =
    std::variant<modal::NewTracks, modal::NewSession, modal::Bounce, modal::RenameTrack, modal::RenameClip,
                 modal::RenameMarker, modal::ClearClips, modal::Path, modal::Number, modal::Text, modal::TempoChange, modal::Spot,
                 modal::Fades, modal::StripSilence, modal::Group, modal::SessionSetup, modal::ScoreSetup,
                 modal::SaveChanges, modal::ScrollToTrack>;

struct ModalDialog : ModalDialogVariant {
  using ModalDialogVariant::ModalDialogVariant;
  // Writing another dialog's fields over this one opens a new dialog.
  template <class T>
    requires(!std::is_base_of_v<ModalDialog, std::remove_cvref_t<T>> &&
             std::is_assignable_v<ModalDialogVariant&, T &&>)
  ModalDialog& operator=(T&& fields) {
    ModalDialogVariant::operator=(std::forward<T>(fields));
    shown = false;
    return *this;
  }
  // "new_tracks", "rename_track", "modify_group", ... (the `ui.inspect` key).
  std::string_view kind_name() const;
  std::string title() const;
  const ModalDialogVariant& as_variant() const { return *this; }
  ModalDialogVariant& as_variant() { return *this; }

  // On screen since an earlier frame. The keys of the frame that opened it
  // (the Enter that chose it in the palette) were meant for something else,
  // and its first text field takes the keys when it first shows.
  bool shown = false;
};

// The kind name of the open dialog, none when no dialog is open.
std::optional<std::string_view> dialog_kind_name(const std::optional<ModalDialog>& dialog);

// A command a dialog produced or holds back: id and parameters.
struct PendingCommand {
  std::string id;
  JsonValueCopy params;
};

// A session file waiting to be opened behind the unsaved-changes prompt.
struct PendingSession {
  std::string path;
  std::vector<std::uint8_t> bytes;
  // The bytes' share of the memory for audio while they wait.
  platform::AudioMemoryHold hold;
};

}  // namespace ostrel::ui_shell
