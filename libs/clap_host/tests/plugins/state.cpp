// Test plug-ins with many kinds of parameters and a state: one whose
// parameter list holds the cases the host must translate, one with 5000
// parameters.
#include <cmath>
#include <cstdio>
#include <string>
#include <iterator>
#include <limits>
#include <vector>

#include "test_plugin.hpp"

using namespace ostrel::clap_test;

namespace {

// The null ends the list, since CLAP feature arrays carry no count.
const char* const kFeatures[] = {"audio-effect", nullptr};
// One class serves both ids; its constructor compares the id to choose between the row table and
// the 5000 generated parameters.
const clap_plugin_descriptor kDescriptors[] = {
    {CLAP_VERSION_1_2_2, "ostrel.test.params", "Test Params", "Ostrel tests", "", "", "", "1.0.0", "", kFeatures},
    {CLAP_VERSION_1_2_2, "ostrel.test.many-params", "Test Many Params", "Ostrel tests", "", "", "", "1.0.0", "",
     kFeatures},
};

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::uint32_t kAuto = CLAP_PARAM_IS_AUTOMATABLE;
constexpr std::uint32_t kStep = CLAP_PARAM_IS_STEPPED;

// One parameter as the host will see it. The values go to the host unchecked, so a row can hold a
// range or default that makes no sense.
struct Row {
  clap_id id;
  const char* name;
  const char* module;
  double min, max, def;
  std::uint32_t flags;
};
// A row's position is the parameter index and also its slot in values_. Ids do not follow
// positions: id 12 stands at index 10, after id 20, so code that starts from an id has to search
// the table.
const Row kRows[] = {
    {10, "Level", "", 0, 1, 0.5, kAuto},
    {11, "Bad Range", "", 1, 0, 0.5, kAuto},
    {13, "Endless", "", 0, kInf, 0, kAuto},
    {14, "Clamp Default", "", 0, 5, 7, kAuto},
    {15, "NaN Default", "", 2, 4, kNaN, kAuto},
    {16, "Toggle", "", 0, 1, 0, kStep},
    {17, "Mode", "", 0, 3, 0, kStep},
    {18, "Enum", "", 0, 1, 0, kStep | CLAP_PARAM_IS_ENUM},
    {19, "Wide", "", 0, 200, 0, kStep},
    {20, "Offset", "", 1, 3, 1, kStep},
    {12, "", "", 0, 1, 0, kAuto},
    {21, "Cutoff", "Filter", 20, 20000, 1000, kAuto},
    {22, "Hidden", "", 0, 1, 0, CLAP_PARAM_IS_HIDDEN},
    {23, "Meter", "", 0, 1, 0, CLAP_PARAM_IS_READONLY},
};
// Opens each ordinary saved state; load compares these four bytes before it takes the value behind
// them.
constexpr char kMagic[4] = {'O', 'S', 'T', '1'};

class Params final : public TestPlugin {
 public:
  Params(const clap_host* host, const clap_plugin_descriptor* d) : TestPlugin(host, d) {
    many_ = std::strcmp(d->id, "ostrel.test.many-params") == 0;
    // One slot per row, in row order. Level (id 10) starts at 0.25 although its declared default
    // is 0.5, so a test can tell a value read from the instance from the default.
    for (const Row& r : kRows) values_.push_back(r.id == 10 ? 0.25 : r.def);
  }

  // Takes parameter changes only and leaves the audio buffers alone. A change to an id that is not
  // in kRows matches no row and has no effect.
  clap_process_status process(const clap_process& p) override {
    const std::uint32_t n = p.in_events->size(p.in_events);
    for (std::uint32_t i = 0; i < n; ++i) {
      const clap_event_header* h = p.in_events->get(p.in_events, i);
      if (h->type != CLAP_EVENT_PARAM_VALUE) continue;
      const auto* v = reinterpret_cast<const clap_event_param_value*>(h);
      for (std::size_t k = 0; k < std::size(kRows); ++k)
        if (kRows[k].id == v->param_id) values_[k] = v->value;
    }
    return CLAP_PROCESS_CONTINUE;
  }

  const void* extension(std::string_view id) override {
    if (id == CLAP_EXT_PARAMS) return &kParams;
    if (id == CLAP_EXT_STATE) return &kState;
    if (id == CLAP_EXT_AUDIO_PORTS) return &kPorts;
    return nullptr;
  }

  // The downcast holds because create() makes nothing but Params objects for this library's
  // descriptors.
  static Params* of(const clap_plugin* p) { return static_cast<Params*>(self(p)); }
  static const clap_plugin_params kParams;
  static const clap_plugin_state kState;
  static const clap_plugin_audio_ports kPorts;

