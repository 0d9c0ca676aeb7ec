// The objects the host hands to plug-ins, called through their interfaces
// as a plug-in would.
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "ostrel/vst3_host/com_ptr.hpp"
#include "ostrel/vst3_host/host_objects.hpp"

namespace host_objects_test {

using namespace ostrel::vst3_host;
using namespace ostrel::vst3_host::ffi;

namespace {
// Takes over the reference a new object starts with, or one handed out by a call, without adding
// another. The ComPtr then gives it back at the end of the test.
template <class T>
ComPtr<T> own(T* p) {
  return ComPtr<T>::adopt(p);
}
}  // namespace

TEST(Vst3HostObjects, HostApplicationIsOneObjectWithTwoInterfaces) {
  auto host = own(new Vst3HostApplication);
  IHostApplication* app = host->host();
  void* out = nullptr;
  ASSERT_EQ(app->queryInterface(uid_chars(IComponentHandler::iid), &out), kResultOk);
  EXPECT_EQ(out, static_cast<IComponentHandler*>(host.get()));
  auto* handler = static_cast<IComponentHandler*>(out);
  ASSERT_EQ(handler->queryInterface(uid_chars(FUnknown::iid), &out), kResultOk);
  // Asking any interface for FUnknown must give the same pointer: COM uses it to tell whether two
  // interfaces belong to one object.
  EXPECT_EQ(out, app);
  EXPECT_EQ(app->queryInterface(uid_chars(IEventList::iid), &out), kNoInterface);
  // A refused query clears the output, which still held the pointer from the query before.
  EXPECT_EQ(out, nullptr);
  // The ComPtr holds one reference and the two successful queries added two, so the releases
  // return 2 and then 1. The refused query added none, and the last reference stays with host.
  EXPECT_EQ(handler->release(), 2u);
  EXPECT_EQ(app->release(), 1u);

  String128 name{};
  ASSERT_EQ(app->getName(name), kResultOk);
  EXPECT_EQ(std::u16string(name), u"Ostrel");
  EXPECT_EQ(app->getName(nullptr), kInvalidArgument);

  TUID msg, attr, other;
  std::memcpy(msg, IMessage::iid.data(), 16);
  std::memcpy(attr, IAttributeList::iid.data(), 16);
  std::memcpy(other, IEventList::iid.data(), 16);
  // A non-null junk value, so the check for null below proves that the failed call wrote to it.
  out = reinterpret_cast<void*>(1);
  // The class id and the interface id must name the same type: a message asked for as an attribute
  // list is refused, and so is a type the host does not make.
  EXPECT_EQ(app->createInstance(msg, attr, &out), kResultFalse);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(app->createInstance(other, other, &out), kResultFalse);
  EXPECT_EQ(app->createInstance(nullptr, msg, &out), kInvalidArgument);
  ASSERT_EQ(app->createInstance(msg, msg, &out), kResultOk);
  auto message = own(static_cast<IMessage*>(out));
  EXPECT_STREQ(message->getMessageID(), "");
  message->setMessageID("hello");
  EXPECT_STREQ(message->getMessageID(), "hello");
  message->setMessageID(nullptr);
  // A null id resets the message to the empty string, so getMessageID gives a readable string here
  // too.
  EXPECT_STREQ(message->getMessageID(), "");
  EXPECT_NE(message->getAttributes(), nullptr);
}

// Mend (issue 40): a latency restart is read on the main thread and published for the audio side.
TEST(Vst3HostObjects, EditsKeepOneValuePerParameterAndRestartsMarkLatency) {
  auto host = own(new Vst3HostApplication);
  IComponentHandler* h = host->handler();
  h->performEdit(7, NAN);
  h->performEdit(7, 1.7);
  h->performEdit(3, 0.25);
  h->performEdit(7, 0.5);
  // Parameter 7 keeps the place of its first edit and the value of its last, so it comes before 3
  // although 0.5 arrived after 3's edit. Neither the NaN nor the out-of-range 1.7 shows in the
  // result.
  EXPECT_EQ(host->take_param_edits(), (std::vector<std::pair<ParamID, double>>{{7, 0.5}, {3, 0.25}}));
  EXPECT_TRUE(host->take_param_edits().empty());
  for (ParamID i = 0; i < 300; ++i) h->performEdit(i, 0.1);
  // 300 different parameters are edited, but no more than kMaxEdits are kept; the surplus is
  // dropped.
  EXPECT_EQ(host->take_param_edits().size(), Vst3HostApplication::kMaxEdits);
  h->restartComponent(0x1);
  EXPECT_FALSE(host->latency_changed.load());
  // 0x9 is 0x1 with the bit 0x8 added. As 0x1 alone left the flag unset, it is that bit that marks
  // the latency, whatever other bits come with it.
  h->restartComponent(0x9);
  EXPECT_TRUE(host->latency_changed.load());
}

TEST(Vst3HostObjects, ParameterChangesPoolAndSinglePointQueues) {
  auto changes = own(new Vst3ParamChanges);
  IParameterChanges* pc = changes.get();
  int32 index = -1;
  IParamValueQueue* q = pc->addParameterData(42, index);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(index, 0);
  int32 again = -1;
  // A parameter already present gives back its existing queue and index, so one parameter never
  // takes two places in the pool.
  EXPECT_EQ(pc->addParameterData(42, again), q);
  EXPECT_EQ(again, 0);
  int32 point = -1;
  q->addPoint(5, 0.25, point);
  q->addPoint(9, 0.75, point);
  // A queue holds a single point: the one at offset 9 replaced the one at offset 5, and index 1 is
  // out of range.
  EXPECT_EQ(q->getPointCount(), 1);
  int32 offset;
  double value;
  ASSERT_EQ(q->getPoint(0, offset, value), kResultOk);
  EXPECT_EQ(offset, 9);
  EXPECT_EQ(value, 0.75);
  EXPECT_EQ(q->getPoint(1, offset, value), kInvalidArgument);
  // Together with parameter 42 these 1023 fill the pool of 1024. The next new parameter gets null
  // instead of making the pool grow.
  for (ParamID id = 1000; id < 1000 + 1023; ++id) ASSERT_NE(pc->addParameterData(id, index), nullptr);
  EXPECT_EQ(pc->getParameterCount(), 1024);
  EXPECT_EQ(pc->addParameterData(5, index), nullptr) << "the 1025th parameter";
  EXPECT_EQ(pc->getParameterData(1024), nullptr);
  EXPECT_EQ(pc->getParameterData(-1), nullptr);
}

TEST(Vst3HostObjects, EventListsOnlyTryTheirLock) {
  auto list = own(new Vst3EventList);
  IEventList* el = list.get();
  Event e{};
  e.type = kNoteOnEvent;
  for (int i = 0; i < 1024; ++i) ASSERT_EQ(el->addEvent(e), kResultOk);
  // The list is full at 1024 events; a further one is refused and the count stays as it was.
  EXPECT_EQ(el->addEvent(e), kResultFalse);
  EXPECT_EQ(el->getEventCount(), 1024);
  EXPECT_EQ(el->getEvent(1024, e), kInvalidArgument);
  EXPECT_EQ(el->getEvent(-1, e), kInvalidArgument);
  // Held to the end of the test. It is declared after list, so it is released before the list is
  // destroyed.
  std::lock_guard held(list->lock);
  int32 count = -1;
  // The starting values are the opposite of the expected ones, so the checks pass only if the
  // thread's calls really ran.
  tresult add = kResultOk, get = kResultOk;
  // The plug-in's calls come from another thread and must not wait.
  std::thread([&] {
    count = el->getEventCount();
    add = el->addEvent(e);
    get = el->getEvent(0, e);
  }).join();
  // While the lock is taken the list answers as if it were empty, although 1024 events are stored,
  // and a new event is dropped.
  EXPECT_EQ(count, 0);
  EXPECT_EQ(add, kResultFalse);
  EXPECT_EQ(get, kInvalidArgument);
}

TEST(Vst3HostObjects, AttributeLists) {
  auto list = own(new Vst3AttributeList);
  IAttributeList* a = list.get();
  EXPECT_EQ(a->setInt(nullptr, 1), kInvalidArgument);
  a->setInt("n", 5);
  a->setFloat("n", 2.5);  // replaces
  std::int64_t i = 0;
  double f = 0;
  // A key holds one value of one type: setting a float replaced the integer, so reading an integer
  // now fails.
  EXPECT_EQ(a->getInt("n", i), kResultFalse);
  EXPECT_EQ(a->getFloat("n", f), kResultOk);
  EXPECT_EQ(f, 2.5);
  const char16_t text[] = u"abcdefgh";
  a->setString("s", text);
  char16_t buf[8];
  // The size counts bytes, not characters. Two bytes hold only the terminator, 10 bytes hold
  // "abcd" and the terminator, and one byte cannot hold even that, so it is an invalid argument.
  EXPECT_EQ(a->getString("s", buf, 2), kResultOk);
  EXPECT_EQ(buf[0], 0);
  EXPECT_EQ(a->getString("s", buf, 10), kResultOk);
  EXPECT_EQ(std::u16string(buf), u"abcd");
  EXPECT_EQ(a->getString("s", buf, 1), kInvalidArgument);
  // This is 256 MiB plus one byte. The size has to be refused before anything is copied, as the
  // buffer passed is only two bytes long.
  EXPECT_EQ(a->setBinary("b", "x", 268435457u), kOutOfMemory);
  // A null pointer with a size of 10 is stored as an empty value, so reading it succeeds and sets
  // size from 99 to 0.
  EXPECT_EQ(a->setBinary("b", nullptr, 10), kResultOk);
  const void* data = nullptr;
  std::uint32_t size = 99;
  ASSERT_EQ(a->getBinary("b", data, size), kResultOk);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(a->getBinary("missing", data, size), kResultFalse);
}

TEST(Vst3HostObjects, MemoryStreams) {
  auto s = own(new Vst3MemoryStream);
  IBStream* st = s.get();
  char bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  int32 n = 0;
  ASSERT_EQ(st->write(bytes, 8, &n), kResultOk);
  EXPECT_EQ(n, 8);
  std::int64_t pos = 0;
  st->seek(6, kIBSeekSet, &pos);
  // Starting at 6 in 8 bytes of data, the write replaces two bytes and adds two, which leaves 1 2
  // 3 4 5 6 1 2 3 4.
  st->write(bytes, 4, nullptr);  // overwrites the tail and extends
  st->tell(&pos);
  EXPECT_EQ(pos, 10);
  EXPECT_EQ(st->seek(0, 3, &pos), kInvalidArgument);
  // Positions outside the data are clamped, not refused: -5 becomes 0, and ten past the end stays
  // at the end.
  st->seek(-5, kIBSeekSet, &pos);
  EXPECT_EQ(pos, 0);
  st->seek(10, kIBSeekEnd, &pos);
  EXPECT_EQ(pos, 10);
  st->seek(2, kIBSeekSet, nullptr);
  char out[16] = {};
  st->read(out, 100, &n);
  // From position 2 only 8 of the 100 bytes asked for are left. The first is 3, and the fifth is
  // the 1 written over the old 7.
  EXPECT_EQ(n, 8);
  EXPECT_EQ(out[0], 3);
  EXPECT_EQ(out[4], 1);
  EXPECT_EQ(st->tell(nullptr), kInvalidArgument);
  // Growing past 64 MiB is refused and leaves the stream as it was.
  st->seek(Vst3MemoryStream::kMaxBytes - 4, kIBSeekSet, &pos);
  EXPECT_EQ(pos, 10) << "a seek stays inside the data";
  auto big = own(new Vst3MemoryStream(std::vector<std::uint8_t>(Vst3MemoryStream::kMaxBytes - 4)));
  big->seek(0, kIBSeekEnd, nullptr);
  // Four bytes of room remain. A write of five is refused whole, not cut short, so the write of
  // four after it still fits exactly.
  EXPECT_EQ(big->write(bytes, 5, &n), kResultFalse);
  EXPECT_EQ(big->write(bytes, 4, &n), kResultOk);
  EXPECT_EQ(big->write(nullptr, 0, &n), kResultFalse);
}

namespace {
// Lives on the test's stack, so the reference count is a fixed number and release never deletes
// the object.
struct CountingTimer final : ITimerHandler {
  int fired = 0;
  tresult queryInterface(const TUID, void**) override { return kNoInterface; }
  uint32 addRef() override { return 2; }
  uint32 release() override { return 1; }
  void onTimer() override { ++fired; }
};
struct CountingFd final : IEventHandler {
  int fired = 0;
  tresult queryInterface(const TUID, void**) override { return kNoInterface; }
  uint32 addRef() override { return 2; }
  uint32 release() override { return 1; }
  void onFDIsSet(FileDescriptor) override { ++fired; }
};
}  // namespace

TEST(Vst3HostObjects, FrameResizesWithinLimitsAndAnswersTheRunLoop) {
  std::pair<int, int> size{0, 0};
  auto frame = own(new Vst3PlugFrame([&](int w, int h) { size = {w, h}; }));
  ViewRect r{0, 0, 20000, 0};
  ASSERT_EQ(frame->resizeView(nullptr, &r), kResultOk);
  // The width is cut to 16384 and the empty height is raised to 1, so the callback never sees a
  // size of zero here.
  EXPECT_EQ(size, (std::pair<int, int>{16384, 1}));
  EXPECT_EQ(frame->resizeView(nullptr, nullptr), kInvalidArgument);
  // The width is 4294967295, too large for 32 bits. Computed in 32 bits it would wrap to -1 and
  // end up as 1 instead of 16384. The minimum is written as a subtraction because 2147483648 does
  // not fit in an int.
  ViewRect huge{-2147483647 - 1, 0, 2147483647, 300};
  frame->resizeView(nullptr, &huge);
  EXPECT_EQ(size, (std::pair<int, int>{16384, 300}));

  void* out = nullptr;
  ASSERT_EQ(frame->queryInterface(uid_chars(IRunLoop::iid), &out), kResultOk);
  auto loop = own(static_cast<IRunLoop*>(out));
  CountingTimer timer;
  CountingFd fd_handler;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  loop->registerTimer(&timer, 10);
  loop->registerEventHandler(&fd_handler, fds[0]);
  auto* rl = frame->run_loop();
  // The times are passed in, so the test moves the clock by hand and needs no sleeping.
  const auto now = std::chrono::steady_clock::now();
  rl->dispatch(now);
  EXPECT_EQ(timer.fired, 0);
  EXPECT_EQ(fd_handler.fired, 0);
  ASSERT_EQ(::write(fds[1], "x", 1), 1);
  rl->dispatch(now + std::chrono::milliseconds(20));
  // Two intervals of 10 ms have passed, yet one dispatch fires the timer only once.
  EXPECT_EQ(timer.fired, 1);
  EXPECT_EQ(fd_handler.fired, 1);
  // The loop was given plain pointers to handlers on the stack, which are destroyed before the
  // loop and the frame, so they are taken out first.
  loop->unregisterTimer(&timer);
  loop->unregisterEventHandler(&fd_handler);
  rl->dispatch(now + std::chrono::milliseconds(100));
  EXPECT_EQ(timer.fired, 1);
  ::close(fds[0]);
  ::close(fds[1]);
}
}  // namespace host_objects_test
