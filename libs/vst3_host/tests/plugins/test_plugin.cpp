// Small VST3 plug-ins built from our own declarations for the host's tests.
// One library offers: a gain effect with a separate controller (connection
// points, MIDI mapping, latency restarts, state), a single-object gain, an
// instrument that sounds velocity-high steps, and a class whose component
// refuses to initialise. Compile-time switches make the misbehaving
// libraries (entry fails, no factory symbol, null factory, no extended
// factory) and one whose plug-ins and vendors are named in other scripts.
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "ostrel/vst3_host/ffi.hpp"

#include <X11/Xlib.h>

using namespace ostrel::vst3_host::ffi;

namespace {

// The ids differ only in their first word, so a match needs the whole id compared. The class
// table, getControllerClassId and createInstance share these constants and must keep agreeing on
// them.
constexpr Uid kGainCid = make_uid(0x0A0BFF01, 0x11223344, 0x55667788, 0x99AABBCC);
constexpr Uid kGainControllerCid = make_uid(0x0A0BFF02, 0x11223344, 0x55667788, 0x99AABBCC);
constexpr Uid kSingleCid = make_uid(0x0A0BFF03, 0x11223344, 0x55667788, 0x99AABBCC);
constexpr Uid kSynthCid = make_uid(0x0A0BFF04, 0x11223344, 0x55667788, 0x99AABBCC);
constexpr Uid kBrokenCid = make_uid(0x0A0BFF05, 0x11223344, 0x55667788, 0x99AABBCC);
constexpr Uid kCaseCid = make_uid(0x0A0BFF06, 0x11223344, 0x55667788, 0x99AABBCC);

// Parameters of the gain: 0 gain in dB (-60..12), 1 mode (3 choices),
// 2 frequency (20..20000 Hz, logarithmic), 3 hidden, 4 bypass.
constexpr ParamID kGain = 0, kMode = 1, kFreq = 2, kHidden = 3, kBypass = 4;
// Normalized 0..1 maps linearly onto 72 dB: 0 gives -60, 0.5 gives -24, 1 gives +12. gain_norm is
// the exact inverse, so 0 dB sits at 60/72, about 0.833. Neither one clamps.
double gain_plain(double n) { return -60.0 + 72.0 * n; }
double gain_norm(double p) { return (p + 60.0) / 72.0; }
// Each equal step of n multiplies the frequency by the same factor: 0 gives 20 Hz, 0.5 gives 20
// times the square root of 1000, about 632 Hz, and 1 gives 20000 Hz.
double freq_plain(double n) { return 20.0 * std::pow(1000.0, n); }
// Inverse of freq_plain by the logarithm to base 1000. It needs p above zero; 20 gives 0 and 20000
// gives 1.
double freq_norm(double p) { return std::log(p / 20.0) / std::log(1000.0); }

std::atomic<int> g_entry_calls{0}, g_exit_calls{0};
// Shared by all gain components. getLatencySamples reports a new value at once, while the delay
// line keeps the old one until the next setActive(true) copies it.
std::atomic<std::uint32_t> g_latency{32};
std::atomic<pthread_t> g_audio_thread{};
// Kept apart from the thread id because a pthread_t has no portable value meaning "none". Until
// this is true the stored id must not be compared.
std::atomic<bool> g_audio_thread_set{false};
std::atomic<int> g_controller_calls_on_audio{0};
std::atomic<int> g_process_calls{0};
// Both ends of a connection add to the same counter, so joining component and controller in both
// directions raises it by two.
std::atomic<int> g_connects{0};
std::atomic<int> g_disconnects{0};
// Run once by the synth's next process call before it reads its events.
std::atomic<void (*)()> g_before_events{nullptr};

// Adds to the count when the calling thread is the one registered through test_set_audio_thread.
// The controller methods that matter for threading call this first; its addRef, release, connect
// and disconnect do not. Before a thread is registered nothing is counted.
void note_controller_call() {
  if (g_audio_thread_set.load() && pthread_equal(pthread_self(), g_audio_thread.load())) ++g_controller_calls_on_audio;
}

bool same(const char* a, const Uid& b) { return same_uid(a, b); }

void copy_str(char* dst, std::size_t n, const char* src) {
  // Clearing the whole field first means a source shorter than n ends in zeros and no stale bytes
  // reach the host.
  std::memset(dst, 0, n);
  std::memcpy(dst, src, std::min(std::strlen(src), n));
}
// Widens byte by byte, so it suits only ASCII sources. It stops after 127 characters to leave room
// for the terminator in a String128; the destination must have that capacity.
void copy_str16(char16_t* dst, const char* src) {
  std::size_t i = 0;
  for (; src[i] && i < 127; ++i) dst[i] = static_cast<char16_t>(src[i]);
  dst[i] = 0;
}


// The count starts at one, which belongs to whoever called new. release keeps the new count in a
// local because the object may be gone by the time it returns. The classes using this have private
// destructors, so they can only live on the heap and end through release.
#define TEST_REFCOUNT                                         \
  std::atomic<uint32> refs_{1};                               \
  uint32 addRef() override { return ++refs_; }                \
  uint32 release() override {                                 \
    const uint32 n = --refs_;                                 \
    if (n == 0) delete this;                                  \
    return n;                                                 \
  }

// --- the gain's processing, shared by the two gain classes ----------------------

struct GainDsp {
  // Held in normalized form, the same form that parameter changes and the saved state carry. It
  // starts at 0 dB, a factor of 1, so untouched audio passes at its own level.
  double gain_n = gain_norm(0.0);
  // One ring buffer per channel, for the first two channels only. Both share the write position.
  std::vector<float> delay[2];
  std::size_t write = 0;
  std::uint32_t latency = 0;

