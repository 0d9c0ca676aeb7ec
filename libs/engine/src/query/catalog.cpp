/*
 * Holds the text of the main menu and works out which command, if any, stands behind each menu
 * path. A path is tried against the fixed binding tables, then the caller's extra bindings, then
 * the labels and menus of the commands themselves, and the first hit wins. Because the menu text
 * uses Chinese top-level names and other sources use English ones, a path is also tried with its
 * first level translated. The parity report runs every menu line through the same lookup and
 * counts how many lead to a command.
 */
#include "ostrel/engine/catalog.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "ostrel/engine/helpers.hpp"
#include "ostrel/engine/json_forms.hpp"

namespace ostrel::engine {

// The main menu in menu order. The GUI's menu bar is built from this text,
// so an item is added here, not there.
const std::string_view MENU_LIST = R"MENU(文件 > New...
文件 > Open > Session...
文件 > Open > Project...
文件 > Open > Sketch...
文件 > Dashboard...
文件 > Close Session
文件 > Save Session
文件 > Save Session As...
文件 > Save Session Copy In...
文件 > Save As Template...
文件 > Revert Session to Saved...
文件 > Start Collaboration...
文件 > Send To... > Notation Editor
文件 > Bounce Mix...
文件 > Import > Session Data...
文件 > Import > Audio...
文件 > Import > MIDI...
文件 > Import > Video...
文件 > Import > Clip Groups...
文件 > Import > Console Channel Names as Track Names
文件 > Export > Selected Tracks as New AAF/OMF...
文件 > Export > Selected Tracks as New Session...
文件 > Export > Selected Tracks as New Video Editor Compatible Session...
文件 > Export > MIDI...
文件 > Export > Notation Editor...
文件 > Export > Session Info as Text...
文件 > Get Info...
文件 > Score Setup...
文件 > Print Score...
文件 > Sign In
编辑 > Can't Undo
编辑 > Can't Redo
编辑 > Restore Last Selection
编辑 > Cut
编辑 > Copy
编辑 > Paste
编辑 > Clear
编辑 > Cut Special > Clip Gain
编辑 > Cut Special > Clip Effects
编辑 > Cut Special > All Automation
编辑 > Cut Special > Pan Automation
编辑 > Cut Special > Plugin Automation
编辑 > Copy Special > Clip Gain
编辑 > Copy Special > Clip Effects
编辑 > Copy Special > All Automation
编辑 > Copy Special > Pan Automation
编辑 > Copy Special > Plugin Automation
编辑 > Copy Special > Audio as MIDI
编辑 > Paste Special > Merge MIDI
编辑 > Paste Special > Merge Markers
编辑 > Paste Special > Repeat to Fill Selection
编辑 > Paste Special > To Current Automation Type
编辑 > Clear Special > Clip Gain
编辑 > Clear Special > Clip Effects
编辑 > Clear Special > All Automation
编辑 > Clear Special > Pan Automation
编辑 > Clear Special > Plugin Automation
编辑 > Select All
编辑 > Selection > Change Timeline to Match Edit
编辑 > Selection > Change Edit to Match Timeline
编辑 > Selection > Play Edit
编辑 > Selection > Play Timeline
编辑 > Selection > Move Edit Left
编辑 > Selection > Move Edit Right
编辑 > Selection > Halve Edit
编辑 > Selection > Double Edit
编辑 > Selection > Duplicate and Extend Edit
编辑 > Selection > Extend Edit Up
编辑 > Selection > Extend Edit Down
编辑 > Selection > Extend Edit Up to Members
编辑 > Selection > Extend Edit Down to Members
编辑 > Selection > Remove Edit from Top
编辑 > Selection > Remove Edit from Bottom
编辑 > Selection > Move Edit Selection To Marker Lane Above
编辑 > Selection > Move Edit Selection To Marker Lane Below
编辑 > Selection > Extend Edit Selection To Marker Lane Above
编辑 > Selection > Extend Edit Selection To Marker Lane Below
编辑 > Duplicate
编辑 > Repeat...
编辑 > Shift...
编辑 > Space Clips…
编辑 > Insert Silence
编辑 > Snap to > Next
编辑 > Snap to > Previous
编辑 > Trim > To Selection
编辑 > Trim > Start to Insertion
编辑 > Trim > End to Insertion
编辑 > Trim > Start to Fill Selection
编辑 > Trim > End to Fill Selection
编辑 > Trim > To Fill Selection
编辑 > Trim > To File Start
编辑 > Trim > To File End
编辑 > Trim > To File Boundaries
编辑 > Separate > At Selection
编辑 > Separate > On Grid
编辑 > Separate > At Transients
编辑 > Heal Separation
编辑 > Consolidate
编辑 > Mute
编辑 > Copy Selection to... > Target Playlist
编辑 > Copy Selection to... > New Playlist
编辑 > Copy Selection to... > Duplicate of Main Playlist
编辑 > Move Selection to... > Target Playlist
编辑 > Move Selection to... > New Playlist
编辑 > Move Selection to... > Duplicate of Main Playlist
编辑 > Strip Silence
编辑 > TCE Edit to Timeline Selection
编辑 > Automation > Copy to Send...
编辑 > Automation > Thin
编辑 > Automation > Thin All
编辑 > Automation > Convert Volume Automation to Clip Gain
编辑 > Automation > Convert Clip Gain to Volume Automation
编辑 > Automation > Coalesce Volume Automation to Clip Gain
编辑 > Automation > Coalesce Clip Gain to Volume Automation
编辑 > Automation > Write to Current
编辑 > Automation > Write to All Enabled
编辑 > Automation > Trim to Current
编辑 > Automation > Trim to All Enabled
编辑 > Automation > Glide to Current
编辑 > Automation > Glide to All Enabled
编辑 > Automation > Glide Pan Only
编辑 > Automation > Duplicate Dolby Atmos Plugin Automation to Pan Automation
编辑 > Automation > Duplicate Pan Automation to Dolby Atmos Plugin Automation
编辑 > Automation > Coalesce Pan Guide Automation
编辑 > Fades > Create...
编辑 > Fades > Delete
编辑 > Fades > Fade to Start
编辑 > Fades > Fade to End
视图 > Mix Window Views > Mic Preamps
视图 > Mix Window Views > Instruments
视图 > Mix Window Views > Console Drive
视图 > Mix Window Views > Inserts A-E
视图 > Mix Window Views > Inserts F-J
视图 > Mix Window Views > Sends A-E
视图 > Mix Window Views > Sends F-J
视图 > Mix Window Views > EQ Curve
视图 > Mix Window Views > I/O
视图 > Mix Window Views > Object
视图 > Mix Window Views > Meters and Faders
视图 > Mix Window Views > Delay Compensation
视图 > Mix Window Views > Track Color
视图 > Mix Window Views > Comments
视图 > Mix Window Views > All
视图 > Mix Window Views > Minimal
视图 > Narrow Mix
视图 > Edit Window Views > Comments
视图 > Edit Window Views > Mic Preamps
视图 > Edit Window Views > Instruments
视图 > Edit Window Views > Inserts A-E
视图 > Edit Window Views > Inserts F-J
视图 > Edit Window Views > Sends A-E
视图 > Edit Window Views > Sends F-J
视图 > Edit Window Views > I/O
视图 > Edit Window Views > Object
视图 > Edit Window Views > Real-Time Properties
视图 > Edit Window Views > Track Color
视图 > Edit Window Views > Marker Controls
视图 > Edit Window Views > All
视图 > Edit Window Views > Minimal
视图 > Edit Window Views > Pinned Tracks
视图 > Rulers > Bars|Beats
视图 > Rulers > Min:Secs
视图 > Rulers > Timecode
视图 > Rulers > Timecode 2
视图 > Rulers > Feet+Frames
视图 > Rulers > Samples
视图 > Rulers > Tempo > Tempo Editor
视图 > Rulers > Meter
视图 > Rulers > Key Signature > Key Signature Staff
视图 > Rulers > Chord Symbols
视图 > Rulers > Markers
视图 > Rulers > Markers 2
视图 > Rulers > Markers 3
视图 > Rulers > Markers 4
视图 > Rulers > Markers 5
视图 > Rulers > All Marker Rulers
视图 > Rulers > All
视图 > Rulers > Minimal
视图 > Marker Displays > Track Lane
视图 > Marker Displays > Ruler Lines
视图 > Marker Displays > Folder Lines
视图 > Marker Displays > Ruler Lane Color
视图 > Marker Displays > Track Lane Color
视图 > Other Displays > Panorama
视图 > Other Displays > Track List
视图 > Other Displays > Clip List
视图 > Other Displays > MIDI Input Display
视图 > Other Displays > Lower Dock > MIDI Editor > Clip Effects
视图 > Clip > Sync Point
视图 > Clip > Processing State
视图 > Clip > Name
视图 > Clip > Channel Name
视图 > Clip > Scene And Take
视图 > Clip > Rating
视图 > Clip > Overlap Shadows
视图 > Clip > Transparency
视图 > Clip > Overwrite Indicator
视图 > Clip > Copy/Move Indicators
视图 > Clip > Clip Gain Line
视图 > Clip > Clip Gain Info
视图 > Clip > Clip Effects Status
视图 > Clip > ARA Note Overlay
视图 > Clip > Current Time
视图 > Clip > Original Time Stamp
视图 > Clip > User Time Stamp
视图 > Clip > No Time
视图 > Clip > Display on All Channels
视图 > Waveforms > Peak
视图 > Waveforms > Power
视图 > Waveforms > Rectified
视图 > Waveforms > Outlines
视图 > Waveforms > Overlapped Crossfades
视图 > Automation > Trim Playlist
视图 > Automation > Composite Playlist
视图 > Expanded Sends > All
视图 > Expanded Sends > None
视图 > Expanded Sends > Send A
视图 > Expanded Sends > Send B
视图 > Expanded Sends > Send C
视图 > Expanded Sends > Send D
视图 > Expanded Sends > Send E
视图 > Expanded Sends > Send F
视图 > Expanded Sends > Send G
视图 > Expanded Sends > Send H
视图 > Expanded Sends > Send I
视图 > Expanded Sends > Send J
视图 > Track Number
视图 > Track Transcription Lane
视图 > Dropped Video Frame Indicator
视图 > Transport > Counters
视图 > Transport > MIDI Controls
视图 > Transport > Synchronization
视图 > Transport > Tempo Link
视图 > Transport > Output Meters
视图 > Transport > Expanded
视图 > Main Counter > Bars|Beats
视图 > Main Counter > Min:Secs
视图 > Main Counter > Timecode
视图 > Main Counter > Feet+Frames
视图 > Main Counter > Samples
音轨 > New...
音轨 > Group...
音轨 > Duplicate...
音轨 > Split into Mono
音轨 > Make Inactive
音轨 > Move to New Folder...
音轨 > Convert Aux to Routing Folder
音轨 > Change Track Width > Mono
音轨 > Change Track Width > Stereo
音轨 > Change Track Width > LCR
音轨 > Change Track Width > Quad
音轨 > Change Track Width > LCRS
音轨 > Change Track Width > 5.0
音轨 > Change Track Width > 5.1
音轨 > Change Track Width > 6.0
音轨 > Change Track Width > 6.1
音轨 > Change Track Width > 7.0 SDDS
音轨 > Change Track Width > 7.1 SDDS
音轨 > Change Track Width > 7.0
音轨 > Change Track Width > 7.1
音轨 > Change Track Width > 7.0.2
音轨 > Change Track Width > 7.1.2
音轨 > Change Track Width > 1st Order Ambisonics
音轨 > Change Track Width > 2nd Order Ambisonics
音轨 > Change Track Width > 3rd Order Ambisonics
音轨 > Change Track Width > 4th Order Ambisonics
音轨 > Change Track Width > 5th Order Ambisonics
音轨 > Change Track Width > 6th Order Ambisonics
音轨 > Change Track Width > 7th Order Ambisonics
音轨 > Change Track Width > 5.0.2
音轨 > Change Track Width > 5.1.2
音轨 > Change Track Width > 5.0.4
音轨 > Change Track Width > 5.1.4
音轨 > Change Track Width > 7.0.4
音轨 > Change Track Width > 7.1.4
音轨 > Change Track Width > 7.0.6
音轨 > Change Track Width > 7.1.6
音轨 > Change Track Width > 9.0.4
音轨 > Change Track Width > 9.1.4
音轨 > Change Track Width > 9.0.6
音轨 > Change Track Width > 9.1.6
音轨 > Change Track Width > Show / Hide...
音轨 > Delete
音轨 > Freeze
音轨 > Commit...
音轨 > Bounce...
音轨 > Extract MIDI to New Track
音轨 > ARA Plugins > Pitch Editor
音轨 > Save Track Preset...
音轨 > Bypass Inserts > All
音轨 > Bypass Inserts > Inserts A-E
音轨 > Bypass Inserts > Inserts F-J
音轨 > Bypass Inserts > EQ
音轨 > Bypass Inserts > Dynamics
音轨 > Bypass Inserts > Reverb
音轨 > Bypass Inserts > Delay
音轨 > Bypass Inserts > Modulation
音轨 > Mute Sends > All
音轨 > Mute Sends > Sends A-E
音轨 > Mute Sends > Sends F-J
音轨 > Write MIDI Real-Time Properties
音轨 > Set Record Tracks to Input Only
音轨 > Scroll to Track...
音轨 > Clear All Clip Indicators
音轨 > Coalesce VCA Controller Automation
音轨 > Coalesce Trim Automation
音轨 > Clear Trim Automation
音轨 > Designate as Target Playlist
音轨 > Show Target Playlist
音轨 > Toggle Recent Playlist
音轨 > Create Click Track
剪辑 > Edit Lock/Unlock
剪辑 > Time Lock/Unlock
剪辑 > Send to Back
剪辑 > Bring to Front
剪辑 > Rating > none
剪辑 > Rating > 1
剪辑 > Rating > 2
剪辑 > Rating > 3
剪辑 > Rating > 4
剪辑 > Rating > 5
剪辑 > Group
剪辑 > Ungroup
剪辑 > Ungroup All
剪辑 > Regroup
剪辑 > Loop...
剪辑 > Unloop...
剪辑 > Capture...
剪辑 > Rename...
剪辑 > Identify Sync Point
剪辑 > Quantize to Grid
剪辑 > Clip Gain > Bypass
剪辑 > Clip Gain > Render
剪辑 > Clip Effects > Bypass
剪辑 > Clip Effects > Render
剪辑 > ARA Plugins > Pitch Editor
剪辑 > Elastic Properties
剪辑 > Conform to Tempo
剪辑 > Remove Warp
剪辑 > Remove Pitch Shift
事件 > Time Operations > Time Operations Window
事件 > Time Operations > Change Meter...
事件 > Time Operations > Insert Time...
事件 > Time Operations > Cut Time...
事件 > Time Operations > Move Song Start...
事件 > Tempo Operations > Tempo Operations Window
事件 > Tempo Operations > Constant...
事件 > Tempo Operations > Linear...
事件 > Tempo Operations > Parabolic...
事件 > Tempo Operations > S-Curve...
事件 > Tempo Operations > Scale...
事件 > Tempo Operations > Stretch...
事件 > MIDI Operations > MIDI Operations Window
事件 > MIDI Operations > Quantize...
事件 > MIDI Operations > Change Velocity...
事件 > MIDI Operations > Change Duration...
事件 > MIDI Operations > Transpose...
事件 > MIDI Operations > Select/Split Notes...
事件 > MIDI Operations > Input Quantize...
事件 > MIDI Operations > Step Input...
事件 > MIDI Operations > Restore Performance...
事件 > MIDI Operations > Flatten Performance...
事件 > MIDI Track Offsets
事件 > MIDI Real-Time Properties
事件 > Remove Duplicate Notes
事件 > Add Key Change...
事件 > Extract Chords from Selection
事件 > Beat Mapper
事件 > Identify Beat...
事件 > Renumber Bars...
事件 > All MIDI Notes Off
事件 > Retrospective Record
离线效果 > EQ > Channel Strip
离线效果 > EQ > EQ 1-Band
离线效果 > EQ > EQ 7-Band
离线效果 > Dynamics > Vintage Compressor
离线效果 > Dynamics > Channel Strip
离线效果 > Dynamics > Compressor/Limiter
离线效果 > Dynamics > De-Esser
离线效果 > Dynamics > Expander/Gate
离线效果 > Dynamics > Maximizer
离线效果 > Pitch Shift > Pitch Shifter
离线效果 > Pitch Shift > Pitch Shift Classic
离线效果 > Pitch Shift > Time Shift
离线效果 > Pitch Shift > Speed Ramp
离线效果 > Reverb > Room Reverb
离线效果 > Delay > Modulated Delay
离线效果 > Modulation > Ring Modulator
离线效果 > Harmonic > Amp Saturator
离线效果 > Harmonic > Lo-Fi
离线效果 > Harmonic > Rectifier
离线效果 > Harmonic > Preamp Drive
离线效果 > Other > DC Offset Removal
离线效果 > Other > Duplicate
离线效果 > Other > Gain
离线效果 > Other > Invert
离线效果 > Other > Normalize
离线效果 > Other > Reverse
离线效果 > Other > Signal Generator
离线效果 > Other > Time Compression Expansion
选项 > Destructive Record
选项 > Loop Record
选项 > Live Punch
选项 > Armed Punch
选项 > Overwrite Punch
选项 > Prepare Overwrite Punch Tracks
选项 > Transport Online
选项 > Video Track Online
选项 > Pre/Post-Roll
选项 > Loop Playback
选项 > Dynamic Transport
选项 > Edit Window Scrolling > No Scrolling
选项 > Edit Window Scrolling > After Playback
选项 > Edit Window Scrolling > Page
选项 > Edit Window Scrolling > Continuous
选项 > Edit Window Scrolling > Center Playhead
选项 > Link Timeline and Edit Selection
选项 > Link Track and Edit Selection
选项 > Insertion Follows Playback
选项 > Tab to Transient
选项 > Mirrored MIDI Editing
选项 > Automation Follows Edit
选项 > Markers Follow Edit
选项 > Marker Target Follows First Selected Track
选项 > Layered Editing
选项 > Click
选项 > MIDI Thru
选项 > Auto-Spot Clips
选项 > Pre-Fader Metering
选项 > Solo Mode > SIP (Solo In Place)
选项 > Solo Mode > AFL (After Fader Listen)
选项 > Solo Mode > PFL (Pre Fader Listen)
选项 > Solo Mode > Latch
选项 > Solo Mode > X-OR (Cancels Previous Solo)
选项 > Solo Mode > Momentary
选项 > Edit/Tool Mode Keyboard Lock
选项 > Calibration Mode
选项 > Delay Compensation
选项 > MIDI Live Mode
选项 > Activate Console Drive
选项 > Low Latency Monitoring
设置 > Hardware...
设置 > Playback Engine...
设置 > Disk Allocation...
设置 > Peripherals...
设置 > I/O...
设置 > Machine Track Arming Profiles...
设置 > Video Sync Offset...
设置 > Session
设置 > Current Feet+Frames Position...
设置 > Current Timecode Position...
设置 > External Timecode Offset...
设置 > Transcription Settings...
设置 > MIDI > MIDI Studio...
设置 > MIDI > MIDI Beat Clock...
设置 > MIDI > MIDI Input Filter...
设置 > MIDI > MIDI Input Devices...
设置 > Click/Countoff...
设置 > Keyboard Shortcuts...
设置 > Preferences...
窗口 > Configurations > Window Configuration List
窗口 > Configurations > New Configuration...
窗口 > Configurations > Update Active Configuration
窗口 > Configurations > Auto-Update Active Configuration
窗口 > Arrange > Tile
窗口 > Arrange > Tile Horizontal
窗口 > Arrange > Tile Vertical
窗口 > Arrange > Cascade
窗口 > Hide All Floating Windows
窗口 > Close Window
窗口 > Mix
窗口 > Edit
窗口 > Sketch to Front
窗口 > MIDI Editor
窗口 > Score Editor
窗口 > MIDI Event List
窗口 > MIDI Editors > Bring to Front
窗口 > MIDI Editors > Send to Back
窗口 > MIDI Keyboard
窗口 > Clip List
窗口 > Clip Effects
窗口 > ARA Plugins
窗口 > Sample Browser
窗口 > Learn
窗口 > Macros
窗口 > Task Manager
窗口 > New Workspace > Default
窗口 > New Workspace > Zovizevov
窗口 > New Workspace > Track Presets
窗口 > Workspaces > Bring to Front
窗口 > Workspaces > Send to Back
窗口 > Workspaces > Close All Workspaces
窗口 > Transport
窗口 > Big Counter
窗口 > Automation
窗口 > Memory Locations
窗口 > Machine Track Arming
窗口 > Video Panorama
窗口 > Video
窗口 > Color Palette
窗口 > UI Customization
窗口 > Metadata Inspector
窗口 > Undo History
窗口 > Transcript
窗口 > Zur Udovu Search
窗口 > Renderer
窗口 > Trim and Downmix
窗口 > Collaboration > Zur Udovu Projects
窗口 > Collaboration > Find Collaborators
窗口 > Collaboration > Messages
窗口 > Disk Usage
窗口 > System Usage
)MENU";

