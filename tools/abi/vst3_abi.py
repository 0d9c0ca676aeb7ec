#!/usr/bin/python3
"""An independent transcription of the VST3 binary interface as a Linux
x86-64 host sees it, written with ctypes from the published interface
documentation. It prints record sizes and field offsets, the table slot of
every interface method and the interface ids; the VST3 host's test prints
the same lines from the C++ declarations and compares them."""
import ctypes as C

i8, u8, i16, u16, i32, u32, i64, u64 = C.c_int8, C.c_uint8, C.c_int16, C.c_uint16, C.c_int32, C.c_uint32, C.c_int64, C.c_uint64
ch8, ch16, f32, f64, ptr = C.c_char, C.c_uint16, C.c_float, C.c_double, C.c_void_p
String128 = ch16 * 128
TUID = ch8 * 16


def rec(name, fields, anonymous=None):
    attrs = {"_fields_": fields}
    if anonymous:
        attrs["_anonymous_"] = anonymous
    return type(name, (C.Structure,), attrs)


def uni(name, fields):
    return type(name, (C.Union,), {"_fields_": fields})


PFactoryInfo = rec("PFactoryInfo", [("vendor", ch8 * 64), ("url", ch8 * 256), ("email", ch8 * 128), ("flags", i32)])
PClassInfo = rec("PClassInfo", [("cid", TUID), ("cardinality", i32), ("category", ch8 * 32), ("name", ch8 * 64)])
PClassInfo2 = rec("PClassInfo2", [("cid", TUID), ("cardinality", i32), ("category", ch8 * 32), ("name", ch8 * 64),
                                  ("classFlags", u32), ("subCategories", ch8 * 128), ("vendor", ch8 * 64),
                                  ("version", ch8 * 64), ("sdkVersion", ch8 * 64)])
PClassInfoW = rec("PClassInfoW", [("cid", TUID), ("cardinality", i32), ("category", ch8 * 32), ("name", ch16 * 64),
                                  ("classFlags", u32), ("subCategories", ch8 * 128), ("vendor", ch16 * 64),
                                  ("version", ch16 * 64), ("sdkVersion", ch16 * 64)])
BusInfo = rec("BusInfo", [("mediaType", i32), ("direction", i32), ("channelCount", i32), ("name", String128),
                          ("busType", i32), ("flags", u32)])
ProcessSetup = rec("ProcessSetup", [("processMode", i32), ("symbolicSampleSize", i32), ("maxSamplesPerBlock", i32),
                                    ("sampleRate", f64)])
AudioBusBuffers = rec("AudioBusBuffers", [("numChannels", i32), ("silenceFlags", u64),
                                          ("buffers", uni("U", [("channelBuffers32", ptr), ("channelBuffers64", ptr)]))],
                      ["buffers"])
Chord = rec("Chord", [("keyNote", u8), ("rootNote", u8), ("chordMask", i16)])
FrameRate = rec("FrameRate", [("framesPerSecond", u32), ("flags", u32)])
ProcessContext = rec("ProcessContext", [
    ("state", u32), ("sampleRate", f64), ("projectTimeSamples", i64), ("systemTime", i64),
    ("continousTimeSamples", i64), ("projectTimeMusic", f64), ("barPositionMusic", f64), ("cycleStartMusic", f64),
    ("cycleEndMusic", f64), ("tempo", f64), ("timeSigNumerator", i32), ("timeSigDenominator", i32),
    ("chord", Chord), ("smpteOffsetSubframes", i32), ("frameRate", FrameRate), ("samplesToNextClock", i32)])
NoteOnEvent = rec("NoteOnEvent", [("channel", i16), ("pitch", i16), ("tuning", f32), ("velocity", f32),
                                  ("length", i32), ("noteId", i32)])
NoteOffEvent = rec("NoteOffEvent", [("channel", i16), ("pitch", i16), ("velocity", f32), ("noteId", i32),
                                    ("tuning", f32)])