  // Allocates, so it belongs in activation and not in process. The extra slot lets a delay of
  // exactly max_latency work: the sample being written and the one read back must lie in different
  // slots. Refilling with zeros also drops audio from an earlier run.
  void setup(std::uint32_t max_latency) {
    for (auto& d : delay) d.assign(max_latency + 1, 0.0f);
    write = 0;
  }
  // Applies at most one gain change per block, at its exact sample, then copies input to output
  // times the gain. With delayed set, the first two channels also pass through the ring buffer.
  // Output channels with no matching input are fed silence.
  tresult process(ProcessData& data, bool delayed) {
    ++g_process_calls;
    // numSamples stands for "no change inside this block", since the loop below never reaches that
    // index.
    int32 change_at = data.numSamples;
    double next = gain_n;
    if (auto* changes = data.inputParameterChanges) {
      for (int32 i = 0; i < changes->getParameterCount(); ++i) {
        auto* q = changes->getParameterData(i);
        int32 off;
        double v;
        // Only the first point of a gain queue is read. If several queues carry the gain id, the
        // last one wins, because each overwrites both the offset and the value.
        if (q && q->getParameterId() == kGain && q->getPointCount() > 0 && q->getPoint(0, off, v) == kResultOk) {
          change_at = off;
          next = v;
        }
      }
    }
    // An empty output list is a valid block with nothing to render, so leave before outputs[0] is
    // touched.
    if (data.numOutputs < 1 || data.outputs[0].numChannels < 1) return kResultOk;
    const int32 chans = data.outputs[0].numChannels;
    for (int32 s = 0; s < data.numSamples; ++s) {
      // The switch comes before the factor is computed, so the sample at the offset already has
      // the new gain. With an offset of 10, samples 0 to 9 use the old value and sample 10 the new
      // one.
      if (s == change_at) gain_n = next;
      // Turns decibels into an amplitude factor: 0 dB gives 1, and -60 dB gives 0.001.
      const float g = static_cast<float>(std::pow(10.0, gain_plain(gain_n) / 20.0));
      for (int32 c = 0; c < chans; ++c) {
        // The input is read before the output is written at the same position, so a host may pass
        // the same buffer for both.
        const float in = (data.numInputs > 0 && c < data.inputs[0].numChannels) ? data.inputs[0].channelBuffers32[c][s] : 0.0f;
        float x = in;
        if (delayed && latency > 0 && c < 2) {
          auto& d = delay[c];
          d[write % d.size()] = in;
          // Adding the size before subtracting keeps the unsigned sum from going below zero, given
          // a latency no larger than the buffer. With size 1025 and latency 32, write 0 reads slot
          // 993, still silent, and write 32 reads slot 0, the first input sample.
          x = d[(write + d.size() - latency) % d.size()];
        }
        data.outputs[0].channelBuffers32[c][s] = x * g;
      }
      // Advances once per sample, after every channel has used the position. Moving it into the
      // channel loop would put left and right in different slots.
      if (delayed && latency > 0) ++write;
    }
    // A block of zero samples skips the loop entirely. A point at offset 0 then equals numSamples
    // and is applied here, so a host can flush parameters without rendering. When there was no
    // change, next is still gain_n and this does nothing.
    if (change_at == data.numSamples) gain_n = next;
    return kResultOk;
  }
};

// --- the gain component with its separate controller -------------------------------

class GainComponent final : public IComponent, public IAudioProcessor, public IConnectionPoint {
 public:
  TEST_REFCOUNT
  tresult queryInterface(const TUID iid, void** obj) override {
    // Every interface base brings its own FUnknown, so the cast has to name one. FUnknown always
    // resolves to the IComponent side, which gives callers one stable identity pointer to compare.
    if (same(iid, FUnknown::iid) || same(iid, IPluginBase::iid) || same(iid, IComponent::iid)) {
      *obj = static_cast<IComponent*>(this);
    } else if (same(iid, IAudioProcessor::iid)) {
      *obj = static_cast<IAudioProcessor*>(this);
    } else if (same(iid, IConnectionPoint::iid)) {
      *obj = static_cast<IConnectionPoint*>(this);
    } else {
      *obj = nullptr;
      return kNoInterface;
    }
    // The caller receives a reference of its own and must release it. The failure branch returns
    // earlier and leaves the count alone.
    addRef();
    return kResultOk;
  }
  // Insists on a host context, unlike the other classes here, so a host that passes null sees this
  // component fail to initialise.
  tresult initialize(FUnknown* context) override { return context ? kResultOk : kInvalidArgument; }
  tresult terminate() override { return kResultOk; }
  // Names the class the host must create next for the parameters. The value has to match the
  // controller's entry in the class table.
  tresult getControllerClassId(TUID cid) override {
    std::memcpy(cid, kGainControllerCid.data(), 16);
    return kResultOk;
  }
  tresult setIoMode(int32) override { return kResultOk; }
  int32 getBusCount(MediaType type, BusDirection) override { return type == kAudio ? 1 : 0; }
  tresult getBusInfo(MediaType type, BusDirection dir, int32 index, BusInfo& bus) override {
    if (type != kAudio || index != 0) return kInvalidArgument;
    bus = BusInfo{};
    bus.mediaType = kAudio;
    bus.direction = dir;
    bus.channelCount = 2;
    return kResultOk;
  }
  tresult getRoutingInfo(RoutingInfo&, RoutingInfo&) override { return kNotImplemented; }
  tresult activateBus(MediaType, BusDirection, int32, TBool) override { return kResultOk; }
  // Activation is the one point where the latency is taken over and the buffers are rebuilt, so a
  // changed latency needs a deactivate and activate cycle before the audio follows it. Switching
  // off leaves everything as it was.
  tresult setActive(TBool state) override {
    if (state) {
      dsp_.latency = g_latency.load();
      // 1024 is the longest delay the ring buffer can then hold, which sets the upper limit for
      // the latency.
      dsp_.setup(1024);
    }
    return kResultOk;
  }
  // The state is one raw double of 8 bytes, the normalized gain, as getState writes it. A missing
  // stream or a short read returns kResultFalse and keeps the current gain.
  tresult setState(IBStream* s) override {
    double v = 0;
    int32 got = 0;
    if (!s || s->read(&v, 8, &got) != kResultOk || got != 8) return kResultFalse;
    dsp_.gain_n = v;
    return kResultOk;
  }
  tresult getState(IBStream* s) override {
    double v = dsp_.gain_n;
    return s->write(&v, 8, nullptr);
  }
  // Takes stereo in and stereo out and refuses all else. The counts are tested first, so the
  // arrays are read only when each holds exactly one entry.
  tresult setBusArrangements(SpeakerArrangement* in, int32 n_in, SpeakerArrangement* out, int32 n_out) override {
    return (n_in == 1 && n_out == 1 && in[0] == kStereo && out[0] == kStereo) ? kResultOk : kResultFalse;
  }
  tresult getBusArrangement(BusDirection, int32 index, SpeakerArrangement& arr) override {
    if (index != 0) return kInvalidArgument;
    arr = kStereo;
    return kResultOk;
  }
  tresult canProcessSampleSize(int32 size) override { return size == kSample32 ? kResultOk : kResultFalse; }
  // Reads the shared value and not the copy in dsp_, so the host can see a new latency before the
  // component is activated again.
  uint32 getLatencySamples() override { return g_latency.load(); }
  tresult setupProcessing(ProcessSetup&) override { return kResultOk; }
  tresult setProcessing(TBool) override { return kResultOk; }
  tresult process(ProcessData& data) override { return dsp_.process(data, true); }
  uint32 getTailSamples() override { return 0; }
  tresult connect(IConnectionPoint* other) override {
    ++g_connects;
    return other ? kResultOk : kInvalidArgument;
  }
  tresult disconnect(IConnectionPoint*) override {
    ++g_disconnects;
    return kResultOk;
  }
  tresult notify(IMessage*) override { return kResultOk; }

