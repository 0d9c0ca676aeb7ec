#pragma once
// The choice lists of the modal dialogs' combo boxes (New Tracks, Bounce
// Mix, New Session, Session Setup, Score Setup) and of the credits view:
// one selectable entry per value, selected when it equals the field; a
// click stores the value. The `_ui` functions draw inside the combo's
// popup (the toolkit's current frame); the tables and pick rules are plain.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace ostrel::ui_shell {

// 34 channel-format labels: the named formats, Ambisonics orders 1..7 after
// "7.1.2", then the height formats.
extern const std::array<std::string_view, 34> CHANNEL_FORMAT_CHOICES;

struct TrackKindChoice {
  std::string_view value, label, default_name;
};
extern const std::array<TrackKindChoice, 8> TRACK_KIND_CHOICES;

struct TextChoice {
  std::string_view value, label;
};
extern const std::array<TextChoice, 2> TIMEBASE_CHOICES;
extern const std::array<std::string_view, 3> BOUNCE_FORMAT_CHOICES;
extern const std::array<std::string_view, 3> BIT_DEPTH_CHOICES;  // "16", "24", "32f"
extern const std::array<std::uint32_t, 8> SAMPLE_RATE_CHOICES;
extern const std::array<std::string_view, 15> TIMECODE_RATE_CHOICES;

struct CreditsSortChoice {
  std::string_view label;
  bool direction_on;  // the direction flag a pick sets
};
extern const std::array<CreditsSortChoice, 10> CREDITS_SORT_CHOICES;

// "{}-bit" of a Bounce Mix bit depth ("32f" → "32f-bit"); "{} Hz" of a rate.
std::string bounce_bit_depth_label(std::string_view value);
std::string sample_rate_label(std::uint32_t rate);

// Picks: a track kind also replaces the typed name with the kind's default
// name; a credits key also sets the direction flag from the table.
void pick_track_kind(const TrackKindChoice& choice, std::string& kind, std::string& name);
void pick_credits_sort(std::uint8_t key, std::uint8_t& key_field, bool& direction);

void channel_format_choices_ui(std::string& format);
void track_kind_choices_ui(std::string& kind, std::string& name);
void timebase_choices_ui(std::string& timebase);
void bounce_format_choices_ui(std::string& format);
void bounce_bit_depth_choices_ui(std::string& bit_depth);
void sample_rate_choices_ui(std::uint32_t& rate);
void timecode_rate_choices_ui(std::string& rate);
void session_bit_depth_choices_ui(std::string& bit_depth);
void credits_sort_choices_ui(std::uint8_t& key, bool& direction);
// The Score Setup grid: "Title", "Composer" and "Bars per system" (1..16)
// rows inside a two-column table the dialog opened.
void score_setup_rows(std::string& title, std::string& composer, std::uint32_t& bars_per_system, bool opening);

}  // namespace ostrel::ui_shell