DataEvent = rec("DataEvent", [("size", u32), ("type", u32), ("bytes", ptr)])
PolyPressureEvent = rec("PolyPressureEvent", [("channel", i16), ("pitch", i16), ("pressure", f32), ("noteId", i32)])
NoteExpressionValueEvent = rec("NoteExpressionValueEvent", [("typeId", u32), ("noteId", i32), ("value", f64)])
NoteExpressionTextEvent = rec("NoteExpressionTextEvent", [("typeId", u32), ("noteId", i32), ("textLen", u32),
                                                          ("text", ptr)])
Event = rec("Event", [("busIndex", i32), ("sampleOffset", i32), ("ppqPosition", f64), ("flags", u16), ("type", u16),
                      ("body", uni("EventBody", [("noteOn", NoteOnEvent), ("noteOff", NoteOffEvent),
                                                 ("data", DataEvent), ("polyPressure", PolyPressureEvent),
                                                 ("noteExpressionValue", NoteExpressionValueEvent),
                                                 ("noteExpressionText", NoteExpressionTextEvent)]))], ["body"])
ParameterInfo = rec("ParameterInfo", [("id", u32), ("title", String128), ("shortTitle", String128), ("units", String128),
                                      ("stepCount", i32), ("defaultNormalizedValue", f64), ("unitId", i32),
                                      ("flags", i32)])
ProcessData = rec("ProcessData", [("processMode", i32), ("symbolicSampleSize", i32), ("numSamples", i32),
                                  ("numInputs", i32), ("numOutputs", i32), ("inputs", ptr), ("outputs", ptr),
                                  ("inputParameterChanges", ptr), ("outputParameterChanges", ptr),
                                  ("inputEvents", ptr), ("outputEvents", ptr), ("processContext", ptr)])
ViewRect = rec("ViewRect", [("left", i32), ("top", i32), ("right", i32), ("bottom", i32)])

RECORDS = [PFactoryInfo, PClassInfo, PClassInfo2, PClassInfoW, BusInfo, ProcessSetup, AudioBusBuffers,
           ProcessContext, NoteOnEvent, NoteOffEvent, PolyPressureEvent, Event, ParameterInfo, ProcessData, ViewRect]