// Paths that are tied to a command by hand; these rows are consulted before every other source. A
// path has to match the line in MENU_LIST byte for byte, including the Chinese top level and any
// trailing dots, so renaming a menu item means changing its row here as well. Several rows may
// share a command, as the six ratings do with "clip.rating"; the lookup returns just the id, so
// which rating was picked has to come from the path itself. The array size must follow the number
// of rows: too small does not compile, too large leaves empty rows at the end.
const std::array<MenuBinding, 51> MENU_COMMAND_BINDINGS{{
    {"文件 > Open > Session...", "session.open"},
    {"编辑 > Can't Undo", "edit.undo"},
    {"编辑 > Can't Redo", "edit.redo"},
    {"编辑 > Selection > Play Edit", "transport.play_selection"},
    {"编辑 > Selection > Change Timeline to Match Edit", "edit.selection_to_timeline"},
    {"编辑 > Selection > Change Edit to Match Timeline", "edit.timeline_to_selection"},
    {"编辑 > Copy Selection to... > New Playlist", "edit.copy_to_new_playlist"},
    {"编辑 > Paste Special > Repeat to Fill Selection", "edit.paste_repeat_to_fill"},
    {"编辑 > Trim > Start to Fill Selection", "edit.trim_to_fill_selection"},
    {"编辑 > Trim > End to Fill Selection", "edit.trim_to_fill_selection"},
    {"编辑 > Trim > To File Start", "edit.trim_to_file_boundaries"},
    {"编辑 > Trim > To File End", "edit.trim_to_file_boundaries"},
    {"编辑 > Automation > Glide to Current", "automation.write_range"},
    {"编辑 > Automation > Trim to Current", "automation.write_to_current"},
    {"音轨 > Bypass Inserts > All", "track.bypass_inserts"},
    {"音轨 > Mute Sends > All", "track.mute_sends"},
    {"剪辑 > Rating > none", "clip.rating"},
    {"剪辑 > Rating > 1", "clip.rating"},
    {"剪辑 > Rating > 2", "clip.rating"},
    {"剪辑 > Rating > 3", "clip.rating"},
    {"剪辑 > Rating > 4", "clip.rating"},
    {"剪辑 > Rating > 5", "clip.rating"},
    {"剪辑 > Clip Gain > Bypass", "clip.gain_bypass"},
    {"剪辑 > Clip Gain > Render", "clip.gain_render"},
    {"事件 > Time Operations > Change Meter...", "event.meter"},
    {"事件 > Tempo Operations > Constant...", "event.tempo_constant"},
    {"事件 > Tempo Operations > Scale...", "event.tempo_scale"},
    {"选项 > Solo Mode > SIP (Solo In Place)", "options.solo_mode"},
    {"选项 > Solo Mode > AFL (After Fader Listen)", "options.solo_mode"},
    {"选项 > Solo Mode > PFL (Pre Fader Listen)", "options.solo_mode"},
    {"选项 > Solo Mode > X-OR (Cancels Previous Solo)", "options.solo_mode"},
    {"选项 > Solo Mode > Latch", "options.solo_mode"},
    {"选项 > Solo Mode > Momentary", "options.solo_mode"},
    {"选项 > Edit Window Scrolling > No Scrolling", "options.scrolling"},
    {"选项 > Edit Window Scrolling > After Playback", "options.scrolling"},
    {"选项 > Edit Window Scrolling > Page", "options.scrolling"},
    {"选项 > Edit Window Scrolling > Continuous", "options.scrolling"},
    {"选项 > Edit Window Scrolling > Center Playhead", "options.scrolling"},
    {"视图 > Main Counter > Bars|Beats", "view.main_counter"},
    {"视图 > Main Counter > Min:Secs", "view.main_counter"},
    {"视图 > Main Counter > Timecode", "view.main_counter"},
    {"视图 > Main Counter > Feet+Frames", "view.main_counter"},
    {"视图 > Main Counter > Samples", "view.main_counter"},
    {"视图 > Rulers > Bars|Beats", "view.ruler"},
    {"视图 > Rulers > Min:Secs", "view.ruler"},
    {"视图 > Rulers > Timecode", "view.ruler"},
    {"视图 > Rulers > Feet+Frames", "view.ruler"},
    {"视图 > Rulers > Samples", "view.ruler"},
    {"视图 > Rulers > Meter", "view.ruler"},
    {"视图 > Rulers > Markers", "view.ruler"},
    {"视图 > Rulers > Chord Symbols", "view.ruler"},
}};

