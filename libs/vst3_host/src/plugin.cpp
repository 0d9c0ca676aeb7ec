/*
 * Runs a loaded VST3 instance as a host plugin, translating between the host's plain parameter
 * values and the normalized 0..1 values VST3 uses. prepare() must succeed before process() has any
 * effect; it sizes the buffers and samples the controller's curves into tables. set_param() feeds
 * two paths: a change queue that the next process() call hands to the processor, and a shared
 * array of pending values that a state handle pushes to the controller before saving. Notes and
 * MIDI wait in queues of their own until process() splits the call into chunks. The UI handle
 * shares the locked controller state and the latency value with the plugin.
 */
#include "ostrel/vst3_host/plugin.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <limits>

#include <fmt/format.h>

#include "ostrel/platform/log.hpp"
#include "ostrel/vst3_host/registry.hpp"

namespace ostrel::vst3_host {

namespace {
using namespace ffi;
constexpr const char* kPluginTarget = "ostrel_vst3_host::plugin";
constexpr std::uint32_t kU32Max = 4294967295u;

std::uint64_t bits_of(double v) { return std::bit_cast<std::uint64_t>(v); }

// The tolerance scales with b but does not drop below one millionth, so a limit of 20000 accepts a
// difference of about 0.02.
bool close_enough(float a, float b) {
  const float tol = std::max(std::fabs(b), 1.0f) * 0.000001f;
  return std::fabs(a - b) <= tol;
}
}  // namespace

// Parses a decimal id with an optional plus sign, so "+7" gives 7. Empty text, any other character
// or a number too large gives kU32Max.
std::uint32_t vst3_param_id(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return kU32Max;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return kU32Max;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Checking after each digit keeps v within 32 bits before the next multiplication, so the
    // 64-bit value cannot wrap however long the text is.
    if (v > kU32Max) return kU32Max;
  }
  return static_cast<std::uint32_t>(v);
}

// invert_table() needs finite, strictly increasing samples: two equal neighbours would make it
// divide by zero.
bool table_rises(const ConversionTable& t) {
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (!std::isfinite(t[i])) return false;
    if (i > 0 && !(t[i] > t[i - 1])) return false;
  }
  return true;
}

double invert_table(const ConversionTable& t, double plain) {
  // The negated comparison also catches NaN, which returns 0.0 here instead of entering the
  // search.
  if (!(plain > t.front())) return 0.0;
  if (!(plain < t.back())) return 1.0;
  // The last point not above the value.
  std::size_t lo = 0, hi = t.size() - 1;
  while (hi - lo > 1) {
    const std::size_t mid = (lo + hi) / 2;
    if (t[mid] <= plain)
      lo = mid;
    else
      hi = mid;
  }
  const double frac = (plain - t[lo]) / (t[hi] - t[lo]);
  return (static_cast<double>(lo) + frac) / static_cast<double>(t.size() - 1);
}

// --- construction ---------------------------------------------------------------

Vst3Plugin::Vst3Plugin(std::unique_ptr<Vst3Instance> instance, const dsp::PluginDescriptor& descriptor)
    : descriptor_(descriptor), instance_(std::move(instance)) {
  const std::size_t n = descriptor_.params.size();
  IEditController* c = instance_->controller.get();
  param_ids_.reserve(n);
  conversions_.reserve(n);
  for (const auto& p : descriptor_.params) {
    param_ids_.push_back(vst3_param_id(p.id));
    Vst3ParamConversion conv;
    if (p.unit == dsp::ParamUnit::Toggle || p.unit == dsp::ParamUnit::Choice) {
      // The descriptor's maximum is the step count, so a Choice with max 3 maps normalized 0.5 to
      // round(1.5) = 2. The floor of 1 avoids a later division by zero.
      conv.kind = Vst3ParamConversion::Kind::Steps;
      conv.steps = std::max(static_cast<double>(p.max), 1.0);
    } else if (c != nullptr) {
      // The controller's own curve is used only if both of its ends match the descriptor's range.
      // Otherwise the conversion keeps its default kind.
      const double lo = c->normalizedParamToPlain(param_ids_.back(), 0.0);
      const double hi = c->normalizedParamToPlain(param_ids_.back(), 1.0);
      if (std::isfinite(lo) && std::isfinite(hi) && close_enough(static_cast<float>(lo), p.min) &&
          close_enough(static_cast<float>(hi), p.max))
        conv.kind = Vst3ParamConversion::Kind::Controller;
    }
    conversions_.push_back(conv);
  }
  tables_.resize(n);
  table_ok_.assign(n, 0);
  values_.resize(n);
  // Defaults go in first, because the refresh leaves a value alone when the controller is missing
  // or reports a non-finite number.
  for (std::size_t i = 0; i < n; ++i) values_[i] = descriptor_.params[i].default_value;
  refresh_values_from_controller();
  pending_ = std::make_shared<PendingValues>(n);
  for (auto& w : *pending_) w.store(kNoPending);
  latency_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  // The queues reserve their full size here and the code that appends checks the same limits, so
  // later pushes do not reallocate.
  param_capacity_ = std::min<std::size_t>(n, kQueue);
  param_changes_.reserve(param_capacity_);
  deferred_.assign(n, 0);
  deferred_value_.assign(n, 0.0);
  note_events_.reserve(kQueue);
  midi_changes_.reserve(kQueue);
  midi_map_.reserve(130);
}