 private:
  ~GainComponent() = default;
  GainDsp dsp_;
};

// The edit half of the gain. It has its own values and never touches the component: the host
// carries the gain across through setComponentState, and edits leave through the component
// handler. Its methods also report to note_controller_call, which shows a test whether the host
// used it from the audio thread.
class GainController final : public IEditController, public IMidiMapping, public IConnectionPoint {
 public:
  TEST_REFCOUNT
  tresult queryInterface(const TUID iid, void** obj) override {
    note_controller_call();
    if (same(iid, FUnknown::iid) || same(iid, IPluginBase::iid) || same(iid, IEditController::iid)) {
      *obj = static_cast<IEditController*>(this);
    } else if (same(iid, IMidiMapping::iid)) {
      *obj = static_cast<IMidiMapping*>(this);
    } else if (same(iid, IConnectionPoint::iid)) {
      *obj = static_cast<IConnectionPoint*>(this);
    } else {
      *obj = nullptr;
      return kNoInterface;
    }
    addRef();
    return kResultOk;
  }
  tresult initialize(FUnknown*) override { return kResultOk; }
  tresult terminate() override { return kResultOk; }
  // Reads the component's own state format, one double with the gain. A short or missing stream is
  // ignored and still answers kResultOk. The value does not enter pushed_, so only
  // setParamNormalized calls are counted there.
  tresult setComponentState(IBStream* s) override {
    note_controller_call();
    double v = 0;
    int32 got = 0;
    if (s && s->read(&v, 8, &got) == kResultOk && got == 8) values_[kGain] = v;
    return kResultOk;
  }
  // The controller's private state holds the mode alone. The gain comes by way of
  // setComponentState, so a full restore needs both streams.
  tresult setState(IBStream* s) override {
    note_controller_call();
    double v = 0;
    int32 got = 0;
    if (s && s->read(&v, 8, &got) == kResultOk && got == 8) values_[kMode] = v;
    return kResultOk;
  }
  tresult getState(IBStream* s) override {
    note_controller_call();
    double v = values_[kMode];
    return s->write(&v, 8, nullptr);
  }
  int32 getParameterCount() override {
    note_controller_call();
    return 5;
  }
  tresult getParameterInfo(int32 index, ParameterInfo& info) override {
    note_controller_call();
    if (index < 0 || index > 4) return kInvalidArgument;
    info = ParameterInfo{};
    // Index and id are the same number here, which lets the id also index titles, units and
    // values_.
    info.id = static_cast<ParamID>(index);
    static const char* titles[] = {"Gain", "Mode", "Freq", "Hidden", "Bypass"};
    // The gain's unit carries blanks on both sides, so a host has to trim it before showing it.
    static const char* units[] = {" dB ", "", "Hz", "", ""};
    copy_str16(info.title, titles[index]);
    copy_str16(info.units, units[index]);
    // A step count is one less than the number of choices: 2 means three modes at 0, 0.5 and 1,
    // and 1 means an on/off switch. Zero marks a continuous parameter.
    info.stepCount = index == kMode ? 2 : (index == kBypass ? 1 : 0);
    info.defaultNormalizedValue = index == kGain ? gain_norm(0.0) : (index == kFreq ? 0.5 : 0.0);
    info.flags = kParamCanAutomate | (index == kHidden ? kParamIsHidden : 0) | (index == kBypass ? kParamIsBypass : 0);
    return kResultOk;
  }
  // The gain text leaves its unit out while the frequency text contains it: at 0.5 they read
  // "-24.0" and "632 Hz". A host joining text and unit has to cope with both. Hidden and bypass
  // return kResultFalse, so the host must make up its own text.
  tresult getParamStringByValue(ParamID id, ParamValue n, String128 out) override {
    note_controller_call();
    char buf[64];
    if (id == kGain)
      std::snprintf(buf, sizeof buf, "%.1f", gain_plain(n));
    else if (id == kMode)
      std::snprintf(buf, sizeof buf, "%s", n < 0.25 ? "Soft" : (n < 0.75 ? "" : "Hard"));
    else if (id == kFreq)
      std::snprintf(buf, sizeof buf, "%.0f Hz", freq_plain(n));
    else
      return kResultFalse;
    copy_str16(out, buf);
    return kResultOk;
  }
  tresult getParamValueByString(ParamID, TChar*, ParamValue&) override { return kNotImplemented; }
  ParamValue normalizedParamToPlain(ParamID id, ParamValue n) override {
    note_controller_call();
    if (id == kGain) return gain_plain(n);
    // Gives the index of the choice, so 0.5 becomes 1. Rounding snaps values between steps, and
    // plainParamToNormalized halves the index to go back.
    if (id == kMode) return std::round(n * 2);
    if (id == kFreq) return freq_plain(n);
    return n;
  }
  ParamValue plainParamToNormalized(ParamID id, ParamValue p) override {
    note_controller_call();
    if (id == kGain) return gain_norm(p);
    if (id == kMode) return p / 2;
    if (id == kFreq) return freq_norm(p);
    return p;
  }
  ParamValue getParamNormalized(ParamID id) override {
    note_controller_call();
    return id < 5 ? values_[id] : 0.0;
  }
  tresult setParamNormalized(ParamID id, ParamValue v) override {
    note_controller_call();
    if (id >= 5) return kInvalidArgument;
    values_[id] = v;
    // Keeps a record of each accepted push in order, repeats included, so a test can tell how
    // often the host called. An unknown id returns before this point and leaves no trace.
    pushed_.push_back({id, v});
    return kResultOk;
  }
  tresult setComponentHandler(IComponentHandler* h) override {
    note_controller_call();
    // The new handler is retained before the old one is released. If both are the same object, the
    // other order could drop its last reference in between. Passing null only lets go of the old
    // one.
    if (h) h->addRef();
    if (handler_) handler_->release();
    handler_ = h;
    return kResultOk;
  }
  // Defined further down, because it creates a TestView and needs that class complete.
  IPlugView* createView(FIDString) override;
  // Only bus 0, channel 0 is mapped: controller 7 moves the gain and pitch bend moves the
  // frequency. Anything else returns kResultFalse with id untouched, so the result must be checked
  // before id is used.
  tresult getMidiControllerAssignment(int32 bus, int16 channel, CtrlNumber cc, ParamID& id) override {
    note_controller_call();
    if (bus != 0 || channel != 0) return kResultFalse;
    if (cc == 7) {
      id = kGain;
      return kResultOk;
    }
    if (cc == kPitchBend) {
      id = kFreq;
      return kResultOk;
    }
    return kResultFalse;
  }
  tresult connect(IConnectionPoint*) override {
    ++g_connects;
    return kResultOk;
  }
  tresult disconnect(IConnectionPoint*) override {
    ++g_disconnects;
    return kResultOk;
  }
  tresult notify(IMessage*) override { return kResultOk; }