// One row for each channel layout, all leading to the same command. These paths start with the
// English "Track" while MENU_LIST says "音轨", so a line of the menu text reaches them only through
// the translated path in resolve. The item "Show / Hide..." of the same submenu has no row and
// must be found through the extra bindings or the command list. A new layout needs a line in
// MENU_LIST, a row here and a larger array size.
const std::array<MenuBinding, 34> TRACK_WIDTH_MENU_BINDINGS{{
    {"Track > Change Track Width > Mono", "track.change_width"},
    {"Track > Change Track Width > Stereo", "track.change_width"},
    {"Track > Change Track Width > LCR", "track.change_width"},
    {"Track > Change Track Width > Quad", "track.change_width"},
    {"Track > Change Track Width > LCRS", "track.change_width"},
    {"Track > Change Track Width > 5.0", "track.change_width"},
    {"Track > Change Track Width > 5.1", "track.change_width"},
    {"Track > Change Track Width > 6.0", "track.change_width"},
    {"Track > Change Track Width > 6.1", "track.change_width"},
    {"Track > Change Track Width > 7.0 SDDS", "track.change_width"},
    {"Track > Change Track Width > 7.1 SDDS", "track.change_width"},
    {"Track > Change Track Width > 7.0", "track.change_width"},
    {"Track > Change Track Width > 7.1", "track.change_width"},
    {"Track > Change Track Width > 7.0.2", "track.change_width"},
    {"Track > Change Track Width > 7.1.2", "track.change_width"},
    {"Track > Change Track Width > 1st Order Ambisonics", "track.change_width"},
    {"Track > Change Track Width > 2nd Order Ambisonics", "track.change_width"},
    {"Track > Change Track Width > 3rd Order Ambisonics", "track.change_width"},
    {"Track > Change Track Width > 4th Order Ambisonics", "track.change_width"},
    {"Track > Change Track Width > 5th Order Ambisonics", "track.change_width"},
    {"Track > Change Track Width > 6th Order Ambisonics", "track.change_width"},
    {"Track > Change Track Width > 7th Order Ambisonics", "track.change_width"},
    {"Track > Change Track Width > 5.0.2", "track.change_width"},
    {"Track > Change Track Width > 5.1.2", "track.change_width"},
    {"Track > Change Track Width > 5.0.4", "track.change_width"},
    {"Track > Change Track Width > 5.1.4", "track.change_width"},
    {"Track > Change Track Width > 7.0.4", "track.change_width"},
    {"Track > Change Track Width > 7.1.4", "track.change_width"},
    {"Track > Change Track Width > 7.0.6", "track.change_width"},
    {"Track > Change Track Width > 7.1.6", "track.change_width"},
    {"Track > Change Track Width > 9.0.4", "track.change_width"},
    {"Track > Change Track Width > 9.1.4", "track.change_width"},
    {"Track > Change Track Width > 9.0.6", "track.change_width"},
    {"Track > Change Track Width > 9.1.6", "track.change_width"},
}};