  bool many_ = false;
  std::vector<double> values_;
};

// Inputs and outputs get the same answer: one stereo main port with id 0.
const clap_plugin_audio_ports Params::kPorts{
    [](const clap_plugin*, bool) -> std::uint32_t { return 1; },
    [](const clap_plugin*, std::uint32_t i, bool, clap_audio_port_info* info) {
      // For another index the && stops before fill_port, so info stays untouched.
      return i == 0 && fill_port(info, 0, 2, true);
    }};

const clap_plugin_params Params::kParams{
    [](const clap_plugin* p) -> std::uint32_t {
      return of(p)->many_ ? 5000 : static_cast<std::uint32_t>(std::size(kRows));
    },
    [](const clap_plugin* p, std::uint32_t i, clap_param_info* info) {
      if (of(p)->many_) {
        if (i >= 5000) return false;
        // Generated parameters use their index as id, so index 4999 is id 4999, named "P4999".
        const std::string name = "P" + std::to_string(i);
        fill_param(info, i, name.c_str(), 0, 1, 0);
        return true;
      }
      if (i >= std::size(kRows)) return false;
      const Row& r = kRows[i];
      fill_param(info, r.id, r.name, r.min, r.max, r.def, r.flags, r.module);
      return true;
    },
    [](const clap_plugin* p, clap_id id, double* v) {
      // Searches by id because ids and positions differ, then reads the slot of the same position
      // in values_.
      for (std::size_t k = 0; k < std::size(kRows); ++k)
        if (kRows[k].id == id) {
          *v = of(p)->values_[k];
          return true;
        }
      return false;
    },
    [](const clap_plugin*, clap_id id, double value, char* out, std::uint32_t cap) {
      static const char* const kLabels[] = {"Low", "Mid", "High"};
      // Drops the fraction, so 1.7 gives 1 and the label "Mid".
      const auto j = static_cast<std::size_t>(value);
      // Mode runs from 0 to 3 but has three labels, so its last step, 3, falls through to false
      // and the host gets no text for it.
      if (id == 17 && j < 3) {
        std::snprintf(out, cap, "%s", kLabels[j]);
        return true;
      }
      if (id == 18) {
        std::snprintf(out, cap, "%s", j == 0 ? "Off" : "On");
        return true;
      }
      return false;
    },
    nullptr,
    nullptr};

const clap_plugin_state Params::kState{
    [](const clap_plugin* p, const clap_ostream* s) {
      // A first size other than 0 replaces the normal state. With {3, 5, 0, 0} the plug-in writes
      // 3 zero bytes, then 5, and reports success.
      if (g_probe.save_writes[0] != 0) {
        // A save of the sizes the test asked for, in zeros.
        for (std::uint64_t size : g_probe.save_writes) {
          if (size == 0) break;
          const std::vector<unsigned char> zeros(size);
          // A short or failed write ends the save at once, and the later sizes are not tried.
          if (s->write(s, zeros.data(), size) != static_cast<std::int64_t>(size)) return false;
        }
        return true;
      }
      // The state is 12 bytes: the four of kMagic, then the double in values_[0], which is Level,
      // in the machine's own byte order. The other parameters are not saved.
      unsigned char bytes[12];
      std::memcpy(bytes, kMagic, 4);
      std::memcpy(bytes + 4, &of(p)->values_[0], 8);
      return s->write(s, bytes, sizeof(bytes)) == static_cast<std::int64_t>(sizeof(bytes));
    },
    [](const clap_plugin* p, const clap_istream* s) {
      unsigned char bytes[12];
      // One read has to deliver all 12 bytes; a shorter result or an error refuses the state.
      if (s->read(s, bytes, sizeof(bytes)) != static_cast<std::int64_t>(sizeof(bytes))) return false;
      // Checked before values_ is touched, so a refused state leaves Level as it was. A save made
      // of zeros through save_writes fails here.
      if (std::memcmp(bytes, kMagic, 4) != 0) return false;
      std::memcpy(&of(p)->values_[0], bytes + 4, 8);
      return true;
    }};

// The object belongs to the caller through the returned record and is freed by the record's
// destroy callback.
const clap_plugin* create(const clap_host* host, const clap_plugin_descriptor* d) {
  return (new Params(host, d))->clap();
}

}  // namespace

// Stands outside the unnamed namespace because names in there have internal linkage, and the host
// could not find clap_entry in the library.
OSTREL_TEST_ENTRY(kDescriptors, create)