  // Holds a counted reference, released when it is replaced and in the destructor.
  IComponentHandler* handler_ = nullptr;
  double values_[5] = {gain_norm(0.0), 0.0, 0.5, 0.0, 0.0};
  std::vector<std::pair<ParamID, double>> pushed_;

 private:
  ~GainController() {
    if (handler_) handler_->release();
  }
};

// Overwritten by createInstance for each new controller, so the hooks below act on the newest one.
// It is a plain pointer that holds no reference.
GainController* g_last_controller = nullptr;


// --- editor ---------------------------------------------------------------------
// A view that embeds one child window in the host's window and ticks a timer
// through the host's run loop.

std::atomic<int> g_timer_fires{0}, g_views_removed{0};
// Zero means no window is open; removed puts it back to that.
std::atomic<unsigned long> g_child_window{0};
std::atomic<int> g_view_width{0}, g_view_height{0};

class TestView;
TestView* g_view = nullptr;

// The view opens its own X connection and draws nothing. setFrame has to come before attached,
// since the run loop is found through the frame; removed then undoes what attached did. g_view
// lets the hooks reach the newest view.
class TestView final : public IPlugView, public ITimerHandler {
 public:
  TEST_REFCOUNT
  TestView() { g_view = this; }
  tresult queryInterface(const TUID iid, void** obj) override {
    if (same(iid, FUnknown::iid) || same(iid, IPlugView::iid)) {
      *obj = static_cast<IPlugView*>(this);
    } else if (same(iid, ITimerHandler::iid)) {
      *obj = static_cast<ITimerHandler*>(this);
    } else {
      *obj = nullptr;
      return kNoInterface;
    }
    addRef();
    return kResultOk;
  }
  tresult isPlatformTypeSupported(FIDString type) override {
    return std::strcmp(type, kPlatformTypeX11EmbedWindowID) == 0 ? kResultOk : kResultFalse;
  }
  tresult attached(void* parent, FIDString type) override {
    // Refuses before any X call is made, so a rejected parent or type leaves nothing to clean up.
    if (parent == nullptr || isPlatformTypeSupported(type) != kResultOk) return kResultFalse;
    display_ = XOpenDisplay(nullptr);
    if (display_ == nullptr) return kResultFalse;
    child_ = XCreateSimpleWindow(display_, reinterpret_cast<Window>(parent), 0, 0, 320, 200, 0, 0, 0);
    XMapWindow(display_, child_);
    // Xlib buffers its requests, and nothing here reads events that would push them out. Without
    // the flush the child window might not appear.
    XFlush(display_);
    g_child_window.store(child_);
    if (frame_ != nullptr) {
      void* loop = nullptr;
      // A successful query hands over a counted reference. It is kept in run_loop_ until removed,
      // because the same loop is needed to unregister the timer. With no run loop the view still
      // opens, just without ticks.
      if (frame_->queryInterface(uid_chars(IRunLoop::iid), &loop) == kResultOk) {
        run_loop_ = static_cast<IRunLoop*>(loop);
        run_loop_->registerTimer(this, 10);
      }
    }
    // Set by the program's end-to-end tests: the editor asks its frame for
    // a size of no height and resizes its own window to what it is told,
    // which the X server refuses; the round trip brings the error back now.
    if (const char* zero = std::getenv("OSTREL_TEST_VST3_EDITOR_ZERO_HEIGHT");
        zero != nullptr && *zero != '\0' && frame_ != nullptr) {
      ViewRect r{0, 0, 20000, 0};
      frame_->resizeView(this, &r);
      XSync(display_, False);
    }
    return kResultOk;
  }
  tresult removed() override {
    // The timer goes first, while the loop reference is still held, so no tick can arrive for a
    // view that is closing. Clearing the pointer makes a second call skip this step.
    if (run_loop_) {
      run_loop_->unregisterTimer(this);
      run_loop_->release();
      run_loop_ = nullptr;
    }
    // The window belongs to this connection and must go before the connection closes. If attached
    // never succeeded, display_ is null and there is nothing to destroy.
    if (display_) {
      XDestroyWindow(display_, child_);
      XCloseDisplay(display_);
      display_ = nullptr;
    }
    g_child_window.store(0);
    ++g_views_removed;
    return kResultOk;
  }
  tresult onWheel(float) override { return kResultOk; }
  tresult onKeyDown(char16, int16, int16) override { return kResultFalse; }
  tresult onKeyUp(char16, int16, int16) override { return kResultFalse; }
  tresult getSize(ViewRect* r) override {
    *r = ViewRect{0, 0, 320, 200};
    return kResultOk;
  }
  // Records the size the host granted, then makes the child window follow. Before attached there
  // is no display, so only the numbers are stored.
  tresult onSize(ViewRect* r) override {
    g_view_width = r->right - r->left;
    g_view_height = r->bottom - r->top;
    if (display_) {
      XResizeWindow(display_, child_, static_cast<unsigned>(g_view_width.load()), static_cast<unsigned>(g_view_height.load()));
      XFlush(display_);
    }
    return kResultOk;
  }
  tresult onFocus(TBool) override { return kResultOk; }
  tresult setFrame(IPlugFrame* frame) override {
    // Borrowed without addRef. The host must keep the frame alive, or set null, for as long as the
    // view may use it.
    frame_ = frame;
    return kResultOk;
  }
  tresult canResize() override { return kResultOk; }
  tresult checkSizeConstraint(ViewRect*) override { return kResultOk; }
  void onTimer() override { ++g_timer_fires; }
  IPlugFrame* frame_ = nullptr;

