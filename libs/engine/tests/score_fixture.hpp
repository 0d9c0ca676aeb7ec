#pragma once
// Sessions with MIDI for the score tests, and the outside checks of the
// written files (xmllint, a standard-library Python reading of MusicXML).
#include <string>
#include <vector>

#include "ostrel/engine/clip_edits.hpp"
#include "ostrel/model/session.hpp"
#include "ostrel/test_support/test_support.hpp"

namespace ostrel::engine::testing {

// At 120 bpm and 48000 Hz a tick lasts 25 samples.
inline constexpr std::int64_t kSamplesPerTick = 25;

inline model::Note note(std::uint8_t pitch, std::int64_t start, std::int64_t length) {
  model::Note n;
  n.pitch = pitch;
  n.velocity = 100;
  n.start = start;
  n.length = length;
  return n;
}

// Adds a track of `kind` named `name` with one MIDI clip from sample 0 that
// is `ticks` long.
inline std::uint64_t add_midi_track(model::Session& s, std::string name, std::vector<model::Note> notes,
                                    std::int64_t ticks = 3840 * 8, model::TrackKind kind = model::TrackKind::Instrument,
                                    bool muted = false) {
  const std::uint64_t track = *s.add_track(kind, model::ChannelFormat::Layout::Stereo, name);
  model::Clip clip;
  clip.id = *s.new_id();
  clip.name = std::move(name);
  clip.start = 0;
  clip.length = ticks * kSamplesPerTick;
  clip.muted = muted;
  clip.content = model::MidiContent{model::Sequence{std::move(notes), {}}};
  place_clip(s, track, std::move(clip));
  return track;
}

// The checks a notation program relies on: part ids agree, each measure's
// durations fill its time signature, ties pair up, octaves lie in 0..9.
inline const char* kMusicXmlCheck = R"PY(
import sys, xml.etree.ElementTree as ET
root = ET.parse(sys.argv[1]).getroot()
ids = [p.get('id') for p in root.find('part-list').findall('score-part')]
parts = root.findall('part')
assert ids == [p.get('id') for p in parts], ('part ids', ids)
for part in parts:
    beats = beat_type = None
    waiting = set()
    for m in part.findall('measure'):
        a = m.find('attributes')
        if a is not None and a.find('time') is not None:
            beats = int(a.findtext('time/beats'))
            beat_type = int(a.findtext('time/beat-type'))
        total = 0
        for n in m.findall('note'):
            if n.find('chord') is None:
                total += int(n.findtext('duration'))
            p = n.find('pitch')
            if p is None:
                assert not waiting, ('rest inside a tie', m.get('number'))
                continue
            octave = int(p.findtext('octave'))
            assert 0 <= octave <= 9, ('octave', octave)
            key = (p.findtext('step'), p.findtext('alter'), octave)
            ties = [t.get('type') for t in n.findall('tie')]
            tied = [t.get('type') for t in n.findall('notations/tied')]
            assert ties == tied, ('tie and tied differ', m.get('number'))
            if 'stop' in ties:
                assert key in waiting, ('stop without start', m.get('number'), key)
                waiting.discard(key)
            else:
                assert key not in waiting, ('start without stop', m.get('number'), key)
            if 'start' in ties:
                waiting.add(key)
        assert total * beat_type == beats * 16, ('measure', m.get('number'), total, beats, beat_type)
    assert not waiting, 'a tie never ends'
print('ok')
)PY";

// Runs xmllint and the Python check on a MusicXML file; an empty text when
// both pass (or when the tools are missing and oracles are not required).
inline std::string check_musicxml_file(const std::filesystem::path& file) {
  using namespace ostrel::test;
  std::string problems;
  if (have_oracle_tool("xmllint")) {
    auto r = ostrel::test::run("xmllint --noout " + shell_quote(file.string()), true);
    if (!r.ok()) problems += "xmllint: " + r.out;
  }
  if (::access(kSystemPython, X_OK) == 0) {
    const auto script = file.parent_path() / "check_musicxml.py";
    write_text(script, kMusicXmlCheck);
    const auto command = std::string(kSystemPython) + " " + shell_quote(script.string()) + " " + shell_quote(file.string());
    auto r = ostrel::test::run(command, true);
    if (!r.ok() || r.out != "ok\n") problems += "python: " + r.out;
  } else if (oracles_required()) {
    problems += "python: /usr/bin/python3 is missing";
  }
  return problems;
}

}  // namespace ostrel::engine::testing
