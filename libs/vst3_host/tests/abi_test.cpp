// Our VST3 declarations against an independent Python transcription of the
// same interface: record sizes and offsets, the table slot of every method
// (read from the compiler's member-function pointers) and the interface ids.
#include <cstring>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ostrel/test_support/test_support.hpp"
#include "ostrel/vst3_host/ffi.hpp"

namespace abi_test {

using namespace ostrel::vst3_host::ffi;

namespace {

// The table slot of a virtual member function: with the Itanium ABI its
// pointer holds 1 + the byte offset of the slot.
template <class F>
long slot_of(F f) {
  // A member pointer must be exactly two words here; on an ABI with another representation this
  // stops the build instead of letting the copy below misread it.
  static_assert(sizeof(F) == 2 * sizeof(std::ptrdiff_t));
  std::ptrdiff_t words[2];
  // Copying the bytes is the portable way to look inside a member pointer, which cannot be cast to
  // an integer. The first word holds the slot, the second the adjustment of the object pointer,
  // which is not needed here.
  std::memcpy(words, &f, sizeof words);
  // With 8-byte pointers the third virtual method is held as 17, and (17 - 1) / 8 gives slot 2.
  // The cast keeps the division signed, because sizeof is unsigned.
  return (words[0] - 1) / static_cast<long>(sizeof(void*));
}

// Writes two upper-case digits for each byte in stored order, leading zeros kept, so a 16-byte id
// always gives 32 characters. Nothing is swapped here: the text shows the bytes as a plug-in would
// compare them.
std::string hex(const Uid& u) {
  std::string s;
  for (auto b : u) s += fmt::format("{:02X}", b);
  return s;
}

std::string our_layout() {
  std::ostringstream o;
// The label is made from the macro argument itself, so the printed name and the measured type
// cannot drift apart.
#define SIZE(T) o << "size " #T " " << sizeof(T) << "\n"
#define OFF(T, F) o << "offset " #T "." #F " " << offsetof(T, F) << "\n"
// Prints the label F but measures the member G, for places where the compared text uses another
// name than our declaration. "offset AudioBusBuffers.buffers", for instance, is taken from
// channelBuffers32.
#define OFF_AS(T, F, G) o << "offset " #T "." #F " " << offsetof(T, G) << "\n"
  SIZE(PFactoryInfo); OFF(PFactoryInfo, vendor); OFF(PFactoryInfo, url); OFF(PFactoryInfo, email); OFF(PFactoryInfo, flags);
  SIZE(PClassInfo); OFF(PClassInfo, cid); OFF(PClassInfo, cardinality); OFF(PClassInfo, category); OFF(PClassInfo, name);
  SIZE(PClassInfo2); OFF(PClassInfo2, cid); OFF(PClassInfo2, cardinality); OFF(PClassInfo2, category); OFF(PClassInfo2, name);
  OFF(PClassInfo2, classFlags); OFF(PClassInfo2, subCategories); OFF(PClassInfo2, vendor); OFF(PClassInfo2, version);
  OFF(PClassInfo2, sdkVersion);
  SIZE(PClassInfoW); OFF(PClassInfoW, cid); OFF(PClassInfoW, cardinality); OFF(PClassInfoW, category); OFF(PClassInfoW, name);
  OFF(PClassInfoW, classFlags); OFF(PClassInfoW, subCategories); OFF(PClassInfoW, vendor); OFF(PClassInfoW, version);
  OFF(PClassInfoW, sdkVersion);
  SIZE(BusInfo); OFF(BusInfo, mediaType); OFF(BusInfo, direction); OFF(BusInfo, channelCount); OFF(BusInfo, name);
  OFF(BusInfo, busType); OFF(BusInfo, flags);
  SIZE(ProcessSetup); OFF(ProcessSetup, processMode); OFF(ProcessSetup, symbolicSampleSize);
  OFF(ProcessSetup, maxSamplesPerBlock); OFF(ProcessSetup, sampleRate);
  SIZE(AudioBusBuffers); OFF(AudioBusBuffers, numChannels); OFF(AudioBusBuffers, silenceFlags);
  OFF_AS(AudioBusBuffers, buffers, channelBuffers32);
  SIZE(ProcessContext); OFF(ProcessContext, state); OFF(ProcessContext, sampleRate); OFF(ProcessContext, projectTimeSamples);
  // Field names are compared as text too, so the spelling continousTimeSamples has to stay the
  // same in the header, here and in the script's output.
  OFF(ProcessContext, systemTime); OFF(ProcessContext, continousTimeSamples); OFF(ProcessContext, projectTimeMusic);
  OFF(ProcessContext, barPositionMusic); OFF(ProcessContext, cycleStartMusic); OFF(ProcessContext, cycleEndMusic);
  OFF(ProcessContext, tempo); OFF(ProcessContext, timeSigNumerator); OFF(ProcessContext, timeSigDenominator);
  OFF(ProcessContext, chord); OFF(ProcessContext, smpteOffsetSubframes); OFF(ProcessContext, frameRate);
  OFF(ProcessContext, samplesToNextClock);
  SIZE(NoteOnEvent); OFF(NoteOnEvent, channel); OFF(NoteOnEvent, pitch); OFF(NoteOnEvent, tuning); OFF(NoteOnEvent, velocity);
  OFF(NoteOnEvent, length); OFF(NoteOnEvent, noteId);
  SIZE(NoteOffEvent); OFF(NoteOffEvent, channel); OFF(NoteOffEvent, pitch); OFF(NoteOffEvent, velocity);
  OFF(NoteOffEvent, noteId); OFF(NoteOffEvent, tuning);
  SIZE(PolyPressureEvent); OFF(PolyPressureEvent, channel); OFF(PolyPressureEvent, pitch); OFF(PolyPressureEvent, pressure);
  OFF(PolyPressureEvent, noteId);
  SIZE(Event); OFF(Event, busIndex); OFF(Event, sampleOffset); OFF(Event, ppqPosition); OFF(Event, flags); OFF(Event, type);
  // The event's payload is printed as "body" and measured through its noteOn member.
  OFF_AS(Event, body, noteOn);
  SIZE(ParameterInfo); OFF(ParameterInfo, id); OFF(ParameterInfo, title); OFF(ParameterInfo, shortTitle);
  OFF(ParameterInfo, units); OFF(ParameterInfo, stepCount); OFF(ParameterInfo, defaultNormalizedValue);
  OFF(ParameterInfo, unitId); OFF(ParameterInfo, flags);
  SIZE(ProcessData); OFF(ProcessData, processMode); OFF(ProcessData, symbolicSampleSize); OFF(ProcessData, numSamples);
  OFF(ProcessData, numInputs); OFF(ProcessData, numOutputs); OFF(ProcessData, inputs); OFF(ProcessData, outputs);
  OFF(ProcessData, inputParameterChanges); OFF(ProcessData, outputParameterChanges); OFF(ProcessData, inputEvents);
  OFF(ProcessData, outputEvents); OFF(ProcessData, processContext);
  SIZE(ViewRect); OFF(ViewRect, left); OFF(ViewRect, top); OFF(ViewRect, right); OFF(ViewRect, bottom);

// The declared slot count is printed apart from the slots measured by M, so a wrong kSlots shows
// up even when each method sits in its right place.
#define IFACE(I) o << "slots " #I " " << I::kSlots << "\n"
// Taking &I::F without a cast works only while F is not overloaded in I; a second overload would
// leave the template argument undeducible. The slot counts from the start of the whole table,
// inherited methods included.
#define M(I, F) o << "method " #I "." #F " " << slot_of(&I::F) << "\n"
#define IID(I) o << "iid " #I " " << hex(I::iid) << "\n"
  IFACE(FUnknown); M(FUnknown, queryInterface); M(FUnknown, addRef); M(FUnknown, release); IID(FUnknown);
  IFACE(IPluginBase); M(IPluginBase, initialize); M(IPluginBase, terminate); IID(IPluginBase);
  IFACE(IPluginFactory); M(IPluginFactory, getFactoryInfo); M(IPluginFactory, countClasses);
  M(IPluginFactory, getClassInfo); M(IPluginFactory, createInstance); IID(IPluginFactory);
  // Only the methods an interface adds are listed under its name. getClassInfo2 follows the three
  // methods of FUnknown and the four of IPluginFactory, so it belongs in slot 7, and a method
  // inserted into a base would shift it.
  IFACE(IPluginFactory2); M(IPluginFactory2, getClassInfo2); IID(IPluginFactory2);
  IFACE(IPluginFactory3); M(IPluginFactory3, getClassInfoUnicode); M(IPluginFactory3, setHostContext); IID(IPluginFactory3);
  IFACE(IBStream); M(IBStream, read); M(IBStream, write); M(IBStream, seek); M(IBStream, tell); IID(IBStream);
  IFACE(IComponent); M(IComponent, getControllerClassId); M(IComponent, setIoMode); M(IComponent, getBusCount);
  M(IComponent, getBusInfo); M(IComponent, getRoutingInfo); M(IComponent, activateBus); M(IComponent, setActive);
  M(IComponent, setState); M(IComponent, getState); IID(IComponent);
  IFACE(IParamValueQueue); M(IParamValueQueue, getParameterId); M(IParamValueQueue, getPointCount);
  M(IParamValueQueue, getPoint); M(IParamValueQueue, addPoint); IID(IParamValueQueue);
  IFACE(IParameterChanges); M(IParameterChanges, getParameterCount); M(IParameterChanges, getParameterData);
  M(IParameterChanges, addParameterData); IID(IParameterChanges);
  IFACE(IEventList); M(IEventList, getEventCount); M(IEventList, getEvent); M(IEventList, addEvent); IID(IEventList);
  IFACE(IAudioProcessor); M(IAudioProcessor, setBusArrangements); M(IAudioProcessor, getBusArrangement);
  M(IAudioProcessor, canProcessSampleSize); M(IAudioProcessor, getLatencySamples); M(IAudioProcessor, setupProcessing);
  M(IAudioProcessor, setProcessing); M(IAudioProcessor, process); M(IAudioProcessor, getTailSamples); IID(IAudioProcessor);
  IFACE(IComponentHandler); M(IComponentHandler, beginEdit); M(IComponentHandler, performEdit);
  M(IComponentHandler, endEdit); M(IComponentHandler, restartComponent); IID(IComponentHandler);
  IFACE(IPlugFrame); M(IPlugFrame, resizeView); IID(IPlugFrame);
  IFACE(IPlugView); M(IPlugView, isPlatformTypeSupported); M(IPlugView, attached); M(IPlugView, removed);
  M(IPlugView, onWheel); M(IPlugView, onKeyDown); M(IPlugView, onKeyUp); M(IPlugView, getSize); M(IPlugView, onSize);
  M(IPlugView, onFocus); M(IPlugView, setFrame); M(IPlugView, canResize); M(IPlugView, checkSizeConstraint); IID(IPlugView);
  IFACE(IEditController); M(IEditController, setComponentState); M(IEditController, setState);
  M(IEditController, getState); M(IEditController, getParameterCount); M(IEditController, getParameterInfo);
  M(IEditController, getParamStringByValue); M(IEditController, getParamValueByString);
  M(IEditController, normalizedParamToPlain); M(IEditController, plainParamToNormalized);
  M(IEditController, getParamNormalized); M(IEditController, setParamNormalized);
  M(IEditController, setComponentHandler); M(IEditController, createView); IID(IEditController);
  IFACE(IMidiMapping); M(IMidiMapping, getMidiControllerAssignment); IID(IMidiMapping);
  IFACE(IAttributeList); M(IAttributeList, setInt); M(IAttributeList, getInt); M(IAttributeList, setFloat);
  M(IAttributeList, getFloat); M(IAttributeList, setString); M(IAttributeList, getString); M(IAttributeList, setBinary);
  M(IAttributeList, getBinary); IID(IAttributeList);
  IFACE(IMessage); M(IMessage, getMessageID); M(IMessage, setMessageID); M(IMessage, getAttributes); IID(IMessage);
  IFACE(IConnectionPoint); M(IConnectionPoint, connect); M(IConnectionPoint, disconnect); M(IConnectionPoint, notify);
  IID(IConnectionPoint);
  IFACE(IHostApplication); M(IHostApplication, getName); M(IHostApplication, createInstance); IID(IHostApplication);
  IFACE(IEventHandler); M(IEventHandler, onFDIsSet); IID(IEventHandler);
  IFACE(ITimerHandler); M(ITimerHandler, onTimer); IID(ITimerHandler);
  IFACE(IRunLoop); M(IRunLoop, registerEventHandler); M(IRunLoop, unregisterEventHandler); M(IRunLoop, registerTimer);
  M(IRunLoop, unregisterTimer); IID(IRunLoop);
  return o.str();
}
// Short macro names must not reach the files batched after this one.
#undef SIZE
#undef OFF
#undef OFF_AS
#undef IFACE
#undef M
#undef IID

}  // namespace

// Compares the text from our_layout with the output of the script, which acts as the oracle.
// Without a system Python that has ctypes the test is skipped, not failed.
TEST(Vst3Abi, DeclarationsMatchTheIndependentTranscription) {
  if (!ostrel::test::have_python_modules("ctypes")) OSTREL_SKIP_WITHOUT_ORACLE("/usr/bin/python3 with ctypes");
  // The source directory goes through a shell, so its path is quoted in case it holds spaces or
  // other special characters.
  const auto r = ostrel::test::run(std::string(ostrel::test::kSystemPython) + " " +
                                   ostrel::test::shell_quote(std::string(OSTREL_SOURCE_DIR) + "/tools/abi/vst3_abi.py"));
  // Stops here if the script failed; otherwise its partial or empty output would be reported as a
  // layout mismatch.
  ASSERT_TRUE(r.ok());
  const std::string ours = our_layout();
  // Line by line, so a mismatch names its record or method.
  std::istringstream a(ours), b(r.out);
  std::string la, lb;
  int line = 0;
  while (true) {
    // Both streams are read before either result is tested. Joining the two reads with && would
    // skip the second after the first had ended, and the lengths could no longer be compared.
    const bool ga = static_cast<bool>(std::getline(a, la)), gb = static_cast<bool>(std::getline(b, lb));
    ++line;
    // The loop ends when either side runs out. If both end in the same round, ga and gb are both
    // false and the check passes; if one has a line more, the check fails at that line's number.
    if (!ga || !gb) {
      EXPECT_EQ(ga, gb) << "one side ends early at line " << line;
      break;
    }
    // A mismatch does not stop the loop, so one run shows all the differing lines. A line missing
    // on one side shifts those after it, which makes the first reported mismatch the one to look
    // at.
    EXPECT_EQ(la, lb) << "line " << line;
  }
}

// Decision (platform on Linux): VST3 ids spell the class id in COM byte order everywhere.
TEST(Vst3Abi, ComOrderSwapsTheFirstWordAndTheHalvesOfTheSecond) {
  // The COM spelling of an id whose words are 00112233 44556677 8899AABB CCDDEEFF.
  const Uid native = make_uid(0x00112233, 0x44556677, 0x8899AABB, 0xCCDDEEFF);
  // make_uid stores each word with its most significant byte first, so the digits read just like
  // the arguments.
  EXPECT_EQ(hex(native), "00112233445566778899AABBCCDDEEFF");
  // The first word is reversed whole, 00112233 to 33221100. The second is reversed within each
  // half, 4455 6677 to 5544 7766. The last eight bytes keep their order.
  EXPECT_EQ(hex(com_order(native)), "33221100554477668899AABBCCDDEEFF");
  // The swap is its own inverse, so the same function turns a factory's id into the spelled one
  // and back.
  EXPECT_EQ(com_order(com_order(native)), native);
}
}  // namespace abi_test