Vst3Plugin::~Vst3Plugin() = default;

void Vst3Plugin::refresh_values_from_controller() {
  IEditController* c = instance_->controller.get();
  if (c == nullptr) return;
  const std::size_t n = std::min(param_ids_.size(), descriptor_.params.size());
  for (std::size_t i = 0; i < n; ++i) {
    const double norm = c->getParamNormalized(param_ids_[i]);
    if (!std::isfinite(norm)) continue;
    if (auto plain = to_plain(i, std::clamp(norm, 0.0, 1.0))) values_[i] = clamp_value(i, static_cast<float>(*plain));
  }
}

float Vst3Plugin::clamp_value(std::size_t index, float v) const { return descriptor_.params[index].clamp(v); }

std::optional<double> Vst3Plugin::to_plain(std::size_t index, double n) const {
  const auto& conv = conversions_[index];
  const auto& p = descriptor_.params[index];
  std::optional<double> out;
  switch (conv.kind) {
    case Vst3ParamConversion::Kind::Steps: out = std::round(n * conv.steps); break;
    case Vst3ParamConversion::Kind::Controller:
      if (instance_->controller) {
        const double v = instance_->controller->normalizedParamToPlain(param_ids_[index], n);
        if (std::isfinite(v)) out = v;
      }
      break;
    case Vst3ParamConversion::Kind::Linear: out = p.min + n * (double(p.max) - double(p.min)); break;
  }
  if (out && !std::isfinite(*out)) out.reset();
  return out;
}

// Real-time safe: Controller parameters go through the sampled table.
std::optional<double> Vst3Plugin::to_normalized_rt(std::size_t index, double plain) const {
  const auto& conv = conversions_[index];
  const auto& p = descriptor_.params[index];
  double n;
  if (conv.kind == Vst3ParamConversion::Kind::Steps) {
    n = conv.steps > 0 ? plain / conv.steps : 0.0;
  } else if (conv.kind == Vst3ParamConversion::Kind::Controller && table_ok_[index] && std::isfinite(plain)) {
    n = invert_table(tables_[index], plain);
  } else {
    // Also the fallback for a Controller parameter whose table has not been sampled yet or does
    // not rise.
    const double range = double(p.max) - double(p.min);
    n = range > 0 ? (plain - p.min) / range : 0.0;
  }
  if (!std::isfinite(n)) return std::nullopt;
  return std::clamp(n, 0.0, 1.0);
}

// --- prepare -------------------------------------------------------------------------