 private:
  ~TestView() {
    // A newer view may already have taken the slot, so only clear it if it still points here.
    if (g_view == this) g_view = nullptr;
  }
  Display* display_ = nullptr;
  Window child_ = 0;
  IRunLoop* run_loop_ = nullptr;
};

// Ignores the requested view name. The new view's initial reference passes to the caller.
IPlugView* GainController::createView(FIDString) { return new TestView; }

// --- single object -------------------------------------------------------------------

class SingleGain final : public IComponent, public IAudioProcessor, public IEditController {
 public:
  TEST_REFCOUNT
  tresult queryInterface(const TUID iid, void** obj) override {
    // IPluginBase is reached through both IComponent and IEditController, so a direct cast would
    // be ambiguous. Going through IComponent picks the same side that FUnknown uses.
    if (same(iid, FUnknown::iid) || same(iid, IComponent::iid)) {
      *obj = static_cast<IComponent*>(this);
    } else if (same(iid, IPluginBase::iid)) {
      *obj = static_cast<IPluginBase*>(static_cast<IComponent*>(this));
    } else if (same(iid, IAudioProcessor::iid)) {
      *obj = static_cast<IAudioProcessor*>(this);
    } else if (same(iid, IEditController::iid)) {
      *obj = static_cast<IEditController*>(this);
    } else {
      *obj = nullptr;
      return kNoInterface;
    }
    addRef();
    return kResultOk;
  }
  tresult initialize(FUnknown*) override { return kResultOk; }
  tresult terminate() override { return kResultOk; }
  // There is no second class to create. The host has to query this same object for IEditController
  // instead.
  tresult getControllerClassId(TUID) override { return kNotImplemented; }
  tresult setIoMode(int32) override { return kResultOk; }
  int32 getBusCount(MediaType type, BusDirection) override { return type == kAudio ? 1 : 0; }
  tresult getBusInfo(MediaType, BusDirection, int32, BusInfo&) override { return kNotImplemented; }
  tresult getRoutingInfo(RoutingInfo&, RoutingInfo&) override { return kNotImplemented; }
  tresult activateBus(MediaType, BusDirection, int32, TBool) override { return kResultOk; }
  tresult setActive(TBool) override { return kResultOk; }
  // Accepts up to 16 bytes of whatever it is given and keeps only how many arrived, not their
  // content.
  tresult setState(IBStream* s) override {
    std::uint8_t buf[16];
    int32 got = 0;
    s->read(buf, 16, &got);
    state_len_ = got;
    return kResultOk;
  }
  tresult getState(IBStream* s) override { return s->write(const_cast<char*>("abc"), 3, nullptr); }
  // Any layout is accepted, and the first input decides between mono and stereo. The host must
  // pass at least one input arrangement. getBusArrangement then reports that choice for both
  // directions.
  tresult setBusArrangements(SpeakerArrangement* in, int32, SpeakerArrangement* out, int32) override {
    mono_ = in[0] == kMono;
    return kResultOk;
  }
  tresult getBusArrangement(BusDirection, int32, SpeakerArrangement& arr) override {
    arr = mono_ ? kMono : kStereo;
    return kResultOk;
  }
  tresult canProcessSampleSize(int32 size) override { return size == kSample32 ? kResultOk : kResultFalse; }
  uint32 getLatencySamples() override { return 0; }
  tresult setupProcessing(ProcessSetup&) override { return kResultOk; }
  tresult setProcessing(TBool) override { return kResultOk; }
  // Undelayed processing never touches the ring buffers, so setActive has no need to call setup on
  // dsp_.
  tresult process(ProcessData& data) override { return dsp_.process(data, false); }
  uint32 getTailSamples() override { return 7; }
  tresult setComponentState(IBStream*) override {
    ++component_states_;
    return kResultOk;
  }
  int32 getParameterCount() override { return 1; }
  tresult getParameterInfo(int32 index, ParameterInfo& info) override {
    if (index != 0) return kInvalidArgument;
    info = ParameterInfo{};
    info.id = kGain;
    copy_str16(info.title, "Gain");
    copy_str16(info.units, "dB");
    info.defaultNormalizedValue = gain_norm(0.0);
    return kResultOk;
  }
  tresult getParamStringByValue(ParamID, ParamValue n, String128 out) override {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f dB", gain_plain(n));
    copy_str16(out, buf);
    return kResultOk;
  }
  tresult getParamValueByString(ParamID, TChar*, ParamValue&) override { return kNotImplemented; }
  ParamValue normalizedParamToPlain(ParamID, ParamValue n) override { return gain_plain(n); }
  ParamValue plainParamToNormalized(ParamID, ParamValue p) override { return gain_norm(p); }
  // Reads the processor's own gain. It therefore moves only once process has applied a parameter
  // change; setParamNormalized is accepted but stores nothing.
  ParamValue getParamNormalized(ParamID) override { return dsp_.gain_n; }
  tresult setParamNormalized(ParamID, ParamValue) override { return kResultOk; }
  tresult setComponentHandler(IComponentHandler* h) override {
    handler_set_ = h != nullptr;
    return kResultOk;
  }
  IPlugView* createView(FIDString) override { return nullptr; }

