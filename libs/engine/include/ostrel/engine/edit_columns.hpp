#pragma once
#include <array>
#include <string_view>

namespace ostrel::engine {

// The flag options of the Edit window's optional columns, switched by the
// View menu's "Edit Window Views"; the name after the prefix is the column's
// view id.
inline constexpr std::string_view kEditColumnPrefix = "edit_view.";
inline constexpr std::array<std::string_view, 14> kEditColumns{
    "edit_view.comments",     "edit_view.mic_preamps",    "edit_view.instruments",          "edit_view.inserts_ae",
    "edit_view.inserts_fj",   "edit_view.sends_ae",       "edit_view.sends_fj",             "edit_view.io",
    "edit_view.object",       "edit_view.realtime_properties", "edit_view.track_color",     "edit_view.marker_controls",
    "edit_view.pinned_tracks", "edit_view.track_number"};

}  // namespace ostrel::engine
