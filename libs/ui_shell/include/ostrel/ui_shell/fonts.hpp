#pragma once
// The GUI's font families: the proportional face (the toolkit's default),
// a bold face for headings and a monospaced face for counters and code, each
// followed by a face for Hangul and the other East Asian scripts.
//
// The faces are read once from fixed system locations (`load_system_fonts`)
// and baked into the toolkit's atlas at each size the GUI draws text at,
// times the interface scale, so small texts stay sharp: sizes are in points,
// the fonts are baked in pixels and drawn at their point size. The fonts start with the characters the GUI draws
// at once (ASCII, the common symbols, the widgets' also Latin-1 and the
// menus' texts) and, drawn as shapes, the few the GUI uses that no face has.
// Every other character comes in as it is drawn: every text on its way into
// a draw list, whether a widget or a painter draws it and wherever it came
// from (a program text, a plug-in's or a device's name, a file name, an
// error), is checked against the font drawing it. A size or character the
// atlas lacks marks it stale; the window builds it again and draws the frame
// anew before showing it.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct ImFont;
struct ImFontAtlas;
struct ImGuiContext;

namespace ostrel::model {
struct Session;
}

namespace ostrel::ui_shell {

enum class FontFamily : std::uint8_t { Proportional, Bold, Monospace };
inline constexpr FontFamily kFontFamilies[] = {FontFamily::Proportional, FontFamily::Bold, FontFamily::Monospace};

// "proportional", "bold", "monospace".
std::string_view font_family_name(FontFamily family);

// ---- the system's faces ----

// A font file and the index of the face inside it (collections hold more).
struct FontCandidate {
  std::string_view path;
  std::uint32_t face = 0;
};
// Files larger than this are skipped.
inline constexpr std::uint64_t kMaxFontFileBytes = 64ull * 1024 * 1024;

// The fixed candidate lists, tried in order: the regular face ("system-regular"),
// the bold face ("system-bold"), the Korean-capable last fallback
// ("system-hangul") and the face of the symbols beyond the toolkit's 16-bit
// characters ("system-symbols": the lock 🔒, folder 📁 and speaker 🔊 the
// GUI draws, and the emoji of names).
std::span<const FontCandidate> regular_font_candidates();
std::span<const FontCandidate> bold_font_candidates();
std::span<const FontCandidate> hangul_font_candidates();
std::span<const FontCandidate> symbol_font_candidates();

// A face's bytes; none stands for the toolkit's built-in face.
struct FontData {
  std::shared_ptr<const std::vector<unsigned char>> bytes;
  std::uint32_t face = 0;
};
// Fonts by name, and per family (`font_family_name`) the ordered font names:
// the first is preferred, the later ones fill in what it lacks.
struct FontDefinitions {
  std::map<std::string, FontData> font_data;
  std::map<std::string, std::vector<std::string>> families;
};

// The toolkit's own: its built-in face ("toolkit-default") for the
// proportional and the monospace family.
FontDefinitions default_font_definitions();
// The first candidate that can be read whole (files over kMaxFontFileBytes
// skipped); nothing when OSTREL_NO_SYSTEM_FONTS is set, whatever its value.
std::optional<FontData> read_first_font_file(std::span<const FontCandidate> candidates);
// The defaults with the system faces in front and the Korean face last in
// every family, and the family "bold"; the symbols face in no family.
FontDefinitions load_system_fonts();

// ---- the atlas ----

// The faces the atlas is built from (UI thread).
void install_font_definitions(FontDefinitions definitions);
// The interface scale the fonts are baked at: the toolkit's own widgets take
// 15 points, 15 times the scale in pixels. The sizes asked for so far move
// to their new pixel sizes.
void set_interface_font_scale(float scale);
// Whether a size or character has been asked for that the atlas lacks.
bool font_atlas_stale();
// Clears `atlas` and builds it with every wanted size and character, hinted
// by the FreeType builder; the proportional face at the interface size is
// its default font. Needs the toolkit's current context, whose atlas it is;
// other contexts sharing it take its fonts with `adopt_font_atlas`.
void build_font_atlas(ImFontAtlas& atlas);
// Makes the built atlas's widget face the default font of `context` when
// the context draws with that atlas (its own or shared), and notes the
// context's end: the atlas is forgotten with the context owning it.
void adopt_font_atlas(ImGuiContext& context);

// The family's face at the interface size, for the toolkit's widgets; null
// before an atlas is built for the current context.
ImFont* font_of(FontFamily family);
// The face to draw `text` with at `size` points, and the size in points to
// draw it at: the face baked at that size times the interface scale when the
// atlas has it, else the nearest one.
// The size and the characters of `text` that the face lacks go into the next
// atlas. Without a built atlas: the toolkit's current font.
struct SizedFont {
  ImFont* font = nullptr;
  float size = 0.0f;
};
SizedFont sized_font(FontFamily family, float size, std::string_view text = {});
// `sized_font` for text drawn turned a quarter: the faces hinted across the
// line as well as along it, so that the stems of the turned glyphs still
// fall on whole pixels.
SizedFont turned_font(FontFamily family, float size, std::string_view text = {});
// Characters of a text about to be shown (typed, a session's name): the
// widgets' faces will hold them, so the frame that first shows the text need
// not be drawn twice.
void note_user_text(std::string_view text);
// A character beyond the toolkit's 16 bits reaches the atlas as a character
// of the private use area standing in for it, drawn with the glyph of a
// loaded face that has it and as wide as the replacement character (what
// the toolkit measures it as). The first characters met get one (the
// symbols the GUI draws have fixed ones); the others stay U+FFFD.
inline constexpr char32_t kGlyphStandInFirst = 0xE000;
inline constexpr std::size_t kGlyphStandInCount = 1024;
// The stand-in of `c`, given out now if it has none yet; 0 when `c` is in
// the toolkit's range, no face loaded has it or none is left.
std::uint16_t glyph_stand_in(char32_t c);
// `note_user_text` for every name, comment and file name of the session.
void note_session_texts(const model::Session& session);

}  // namespace ostrel::ui_shell