namespace {

// The spaces belong to the separator, so a bare ">" inside an item would not split it. Both
// resolve and parity_report cut paths with this constant, and the menu text and binding rows have
// to be written with exactly this spacing.
constexpr std::string_view kLevelSeparator = " > ";

// The menu bar names its top-level menus in Chinese; the registry's menu
// paths and the track-width rows name them in English. "离线效果" has no
// English counterpart: its items are bound by the GUI.
constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kTopLevelNames{{
    {"文件", "File"},
    {"编辑", "Edit"},
    {"视图", "View"},
    {"音轨", "Track"},
    {"剪辑", "Clip"},
    {"事件", "Event"},
    {"选项", "Options"},
    {"设置", "Setup"},
    {"窗口", "Window"},
}};

// Compares whole names, so a top level that is already English, such as "Track", gives nullopt
// just as an unknown one does. That is no failure for the caller: resolve then goes on with the
// path as it was given.
std::optional<std::string_view> english_top_level(std::string_view name) {
  for (const auto& [zh, en] : kTopLevelNames) {
    if (zh == name) return en;
  }
  return std::nullopt;
}

// A plain scan over the given list, not over the global registry, so that a report on a smaller
// command list judges the bindings by that list. Ids must be equal in full; an empty list
// registers nothing.
bool registered(std::string_view id, std::span<const CommandSpec> commands) {
  for (const auto& spec : commands) {
    if (spec.id == id) return true;
  }
  return false;
}

// The lookup of menu_alias_table. With `runnable` a fixed binding counts
// only when its command is among `commands` (the parity report measures a
// given command list against the fixed tables); extra bindings may name
// commands of the GUI and count as given.
std::optional<std::string_view> resolve(std::string_view path, std::span<const MenuBinding> extra,
                                        std::span<const CommandSpec> commands, bool runnable) {
  // Returns the command of the first row that fits. In runnable mode a row whose command is not in
  // the list is passed over and the scan goes on, so it does not block a later row or a later
  // source from answering. The returned view refers to the table row, not to the path asked for,
  // so it stays usable after the local strings of resolve are gone.
  auto fixed = [&](std::span<const MenuBinding> table, std::string_view wanted) -> std::optional<std::string_view> {
    for (const auto& b : table) {
      if (b.path == wanted && (!runnable || registered(b.command, commands))) return b.command;
    }
    return std::nullopt;
  };
  std::vector<std::string_view> levels;
  // Splits the path into views without copying text: "文件 > Import > Audio..." gives "文件", "Import"
  // and "Audio...". The views point into `path` and are used only within this call.
  for (std::string_view rest = path;;) {
    auto at = rest.find(kLevelSeparator);
    // The remainder is stored even when it is empty, so `levels` has at least one entry and
    // front() and back() below are valid for an empty path too.
    if (at == std::string_view::npos) {
      levels.push_back(rest);
      break;
    }
    levels.push_back(rest.substr(0, at));
    rest.remove_prefix(at + kLevelSeparator.size());
  }
  // The path as the registry and the track-width rows spell it.
  const auto english = levels.size() > 1 ? english_top_level(levels.front()) : std::nullopt;
  // Translation needs at least two levels, since a lone top-level name is a menu and not an item.
  // The translated string is built once, ahead of the lookups, and is left empty when there is no
  // English name.
  std::string english_path;
  if (english) {
    english_path.assign(*english);
    // Only the first level is replaced; the rest is taken over with its separators. "音轨 > Change
    // Track Width > 5.1" becomes "Track > Change Track Width > 5.1", because the cut is made at
    // the byte length of the first level.
    english_path.append(path.substr(levels.front().size()));
  }

  // The order of the steps from here on is the priority. A fixed binding overrides an extra one
  // for the same path, and both override a command that merely has the fitting label and menu, so
  // moving a step can change which command an item runs.
  if (auto id = fixed(MENU_COMMAND_BINDINGS, path)) return id;
  // Serves callers that pass the English spelling already; a path from the menu text misses here
  // and is caught by the translated attempt below.
  if (auto id = fixed(TRACK_WIDTH_MENU_BINDINGS, path)) return id;
  if (english) {
    if (auto id = fixed(TRACK_WIDTH_MENU_BINDINGS, english_path)) return id;
  }
  // Extra rows are compared with the path as given and never with its translation, so they must
  // use the spelling the caller will ask with. For lines of MENU_LIST that means the Chinese top
  // level.
  for (const auto& b : extra) {
    if (b.path == path) return b.command;
  }
  // From here on the command list itself is searched: the last level has to be the command's label
  // and the levels before it the command's menu.
  const std::string_view item = levels.back();
  // For a path of one level this span is empty, and only a command with an empty menu can match
  // it.
  const std::span<const std::string_view> menu(levels.data(), levels.size() - 1);
  for (const auto& spec : commands) {
    // Label and depth are checked first. Equal depth is also what makes the comparisons below
    // valid, as they read as many levels from the command's menu as from the path. It keeps
    // "Timecode" under one submenu from matching a command placed a level higher or lower.
    if (spec.label != item || spec.menu.size() != menu.size()) continue;
    // First the spelling as given, which covers English paths and commands whose menu is written
    // exactly like the path.
    if (std::equal(menu.begin(), menu.end(), spec.menu.begin())) return spec.id;
    // Then the same test with the top level translated and the deeper levels unchanged, as those
    // are English in the menu text already. "文件 > Import > Audio..." thus fits a command labelled
    // "Audio..." whose menu is "File", "Import". The check for an empty menu comes before front()
    // and begin() + 1, which need at least one level.
    if (english && !menu.empty() && spec.menu.front() == *english &&
        std::equal(menu.begin() + 1, menu.end(), spec.menu.begin() + 1)) {
      return spec.id;
    }
  }
  // No source knows the path. This is an ordinary result, not an error: the parity report lists
  // such items as missing.
  return std::nullopt;
}

}  // namespace