  int component_states_ = 0;
  bool handler_set_ = false;
  int32 state_len_ = -1;

 private:
  ~SingleGain() = default;
  GainDsp dsp_;
  bool mono_ = false;
};

// --- instrument ------------------------------------------------------------------------
// Outputs the velocity of the last note-on while any key is held, from the
// exact sample of the event.

class Synth final : public IComponent, public IAudioProcessor {
 public:
  TEST_REFCOUNT
  tresult queryInterface(const TUID iid, void** obj) override {
    if (same(iid, FUnknown::iid) || same(iid, IPluginBase::iid) || same(iid, IComponent::iid)) {
      *obj = static_cast<IComponent*>(this);
    } else if (same(iid, IAudioProcessor::iid)) {
      *obj = static_cast<IAudioProcessor*>(this);
    } else {
      *obj = nullptr;
      return kNoInterface;
    }
    addRef();
    return kResultOk;
  }
  tresult initialize(FUnknown*) override { return kResultOk; }
  tresult terminate() override { return kResultOk; }
  tresult getControllerClassId(TUID) override { return kResultFalse; }
  tresult setIoMode(int32) override { return kResultOk; }
  // No audio input, one audio output, one event input and no event output: the layout of an
  // instrument.
  int32 getBusCount(MediaType type, BusDirection dir) override {
    if (type == kAudio) return dir == kOutput ? 1 : 0;
    return dir == kInput ? 1 : 0;
  }
  tresult getBusInfo(MediaType, BusDirection, int32, BusInfo&) override { return kNotImplemented; }
  tresult getRoutingInfo(RoutingInfo&, RoutingInfo&) override { return kNotImplemented; }
  tresult activateBus(MediaType, BusDirection, int32, TBool) override { return kResultOk; }
  tresult setActive(TBool) override { return kResultOk; }
  tresult setState(IBStream*) override { return kResultOk; }
  tresult getState(IBStream* s) override { return s->write(const_cast<char*>("abc"), 3, nullptr); }
  tresult setBusArrangements(SpeakerArrangement*, int32, SpeakerArrangement*, int32) override { return kResultOk; }
  tresult getBusArrangement(BusDirection, int32, SpeakerArrangement& arr) override {
    arr = kStereo;
    return kResultOk;
  }
  tresult canProcessSampleSize(int32 size) override { return size == kSample32 ? kResultOk : kResultFalse; }
  uint32 getLatencySamples() override { return 0; }
  tresult setupProcessing(ProcessSetup&) override { return kResultOk; }
  tresult setProcessing(TBool) override { return kResultOk; }
  tresult process(ProcessData& data) override {
    // exchange takes the hook and clears it in one step, so it runs exactly once. Running it
    // before the queue is read lets a test act at the point where the host has already prepared
    // the block.
    if (auto before = g_before_events.exchange(nullptr)) before();
    // A fixed array on the stack keeps allocation out of the audio path. Events past the 64th are
    // ignored, and a failed getEvent leaves n alone, so the next event reuses that slot.
    Event events[64];
    int32 n = 0;
    if (data.inputEvents)
      for (int32 i = 0; i < data.inputEvents->getEventCount() && n < 64; ++i)
        if (data.inputEvents->getEvent(i, events[n]) == kResultOk) ++n;
    int32 next = 0;
    for (int32 s = 0; s < data.numSamples; ++s) {
      // Takes all events due at or before this sample, which relies on the list being sorted by
      // offset. For a note-on at offset 10, samples 0 to 9 keep the earlier output and sample 10
      // is the first with the new level.
      while (next < n && events[next].sampleOffset <= s) {
        const Event& e = events[next++];
        if (e.type == kNoteOnEvent) {
          // The mask keeps any pitch inside the 128 entries: 128 wraps to 0 and -1 to 127.
          // Note-off uses the same mask, so the two always meet at the same key.
          held_[e.noteOn.pitch & 127] = true;
          level_ = e.noteOn.velocity;
        } else if (e.type == kNoteOffEvent) {
          held_[e.noteOff.pitch & 127] = false;
        }
      }
      // Silence starts only when the last key is up. With two keys held, letting go of the newer
      // one keeps its velocity sounding, because level_ changes only on a note-on.
      bool any = false;
      for (bool h : held_) any = any || h;
      for (int32 c = 0; c < data.outputs[0].numChannels; ++c) data.outputs[0].channelBuffers32[c][s] = any ? level_ : 0.0f;
    }
    return kResultOk;
  }
  uint32 getTailSamples() override { return 0; }