# Interfaces: (name, base, own methods in table order, the id's four words).
INTERFACES = [
    ("FUnknown", None, ["queryInterface", "addRef", "release"], (0x00000000, 0x00000000, 0xC0000000, 0x00000046)),
    ("IPluginBase", "FUnknown", ["initialize", "terminate"], (0x22888DDB, 0x156E45AE, 0x8358B348, 0x08190625)),
    ("IPluginFactory", "FUnknown", ["getFactoryInfo", "countClasses", "getClassInfo", "createInstance"],
     (0x7A4D811C, 0x52114A1F, 0xAED9D2EE, 0x0B43BF9F)),
    ("IPluginFactory2", "IPluginFactory", ["getClassInfo2"], (0x0007B650, 0xF24B4C0B, 0xA464EDB9, 0xF00B2ABB)),
    ("IPluginFactory3", "IPluginFactory2", ["getClassInfoUnicode", "setHostContext"],
     (0x4555A2AB, 0xC1234E57, 0x9B122910, 0x36878931)),
    ("IBStream", "FUnknown", ["read", "write", "seek", "tell"], (0xC3BF6EA2, 0x30994752, 0x9B6BF990, 0x1EE33E9B)),
    ("IComponent", "IPluginBase", ["getControllerClassId", "setIoMode", "getBusCount", "getBusInfo", "getRoutingInfo",
                                   "activateBus", "setActive", "setState", "getState"],
     (0xE831FF31, 0xF2D54301, 0x928EBBEE, 0x25697802)),
    ("IParamValueQueue", "FUnknown", ["getParameterId", "getPointCount", "getPoint", "addPoint"],
     (0x01263A18, 0xED074F6F, 0x98C9D356, 0x4686F9BA)),
    ("IParameterChanges", "FUnknown", ["getParameterCount", "getParameterData", "addParameterData"],
     (0xA4779663, 0x0BB64A56, 0xB44384A8, 0x466FEB9D)),
    ("IEventList", "FUnknown", ["getEventCount", "getEvent", "addEvent"], (0x3A2C4214, 0x346349FE, 0xB2C4F397, 0xB9695A44)),
    ("IAudioProcessor", "FUnknown", ["setBusArrangements", "getBusArrangement", "canProcessSampleSize",
                                     "getLatencySamples", "setupProcessing", "setProcessing", "process",
                                     "getTailSamples"], (0x42043F99, 0xB7DA453C, 0xA569E79D, 0x9AAEC33D)),
    ("IComponentHandler", "FUnknown", ["beginEdit", "performEdit", "endEdit", "restartComponent"],
     (0x93A0BEA3, 0x0BD045DB, 0x8E890B0C, 0xC1E46AC6)),
    ("IPlugFrame", "FUnknown", ["resizeView"], (0x367FAF01, 0xAFA94693, 0x8D4DA2A0, 0xED0882A3)),
    ("IPlugView", "FUnknown", ["isPlatformTypeSupported", "attached", "removed", "onWheel", "onKeyDown", "onKeyUp",
                               "getSize", "onSize", "onFocus", "setFrame", "canResize", "checkSizeConstraint"],
     (0x5BC32507, 0xD06049EA, 0xA6151B52, 0x2B755B29)),
    ("IEditController", "IPluginBase", ["setComponentState", "setState", "getState", "getParameterCount",
                                        "getParameterInfo", "getParamStringByValue", "getParamValueByString",
                                        "normalizedParamToPlain", "plainParamToNormalized", "getParamNormalized",
                                        "setParamNormalized", "setComponentHandler", "createView"],
     (0xDCD7BBE3, 0x7742448D, 0xA874AACC, 0x979C759E)),
    ("IMidiMapping", "FUnknown", ["getMidiControllerAssignment"], (0xDF0FF9F7, 0x49B74669, 0xB63AB732, 0x7ADBF5E5)),
    ("IAttributeList", "FUnknown", ["setInt", "getInt", "setFloat", "getFloat", "setString", "getString",
                                    "setBinary", "getBinary"], (0x1E5F0AEB, 0xCC7F4533, 0xA2544011, 0x38AD5EE4)),
    ("IMessage", "FUnknown", ["getMessageID", "setMessageID", "getAttributes"],
     (0x936F033B, 0xC6C047DB, 0xBB0882F8, 0x13C1E613)),
    ("IConnectionPoint", "FUnknown", ["connect", "disconnect", "notify"], (0x70A4156F, 0x6E6E4026, 0x989148BF, 0xAA60D8D1)),
    ("IHostApplication", "FUnknown", ["getName", "createInstance"], (0x58E595CC, 0xDB2D4969, 0x8B6AAF8C, 0x36A664E5)),
    ("IEventHandler", "FUnknown", ["onFDIsSet"], (0x561E65C9, 0x13A0496F, 0x813A2C35, 0x654D7983)),
    ("ITimerHandler", "FUnknown", ["onTimer"], (0x10BDD94F, 0x41424774, 0x821FAD8F, 0xECA72CA9)),
    ("IRunLoop", "FUnknown", ["registerEventHandler", "unregisterEventHandler", "registerTimer", "unregisterTimer"],
     (0x18C35366, 0x97764F1A, 0x9C5B8385, 0x7A871389)),
]


def table(name):
    by_name = {i[0]: i for i in INTERFACES}
    _, base, methods, _ = by_name[name]
    return (table(base) if base else []) + methods


def main():
    lines = []
    for r in RECORDS:
        lines.append(f"size {r.__name__} {C.sizeof(r)}")
        for fname, *_ in r._fields_:
            lines.append(f"offset {r.__name__}.{fname} {getattr(r, fname).offset}")
    for name, _, methods, words in INTERFACES:
        slots = table(name)
        lines.append(f"slots {name} {len(slots)}")
        for m in methods:
            lines.append(f"method {name}.{m} {slots.index(m)}")
        # Non-COM byte order: the four words big-endian.
        lines.append("iid %s %s" % (name, "".join("%08X" % w for w in words)))
    print("\n".join(lines))


if __name__ == "__main__":
    main()
