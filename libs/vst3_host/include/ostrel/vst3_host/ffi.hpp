/*
 * Gives the host a binary-compatible view of VST3 plug-ins: plain records, pure virtual
 * interfaces, 16-byte ids and a few helpers for them. Control starts at a module's entry points,
 * which lead to a factory; the factory creates components and controllers, and further interfaces
 * are reached through queryInterface with the static iid of the wanted class. Audio, parameter
 * changes and events then travel together in one ProcessData record per block. Field order, field
 * types and the order of virtual functions are all part of the contract, so nothing here can be
 * reordered without breaking calls into loaded libraries.
 */
#pragma once
// Our declarations of the VST3 binary interfaces the host speaks, written
// from the published interface documentation: records, method order,
// interface ids and result codes as a Linux x86-64 host sees them. Every
// interface is an abstract class whose virtual functions sit in the
// documented slot order, so the compiler lays out the same tables the
// plug-ins use. The layout is pinned by static_asserts below and checked
// against an independent transcription (tools/abi/vst3_abi.py) by a test.
#include <array>
#include <cstddef>
#include <cstdint>

namespace ostrel::vst3_host::ffi {

using int8 = std::int8_t;
using uint8 = std::uint8_t;
using int16 = std::int16_t;
using uint16 = std::uint16_t;
using int32 = std::int32_t;
using uint32 = std::uint32_t;
using int64 = std::int64_t;
using uint64 = std::uint64_t;
using tresult = std::int32_t;
using TBool = std::uint8_t;
using char8 = char;
using char16 = char16_t;
using TChar = char16;
using FIDString = const char8*;
using TUID = char[16];
using String128 = TChar[128];
using ParamID = std::uint32_t;
using ParamValue = double;
using SpeakerArrangement = std::uint64_t;
using MediaType = std::int32_t;
using BusDirection = std::int32_t;
using TSamples = std::int64_t;
using TQuarterNotes = double;
using Sample32 = float;
using Sample64 = double;
using CtrlNumber = std::int16_t;
using FileDescriptor = int;
using TimerInterval = std::uint64_t;

// Result codes of the non-COM platforms.
inline constexpr tresult kNoInterface = -1;
inline constexpr tresult kResultOk = 0;
// Shares the value 0 with kResultOk, so a yes/no query answers yes with the same code as plain
// success.
inline constexpr tresult kResultTrue = 0;
// A "no" answer is nonzero, so a comparison with kResultOk treats it like an error; compare with
// this value where the two must be told apart.
inline constexpr tresult kResultFalse = 1;
inline constexpr tresult kInvalidArgument = 2;
inline constexpr tresult kNotImplemented = 3;
inline constexpr tresult kInternalError = 4;
inline constexpr tresult kNotInitialized = 5;
inline constexpr tresult kOutOfMemory = 6;

using Uid = std::array<std::uint8_t, 16>;

// An interface or class id in the byte order of the non-COM platforms: the
// four 32-bit words big-endian, one after the other.
constexpr Uid make_uid(std::uint32_t l1, std::uint32_t l2, std::uint32_t l3, std::uint32_t l4) {
  Uid u{};
  const std::uint32_t w[4] = {l1, l2, l3, l4};
  // Shifting by 24, 16, 8 and 0 writes the highest byte first whatever the machine's own byte
  // order: 0x22888DDB becomes 22 88 8D DB.
  for (int i = 0; i < 4; ++i)
    for (int b = 0; b < 4; ++b) u[static_cast<std::size_t>(i * 4 + b)] = static_cast<std::uint8_t>(w[i] >> (24 - 8 * b));
  return u;
}

// Between the byte order stored here and the COM order that plug-in ids
// spell: the first word reversed, the two halves of the second word each
// swapped, the rest kept. The exchange is its own inverse.
constexpr Uid com_order(const Uid& u) {
  // For the IPluginBase id, the leading bytes 22 88 8D DB 15 6E 45 AE become DB 8D 88 22 6E 15 AE
  // 45, and the last eight stay as they are. Applying it again restores the input.
  return Uid{u[3], u[2], u[1], u[0], u[5], u[4], u[7], u[6], u[8], u[9], u[10], u[11], u[12], u[13], u[14], u[15]};
}

// --- records -------------------------------------------------------------

struct PFactoryInfo {
  // The text arrays take 64 + 256 + 128 = 448 bytes, which leaves flags aligned at 448 and the
  // record at 452 bytes without padding.
  char8 vendor[64];
  char8 url[256];
  char8 email[128];
  int32 flags;
};

// The cid is raw bytes rather than text, so compare it with same_uid and never with string
// functions. The size is 16 + 4 + 32 + 64 = 116 bytes.
struct PClassInfo {
  TUID cid;
  int32 cardinality;
  char8 category[32];
  char8 name[64];
};

// Repeats the PClassInfo fields in its first 116 bytes and appends the rest. The layout is 116 + 4
// for classFlags, then 128 + 3 * 64, which gives 440.
struct PClassInfo2 {
  TUID cid;
  int32 cardinality;
  char8 category[32];
  char8 name[64];
  uint32 classFlags;
  char8 subCategories[128];
  char8 vendor[64];
  char8 version[64];
  char8 sdkVersion[64];
};

// Only name, vendor, version and sdkVersion are UTF-16 here; category and subCategories stay
// 8-bit. Each 64-unit UTF-16 array occupies 128 bytes, so classFlags moves from offset 116 to 180
// and the record grows to 696 bytes.
struct PClassInfoW {
  TUID cid;
  int32 cardinality;
  char8 category[32];
  char16 name[64];
  uint32 classFlags;
  char8 subCategories[128];
  char16 vendor[64];
  char16 version[64];
  char16 sdkVersion[64];
};

// The name is stored inline as 128 UTF-16 units, or 256 bytes, so the size is 12 + 256 + 8 = 276.
struct BusInfo {
  MediaType mediaType;
  BusDirection direction;
  int32 channelCount;
  String128 name;
  int32 busType;
  uint32 flags;
};

struct RoutingInfo {
  MediaType mediaType;
  int32 busIndex;
  int32 channel;
};

// Three int32 fields end at offset 12; the double needs 8-byte alignment, so four padding bytes
// put sampleRate at 16.
struct ProcessSetup {
  int32 processMode;
  int32 symbolicSampleSize;
  int32 maxSamplesPerBlock;
  double sampleRate;
};

struct AudioBusBuffers {
  int32 numChannels;
  uint64 silenceFlags;
  // Both pointers share offset 16. The sample size in use, kSample32 or kSample64, decides which
  // member may be read; the record itself does not say.
  union {
    Sample32** channelBuffers32;
    Sample64** channelBuffers64;
  };
};

struct Chord {
  uint8 keyNote;
  uint8 rootNote;
  int16 chordMask;
};

struct FrameRate {
  uint32 framesPerSecond;
  uint32 flags;
};

// Several fields carry meaning only when their bit in state is set, so fill a field before raising
// its bit. Padding follows state, putting sampleRate at 8, and four more bytes after
// samplesToNextClock round the size from 108 up to 112.
struct ProcessContext {
  uint32 state;
  double sampleRate;
  TSamples projectTimeSamples;
  int64 systemTime;
  TSamples continousTimeSamples;
  TQuarterNotes projectTimeMusic;
  TQuarterNotes barPositionMusic;
  TQuarterNotes cycleStartMusic;
  TQuarterNotes cycleEndMusic;
  double tempo;
  int32 timeSigNumerator;
  int32 timeSigDenominator;
  Chord chord;
  int32 smpteOffsetSubframes;
  FrameRate frameRate;
  int32 samplesToNextClock;
};

// ProcessContext state bits.
inline constexpr uint32 kPlaying = 1u << 1;
inline constexpr uint32 kCycleActive = 1u << 2;
inline constexpr uint32 kRecording = 1u << 3;
// Validity bits combine with the transport bits by OR. Playing with a known tempo and time
// signature is 0x2 | 0x400 | 0x2000 = 0x2402.
inline constexpr uint32 kSystemTimeValid = 1u << 8;
inline constexpr uint32 kProjectTimeMusicValid = 1u << 9;
inline constexpr uint32 kTempoValid = 1u << 10;
inline constexpr uint32 kBarPositionValid = 1u << 11;
inline constexpr uint32 kCycleValid = 1u << 12;
inline constexpr uint32 kTimeSigValid = 1u << 13;
inline constexpr uint32 kContTimeValid = 1u << 17;

struct NoteOnEvent {
  int16 channel;
  int16 pitch;
  float tuning;
  float velocity;
  int32 length;
  int32 noteId;
};

// Not a prefix of NoteOnEvent: tuning comes last here, and velocity sits at offset 4 where the
// note-on record has tuning. Read the union member that matches the event type.
struct NoteOffEvent {
  int16 channel;
  int16 pitch;
  float velocity;
  int32 noteId;
  float tuning;
};

// Holds a pointer and a size rather than the data, so the bytes must stay alive for as long as the
// event may be read.
struct DataEvent {
  uint32 size;
  uint32 type;
  const uint8* bytes;
};

struct PolyPressureEvent {
  int16 channel;
  int16 pitch;
  float pressure;
  int32 noteId;
};

struct NoteExpressionValueEvent {
  uint32 typeId;
  int32 noteId;
  double value;
};

// Three 32-bit fields plus four bytes of padding put the pointer at 16. At 24 bytes this is the
// largest member of the Event union. The text is borrowed, as in DataEvent.
struct NoteExpressionTextEvent {
  uint32 typeId;
  int32 noteId;
  uint32 textLen;
  const TChar* text;
};

// The header fields end at offset 20, but the union holds pointers and a double and so starts at
// 24. With its 24 bytes the event is 48 bytes long, whichever member is in use.
struct Event {
  int32 busIndex;
  int32 sampleOffset;
  TQuarterNotes ppqPosition;
  uint16 flags;
  // Selects the union member: kNoteOnEvent goes with noteOn, kNoteOffEvent with noteOff,
  // kDataEvent with data and kPolyPressureEvent with polyPressure. Set it together with the
  // member.
  uint16 type;
  union {
    NoteOnEvent noteOn;
    NoteOffEvent noteOff;
    DataEvent data;
    PolyPressureEvent polyPressure;
    NoteExpressionValueEvent noteExpressionValue;
    NoteExpressionTextEvent noteExpressionText;
  };
};

inline constexpr uint16 kNoteOnEvent = 0;
inline constexpr uint16 kNoteOffEvent = 1;
inline constexpr uint16 kDataEvent = 2;
inline constexpr uint16 kPolyPressureEvent = 3;
inline constexpr uint16 kIsLive = 1;

// Three inline strings of 256 bytes follow the 4-byte id, so units starts at 516 and stepCount at
// 772. The double then falls on 776, already a multiple of 8, and needs no padding.
struct ParameterInfo {
  ParamID id;
  String128 title;
  String128 shortTitle;
  String128 units;
  int32 stepCount;
  ParamValue defaultNormalizedValue;
  int32 unitId;
  int32 flags;
};

// These are bits of ParameterInfo::flags and may be set together, so test them with & rather than
// ==.
inline constexpr int32 kParamCanAutomate = 1 << 0;
inline constexpr int32 kParamIsReadOnly = 1 << 1;
inline constexpr int32 kParamIsHidden = 1 << 4;
inline constexpr int32 kParamIsBypass = 1 << 16;

struct ViewRect {
  int32 left;
  int32 top;
  int32 right;
  int32 bottom;
};

inline constexpr MediaType kAudio = 0;
inline constexpr MediaType kEvent = 1;
inline constexpr BusDirection kInput = 0;
inline constexpr BusDirection kOutput = 1;
inline constexpr int32 kRealtime = 0;
inline constexpr int32 kOffline = 2;
inline constexpr int32 kSample32 = 0;
inline constexpr int32 kSample64 = 1;
// An arrangement is a bit set with one bit per speaker, so its channel count is the number of set
// bits: kStereo is binary 11, two channels.
inline constexpr SpeakerArrangement kSpeakerL = 1ull << 0;
inline constexpr SpeakerArrangement kSpeakerR = 1ull << 1;
inline constexpr SpeakerArrangement kSpeakerM = 1ull << 19;
inline constexpr SpeakerArrangement kStereo = kSpeakerL | kSpeakerR;
// Mono has its own speaker bit, 1 << 19, and does not equal kSpeakerL. A one-channel bus must be
// compared with this value.
inline constexpr SpeakerArrangement kMono = kSpeakerM;
// A bit for the flags passed to restartComponent, which can carry several changes at once.
inline constexpr int32 kLatencyChanged = 1 << 3;
inline constexpr int32 kIBSeekSet = 0;
inline constexpr int32 kIBSeekCur = 1;
inline constexpr int32 kIBSeekEnd = 2;
// MIDI controller numbers end at 127; this value and the next extend the range so that channel
// pressure and pitch bend can go through getMidiControllerAssignment too.
inline constexpr CtrlNumber kAfterTouch = 128;
inline constexpr CtrlNumber kPitchBend = 129;

// Compare these class names with PClassInfo::category by content, not by pointer; both fit its 32
// bytes with their terminator.
inline constexpr const char* kAudioEffectClass = "Audio Module Class";
inline constexpr const char* kComponentControllerClass = "Component Controller Class";
inline constexpr const char* kPlatformTypeX11EmbedWindowID = "X11EmbedWindowID";

// --- interfaces ----------------------------------------------------------
// kSlots counts the table entries of each interface, inherited ones included.

class FUnknown {
 public:
  // On success the caller owns one reference to *obj, which is why ComPtr::query adopts the result
  // without another addRef.
  virtual tresult queryInterface(const TUID iid, void** obj) = 0;
  virtual uint32 addRef() = 0;
  // Objects end through this call, not through delete. Keep the interfaces free of a virtual
  // destructor, since it would add table entries and shift the slots of derived classes.
  virtual uint32 release() = 0;
  static constexpr Uid iid = make_uid(0x00000000, 0x00000000, 0xC0000000, 0x00000046);
  static constexpr int kSlots = 3;
};

// Single inheritance keeps the three FUnknown slots first and appends two, hence five. The pairing
// matters: initialize comes before other use of the object, and terminate before the last release.
class IPluginBase : public FUnknown {
 public:
  virtual tresult initialize(FUnknown* context) = 0;
  virtual tresult terminate() = 0;
  static constexpr Uid iid = make_uid(0x22888DDB, 0x156E45AE, 0x8358B348, 0x08190625);
  static constexpr int kSlots = 5;
};

class IPluginFactory : public FUnknown {
 public:
  virtual tresult getFactoryInfo(PFactoryInfo* info) = 0;
  virtual int32 countClasses() = 0;
  virtual tresult getClassInfo(int32 index, PClassInfo* info) = 0;
  // Both ids are typed as strings but point to 16 raw bytes that may contain zeros. Pass them
  // through uid_chars and don't treat them as terminated text.
  virtual tresult createInstance(FIDString cid, FIDString iid, void** obj) = 0;
  static constexpr Uid iid = make_uid(0x7A4D811C, 0x52114A1F, 0xAED9D2EE, 0x0B43BF9F);
  static constexpr int kSlots = 7;
};

// Extends the first factory's table from 7 to 8 entries, and IPluginFactory3 takes it to 10. Ask
// for the newer versions with queryInterface; a cast alone could call past the end of an older
// table.
class IPluginFactory2 : public IPluginFactory {
 public:
  virtual tresult getClassInfo2(int32 index, PClassInfo2* info) = 0;
  static constexpr Uid iid = make_uid(0x0007B650, 0xF24B4C0B, 0xA464EDB9, 0xF00B2ABB);
  static constexpr int kSlots = 8;
};

class IPluginFactory3 : public IPluginFactory2 {
 public:
  virtual tresult getClassInfoUnicode(int32 index, PClassInfoW* info) = 0;
  virtual tresult setHostContext(FUnknown* context) = 0;
  static constexpr Uid iid = make_uid(0x4555A2AB, 0xC1234E57, 0x9B122910, 0x36878931);
  static constexpr int kSlots = 10;
};

class IBStream : public FUnknown {
 public:
  virtual tresult read(void* buffer, int32 numBytes, int32* numBytesRead) = 0;
  virtual tresult write(void* buffer, int32 numBytes, int32* numBytesWritten) = 0;
  // The mode is one of the kIBSeek constants and decides whether pos counts from the start, the
  // current position or the end.
  virtual tresult seek(int64 pos, int32 mode, int64* result) = 0;
  virtual tresult tell(int64* pos) = 0;
  static constexpr Uid iid = make_uid(0xC3BF6EA2, 0x30994752, 0x9B6BF990, 0x1EE33E9B);
  static constexpr int kSlots = 7;
};

class IComponent : public IPluginBase {
 public:
  // An array parameter is really a pointer, so the callee writes 16 bytes into the caller's TUID.
  virtual tresult getControllerClassId(TUID classId) = 0;
  virtual tresult setIoMode(int32 mode) = 0;
  // Buses are numbered separately for each pair of type and direction, so index 0 of audio input
  // and index 0 of event output are different buses.
  virtual int32 getBusCount(MediaType type, BusDirection dir) = 0;
  virtual tresult getBusInfo(MediaType type, BusDirection dir, int32 index, BusInfo& bus) = 0;
  virtual tresult getRoutingInfo(RoutingInfo& inInfo, RoutingInfo& outInfo) = 0;
  virtual tresult activateBus(MediaType type, BusDirection dir, int32 index, TBool state) = 0;
  virtual tresult setActive(TBool state) = 0;
  virtual tresult setState(IBStream* state) = 0;
  virtual tresult getState(IBStream* state) = 0;
  static constexpr Uid iid = make_uid(0xE831FF31, 0xF2D54301, 0x928EBBEE, 0x25697802);
  static constexpr int kSlots = 14;
};

class IParamValueQueue : public FUnknown {
 public:
  virtual ParamID getParameterId() = 0;
  virtual int32 getPointCount() = 0;
  // Each point pairs a value with a sample offset inside the current block, which lets a parameter
  // change partway through it.
  virtual tresult getPoint(int32 index, int32& sampleOffset, ParamValue& value) = 0;
  virtual tresult addPoint(int32 sampleOffset, ParamValue value, int32& index) = 0;
  static constexpr Uid iid = make_uid(0x01263A18, 0xED074F6F, 0x98C9D356, 0x4686F9BA);
  static constexpr int kSlots = 7;
};

class IParameterChanges : public FUnknown {
 public:
  virtual int32 getParameterCount() = 0;
  virtual IParamValueQueue* getParameterData(int32 index) = 0;
  // The id goes by reference, which is a pointer in the binary call. Changing it to a value would
  // alter what the plug-in receives.
  virtual IParamValueQueue* addParameterData(const ParamID& id, int32& index) = 0;
  static constexpr Uid iid = make_uid(0xA4779663, 0x0BB64A56, 0xB44384A8, 0x466FEB9D);
  static constexpr int kSlots = 6;
};

class IEventList : public FUnknown {
 public:
  virtual int32 getEventCount() = 0;
  virtual tresult getEvent(int32 index, Event& e) = 0;
  virtual tresult addEvent(Event& e) = 0;
  static constexpr Uid iid = make_uid(0x3A2C4214, 0x346349FE, 0xB2C4F397, 0xB9695A44);
  static constexpr int kSlots = 6;
};

// Defined after the interfaces it points to. Five int32 fields end at 20, padding puts inputs at
// 24, and seven 8-byte pointers bring the size to 80.
struct ProcessData {
  int32 processMode;
  int32 symbolicSampleSize;
  int32 numSamples;
  int32 numInputs;
  int32 numOutputs;
  // Points to numInputs entries, one per bus; outputs does the same for numOutputs.
  AudioBusBuffers* inputs;
  AudioBusBuffers* outputs;
  IParameterChanges* inputParameterChanges;
  IParameterChanges* outputParameterChanges;
  IEventList* inputEvents;
  IEventList* outputEvents;
  ProcessContext* processContext;
};

// Not derived from IComponent, so it has to be requested from the component with queryInterface.
// The usual order is setupProcessing while inactive, then setActive on the component,
// setProcessing and process.
class IAudioProcessor : public FUnknown {
 public:
  virtual tresult setBusArrangements(SpeakerArrangement* inputs, int32 numIns, SpeakerArrangement* outputs,
                                     int32 numOuts) = 0;
  virtual tresult getBusArrangement(BusDirection dir, int32 index, SpeakerArrangement& arr) = 0;
  virtual tresult canProcessSampleSize(int32 symbolicSampleSize) = 0;
  virtual uint32 getLatencySamples() = 0;
  virtual tresult setupProcessing(ProcessSetup& setup) = 0;
  virtual tresult setProcessing(TBool state) = 0;
  virtual tresult process(ProcessData& data) = 0;
  virtual uint32 getTailSamples() = 0;
  static constexpr Uid iid = make_uid(0x42043F99, 0xB7DA453C, 0xA569E79D, 0x9AAEC33D);
  static constexpr int kSlots = 11;
};

// The plug-in calls this one and the host implements it. A user gesture is bracketed by beginEdit
// and endEdit for the same id, with the new values sent by performEdit in between.
class IComponentHandler : public FUnknown {
 public:
  virtual tresult beginEdit(ParamID id) = 0;
  virtual tresult performEdit(ParamID id, ParamValue valueNormalized) = 0;
  virtual tresult endEdit(ParamID id) = 0;
  virtual tresult restartComponent(int32 flags) = 0;
  static constexpr Uid iid = make_uid(0x93A0BEA3, 0x0BD045DB, 0x8E890B0C, 0xC1E46AC6);
  static constexpr int kSlots = 7;
};

// The view and its frame refer to each other, so one of them needs a forward declaration.
class IPlugView;

class IPlugFrame : public FUnknown {
 public:
  virtual tresult resizeView(IPlugView* view, ViewRect* newSize) = 0;
  static constexpr Uid iid = make_uid(0x367FAF01, 0xAFA94693, 0x8D4DA2A0, 0xED0882A3);
  static constexpr int kSlots = 4;
};

class IPlugView : public FUnknown {
 public:
  virtual tresult isPlatformTypeSupported(FIDString type) = 0;
  virtual tresult attached(void* parent, FIDString type) = 0;
  virtual tresult removed() = 0;
  virtual tresult onWheel(float distance) = 0;
  virtual tresult onKeyDown(char16 key, int16 keyCode, int16 modifiers) = 0;
  virtual tresult onKeyUp(char16 key, int16 keyCode, int16 modifiers) = 0;
  virtual tresult getSize(ViewRect* size) = 0;
  virtual tresult onSize(ViewRect* newSize) = 0;
  virtual tresult onFocus(TBool state) = 0;
  virtual tresult setFrame(IPlugFrame* frame) = 0;
  virtual tresult canResize() = 0;
  virtual tresult checkSizeConstraint(ViewRect* rect) = 0;
  static constexpr Uid iid = make_uid(0x5BC32507, 0xD06049EA, 0xA6151B52, 0x2B755B29);
  static constexpr int kSlots = 15;
};

// Thirteen functions follow the five of IPluginBase. setState and getState also exist in
// IComponent but in other slots, 6 and 7 here against 12 and 13 there, so a pointer to one
// interface must never be cast to the other.
class IEditController : public IPluginBase {
 public:
  virtual tresult setComponentState(IBStream* state) = 0;
  virtual tresult setState(IBStream* state) = 0;
  virtual tresult getState(IBStream* state) = 0;
  virtual int32 getParameterCount() = 0;
  virtual tresult getParameterInfo(int32 paramIndex, ParameterInfo& info) = 0;
  // The array bound is not enforced: the parameter is a plain pointer, and the caller must supply
  // room for 128 UTF-16 units.
  virtual tresult getParamStringByValue(ParamID id, ParamValue valueNormalized, String128 string) = 0;
  virtual tresult getParamValueByString(ParamID id, TChar* string, ParamValue& valueNormalized) = 0;
  virtual ParamValue normalizedParamToPlain(ParamID id, ParamValue valueNormalized) = 0;
  virtual ParamValue plainParamToNormalized(ParamID id, ParamValue plainValue) = 0;
  virtual ParamValue getParamNormalized(ParamID id) = 0;
  virtual tresult setParamNormalized(ParamID id, ParamValue value) = 0;
  virtual tresult setComponentHandler(IComponentHandler* handler) = 0;
  virtual IPlugView* createView(FIDString name) = 0;
  static constexpr Uid iid = make_uid(0xDCD7BBE3, 0x7742448D, 0xA874AACC, 0x979C759E);
  static constexpr int kSlots = 18;
};

class IMidiMapping : public FUnknown {
 public:
  virtual tresult getMidiControllerAssignment(int32 busIndex, int16 channel, CtrlNumber midiControllerNumber,
                                              ParamID& id) = 0;
  static constexpr Uid iid = make_uid(0xDF0FF9F7, 0x49B74669, 0xB63AB732, 0x7ADBF5E5);
  static constexpr int kSlots = 4;
};

class IAttributeList : public FUnknown {
 public:
  using AttrID = const char*;
  virtual tresult setInt(AttrID id, int64 value) = 0;
  virtual tresult getInt(AttrID id, int64& value) = 0;
  virtual tresult setFloat(AttrID id, double value) = 0;
  virtual tresult getFloat(AttrID id, double& value) = 0;
  virtual tresult setString(AttrID id, const TChar* string) = 0;
  // The size counts bytes, not characters: a buffer of 128 TChar is passed as 256.
  virtual tresult getString(AttrID id, TChar* string, uint32 sizeInBytes) = 0;
  virtual tresult setBinary(AttrID id, const void* data, uint32 sizeInBytes) = 0;
  // Hands back a pointer and a size instead of filling a caller's buffer as getString does.
  virtual tresult getBinary(AttrID id, const void*& data, uint32& sizeInBytes) = 0;
  static constexpr Uid iid = make_uid(0x1E5F0AEB, 0xCC7F4533, 0xA2544011, 0x38AD5EE4);
  static constexpr int kSlots = 11;
};

class IMessage : public FUnknown {
 public:
  virtual FIDString getMessageID() = 0;
  virtual void setMessageID(FIDString id) = 0;
  virtual IAttributeList* getAttributes() = 0;
  static constexpr Uid iid = make_uid(0x936F033B, 0xC6C047DB, 0xBB0882F8, 0x13C1E613);
  static constexpr int kSlots = 6;
};

class IConnectionPoint : public FUnknown {
 public:
  virtual tresult connect(IConnectionPoint* other) = 0;
  virtual tresult disconnect(IConnectionPoint* other) = 0;
  virtual tresult notify(IMessage* message) = 0;
  static constexpr Uid iid = make_uid(0x70A4156F, 0x6E6E4026, 0x989148BF, 0xAA60D8D1);
  static constexpr int kSlots = 6;
};

class IHostApplication : public FUnknown {
 public:
  virtual tresult getName(String128 name) = 0;
  virtual tresult createInstance(TUID cid, TUID iid, void** obj) = 0;
  static constexpr Uid iid = make_uid(0x58E595CC, 0xDB2D4969, 0x8B6AAF8C, 0x36A664E5);
  static constexpr int kSlots = 5;
};

// Linux run loop that editors use for their file descriptors and timers.
class IEventHandler : public FUnknown {
 public:
  virtual void onFDIsSet(FileDescriptor fd) = 0;
  static constexpr Uid iid = make_uid(0x561E65C9, 0x13A0496F, 0x813A2C35, 0x654D7983);
  static constexpr int kSlots = 4;
};

class ITimerHandler : public FUnknown {
 public:
  virtual void onTimer() = 0;
  static constexpr Uid iid = make_uid(0x10BDD94F, 0x41424774, 0x821FAD8F, 0xECA72CA9);
  static constexpr int kSlots = 4;
};

class IRunLoop : public FUnknown {
 public:
  virtual tresult registerEventHandler(IEventHandler* handler, FileDescriptor fd) = 0;
  // Takes no descriptor, so the handler pointer alone identifies what to remove.
  virtual tresult unregisterEventHandler(IEventHandler* handler) = 0;
  virtual tresult registerTimer(ITimerHandler* handler, TimerInterval milliseconds) = 0;
  virtual tresult unregisterTimer(ITimerHandler* handler) = 0;
  static constexpr Uid iid = make_uid(0x18C35366, 0x97764F1A, 0x9C5B8385, 0x7A871389);
  static constexpr int kSlots = 7;
};

// Module entry points of a Linux VST3 library.
using ModuleEntryFn = bool (*)(void* library_handle);
using ModuleExitFn = bool (*)();
using GetPluginFactoryFn = IPluginFactory* (*)();

// Reads exactly 16 bytes from a. The cast is needed because char is signed on x86-64: a byte 0xC3
// would compare as -61 against 195 and never match.
inline bool same_uid(const char* a, const Uid& b) {
  for (std::size_t i = 0; i < 16; ++i)
    if (static_cast<std::uint8_t>(a[i]) != b[i]) return false;
  return true;
}
// The result points into u and has no terminator, so it is valid only while u lives. The static
// iid members satisfy that for the whole program.
inline const char* uid_chars(const Uid& u) { return reinterpret_cast<const char*>(u.data()); }

// --- layout anchors ------------------------------------------------------

static_assert(sizeof(PFactoryInfo) == 452);
static_assert(sizeof(PClassInfo) == 116);
static_assert(sizeof(PClassInfo2) == 440);
static_assert(offsetof(PClassInfo2, classFlags) == 116);
static_assert(offsetof(PClassInfo2, subCategories) == 120);
static_assert(sizeof(PClassInfoW) == 696);
static_assert(sizeof(BusInfo) == 276);
static_assert(sizeof(ProcessSetup) == 24 && offsetof(ProcessSetup, sampleRate) == 16);
static_assert(sizeof(AudioBusBuffers) == 24 && offsetof(AudioBusBuffers, silenceFlags) == 8 &&
              offsetof(AudioBusBuffers, channelBuffers32) == 16);
static_assert(sizeof(ProcessContext) == 112);
static_assert(offsetof(ProcessContext, sampleRate) == 8 && offsetof(ProcessContext, continousTimeSamples) == 32 &&
              offsetof(ProcessContext, tempo) == 72 && offsetof(ProcessContext, timeSigNumerator) == 80 &&
              offsetof(ProcessContext, chord) == 88 && offsetof(ProcessContext, frameRate) == 96 &&
              offsetof(ProcessContext, samplesToNextClock) == 104);
static_assert(sizeof(NoteOnEvent) == 20 && sizeof(NoteOffEvent) == 16 && sizeof(PolyPressureEvent) == 12);
// Depends on the largest union member, so a bigger event record would break the build here.
static_assert(sizeof(Event) == 48);
static_assert(offsetof(Event, ppqPosition) == 8 && offsetof(Event, flags) == 16 && offsetof(Event, type) == 18 &&
              offsetof(Event, noteOn) == 24);
static_assert(sizeof(ParameterInfo) == 792 && offsetof(ParameterInfo, units) == 516 &&
              offsetof(ParameterInfo, stepCount) == 772 && offsetof(ParameterInfo, defaultNormalizedValue) == 776 &&
              offsetof(ParameterInfo, flags) == 788);
static_assert(sizeof(ProcessData) == 80 && offsetof(ProcessData, inputs) == 24 &&
              offsetof(ProcessData, processContext) == 72);
static_assert(sizeof(ViewRect) == 16);
// Checks at compile time that swapping twice gives back the same id.
static_assert(com_order(com_order(IComponent::iid)) == IComponent::iid);

}  // namespace ostrel::vst3_host::ffi
