#pragma once
// The objects the host implements for plug-ins: the host application with
// its component handler, the parameter-change and event lists of each
// block, messages and attribute lists, memory streams for state, and the
// editor frame with its run loop. Each starts with one reference, owned by
// its creator.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "ostrel/vst3_host/ffi.hpp"

namespace ostrel::vst3_host {

// Reference counting shared by the host objects.
class RefCount {
 public:
  ffi::uint32 add() { return count_.fetch_add(1, std::memory_order_relaxed) + 1; }
  ffi::uint32 sub() { return count_.fetch_sub(1, std::memory_order_acq_rel) - 1; }
  ffi::uint32 value() const { return count_.load(); }

 private:
  std::atomic<ffi::uint32> count_{1};
};

class Vst3HostApplication final : public ffi::IHostApplication, public ffi::IComponentHandler {
 public:
  static constexpr std::size_t kMaxEdits = 256;
  Vst3HostApplication();

  ffi::tresult queryInterface(const ffi::TUID iid, void** obj) override;
  ffi::uint32 addRef() override { return refs_.add(); }
  ffi::uint32 release() override;

  ffi::tresult getName(ffi::String128 name) override;
  ffi::tresult createInstance(ffi::TUID cid, ffi::TUID iid, void** obj) override;

  ffi::tresult beginEdit(ffi::ParamID) override { return ffi::kResultOk; }
  ffi::tresult performEdit(ffi::ParamID id, ffi::ParamValue value) override;
  ffi::tresult endEdit(ffi::ParamID) override { return ffi::kResultOk; }
  ffi::tresult restartComponent(ffi::int32 flags) override;

  ffi::IHostApplication* host() { return this; }
  ffi::IComponentHandler* handler() { return this; }

  // The edits reported since the last call, in the order their ids first
  // appeared; the list is emptied.
  std::vector<std::pair<ffi::ParamID, double>> take_param_edits();
  std::atomic<bool> latency_changed{false};
  // The process-wide context also answers the Linux run loop.
  ffi::IRunLoop* run_loop = nullptr;

 private:
  ~Vst3HostApplication() = default;
  RefCount refs_;
  std::mutex edit_lock_;
  std::vector<std::pair<ffi::ParamID, double>> edits_;
};

class Vst3ParamQueue final : public ffi::IParamValueQueue {
 public:
  ffi::tresult queryInterface(const ffi::TUID iid, void** obj) override;
  ffi::uint32 addRef() override { return refs_.add(); }
  ffi::uint32 release() override;
  ffi::ParamID getParameterId() override { return id; }
  ffi::int32 getPointCount() override { return count; }
  ffi::tresult getPoint(ffi::int32 index, ffi::int32& sampleOffset, ffi::ParamValue& value) override;
  ffi::tresult addPoint(ffi::int32 sampleOffset, ffi::ParamValue value, ffi::int32& index) override;

  double value = 0.0;
  ffi::ParamID id = 0;
  ffi::int32 offset = 0;
  ffi::int32 count = 0;

 private:
  friend class Vst3ParamChanges;
  ~Vst3ParamQueue() = default;
  RefCount refs_;
};

class Vst3ParamChanges final : public ffi::IParameterChanges {
 public:
  static constexpr ffi::int32 kPool = 1024;
  Vst3ParamChanges();

  ffi::tresult queryInterface(const ffi::TUID iid, void** obj) override;
  ffi::uint32 addRef() override { return refs_.add(); }
  ffi::uint32 release() override;
  ffi::int32 getParameterCount() override { return used; }
  ffi::IParamValueQueue* getParameterData(ffi::int32 index) override;
  ffi::IParamValueQueue* addParameterData(const ffi::ParamID& id, ffi::int32& index) override;

  // The queue of the id in this block, taking a free one from the pool; null
  // when the pool is exhausted.
  Vst3ParamQueue* queue_for(ffi::ParamID id, ffi::int32* index);
  Vst3ParamQueue* queue(ffi::int32 i) { return queues_[static_cast<std::size_t>(i)]; }

  ffi::int32 used = 0;

 private:
  ~Vst3ParamChanges();
  RefCount refs_;
  std::vector<Vst3ParamQueue*> queues_;
};

class Vst3EventList final : public ffi::IEventList {
 public:
  static constexpr std::size_t kLimit = 1024;
  Vst3EventList();

  ffi::tresult queryInterface(const ffi::TUID iid, void** obj) override;
  ffi::uint32 addRef() override { return refs_.add(); }
  ffi::uint32 release() override;
  ffi::int32 getEventCount() override;
  ffi::tresult getEvent(ffi::int32 index, ffi::Event& e) override;
  ffi::tresult addEvent(ffi::Event& e) override;

  // The host's side; the audio thread only tries the lock (it is free there).
  std::mutex lock;
  std::vector<ffi::Event> events;  // capacity kLimit, never grown

  // Events belong to one block. The host announces each block before it
  // tries the lock; the events kept under the lock count only while they were
  // filled for the announced block, so a block whose filling found the lock
  // held delivers nothing rather than the block before it again.
  void begin_block() { block_.fetch_add(1, std::memory_order_acq_rel); }
  // Under the lock: empties events left from an earlier block and marks the
  // list as the current block's.
  void take_for_current_block();