 private:
  ~Synth() = default;
  bool held_[128] = {};
  float level_ = 0;
};

// Can be created and queried like any component, then fails in initialize, so the host has to
// release it and report the failure without going further.
class Broken final : public IComponent {
 public:
  TEST_REFCOUNT
  tresult queryInterface(const TUID iid, void** obj) override {
    if (same(iid, FUnknown::iid) || same(iid, IComponent::iid)) {
      addRef();
      *obj = static_cast<IComponent*>(this);
      return kResultOk;
    }
    *obj = nullptr;
    return kNoInterface;
  }
  tresult initialize(FUnknown*) override { return kResultFalse; }
  tresult terminate() override { return kResultOk; }
  tresult getControllerClassId(TUID) override { return kResultFalse; }
  tresult setIoMode(int32) override { return kResultOk; }
  int32 getBusCount(MediaType, BusDirection) override { return 0; }
  tresult getBusInfo(MediaType, BusDirection, int32, BusInfo&) override { return kNotImplemented; }
  tresult getRoutingInfo(RoutingInfo&, RoutingInfo&) override { return kNotImplemented; }
  tresult activateBus(MediaType, BusDirection, int32, TBool) override { return kResultOk; }
  tresult setActive(TBool) override { return kResultOk; }
  tresult setState(IBStream*) override { return kResultOk; }
  tresult getState(IBStream*) override { return kResultOk; }

 private:
  ~Broken() = default;
};

// --- factory -----------------------------------------------------------------------------

struct ClassEntry {
  // The strings are literals that last as long as the library, so the entries own nothing.
  Uid cid;
  const char* category;
  const char* name;
  const char* sub_categories;
  const char* vendor;
};

#ifdef OSTREL_TEST_SCRIPT_NAMES
// The same plug-ins named and sold in other scripts, for the GUI's lists.
const ClassEntry kClasses[] = {
    {kGainCid, kAudioEffectClass, "Ωμέγα Gain", "Fx|Dynamics", "Ηχοτεχνία"},
    {kGainControllerCid, kComponentControllerClass, "Ωμέγα Gain Controller", "", ""},
    {kSingleCid, kAudioEffectClass, "Эхо Бас", "Fx|Delay", "Звукоцех"},
    {kSynthCid, kAudioEffectClass, "ベース シンセ", "Instrument|Synth", "東京オーディオ"},
};
#else
// The entries include awkward cases for a scanner: a blank sub-category between two bars, a vendor
// made only of blanks, and a category spelled in lower case. The last entry is listed but has no
// branch in createInstance, so asking for it gives kInvalidArgument.
const ClassEntry kClasses[] = {
    {kGainCid, kAudioEffectClass, "Test Gain", "Fx|Dynamics", ""},
    {kGainControllerCid, kComponentControllerClass, "Test Gain Controller", "", ""},
    {kSingleCid, kAudioEffectClass, "test single", "Fx| |Delay", "   "},
    {kSynthCid, kAudioEffectClass, "Test Synth", "Instrument|Synth", "Synth Maker"},
    {kBrokenCid, kAudioEffectClass, "", "Fx", ""},
    {kCaseCid, "audio module class", "Wrong Case", "Fx", ""},
};
#endif

// One static object serves the whole library. The reference count is kept, but reaching zero
// deletes nothing, since the storage is not from new. createInstance matches ids by hand, so a new
// class needs both a table entry and a branch there.
class Factory final : public IPluginFactory3 {
 public:
  uint32 addRef() override { return ++refs_; }
  uint32 release() override { return --refs_; }
  tresult queryInterface(const TUID iid, void** obj) override {
    bool ok = same(iid, FUnknown::iid) || same(iid, IPluginFactory::iid);
#ifndef OSTREL_TEST_FACTORY1
    // With OSTREL_TEST_FACTORY1 defined, the newer interfaces are denied and the host has to
    // manage with the base one, which knows no vendor, version or sub-categories per class.
    ok = ok || same(iid, IPluginFactory2::iid) || same(iid, IPluginFactory3::iid);
#endif
    if (!ok) {
      *obj = nullptr;
      return kNoInterface;
    }
    addRef();
    *obj = static_cast<IPluginFactory3*>(this);
    return kResultOk;
  }
  tresult getFactoryInfo(PFactoryInfo* info) override {
    *info = PFactoryInfo{};
    copy_str(info->vendor, sizeof info->vendor, "Ostrel Tests");
    return kResultOk;
  }
  // Taken from the table itself, so it stays right in both builds, and the range checks below
  // follow it.
  int32 countClasses() override { return static_cast<int32>(sizeof kClasses / sizeof kClasses[0]); }
  tresult getClassInfo(int32 index, PClassInfo* info) override {
    if (index < 0 || index >= countClasses()) return kInvalidArgument;
    const auto& c = kClasses[index];
    *info = PClassInfo{};
    std::memcpy(info->cid, c.cid.data(), 16);
    info->cardinality = 0x7FFFFFFF;
    copy_str(info->category, sizeof info->category, c.category);
    copy_str(info->name, sizeof info->name, c.name);
    return kResultOk;
  }
  tresult getClassInfo2(int32 index, PClassInfo2* info) override {
    if (index < 0 || index >= countClasses()) return kInvalidArgument;
    const auto& c = kClasses[index];
    *info = PClassInfo2{};
    std::memcpy(info->cid, c.cid.data(), 16);
    copy_str(info->category, sizeof info->category, c.category);
    copy_str(info->name, sizeof info->name, c.name);
    copy_str(info->subCategories, sizeof info->subCategories, c.sub_categories);
    copy_str(info->vendor, sizeof info->vendor, c.vendor);
    copy_str(info->version, sizeof info->version, "1.2.3");
    copy_str(info->sdkVersion, sizeof info->sdkVersion, "VST 3.7");
    return kResultOk;
  }
  // Refusing this sends the host back to getClassInfo2 for the names, whose text comes from 8-bit
  // strings.
  tresult getClassInfoUnicode(int32, PClassInfoW*) override { return kNotImplemented; }
  tresult setHostContext(FUnknown* context) override {
    // What an editor toolkit looks for: the host's run loop.
    void* loop = nullptr;
    if (context && context->queryInterface(uid_chars(IRunLoop::iid), &loop) == kResultOk && loop) {
      context_run_loop = 1;
      // Only the presence of a run loop matters, so the reference is given back at once. The flag
      // stays set through later calls, even with a null context.
      static_cast<IRunLoop*>(loop)->release();
    }
    return kResultOk;
  }
  int context_run_loop = 0;
  // Creates the object, then asks it for the wanted interface. obj is cleared first, so every
  // failing path leaves it null.
  tresult createInstance(FIDString cid, FIDString iid, void** obj) override {
    *obj = nullptr;
    FUnknown* made = nullptr;
    if (same(cid, kGainCid))
      made = static_cast<IComponent*>(new GainComponent);
    else if (same(cid, kGainControllerCid)) {
      auto* c = new GainController;
      g_last_controller = c;
      made = static_cast<IEditController*>(c);
    } else if (same(cid, kSingleCid))
      made = static_cast<IComponent*>(new SingleGain);
    else if (same(cid, kSynthCid))
      made = static_cast<IComponent*>(new Synth);
    else if (same(cid, kBrokenCid))
      made = static_cast<IComponent*>(new Broken);
    if (made == nullptr) return kInvalidArgument;
    const tresult r = made->queryInterface(iid, obj);
    // The object began with one reference and a successful query added another, so this leaves
    // exactly the caller's. If the query failed, this was the last one and the object is deleted.
    made->release();
    return r;
  }

