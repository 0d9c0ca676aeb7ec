// Choice lists of the dialogs' combo boxes.
#include "ostrel/ui_shell/choice_lists.hpp"

#include <fmt/format.h>
#include <imgui.h>

#include "dialogs/dialog_widgets.hpp"
#include "imgui_guards.hpp"
#include "described_items.hpp"
#include "ostrel/ui_shell/credits.hpp"
#include "ostrel/ui_shell/drag_fields.hpp"

namespace ostrel::ui_shell {

// The text shown is also the text stored and compared, so changing a spelling here leaves a value
// saved under the old one without a marked row. The size must match the entries: a larger number
// would add blank rows at the end.
const std::array<std::string_view, 34> CHANNEL_FORMAT_CHOICES = {
    "Mono",  "Stereo", "LCR",   "Quad",  "LCRS",  "5.0",   "5.1",   "6.0",   "6.1",   "7.0 SDDS", "7.1 SDDS", "7.0",
    "7.1",   "7.0.2",  "7.1.2", "1st Order Ambisonics", "2nd Order Ambisonics", "3rd Order Ambisonics",
    "4th Order Ambisonics", "5th Order Ambisonics", "6th Order Ambisonics", "7th Order Ambisonics", "5.0.2",
    "5.1.2", "5.0.4",  "5.1.4", "7.0.4", "7.1.4", "7.0.6", "7.1.6", "9.0.4", "9.1.4", "9.0.6",    "9.1.6"};

// The list shows the label, while a pick stores the value and the default name.
const std::array<TrackKindChoice, 8> TRACK_KIND_CHOICES = {{
    {"audio", "Audio Track", "Audio"},
    {"aux", "Aux Input", "Aux"},
    {"master", "Master Fader", "Master"},
    {"midi", "MIDI Track", "MIDI"},
    {"instrument", "Instrument Track", "Inst"},
    {"vca", "VCA Master", "VCA"},
    {"folder", "Routing Folder Track", "Folder"},
    {"video", "Video Track", "Video"},
}};

const std::array<TextChoice, 2> TIMEBASE_CHOICES = {{{"samples", "Samples"}, {"ticks", "Ticks"}}};
const std::array<std::string_view, 3> BOUNCE_FORMAT_CHOICES = {"wav", "aiff", "flac"};
// Shared by two lists: the bounce list shows these with a suffix, the session list shows them
// bare. Both store the bare text.
const std::array<std::string_view, 3> BIT_DEPTH_CHOICES = {"16", "24", "32f"};
const std::array<std::uint32_t, 8> SAMPLE_RATE_CHOICES = {44100, 48000, 88200, 96000, 176400, 192000, 352800, 384000};
// Kept as text because "29.97" and "29.97 Drop" are separate choices that one number could not
// tell apart.
const std::array<std::string_view, 15> TIMECODE_RATE_CHOICES = {"23.976", "24",    "25",         "29.97", "29.97 Drop",
                                                                 "30",     "47.952", "48",        "50",    "59.94",
                                                                 "59.94 Drop", "60", "100",       "119.88", "120"};

// A row's position is its stored key, so moving or inserting a row changes what a key already held
// refers to. The starting direction of a pick is asked of `credits_column_starts_ascending`, not
// read from the row here.
const std::array<CreditsSortChoice, 10> CREDITS_SORT_CHOICES = {{
    {"Name (A\u2013Z)", true},
    {"Merged PRs", false},
    {"Commits", false},
    {"Lines added", false},
    {"Lines deleted", false},
    {"Line delta", false},
    {"Binary assets added", false},
    {"Binary assets removed", false},
    {"First commit", true},
    {"Last commit", true},
}};

// For display only: "24" becomes "24-bit" and "32f" becomes "32f-bit".
std::string bounce_bit_depth_label(std::string_view value) { return fmt::format("{}-bit", value); }
std::string sample_rate_label(std::uint32_t rate) { return fmt::format("{} Hz", rate); }

// Replaces the name without looking at it, so a name typed earlier is lost, even when the kind
// picked is the one already set.
void pick_track_kind(const TrackKindChoice& choice, std::string& kind, std::string& name) {
  kind = std::string(choice.value);
  name = std::string(choice.default_name);
}

void pick_credits_sort(std::uint8_t key, std::uint8_t& key_field, bool& direction) {
  // A key past the last row leaves both the column and the direction as they were.
  if (key >= CREDITS_SORT_CHOICES.size()) return;
  key_field = key;
  // The direction starts afresh with each pick, also when the same column is picked again.
  direction = credits_column_starts_ascending(key);
}

namespace {

// Makes a null-terminated copy for the toolkit. The view may point into a temporary label, since
// it is read only during the call.
bool selectable(std::string_view label, bool selected) {
  const std::string text(label);
  return gui::selectable_item(text.c_str(), selected);
}

// For lists whose shown text is the stored value. A field holding text outside the list marks no
// row and stays unchanged until a pick.
template <std::size_t N>
void plain_text_list(const std::array<std::string_view, N>& values, std::string& field) {
  for (auto v : values)
    if (selectable(v, field == v)) field = std::string(v);
}

}  // namespace

void channel_format_choices_ui(std::string& format) { plain_text_list(CHANNEL_FORMAT_CHOICES, format); }

void track_kind_choices_ui(std::string& kind, std::string& name) {
  for (const auto& c : TRACK_KIND_CHOICES)
    if (selectable(c.label, kind == c.value)) pick_track_kind(c, kind, name);
}

void timebase_choices_ui(std::string& timebase) {
  for (const auto& c : TIMEBASE_CHOICES)
    if (selectable(c.label, timebase == c.value)) timebase = std::string(c.value);
}

void bounce_format_choices_ui(std::string& format) { plain_text_list(BOUNCE_FORMAT_CHOICES, format); }

// The suffix is added for the row alone; the comparison and the stored value use the bare text, so
// "24-bit" never lands in the field.
void bounce_bit_depth_choices_ui(std::string& bit_depth) {
  for (auto v : BIT_DEPTH_CHOICES)
    if (selectable(bounce_bit_depth_label(v), bit_depth == v)) bit_depth = std::string(v);
}

// Compared as numbers: a rate outside the list, such as 22050, marks no row and is kept until a
// pick.
void sample_rate_choices_ui(std::uint32_t& rate) {
  for (auto r : SAMPLE_RATE_CHOICES)
    if (selectable(sample_rate_label(r), rate == r)) rate = r;
}

void timecode_rate_choices_ui(std::string& rate) { plain_text_list(TIMECODE_RATE_CHOICES, rate); }

void session_bit_depth_choices_ui(std::string& bit_depth) { plain_text_list(BIT_DEPTH_CHOICES, bit_depth); }

void credits_sort_choices_ui(std::uint8_t& key, bool& direction) {
  // The index fits the 8-bit key because the table has ten rows.
  for (std::size_t i = 0; i < CREDITS_SORT_CHOICES.size(); ++i)
    if (selectable(CREDITS_SORT_CHOICES[i].label, key == i)) pick_credits_sort(static_cast<std::uint8_t>(i), key, direction);
}

// Adds three rows to a table the caller has already begun, with a label cell and a control cell in
// each. `opening` goes to the title field alone.
void score_setup_rows(std::string& title, std::string& composer, std::uint32_t& bars_per_system, bool opening) {
  ImGui::TableNextRow();
  ImGui::TableNextColumn();
  ImGui::TextUnformatted("Title");
  ImGui::TableNextColumn();
  (void)text_field("##score_title", title, 0.0f, opening);
  ImGui::TableNextRow();
  ImGui::TableNextColumn();
  ImGui::TextUnformatted("Composer");
  ImGui::TableNextColumn();
  (void)text_field("##score_composer", composer);
  ImGui::TableNextRow();
  ImGui::TableNextColumn();
  ImGui::TextUnformatted("Bars per system");
  ImGui::TableNextColumn();
  // A tiny negative width stretches the field to the right edge of its cell.
  ImGui::SetNextItemWidth(-FLT_MIN);
  DragField(bars_per_system).range(1, 16).show("##score_bars");
}

}  // namespace ostrel::ui_shell