 private:
  ~Vst3EventList() = default;
  RefCount refs_;
  std::atomic<std::uint64_t> block_{0};
  std::uint64_t filled_block_ = 0;  // under the lock
};

class Vst3AttributeList final : public ffi::IAttributeList {
 public:
  using Value = std::variant<std::int64_t, double, std::u16string, std::vector<std::uint8_t>>;
  ffi::tresult queryInterface(const ffi::TUID iid, void** obj) override;
  ffi::uint32 addRef() override { return refs_.add(); }
  ffi::uint32 release() override;
  ffi::tresult setInt(AttrID id, ffi::int64 value) override;
  ffi::tresult getInt(AttrID id, ffi::int64& value) override;
  ffi::tresult setFloat(AttrID id, double value) override;
  ffi::tresult getFloat(AttrID id, double& value) override;
  ffi::tresult setString(AttrID id, const ffi::TChar* string) override;
  ffi::tresult getString(AttrID id, ffi::TChar* string, ffi::uint32 sizeInBytes) override;
  ffi::tresult setBinary(AttrID id, const void* data, ffi::uint32 sizeInBytes) override;
  ffi::tresult getBinary(AttrID id, const void*& data, ffi::uint32& sizeInBytes) override;

 private:
  ~Vst3AttributeList() = default;
  RefCount refs_;
  std::mutex lock_;
  std::map<std::string, Value> entries_;
};

class Vst3Message final : public ffi::IMessage {
 public:
  Vst3Message();
  ffi::tresult queryInterface(const ffi::TUID iid, void** obj) override;
  ffi::uint32 addRef() override { return refs_.add(); }
  ffi::uint32 release() override;
  ffi::FIDString getMessageID() override;
  void setMessageID(ffi::FIDString id) override;
  ffi::IAttributeList* getAttributes() override { return attributes_; }

 private:
  ~Vst3Message();
  RefCount refs_;
  Vst3AttributeList* attributes_;
  std::mutex lock_;
  std::string id_;
};

class Vst3MemoryStream final : public ffi::IBStream {
 public:
  static constexpr std::int64_t kMaxBytes = 67108864;
  Vst3MemoryStream() = default;
  explicit Vst3MemoryStream(std::vector<std::uint8_t> bytes) : data_(std::move(bytes)) {}

  ffi::tresult queryInterface(const ffi::TUID iid, void** obj) override;
  ffi::uint32 addRef() override { return refs_.add(); }
  ffi::uint32 release() override;
  ffi::tresult read(void* buffer, ffi::int32 numBytes, ffi::int32* numBytesRead) override;
  ffi::tresult write(void* buffer, ffi::int32 numBytes, ffi::int32* numBytesWritten) override;
  ffi::tresult seek(ffi::int64 pos, ffi::int32 mode, ffi::int64* result) override;
  ffi::tresult tell(ffi::int64* pos) override;

  std::vector<std::uint8_t> take_bytes();
  void rewind();

 private:
  ~Vst3MemoryStream() = default;
  RefCount refs_;
  std::mutex lock_;
  std::vector<std::uint8_t> data_;
  std::int64_t position_ = 0;
};

// The Linux run loop of an editor: file descriptors and timers that the
// editor registers run from the host's frame loop (dispatch).
class Vst3RunLoop final : public ffi::IRunLoop {
 public:
  ffi::tresult queryInterface(const ffi::TUID iid, void** obj) override;
  ffi::uint32 addRef() override { return refs_.add(); }
  ffi::uint32 release() override;
  ffi::tresult registerEventHandler(ffi::IEventHandler* handler, ffi::FileDescriptor fd) override;
  ffi::tresult unregisterEventHandler(ffi::IEventHandler* handler) override;
  ffi::tresult registerTimer(ffi::ITimerHandler* handler, ffi::TimerInterval milliseconds) override;
  ffi::tresult unregisterTimer(ffi::ITimerHandler* handler) override;

  // Runs the handlers whose descriptor is readable and the timers that are
  // due; main thread.
  void dispatch(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
  std::size_t timer_count();
  std::size_t handler_count();

 private:
  ~Vst3RunLoop();
  struct Timer {
    ffi::ITimerHandler* handler;
    std::chrono::milliseconds interval;
    std::chrono::steady_clock::time_point due;
  };
  RefCount refs_;
  std::mutex lock_;
  std::vector<std::pair<ffi::IEventHandler*, int>> handlers_;
  std::vector<Timer> timers_;
};

// The frame given to an editor view; resizing goes to the host window, and
// the frame answers the run loop.
class Vst3PlugFrame final : public ffi::IPlugFrame {
 public:
  using ResizeFn = std::function<void(int width, int height)>;
  explicit Vst3PlugFrame(ResizeFn resize);
  ffi::tresult queryInterface(const ffi::TUID iid, void** obj) override;
  ffi::uint32 addRef() override { return refs_.add(); }
  ffi::uint32 release() override;
  ffi::tresult resizeView(ffi::IPlugView* view, ffi::ViewRect* newSize) override;

  Vst3RunLoop* run_loop() { return run_loop_; }

 private:
  ~Vst3PlugFrame();
  RefCount refs_;
  ResizeFn resize_;
  Vst3RunLoop* run_loop_;
};

// The context given to every factory's setHostContext: the host application
// that also answers IRunLoop, with a run loop the frame loop dispatches.
Vst3HostApplication& host_context();
Vst3RunLoop& context_run_loop();

// Width and height of an editor rectangle: non-positive becomes 1, at most
// 16384 each (32-bit differences saturate).
std::pair<int, int> editor_size(const ffi::ViewRect& r);

}  // namespace ostrel::vst3_host
