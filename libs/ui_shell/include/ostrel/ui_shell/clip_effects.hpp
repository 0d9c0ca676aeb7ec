#pragma once
// The Clip Effects window: EQ, dynamics and gain of one clip, stored as
// session value options "clip_fx.{clip}.{key}" and a bypass flag.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "ostrel/ui_shell/input_events.hpp"

namespace ostrel::model {
struct Session;
struct EditState;
}

namespace ostrel::ui_shell {

class UiApp;

// The clip the window edits: the first selected clip (of any kind), else
// the first audio clip under the selection start on a selected track.
std::optional<std::uint64_t> clip_effects_clip(const model::Session& session);
// The clip's name from the first track whose active playlist holds it;
// empty when none does.
std::string clip_effects_clip_name(const model::Session& session, std::uint64_t clip);
bool clip_effects_bypassed(const model::EditState& edit, std::uint64_t clip);

struct ClipEffectsSection {
  std::string_view title;
  std::string_view plugin;  // built-in plug-in whose parameters give the sliders
  std::string_view prefix;  // of the option keys
};
std::span<const ClipEffectsSection> clip_effects_sections();

// The value a slider shows: the stored option narrowed to 32 bits, else the
// parameter's default.
float clip_effects_shown_value(const model::EditState& edit, std::uint64_t clip, std::string_view key, float fallback);
// A slider's new value is sent when it moved by more than the 32-bit epsilon.
bool clip_effects_moved(float shown, float now);
// `clip.effects_set` parameters for one key; a value that is not finite is
// sent as null, which the command skips.
void clip_effects_set_params(std::uint64_t clip, std::string_view key, float value, nlohmann::json& params);
// "cfx:{clip}:{key}": one gesture of one slider is one undo step.
std::string clip_effects_merge_key(std::uint64_t clip, std::string_view key);

// The window, while `show_clip_effects` is set. Needs a current toolkit
// frame.
void clip_effects_window_ui(UiApp& app, InputWindow in = InputWindow::Main);

}  // namespace ostrel::ui_shell