 private:
  std::atomic<uint32> refs_{1};
};

// Starts with one reference of its own, so a host that balances its calls never brings the count
// to zero.
Factory g_factory;

}  // namespace

extern "C" {

__attribute__((visibility("default"))) bool ModuleEntry(void*) {
  // Counted before the result is chosen, so a refused entry shows up in test_entry_calls too.
  ++g_entry_calls;
#ifdef OSTREL_TEST_ENTRY_FAILS
  return false;
#else
  return true;
#endif
}

__attribute__((visibility("default"))) bool ModuleExit() {
  ++g_exit_calls;
  return true;
}

#ifndef OSTREL_TEST_NO_FACTORY
__attribute__((visibility("default"))) IPluginFactory* GetPluginFactory() {
#ifdef OSTREL_TEST_NULL_FACTORY
  return nullptr;
#else
  // Each call hands out a new reference, which the caller must release.
  g_factory.addRef();
  return &g_factory;
#endif
}
#endif

// Hooks the tests read through dlsym.
__attribute__((visibility("default"))) int test_entry_calls() { return g_entry_calls.load(); }
__attribute__((visibility("default"))) int test_exit_calls() { return g_exit_calls.load(); }
__attribute__((visibility("default"))) int test_connects() { return g_connects.load(); }
__attribute__((visibility("default"))) int test_disconnects() { return g_disconnects.load(); }
// Changes what components report, without telling the host. Follow it with test_restart to make
// the host ask again.
__attribute__((visibility("default"))) void test_set_latency(unsigned v) { g_latency.store(v); }
// Has to be called on the audio thread itself, since it records the caller. The id is stored
// before the flag, so a reader that sees the flag also sees a valid id.
__attribute__((visibility("default"))) void test_set_audio_thread() {
  g_audio_thread.store(pthread_self());
  g_audio_thread_set.store(true);
}
__attribute__((visibility("default"))) void test_before_next_events(void (*f)()) { g_before_events.store(f); }
__attribute__((visibility("default"))) int test_controller_calls_on_audio() { return g_controller_calls_on_audio.load(); }
// The last controller made: report an edit or a latency change as its editor would.
__attribute__((visibility("default"))) void test_perform_edit(unsigned id, double v) {
  // Goes straight to performEdit, with no begin or end of the gesture around it. It does nothing
  // until a controller exists and the host has given it a handler.
  if (g_last_controller && g_last_controller->handler_) g_last_controller->handler_->performEdit(id, v);
}
__attribute__((visibility("default"))) void test_restart(int flags) {
  if (g_last_controller && g_last_controller->handler_) g_last_controller->handler_->restartComponent(flags);
}
__attribute__((visibility("default"))) int test_pushed_count() {
  // -1 tells "no controller yet" apart from 0, a controller that has received no pushes.
  return g_last_controller ? static_cast<int>(g_last_controller->pushed_.size()) : -1;
}
__attribute__((visibility("default"))) int test_context_run_loop() { return g_factory.context_run_loop; }
__attribute__((visibility("default"))) int test_timer_fires() { return g_timer_fires.load(); }
__attribute__((visibility("default"))) int test_views_removed() { return g_views_removed.load(); }
__attribute__((visibility("default"))) unsigned long test_child_window() { return g_child_window.load(); }
__attribute__((visibility("default"))) int test_view_width() { return g_view_width.load(); }
// The open view asks its frame for a new size, as an editor does.
__attribute__((visibility("default"))) int test_view_resize(int w, int h) {
  // -100 marks that no view or frame is there, so the test can tell it from the frame's own answer
  // returned below.
  if (g_view == nullptr || g_view->frame_ == nullptr) return -100;
  ViewRect r{0, 0, w, h};
  return g_view->frame_->resizeView(g_view, &r);
}
__attribute__((visibility("default"))) double test_controller_value(unsigned id) {
  // Reads the array directly and not through getParamNormalized, so looking at a value never adds
  // to the audio-thread count. -1 lies outside the normalized range and means there is no such
  // value.
  return g_last_controller && id < 5 ? g_last_controller->values_[id] : -1.0;
}
}