void Vst3Plugin::prepare(float rate, std::uint32_t block, std::uint32_t channels) {
  const double sr = (std::isfinite(rate) && rate > 0) ? static_cast<double>(rate) : 48000.0;
  const std::size_t b = std::clamp<std::uint32_t>(block, 1, 65536);
  channels_ = std::clamp<std::uint32_t>(channels, 1, 64);
  // process() returns at once while this is zero, so a failed setup cannot run with buffers sized
  // for an earlier one.
  max_block_ = 0;
  auto layout = setup_processing(*instance_, sr, b, channels_ == 1);
  if (layout) {
    input_buffers_ = make_bus_buffers(layout->input_channels, b);
    output_buffers_ = make_bus_buffers(layout->output_channels, b);
    has_audio_input_ = !layout->input_channels.empty() && layout->input_channels[0] > 0;
    has_audio_output_ = !layout->output_channels.empty() && layout->output_channels[0] > 0;
    has_event_input_ = layout->has_event_input;
    max_block_ = b;
    auto& proc = instance_->processor;
    latency_->store(proc ? proc->getLatencySamples() : 0);
    tail_ = proc ? proc->getTailSamples() : 0;
    midi_map_.clear();
    if (instance_->controller) {
      if (auto mapping = instance_->controller.query<IMidiMapping>()) {
        for (int16 cc = 0; cc < 130; ++cc) {
          ParamID id = 0;
          const bool ok = mapping->getMidiControllerAssignment(0, 0, cc, id) == kResultOk;
          // Unassigned controllers are stored too, so that an entry's position equals the number
          // midi_event() looks up.
          midi_map_.emplace_back(ok, id);
        }
      }
    }
  } else {
    platform::log_warn(kPluginTarget, fmt::format("{}: {}", descriptor_.id, layout.error().text()));
    latency_->store(0);
  }
  // Sample the controller's mapping here, off the audio thread.
  if (IEditController* c = instance_->controller.get()) {
    for (std::size_t i = 0; i < conversions_.size(); ++i) {
      if (conversions_[i].kind != Vst3ParamConversion::Kind::Controller) continue;
      auto& t = tables_[i];
      // Samples run evenly from exactly 0 to exactly 1, the spacing invert_table() assumes when it
      // turns a position back into a normalized value.
      for (std::size_t k = 0; k < kConversionPoints; ++k)
        t[k] = c->normalizedParamToPlain(param_ids_[i], static_cast<double>(k) / (kConversionPoints - 1));
      table_ok_[i] = table_rises(t) ? 1 : 0;
    }
  }
  // Older queued changes give way to the current values, so the first block after prepare() starts
  // the processor from them. This must follow the table sampling, because to_normalized_rt() reads
  // the tables.
  param_changes_.clear();
  std::fill(deferred_.begin(), deferred_.end(), 0);
  deferred_count_ = 0;
  for (std::size_t i = 0; i < param_capacity_; ++i)
    if (auto n = to_normalized_rt(i, values_[i])) param_changes_.push_back({param_ids_[i], *n});
}

// --- parameters -----------------------------------------------------------------------

void Vst3Plugin::queue_change(std::size_t index, double normalized) {
  const ParamID id = param_ids_[index];
  for (auto& c : param_changes_)
    if (c.id == id) {
      c.value = normalized;
      return;
    }
  if (param_changes_.size() < param_capacity_) {
    param_changes_.push_back({id, normalized});
    return;
  }
  // Full: keep it for the next block rather than losing it.
  if (!deferred_[index]) {
    deferred_[index] = 1;
    ++deferred_count_;
  }
  deferred_value_[index] = normalized;
}

// Returns false just for an unknown id. The normalized value goes to the pending array for the
// next state save and to the change queue for the next block.
bool Vst3Plugin::set_param(std::string_view id, float value) {
  std::size_t index = 0;
  const auto& params = descriptor_.params;
  while (index < params.size() && params[index].id != id) ++index;
  if (index >= params.size() || index >= param_ids_.size()) return false;
  const float v = clamp_value(index, value);
  values_[index] = v;
  const auto n = to_normalized_rt(index, v);
  if (!n) return true;
  (*pending_)[index].store(bits_of(*n), std::memory_order_release);
  queue_change(index, *n);
  return true;
}

std::optional<float> Vst3Plugin::param(std::string_view id) const {
  const auto& params = descriptor_.params;
  for (std::size_t i = 0; i < params.size() && i < values_.size(); ++i)
    if (params[i].id == id) return values_[i];
  return std::nullopt;
}

// --- notes and MIDI --------------------------------------------------------------------------

void Vst3Plugin::queue_note(Vst3NoteEvent e) {
  if (note_events_.size() >= kQueue) return;
  // Walks back from the end to keep the list sorted, stopping behind events at the same position
  // so they keep their arrival order. process() needs this order to take a prefix for each chunk.
  auto it = note_events_.end();
  while (it != note_events_.begin() && std::prev(it)->position > e.position) --it;
  note_events_.insert(it, e);
}

namespace {
// Positions are 32 bits wide. A larger offset becomes the maximum here, and process() later pulls
// it back to the last frame.
std::uint32_t saturate_position(std::uint64_t offset) { return offset > kU32Max ? kU32Max : static_cast<std::uint32_t>(offset); }
}  // namespace

