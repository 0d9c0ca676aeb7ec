/*
 * Turns the media reference stored in a session into a path on this system, or into a reason for
 * refusing it, by working on the text alone and never looking for the media file. Text is screened
 * for refused characters, decoded when it is a "file:" link or the byte-preserving stored form,
 * checked for other schemes, then split into components. A relative link is joined to the folder
 * of the session file and its dots are folded away. resolve_media_path wraps this for callers that
 * need an absolute path: it makes the base absolute first and turns a refusal into a message.
 */
#include "ostrel/engine/media_path.hpp"

#include <optional>
#include <vector>

#include "ostrel/platform/stored_path.hpp"
#include "ostrel/platform/utf8.hpp"

namespace fs = std::filesystem;

namespace ostrel::engine {

namespace {

bool is_sep(char c) { return c == '/' || c == '\\'; }
bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// Control characters (C0, DEL, C1) and look-alike slashes.
bool has_refused_char(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // In UTF-8 the C1 controls are 0xC2 followed by 0x80 to 0x9F, so the second byte has to be
    // tested too: C2 85 is refused while C2 A9, a printable character, passes.
    if (c == 0xC2 && i + 1 < s.size()) {
      unsigned char d = static_cast<unsigned char>(s[i + 1]);
      if (d >= 0x80 && d <= 0x9F) return true;
    }
    // substr stops at the end of the text, so a sequence cut short there just compares unequal.
    auto at = [&](std::string_view seq) { return s.substr(i, seq.size()) == seq; };
    if (at("\xE2\x88\x95") || at("\xE2\xA7\xB5") || at("\xEF\xBC\x8F") || at("\xEF\xBC\xBC")) return true;
  }
  return false;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// windows-1252 code points for 0x80..0x9F (undefined bytes map to themselves).
constexpr char16_t kCp1252[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                  0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                  0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                  0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Three bytes are enough because the caller passes only single byte values or entries of the table
// above, all below 0x10000. For example 0x20AC becomes E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Percent-decoding: each run of escapes is UTF-8 when valid as a whole,
// otherwise windows-1252 byte by byte.
std::string percent_decode(std::string_view s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    auto escape_at = [&](size_t k) {
      return k + 2 < s.size() && s[k] == '%' && hex_value(s[k + 1]) >= 0 && hex_value(s[k + 2]) >= 0;
    };
    if (escape_at(i)) {
      std::string run;
      // Neighbouring escapes are gathered before judging them, since one character may span
      // several. In "%E9t%C3%A9" the "t" splits two runs: E9 alone is not UTF-8 and is read as
      // windows-1252, while C3 A9 is valid and kept, so both give the same letter.
      while (escape_at(i)) {
        run += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
        i += 3;
      }
      if (!platform::utf8_error(run)) {
        out += run;
      } else {
        for (char ch : run) {
          unsigned char b = static_cast<unsigned char>(ch);
          // From 0xA0 up windows-1252 bytes equal their code points, and below 0x80 they are
          // ASCII, so only the 32 values between need the table.
          append_utf8(out, b >= 0x80 && b < 0xA0 ? kCp1252[b - 0x80] : b);
        }
      }
    } else {
      // A "%" without two hex digits after it is kept as an ordinary character.
      out += s[i++];
    }
  }
  return out;
}

std::vector<std::string> split_components(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  // Runs one step past the end so that the last component is flushed as well. Empty components are
  // dropped: "a//b/" gives "a" and "b", which lets callers read the first character of a part
  // without a size check.
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || is_sep(s[i])) {
      if (i > start) out.emplace_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

bool only_dots_and_blanks(std::string_view c) {
  for (char ch : c) {
    if (ch != '.' && ch != ' ') return false;
  }
  return true;
}

struct Parsed {
  bool absolute = false;  // starts at the root of this system
  std::vector<std::string> parts;
};

// The path grammar of this system, also reading "\" as a separator so that
// sessions written on Windows keep working.
tl::expected<Parsed, PathRefusal> parse_path(std::string_view s, bool strict) {
  Parsed p;
  if (s.size() >= 2 && is_sep(s[0]) && is_sep(s[1])) {
    // Network shares and the "\\?\" and "\\.\" device forms have no meaning here.
    auto parts = split_components(s);
    if (!parts.empty() && (parts[0] == "?" || parts[0] == ".")) {
      if (parts.size() >= 2 && is_ascii_alpha(parts[1][0]) && parts[1].size() == 2 && parts[1][1] == ':') {
        return tl::unexpected(PathRefusal::NotValid);  // a drive letter
      }
      // The form "\\?\UNC\server\share" is a network share spelled as a device path, so it is
      // reported as one.
      if (parts.size() >= 2 && iequals(parts[1], "UNC")) return tl::unexpected(PathRefusal::OtherComputer);
      return tl::unexpected(PathRefusal::Device);
    }
    return tl::unexpected(PathRefusal::OtherComputer);
  }
  if (!s.empty() && is_sep(s[0])) {
    if (s.size() >= 3 && s[1] == '?' && s[2] == '?' && (s.size() == 3 || is_sep(s[3]))) {
      return tl::unexpected(PathRefusal::Device);
    }
    p.absolute = true;
    s.remove_prefix(1);
  } else if (s.size() >= 2 && is_ascii_alpha(s[0]) && s[1] == ':') {
    // Drive letters name volumes of another system.
    return tl::unexpected(PathRefusal::NotValid);
  }
  p.parts = split_components(s);
  // Strict is used for links only. The base is parsed without it, so a folder named "a:b" does not
  // stop a session from opening, while the same name inside a link is refused.
  if (strict) {
    for (const auto& c : p.parts) {
      if (c == "." || c == "..") continue;
      if (only_dots_and_blanks(c) || c.find(':') != std::string::npos) return tl::unexpected(PathRefusal::NotValid);
    }
  }
  return p;
}

}  // namespace

std::string_view refusal_text(PathRefusal r) {
  switch (r) {
    case PathRefusal::OtherComputer: return "the path is on another computer";
    case PathRefusal::Device: return "the path names a device, not a file";
    case PathRefusal::NotFilePath: return "the link is not a file path";
    case PathRefusal::NotValid: return "the path is not valid";
  }
  return "the path is not valid";
}

// Only the part before the first dot or colon counts, less its trailing blanks: "nul .txt" is cut
// to "nul " and then to "nul", which matches.
bool is_reserved_device_name(std::string_view name) {
  size_t cut = name.find_first_of(".:");
  if (cut != std::string_view::npos) name = name.substr(0, cut);
  while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
  for (std::string_view fixed : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
    if (iequals(name, fixed)) return true;
  }
  if (name.size() < 4) return false;
  std::string_view head = name.substr(0, 3);
  if (!iequals(head, "COM") && !iequals(head, "LPT")) return false;
  std::string_view tail = name.substr(3);
  // Exactly one digit is accepted, so "COM1" is reserved and "COM10" is not.
  if (tail.size() == 1 && tail[0] >= '0' && tail[0] <= '9') return true;
  // The superscript digits take two bytes each in UTF-8, so the one-character test above cannot
  // match them.
  return tail == "\xC2\xB9" || tail == "\xC2\xB2" || tail == "\xC2\xB3";
}

// The base is the path of the session file, not of its folder. With base "/s/a.ostp" the link
// "../m/x.wav" is joined as s, .., m, x.wav and comes out as "/m/x.wav".
tl::expected<fs::path, PathRefusal> resolve_media_link(std::string_view stored, const fs::path& base) {
  if (stored.empty() || has_refused_char(stored)) return tl::unexpected(PathRefusal::NotValid);

  std::string text(stored);
  // A path whose bytes are not UTF-8, in the stored form that keeps them:
  // a plain path once decoded, never a link.
  const bool byte_form = stored.starts_with(platform::kStoredPathBytesPrefix);
  if (byte_form) {
    text = platform::path_from_stored_text(stored).native();
    // Checked again because decoding can bring out characters that the stored text did not show;
    // the "file:" branch repeats the test for the same reason, as "%00" passes the first one.
    if (text.empty() || has_refused_char(text)) return tl::unexpected(PathRefusal::NotValid);
  } else if (text.size() >= 5 && iequals(std::string_view(text).substr(0, 5), "file:")) {
    std::string_view rest = std::string_view(text).substr(5);
    // The query and fragment are cut before decoding, so an escaped "%23" stays part of the file
    // name instead of ending it.
    rest = rest.substr(0, rest.find_first_of("?#"));
    std::string decoded = percent_decode(rest);
    if (decoded.empty() || has_refused_char(decoded)) return tl::unexpected(PathRefusal::NotValid);
    if (decoded.size() >= 2 && is_sep(decoded[0]) && is_sep(decoded[1])) {
      size_t host_end = 2;
      while (host_end < decoded.size() && !is_sep(decoded[host_end])) ++host_end;
      std::string_view host = std::string_view(decoded).substr(2, host_end - 2);
      std::string path = decoded.substr(host_end);
      if (host.empty() || iequals(host, "localhost")) {
        if (path.empty()) return tl::unexpected(PathRefusal::NotValid);
        text = path;
      } else if (host.size() == 2 && is_ascii_alpha(host[0]) && (host[1] == ':' || host[1] == '|')) {
        return tl::unexpected(PathRefusal::NotValid);  // a drive letter
      } else {
        return tl::unexpected(PathRefusal::OtherComputer);
      }
    } else {
      text = decoded;
    }
    // "/C|/Media" and "/C:/Media" name a drive of another system.
    if (text.size() >= 3 && is_sep(text[0]) && is_ascii_alpha(text[1]) && (text[2] == ':' || text[2] == '|') &&
        (text.size() == 3 || is_sep(text[3]))) {
      return tl::unexpected(PathRefusal::NotValid);
    }
  }

  // Links of other schemes ("ftp:", "media:") are not file paths.
  if (size_t colon = text.find(':');
      !byte_form && colon != std::string::npos && colon >= 2 && is_ascii_alpha(text[0])) {
    // The colon is at index 2 or later here, so a single letter before it is left for parse_path
    // to treat as a drive. "take 1:x" has a blank and is no scheme, but the strict parse still
    // refuses its colon.
    std::string_view scheme = std::string_view(text).substr(0, colon);
    bool scheme_chars = true;
    for (char c : scheme) {
      if (!is_ascii_alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') scheme_chars = false;
    }
    if (scheme_chars) {
      return tl::unexpected(is_reserved_device_name(scheme) ? PathRefusal::Device : PathRefusal::NotFilePath);
    }
  }

  auto link = parse_path(text, true);
  if (!link) return tl::unexpected(link.error());

  std::vector<std::string> joined;
  bool absolute = link->absolute;
  if (!link->absolute) {
    if (base.empty()) {
      joined = link->parts;
    } else {
      auto b = parse_path(base.native(), false);
      if (!b) return tl::unexpected(b.error());
      absolute = b->absolute;
      joined = b->parts;
      // An empty check comes first because a base of "/" has no components to drop.
      if (!joined.empty()) joined.pop_back();  // the session file's own name
      joined.insert(joined.end(), link->parts.begin(), link->parts.end());
    }
  } else {
    joined = link->parts;
  }

  std::vector<std::string> kept;
  for (auto& c : joined) {
    if (c == ".") continue;
    if (c == "..") {
      // In a relative path kept can hold ".." only at its front, and such an entry must not be
      // cancelled by the next one: "../../a" stays as it is.
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (absolute) {
        // Climbing above the root is refused, not clamped, so "/../x" never turns into "/x".
        return tl::unexpected(PathRefusal::NotValid);
      } else {
        kept.push_back(c);
      }
      continue;
    }
    kept.push_back(std::move(c));
  }
  std::string out = absolute ? "/" : "";
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i) out += '/';
    out += kept[i];
  }
  // A relative path whose parts cancel out, such as "a/..", would otherwise give an empty path.
  if (out.empty()) out = ".";
  return fs::path(out);
}

tl::expected<fs::path, std::string> resolve_media_path(std::string_view stored, const fs::path& base) {
  fs::path b = base;
  if (!b.empty()) {
    std::error_code ec;
    fs::path abs = fs::absolute(base, ec);
    // If the absolute form cannot be had, the base is used as given, and the check on the result
    // below refuses whatever stays relative.
    if (!ec) b = abs.lexically_normal();
  }
  auto r = resolve_media_link(stored, b);
  if (!r) return tl::unexpected("not opened: " + std::string(refusal_text(r.error())));
  // Also reached when the base is empty and the link is relative.
  if (!r->is_absolute()) return tl::unexpected("not opened: " + std::string(refusal_text(PathRefusal::NotValid)));
  return *r;
}

}  // namespace ostrel::engine