// The menu text ends with a line break, so a plain split would leave an empty last line;
// parity_report counts each line it gets as one item and relies on there being none.
std::vector<std::string_view> menu_list_lines() { return nonempty_trimmed_lines(MENU_LIST); }

// Asks without the runnable check: a fixed binding answers even if its command is not in
// `commands`. The id returned may therefore be one that this list cannot run, whereas
// parity_report would not accept that binding.
std::optional<std::string_view> menu_alias_table(std::string_view path, std::span<const MenuBinding> extra,
                                                 std::span<const CommandSpec> commands) {
  return resolve(path, extra, commands, false);
}

// The usual form, which searches the labels and menus of the full registry.
std::optional<std::string_view> menu_alias_table(std::string_view path, std::span<const MenuBinding> extra) {
  return menu_alias_table(path, extra, registry());
}

// Measures how much of the menu is backed by commands. Passing a command list of one's own shows
// the coverage of that list alone, though extra bindings count as they are. The result has the
// overall numbers, a breakdown by top-level menu and the full paths of the items without a
// command, in menu order.
Json parity_report(std::span<const MenuBinding> extra, std::span<const CommandSpec> commands) {
  // Per menu: (implemented, total).
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> counts;
  std::uint64_t total = 0;
  std::uint64_t implemented = 0;
  Json missing = Json::array();
  for (std::string_view line : menu_list_lines()) {
    // The text before the first separator is the key, in Chinese as the menu has it; a line
    // without a separator would be a menu of its own, because substr then takes the whole line. A
    // new key starts at (0, 0). The map sorts by the bytes of the name, which is not the order of
    // the menu bar.
    auto& menu = counts[std::string(line.substr(0, line.find(kLevelSeparator)))];
    ++menu.second;
    ++total;
    // The runnable check matters here: a fixed row whose command is not in the list must not make
    // the item look done. Such an item can still count through an extra binding or through a
    // command with the fitting label and menu.
    if (resolve(line, extra, commands, true)) {
      ++implemented;
      ++menu.first;
    } else {
      // Every line ends up either here or in `implemented`, so the length of this array plus that
      // count equals the total.
      missing.push_back(std::string(line));
    }
  }
  std::vector<Json> rows;
  // Needs the finished counts, so it runs after the loop; the pairs are read as implemented first,
  // total second.
  parity_menu_rows(counts, rows);
  Json out = Json::object();
  out["total"] = total;
  out["implemented"] = implemented;
  // Rounded to one decimal by scaling by ten, rounding and scaling back: 7 of 16 is 43.75, then
  // 437.5, which rounds to 438 and gives 43.8. An empty menu is handled apart, because 0 divided
  // by 0 would be NaN, which JSON cannot express as a number.
  out["percent"] = total == 0 ? 0.0
                              : std::round(static_cast<double>(implemented) * 100.0 / static_cast<double>(total) * 10.0) /
                                    10.0;
  out["per_menu"] = json_array_from_values(rows);
  // Moved and not copied, as the list can hold most of the menu; `missing` must not be read after
  // this.
  out["missing"] = std::move(missing);
  return out;
}

// Reports on the full registry, the same list that menu_alias_table searches when it is given
// none.
Json parity_report(std::span<const MenuBinding> extra) { return parity_report(extra, registry()); }

}  // namespace ostrel::engine