void Vst3Plugin::note_on(std::uint64_t offset, std::uint8_t key, std::uint8_t velocity) {
  if (key >= 128 || !has_event_input_) return;
  queue_note({0, key, saturate_position(offset), static_cast<float>(std::min<std::uint8_t>(velocity, 127)) / 127.0f});
  held_keys_[key] = true;
}

void Vst3Plugin::note_off(std::uint64_t offset, std::uint8_t key) {
  if (key >= 128 || !has_event_input_) return;
  queue_note({1, key, saturate_position(offset), 0.0f});
  held_keys_[key] = false;
}

// The status sits in the low byte with the two data bytes above it, so 0x4007B0 is controller 7 at
// 64 and gives 64 / 127. Controllers, channel pressure and pitch bend become parameter changes
// through midi_map_, while key pressure is queued with the notes. Note-on and note-off messages
// are ignored here.
void Vst3Plugin::midi_event(std::uint64_t offset, std::uint32_t message) {
  const std::uint32_t status = message & 0xFF;
  const std::uint32_t d1 = (message >> 8) & 0x7F, d2 = (message >> 16) & 0x7F;
  const std::uint32_t pos = saturate_position(offset);
  std::size_t entry;
  double value;
  switch (status & 0xF0) {
    case 0xA0:
      if (has_event_input_) queue_note({2, static_cast<std::uint8_t>(d1), pos, static_cast<float>(d2) / 127.0f});
      return;
    case 0xB0:
      entry = d1;
      value = d2 / 127.0;
      break;
    case 0xD0:
      entry = 128;
      value = d1 / 127.0;
      break;
    case 0xE0:
      entry = 129;
      // Two 7-bit halves, low one first. The centre, 0 and 64, gives 8192 / 16383, just over 0.5.
      value = (d1 + d2 * 128.0) / 16383.0;
      break;
    default: return;
  }
  if (entry >= midi_map_.size() || !midi_map_[entry].first || midi_changes_.size() >= kQueue) return;
  midi_changes_.push_back({pos, midi_map_[entry].second, value});
}

void Vst3Plugin::all_notes_off() {
  if (!has_event_input_) return;
  for (std::uint8_t k = 0; k < 128; ++k)
    if (held_keys_[k]) {
      queue_note({1, k, 0, 0.0f});
      held_keys_[k] = false;
    }
}

// Empties the queues but keeps one note-off per key, moved to position 0. note_off() has already
// cleared held_keys_ for such a key, so all_notes_off() would miss it and the note could hang.
// With note-on 60, note-off 60 and note-on 64 queued, what remains is note-off 60 and note-off 64.
void Vst3Plugin::reset() {
  std::array<bool, 128> seen{};
  std::size_t w = 0;
  for (std::size_t r = 0; r < note_events_.size(); ++r) {
    const auto e = note_events_[r];
    if (e.kind != 1 || e.key >= 128 || seen[e.key]) continue;
    seen[e.key] = true;
    note_events_[w++] = {1, e.key, 0, 0.0f};
  }
  note_events_.resize(w);
  midi_changes_.clear();
  if (has_event_input_) all_notes_off();
  held_keys_.fill(false);
}

// --- processing -----------------------------------------------------------------------------

