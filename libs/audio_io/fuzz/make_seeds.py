#!/usr/bin/env python3
"""Writes the small seed files of the fuzz_audio_decode corpus (run once)."""
import os
import struct

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "fuzz_audio_decode")


def chunk_le(cid, payload):
    pad = b"\0" if len(payload) % 2 else b""
    return cid + struct.pack("<I", len(payload)) + payload + pad


def chunk_be(cid, payload):
    pad = b"\0" if len(payload) % 2 else b""
    return cid + struct.pack(">I", len(payload)) + payload + pad


def riff(form, body):
    return form + struct.pack("<I", len(body) + 4) + b"WAVE" + body


def fmt(tag, ch, rate, align, bits):
    return struct.pack("<HHIIHH", tag, ch, rate, rate * align, align, bits)


def ext_fmt(ch, bits, valid, mask, code):
    guid = struct.pack("<H", code) + bytes([0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71])
    return fmt(0xFFFE, ch, 48000, ch * bits // 8, bits) + struct.pack("<HHI", 22, valid, mask) + guid


def atom(t, payload):
    return struct.pack(">I", 8 + len(payload)) + t + payload


seeds = {
    "wav_s16": riff(b"RIFF", chunk_le(b"fmt ", fmt(1, 2, 44100, 4, 16)) + chunk_le(b"data", bytes(range(16)))),
    "wav_ext24": riff(b"RIFF", chunk_le(b"fmt ", ext_fmt(2, 24, 20, 3, 1)) + chunk_le(b"data", bytes(12))),
    "wav_bext_list": riff(b"RIFF", chunk_le(b"bext", bytes(602)) + chunk_le(b"LIST", b"INFOINAM" + struct.pack("<I", 3) + b"abc")
                          + chunk_le(b"fmt ", fmt(3, 1, 8000, 4, 32)) + chunk_le(b"data", bytes(8))),
    "rf64": b"RF64" + struct.pack("<I", 0xFFFFFFFF) + b"WAVE" + chunk_le(b"ds64", struct.pack("<QQQI", 60, 8, 2, 0))
            + chunk_le(b"fmt ", fmt(1, 2, 48000, 4, 16)) + b"data" + struct.pack("<I", 0xFFFFFFFF) + bytes(8),
    "wav_ima": riff(b"RIFF", chunk_le(b"fmt ", fmt(17, 1, 8000, 256, 4) + struct.pack("<HH", 2, 505))
                    + chunk_le(b"fact", struct.pack("<I", 505)) + chunk_le(b"data", bytes(256))),
    "aiff": b"FORM" + struct.pack(">I", 4 + 26 + 24) + b"AIFF"
            + chunk_be(b"COMM", struct.pack(">hIH", 1, 4, 16) + bytes([0x40, 0x0E, 0xAC, 0x44, 0, 0, 0, 0, 0, 0]))
            + chunk_be(b"SSND", bytes(8) + bytes(range(8))),
    "aifc_sowt": b"FORM" + struct.pack(">I", 4 + 32 + 20) + b"AIFC"
                 + chunk_be(b"COMM", struct.pack(">hIH", 1, 2, 16) + bytes([0x40, 0x0E, 0xAC, 0x44, 0, 0, 0, 0, 0, 0])
                            + b"sowt\0\0")
                 + chunk_be(b"SSND", bytes(8) + bytes(4)),
    "flac_meta": b"fLaC" + bytes([0, 0, 0, 34]) + bytes(10) + bytes([0x0A, 0xC4, 0x42, 0xF0]) + bytes(20)
                 + bytes([4, 0, 0, 19]) + struct.pack("<I", 3) + b"abc" + struct.pack("<I", 1) + struct.pack("<I", 4) + b"a=bc"
                 + bytes([0x86, 0, 0, 44]) + struct.pack(">II", 3, 4) + b"a/bc" + struct.pack(">I", 0) + bytes(16)
                 + struct.pack(">I", 12) + bytes(12),
    "caf": b"caff\0\x01\0\0" + b"desc" + struct.pack(">q", 32) + struct.pack(">dIIIIII", 44100.0, 0x616C6163, 0, 0, 4096, 2, 16)
           + b"pakt" + struct.pack(">q", 28) + struct.pack(">qqii", 2, 8192, 0, 0) + bytes([0x81, 0x00, 0x05, 0x00])
           + b"data" + struct.pack(">q", -1) + bytes(8),
    "mp4": atom(b"ftyp", b"M4A \0\0\0\0") + atom(b"moov", atom(b"trak", atom(b"mdia", atom(b"hdlr", bytes(24))
           + atom(b"minf", atom(b"stbl", atom(b"stsz", struct.pack(">IIII", 0, 0, 1, 100))
                                          + atom(b"stco", struct.pack(">III", 0, 1, 40))))))
           + atom(b"udta", atom(b"meta", bytes(4) + atom(b"ilst", atom(b"\xa9nam", atom(b"data", bytes(12))))))),
}

os.makedirs(OUT, exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(data)
