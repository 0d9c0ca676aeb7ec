// How much memory one copy of a session takes: each record's own size and
// what its strings, lists and maps hold on the heap, walked the way a copy
// allocates them. Decoded audio is shared between copies and left out.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "ostrel/model/session.hpp"

namespace ostrel::model {

namespace {

// What the allocator adds to each block (its header, and rounding up).
constexpr std::size_t kBlock = 16;
// A tree node's links and colour in front of its value, as libstdc++ lays
// them out, with its block.
constexpr std::size_t kTreeNode = 32 + kBlock;
// Strings this short live inside the string object.
constexpr std::size_t kInlineString = 15;

std::size_t heap(const std::string& s) { return s.size() > kInlineString ? s.size() + 1 + kBlock : 0; }

// The records, declared ahead so that the list templates below reach them.
std::size_t heap(const Sequence& s);
std::size_t heap(const Clip& c);
std::size_t heap(const Playlist& p);
std::size_t heap(const Route& r);
std::size_t heap(const Insert& i);
std::size_t heap(const SendSlot& s);
std::size_t heap(const Mixer& m);
std::size_t heap(const AutomationLane& l);
std::size_t heap(const Track& t);
std::size_t heap(const Source& s);
std::size_t heap(const VideoSource& v);
std::size_t heap(const Bus& b);
std::size_t heap(const OutputPath& o);
std::size_t heap(const MemoryLocation& m);
std::size_t heap(const Group& g);
std::size_t heap(const ZoomToggle& z);
std::size_t heap(const EditState& e);

template <class T>
  requires std::is_trivially_copyable_v<T>
std::size_t heap(const T&) {
  return 0;
}

template <class T>
std::size_t heap(const std::optional<T>& v) {
  return v ? heap(*v) : 0;
}

template <class A, class B>
std::size_t heap(const std::pair<A, B>& p) {
  return heap(p.first) + heap(p.second);
}

// A copy reserves exactly the elements it holds.
template <class T>
std::size_t heap(const std::vector<T>& v) {
  std::size_t n = v.empty() ? 0 : v.size() * sizeof(T) + kBlock;
  if constexpr (!std::is_trivially_copyable_v<T>) {
    for (const auto& e : v) n += heap(e);
  }
  return n;
}

template <class K, class V>
std::size_t heap(const std::map<K, V>& m) {
  std::size_t n = m.size() * (kTreeNode + sizeof(std::pair<const K, V>));
  for (const auto& [k, v] : m) n += heap(k) + heap(v);
  return n;
}

template <class K>
std::size_t heap(const std::set<K>& s) {
  std::size_t n = s.size() * (kTreeNode + sizeof(K));
  for (const auto& k : s) n += heap(k);
  return n;
}

std::size_t heap(const Sequence& s) { return heap(s.notes) + heap(s.ctrls); }

std::size_t heap(const Clip& c) {
  std::size_t n = heap(c.name) + heap(c.gain_env);
  if (const auto* midi = std::get_if<MidiContent>(&c.content)) n += heap(midi->sequence);
  return n;
}

std::size_t heap(const Playlist& p) { return heap(p.name) + heap(p.clips); }
std::size_t heap(const Route& r) { return heap(r.hardware); }
std::size_t heap(const Insert& i) { return heap(i.plugin) + heap(i.params) + heap(i.preset) + heap(i.state); }
std::size_t heap(const SendSlot& s) { return heap(s.target); }

std::size_t heap(const Mixer& m) {
  return heap(m.pan) + heap(m.input) + heap(m.output) + heap(m.inserts) + heap(m.sends);
}

std::size_t heap(const AutomationLane& l) { return heap(l.param.param) + heap(l.points); }

std::size_t heap(const Track& t) {
  return heap(t.name) + heap(t.playlists) + heap(t.mixer) + heap(t.automation) + heap(t.view) + heap(t.comments) +
         heap(t.instrument) + heap(t.elastic);
}

std::size_t heap(const Source& s) { return heap(s.name) + heap(s.path); }
std::size_t heap(const VideoSource& v) { return heap(v.name) + heap(v.path) + heap(v.codec) + heap(v.offline); }
std::size_t heap(const Bus& b) { return heap(b.name); }
std::size_t heap(const OutputPath& o) { return heap(o.name); }
std::size_t heap(const MemoryLocation& m) { return heap(m.name) + heap(m.comments); }
std::size_t heap(const Group& g) { return heap(g.name) + heap(g.members) + heap(g.attributes); }
std::size_t heap(const ZoomToggle& z) { return heap(z.heights); }

std::size_t heap(const EditState& e) {
  return heap(e.selected_tracks) + heap(e.selected_clips) + heap(e.selected_sources) + heap(e.zoom_toggle) +
         heap(e.rulers) + heap(e.record_mode) + heap(e.scrolling) + heap(e.solo_mode) + heap(e.keyboard_focus) +
         heap(e.flags) + heap(e.values);
}

}  // namespace

std::uint64_t estimated_bytes(const Session& s) {
  std::size_t n = sizeof(Session) + heap(s.name) + heap(s.tempo.tempos) + heap(s.tempo.meters) +
                  heap(s.key_signatures) + heap(s.tracks) + heap(s.sources) + heap(s.videos) + heap(s.busses) +
                  heap(s.outputs) + heap(s.markers) + heap(s.groups) + heap(s.edit) + heap(s.comments) +
                  heap(s.midi_originals);
  // The audio map's nodes are copied; the audio they point to is shared.
  n += s.source_audio.size() * (kTreeNode + sizeof(std::pair<const std::uint64_t, SharedSourceAudio>));
  if (s.base_dir) n += heap(s.base_dir->native());
  return n;
}

}  // namespace ostrel::model