void Vst3Plugin::process(dsp::ChannelBuffers buffers, std::size_t frames) {
  // Works in place on the buffers, up to the shortest channel. Before a successful prepare() the
  // audio passes through unchanged.
  if (!instance_->active || max_block_ == 0) return;
  const std::size_t n = std::min(buffers.size(), channels_);
  if (n == 0) return;
  for (std::size_t c = 0; c < n; ++c) frames = std::min(frames, buffers[c].size());
  if (frames == 0) return;
  // A new latency is read by the main-thread handle, not here.
  const std::uint32_t last = static_cast<std::uint32_t>(std::min<std::size_t>(frames - 1, kU32Max));
  // Events past the end move to the last frame instead of waiting for the next call. Using one
  // bound for all keeps the notes sorted.
  for (auto& e : note_events_) e.position = std::min(e.position, last);
  for (auto& m : midi_changes_) m.position = std::min(m.position, last);

  std::size_t pos = 0;
  while (pos < frames) {
    // Setup promised the instance at most max_block_ frames, so 1000 frames with a limit of 512
    // run as 512 and 488.
    const std::size_t chunk = std::min(frames - pos, max_block_);
    const std::size_t end = pos + chunk;
    if (has_audio_input_) {
      auto& in = input_buffers_.channels[0];
      for (std::size_t c = 0; c < in.size(); ++c) {
        // A bus wider than the host buffer repeats the last host channel, so mono input reaches
        // both sides of a stereo bus.
        const auto& src = buffers[std::min(c, n - 1)];
        std::copy(src.begin() + static_cast<std::ptrdiff_t>(pos), src.begin() + static_cast<std::ptrdiff_t>(end),
                  in[c].begin());
      }
    }
    const std::uint64_t limit = std::min<std::uint64_t>(end, kU32Max);
    // The first k notes fall before the end of this chunk. Their positions stay relative to the
    // whole call, which is why pos is passed too.
    std::size_t k = 0;
    while (k < note_events_.size() && note_events_[k].position < limit) ++k;
    std::int32_t code = 0;
    auto r = process_block(*instance_, chunk, input_buffers_, output_buffers_, param_changes_, midi_changes_,
                           std::span(note_events_.data(), k), static_cast<std::uint32_t>(std::min<std::size_t>(pos, kU32Max)),
                           sample_counter_, has_transport_ ? &transport_ : nullptr, &code);
    // Parameter changes go with the first chunk and each note with the chunk that contains it, so
    // both are removed before the next one.
    param_changes_.clear();
    note_events_.erase(note_events_.begin(), note_events_.begin() + static_cast<std::ptrdiff_t>(k));
    // Compared by subtraction, because adding first could overflow the signed counter.
    sample_counter_ = sample_counter_ > std::numeric_limits<std::int64_t>::max() - static_cast<std::int64_t>(chunk)
                          ? std::numeric_limits<std::int64_t>::max()
                          : sample_counter_ + static_cast<std::int64_t>(chunk);
    // Output is copied back on success alone, so after a failure the host buffers keep their input
    // for this chunk.
    if (r) {
      if (has_audio_output_) {
        auto& out = output_buffers_.channels[0];
        const std::size_t m = out.size();
        if (n == 1 && m > 1) {
          // A mono host gets the average of the first two outputs, so a signal equal on both keeps
          // its level.
          for (std::size_t i = 0; i < chunk; ++i) buffers[0][pos + i] = (out[0][i] + out[1][i]) * 0.5f;
        } else {
          for (std::size_t c = 0; c < n; ++c) {
            const auto& src = out[std::min(c, m - 1)];
            std::copy(src.begin(), src.begin() + static_cast<std::ptrdiff_t>(chunk),
                      buffers[c].begin() + static_cast<std::ptrdiff_t>(pos));
          }
        }
      }
    } else if (auto* logger = platform::current_logger();
               logger && logger->enabled(platform::LogLevel::Debug, kPluginTarget)) {
      char text[256];
      const bool with_code = std::string_view(r.error()) == "process returned";
      const int len = with_code ? std::snprintf(text, sizeof text, "%.*s: VST3 processing: process returned %d",
                                                int(descriptor_.id.size()), descriptor_.id.data(), code)
                                : std::snprintf(text, sizeof text, "%.*s: VST3 processing: %s",
                                                int(descriptor_.id.size()), descriptor_.id.data(), r.error());
      // snprintf returns the length the full text would have had, or a negative number on error,
      // so it is held to what the buffer can contain.
      platform::log_debug(kPluginTarget, std::string_view(text, static_cast<std::size_t>(std::clamp(len, 0, 255))));
    }
    pos = end;
  }
  // Cleared after the loop, because each chunk is given the whole list together with its start
  // position.
  midi_changes_.clear();
  if (deferred_count_ > 0) {
    // param_changes_ is empty here, so waiting values move over until it is full. The loop checks
    // for room first, so queue_change() cannot defer the same value again.
    for (std::size_t i = 0; i < deferred_.size() && param_changes_.size() < param_capacity_; ++i)
      if (deferred_[i]) {
        deferred_[i] = 0;
        --deferred_count_;
        queue_change(i, deferred_value_[i]);
      }
  }
}

// --- state and editor ------------------------------------------------------------------------

std::optional<std::vector<std::uint8_t>> Vst3Plugin::save_state() {
  Vst3StateHandle handle(param_ids_, pending_, instance_->ui_shared);
  return handle.save_state();
}

// Unreadable state returns false before the values and queues here change. After a load, waiting
// changes are discarded, since sending them would overwrite what was just loaded.
bool Vst3Plugin::load_state(std::span<const std::uint8_t> state) {
  if (!read_state_blob(*instance_, state)) return false;
  refresh_values_from_controller();
  param_changes_.clear();
  std::fill(deferred_.begin(), deferred_.end(), 0);
  deferred_count_ = 0;
  for (auto& w : *pending_) w.store(kNoPending);
  return true;
}

tl::expected<void, std::string> Vst3Plugin::open_editor() {
  bool has_controller;
  {
    std::lock_guard lk(instance_->ui_shared->lock);
    has_controller = static_cast<bool>(instance_->ui_shared->controller);
  }
  if (!has_controller) return tl::unexpected(std::string("this plugin has no editor"));
  return vst3_host::open_editor(*instance_->ui_shared, descriptor_.name);
}

void Vst3Plugin::close_editor() {
  bool has_controller;
  {
    std::lock_guard lk(instance_->ui_shared->lock);
    has_controller = static_cast<bool>(instance_->ui_shared->controller);
  }
  if (has_controller) vst3_host::close_editor(*instance_->ui_shared);
}

std::unique_ptr<dsp::PluginUi> Vst3Plugin::ui_handle() {
  ComPtr<IEditController> controller;
  {
    // The copied pointer holds its own reference, so the controller stays alive for the reads
    // below, which run without the lock.
    std::lock_guard lk(instance_->ui_shared->lock);
    controller = instance_->ui_shared->controller;
  }
  if (!controller) return nullptr;
  std::unordered_map<ParamID, std::string> units_by_id;
  for (auto& r : read_param_records(controller.get())) units_by_id[r.id] = r.units;
  std::vector<std::string> units;
  for (auto id : param_ids_) {
    auto it = units_by_id.find(id);
    units.push_back(it == units_by_id.end() ? std::string() : it->second);
  }
  return std::make_unique<Vst3UiHandle>(std::move(units), param_ids_, conversions_, instance_->ui_shared,
                                        instance_->host, descriptor_, latency_);
}

std::shared_ptr<dsp::PluginState> Vst3Plugin::state_handle() {
  return std::make_shared<Vst3StateHandle>(param_ids_, pending_, instance_->ui_shared);
}

// --- handles ----------------------------------------------------------------------------------

std::optional<std::vector<std::uint8_t>> Vst3StateHandle::save_state() {
  const std::size_t n = std::min(param_ids_.size(), pending_ ? pending_->size() : 0);
  for (std::size_t i = 0; i < n; ++i) {
    // The exchange takes the value and empties the slot in one step. A value that set_param()
    // stores at the same moment is either taken now or left for the next save.
    const std::uint64_t bits = (*pending_)[i].exchange(kNoPending, std::memory_order_acq_rel);
    if (bits != kNoPending) push_param_value(*shared_, param_ids_[i], std::bit_cast<double>(bits));
  }
  return write_state_blob(*shared_);
}

Vst3UiHandle::Vst3UiHandle(std::vector<std::string> units, std::vector<std::uint32_t> param_ids,
                           std::vector<Vst3ParamConversion> conversions, std::shared_ptr<Vst3UiShared> shared,
                           HostRef<Vst3HostApplication> host, const dsp::PluginDescriptor& descriptor,
                           std::shared_ptr<std::atomic<std::uint64_t>> latency)
    : units_(std::move(units)),
      param_ids_(std::move(param_ids)),
      conversions_(std::move(conversions)),
      shared_(std::move(shared)),
      host_(std::move(host)),
      descriptor_(descriptor),
      latency_(std::move(latency)) {
  for (std::size_t i = 0; i < descriptor_.params.size(); ++i) index_by_id_[std::string(descriptor_.params[i].id)] = i;
}

// Edits left over from before are taken and thrown away, so the next take_param_changes() does not
// report them.
tl::expected<void, std::string> Vst3UiHandle::open_editor(std::string_view) {
  (void)take_param_edits(*host_);
  return vst3_host::open_editor(*shared_, descriptor_.name);
}

void Vst3UiHandle::close_editor() { vst3_host::close_editor(*shared_); }

bool Vst3UiHandle::editor_open() const { return editor_is_open(*shared_); }

std::vector<std::pair<std::string, float>> Vst3UiHandle::take_param_changes() {
  poll_editor(*shared_);
  // A latency change the plug-in announced is read here, on the main
  // thread, and published to the audio thread.
  if (host_->latency_changed.exchange(false)) {
    std::lock_guard lk(shared_->lock);
    if (shared_->processor) latency_->store(shared_->processor->getLatencySamples());
  }
  std::vector<std::pair<std::string, float>> out;
  const std::size_t limit = std::min(descriptor_.params.size(), conversions_.size());
  for (const auto& [id, n] : take_param_edits(*host_)) {
    const auto it = std::find(param_ids_.begin(), param_ids_.end(), id);
    // Edits to parameters that the descriptor leaves out have no index to report under and are
    // skipped.
    if (it == param_ids_.end()) continue;
    const std::size_t index = static_cast<std::size_t>(it - param_ids_.begin());
    if (index >= limit) continue;
    const auto& p = descriptor_.params[index];
    const auto& conv = conversions_[index];
    double plain;
    if (conv.kind == Vst3ParamConversion::Kind::Steps) {
      plain = std::round(n * conv.steps);
    } else if (conv.kind == Vst3ParamConversion::Kind::Controller) {
      auto v = normalized_to_plain_locked(*shared_, id, n);
      if (!v) continue;
      plain = *v;
    } else {
      plain = p.min + n * (double(p.max) - double(p.min));
    }
    if (!std::isfinite(plain)) continue;
    out.emplace_back(std::string(p.id), p.clamp(static_cast<float>(plain)));
  }
  return out;
}

// Counterpart of to_normalized_rt() that asks the controller through a locked helper instead of a
// sampled table, and uses the linear formula when no answer comes. The caller must have checked
// the index.
std::optional<double> Vst3UiHandle::to_normalized(std::size_t index, double plain) const {
  const auto& p = descriptor_.params[index];
  const auto& conv = conversions_[index];
  double n;
  auto linear = [&] {
    const double range = double(p.max) - double(p.min);
    return range > 0 ? (plain - p.min) / range : 0.0;
  };
  if (conv.kind == Vst3ParamConversion::Kind::Steps) {
    n = conv.steps > 0 ? plain / conv.steps : 0.0;
  } else if (conv.kind == Vst3ParamConversion::Kind::Controller) {
    auto v = plain_to_normalized_locked(*shared_, param_ids_[index], plain);
    n = v ? *v : linear();
  } else {
    n = linear();
  }
  if (!std::isfinite(n)) return std::nullopt;
  return std::clamp(n, 0.0, 1.0);
}

void Vst3UiHandle::set_param(std::string_view id, float value) {
  const auto& params = descriptor_.params;
  std::size_t index = 0;
  while (index < params.size() && params[index].id != id) ++index;
  if (index >= params.size() || index >= param_ids_.size() || index >= conversions_.size()) return;
  if (auto n = to_normalized(index, value)) set_param_on_main_thread(*shared_, param_ids_[index], *n);
}

// Gives the plug-in's own text, but just for Controller parameters whose plain range is 0..1;
// others get an empty result. The unit is added unless the text already ends with it: "440" with
// "Hz" becomes "440 Hz", while "-6.0 dB" with "db" stays as it is.
std::optional<std::string> Vst3UiHandle::value_text(std::string_view id, float value) {
  if (index_by_id_.empty()) return std::nullopt;
  const auto it = index_by_id_.find(std::string(id));
  if (it == index_by_id_.end()) return std::nullopt;
  const std::size_t index = it->second;
  if (index >= descriptor_.params.size() || index >= conversions_.size() || index >= param_ids_.size())
    return std::nullopt;
  const auto& p = descriptor_.params[index];
  if (conversions_[index].kind != Vst3ParamConversion::Kind::Controller || p.min != 0.0f || p.max != 1.0f)
    return std::nullopt;
  const auto n = to_normalized(index, value);
  if (!n) return std::nullopt;
  auto text = param_value_text(*shared_, param_ids_[index], *n);
  if (!text) return std::nullopt;
  auto trim = [](std::string_view s, bool front) {
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    if (front)
      while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return s;
  };
  const std::string_view u = index < units_.size() ? trim(units_[index], true) : std::string_view();
  if (u.empty()) return text;
  const std::string t = lower_utf8(trim(*text, false));
  const std::string lu = lower_utf8(u);
  if (t.size() >= lu.size() && t.compare(t.size() - lu.size(), lu.size(), lu) == 0) return text;
  return fmt::format("{} {}", *text, u);
}

}  // namespace ostrel::vst3_host
