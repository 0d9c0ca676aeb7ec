// Hostile containers: declared sizes past the end are refused with exact texts
// before the decoding library sees them.
#include <gtest/gtest.h>

#include <string>

#include "ostrel/audio_io/container_checks.hpp"
#include "ostrel/audio_io/decode.hpp"
#include "ostrel/audio_io/stream_encoder.hpp"

namespace container_checks_test {

using namespace ostrel::audio_io;
using Bytes = std::vector<std::uint8_t>;

namespace {

// The helpers append to `b`. RIFF and the lengths in FLAC comments are little-endian; CAF, MP4 and
// FLAC picture fields are big-endian.
void le32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(std::uint8_t(v >> (8 * i)));
}
void le16(Bytes& b, std::uint16_t v) {
  b.push_back(std::uint8_t(v));
  b.push_back(std::uint8_t(v >> 8));
}
void be32(Bytes& b, std::uint32_t v) {
  for (int i = 3; i >= 0; --i) b.push_back(std::uint8_t(v >> (8 * i)));
}
void be64(Bytes& b, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) b.push_back(std::uint8_t(v >> (8 * i)));
}
void text(Bytes& b, const std::string& s) { b.insert(b.end(), s.begin(), s.end()); }

// A stereo IMA ADPCM WAV (left to the decoding library), with extra chunks
// before `data`.
Bytes ima_wav(const Bytes& extra_before_data, std::uint16_t cb_size = 2, std::uint32_t fmt_size = 20,
              const Bytes& fmt_tail = {}) {
  // The default fmt fields add up to 20 bytes. `fmt_size` and `cb_size` are written as given and
  // not derived from `fmt_tail`, so a test can make them disagree with the bytes that are really
  // there.
  Bytes body;
  text(body, "WAVE");
  text(body, "fmt ");
  le32(body, fmt_size);
  le16(body, 17);
  le16(body, 2);
  le32(body, 8000);
  le32(body, 8000);
  le16(body, 512);
  le16(body, 4);
  le16(body, cb_size);
  // Samples per block: in 512 bytes, 8 are block headers holding one sample per channel, and the
  // other 504 hold 1008 four-bit codes, 504 for each of two channels.
  le16(body, 505);
  body.insert(body.end(), fmt_tail.begin(), fmt_tail.end());
  body.insert(body.end(), extra_before_data.begin(), extra_before_data.end());
  text(body, "data");
  // Two whole blocks of 512 bytes.
  le32(body, 1024);
  body.insert(body.end(), 1024, 0);
  Bytes f;
  text(f, "RIFF");
  le32(f, std::uint32_t(body.size()));
  f.insert(f.end(), body.begin(), body.end());
  return f;
}

// Only the INAM entry can lie about its size. The LIST size is computed from the bytes present, so
// the outer chunk is sound and a check has to look inside it.
Bytes list_info(std::uint32_t entry_size, std::size_t actual) {
  Bytes l;
  text(l, "LIST");
  le32(l, std::uint32_t(4 + 8 + actual));
  text(l, "INFO");
  text(l, "INAM");
  le32(l, entry_size);
  l.insert(l.end(), actual, 'a');
  return l;
}

// Folds success and failure into one string, so that a mismatch prints the actual error text.
std::string message_of(const tl::expected<DecodedFile, AudioError>& r) {
  return r ? std::string("decoded") : r.error().message();
}

// Builds the magic, a STREAMINFO block and, unless `streaminfo_last` is set, one more block marked
// last. With the flag set, `type` and `payload` are ignored and the file ends at byte 42. No audio
// frames are written in either case.
Bytes flac_with_block(std::uint8_t type, const Bytes& payload, bool streaminfo_last = false) {
  Bytes f;
  text(f, "fLaC");
  f.push_back(streaminfo_last ? 0x80 : 0x00);
  f.push_back(0);
  f.push_back(0);
  f.push_back(34);
  Bytes si(34, 0);
  // The rate takes 20 bits: bytes 10 and 11 and the high half of byte 12. The low half of byte 12
  // holds channels - 1 and the top bit of bits - 1; the high half of byte 13 holds the other four
  // bits, here 15. The total sample count stays zero.
  si[10] = 0x0A;  // 44100 Hz: 0x0AC44
  si[11] = 0xC4;
  si[12] = 0x42;  // 2 channels
  si[13] = 0xF0;  // 16 bits
  f.insert(f.end(), si.begin(), si.end());
  if (!streaminfo_last) {
    // The top bit marks the last metadata block; the length after it takes three bytes.
    f.push_back(std::uint8_t(0x80 | type));
    f.push_back(std::uint8_t(payload.size() >> 16));
    f.push_back(std::uint8_t(payload.size() >> 8));
    f.push_back(std::uint8_t(payload.size()));
    f.insert(f.end(), payload.begin(), payload.end());
  }
  return f;
}

}  // namespace

TEST(WavChecks, InfoEntriesBeforeDataAreChecked) {
  quiet_decoder_library_logs();
  const std::string info_error = "malformed audio: a WAV INFO entry is larger than the file";
  // The entry claims 100000 bytes in a file of little more than 1 KB. With the true size of 10,
  // the same file decodes.
  EXPECT_EQ(message_of(decode_audio_file(ima_wav(list_info(100000, 10)))), info_error);
  EXPECT_EQ(message_of(decode_audio_file(ima_wav(list_info(10, 10)))), "decoded");
  // After the data chunk the walk has stopped: not checked.
  Bytes after = ima_wav({});
  // Appended behind the data chunk, so the bad entry exists but the walk does not get to it.
  Bytes l = list_info(100000, 10);
  after.insert(after.end(), l.begin(), l.end());
  EXPECT_TRUE(check_wav_info_sizes(after, 0));
  // ADPCM fmt chunks step over 18 + cbSize bytes, not the declared size.
  Bytes two = {0, 0};
  // With cbSize 2 the walk moves 20 bytes and lands on the two zero bytes instead of LIST, so it
  // does not see the bad entry. With cbSize 4 it moves 22, meets LIST squarely and reports it. The
  // declared size is 20 both times.
  EXPECT_TRUE(check_wav_info_sizes(ima_wav(list_info(100000, 10), 2, 20, two), 0));
  EXPECT_EQ(check_wav_info_sizes(ima_wav(list_info(100000, 10), 4, 20, two), 0).error().message(), info_error);
}

TEST(WavChecks, DeclaredLengthsAreBoundedBeforeDecoding) {
  quiet_decoder_library_logs();
  // 600,000,000 stereo frames declared in `fact`: refused before decoding.
  Bytes fact;
  text(fact, "fact");
  le32(fact, 4);
  // Frames, not samples: two channels make 1,200,000,000 samples, above the limit of 2^30.
  le32(fact, 600000000);
  EXPECT_EQ(message_of(decode_audio_file(ima_wav(fact))),
            "audio too large: 1200000000 samples exceeds the 1073741824-sample decode limit");
  // Two ID3 tags in front of a WAV are skipped before the checks.
  Bytes id3;
  for (int i = 0; i < 2; ++i) {
    text(id3, "ID3");
    // Version and flags, then a four-byte length of 5: each tag is 10 header bytes and 5 of
    // content, so the WAV begins at byte 30.
    id3.insert(id3.end(), {4, 0, 0, 0, 0, 0, 5});
    id3.insert(id3.end(), 5, 0);
  }
  Bytes tagged = id3;
  Bytes w = ima_wav(list_info(100000, 10));
  tagged.insert(tagged.end(), w.begin(), w.end());
  // Calls the library path directly with a hint that does not name the format, so the checks have
  // to find the WAV from its bytes.
  EXPECT_EQ(message_of(decode_with_library(tagged, FileFormat::Other)),
            "malformed audio: a WAV INFO entry is larger than the file");
  // A container the hint did not lead us to check is refused after probing.
  EXPECT_EQ(message_of(decode_with_library(ima_wav({}), FileFormat::Mp3)),
            "malformed audio: the probed container (wave) was not size-checked");
}

TEST(FlacChecks, MetadataFieldsAndEmptyFiles) {
  const std::string err = "malformed audio: a FLAC metadata field is larger than its block";
  Bytes pic;
  be32(pic, 3);
  be32(pic, 9);  // MIME length
  text(pic, "image/png");
  be32(pic, 0);  // description length
  // Width, height, depth and colour count, which stand between the description and the data
  // length.
  pic.insert(pic.end(), 16, 0);
  be32(pic, 5000);  // data length past the block
  pic.insert(pic.end(), 10, 0);
  EXPECT_EQ(check_flac_metadata_sizes(flac_with_block(6, pic), 0).error().message(), err);
  Bytes pic_short;
  be32(pic_short, 3);
  be32(pic_short, 500);  // MIME length past the block
  EXPECT_EQ(check_flac_metadata_sizes(flac_with_block(6, pic_short), 0).error().message(), err);
  Bytes pic_cut;
  be32(pic_cut, 3);
  be32(pic_cut, 4);
  text(pic_cut, "abcd");  // the description length field lies past the block
  // The 4-byte MIME text itself fits, so no declared length is exceeded. A field that is absent
  // altogether does not count as one that is too large.
  EXPECT_TRUE(check_flac_metadata_sizes(flac_with_block(6, pic_cut), 0));

  Bytes vc;
  le32(vc, 3);
  text(vc, "abc");
  // Three comments are announced. The first two are sound, so the check must go through the list
  // to reach the third, which claims 100 bytes and has one.
  le32(vc, 3);
  for (int i = 0; i < 2; ++i) {
    le32(vc, 1);
    text(vc, "x");
  }
  le32(vc, 100);
  text(vc, "y");
  EXPECT_EQ(check_flac_metadata_sizes(flac_with_block(4, vc), 0).error().message(), err);
  // The full decode gives the same text, so the check runs before the library can fail in its own
  // words.
  EXPECT_EQ(message_of(decode_audio_file(flac_with_block(4, vc))), err);

  // STREAMINFO is the last block and nothing follows it: a valid file with no audio. It decodes to
  // two channels and zero frames.
  Bytes empty = flac_with_block(0, {}, true);
  auto info = empty_flac_info(empty, 0);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->channels, 2);
  EXPECT_EQ(info->sample_rate, 44100u);
  EXPECT_EQ(info->sample_format, SampleFormat::Int16);
  auto decoded = decode_audio_file(empty);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->audio.channels.size(), 2u);
  EXPECT_EQ(decoded->info.frames, 0u);
  EXPECT_EQ(decoded->info.container, FileFormat::Flac);
  // A single byte after the metadata is enough for the file not to count as empty.
  empty.push_back(0xFF);
  EXPECT_FALSE(empty_flac_info(empty, 0));
}

// When the decoding library fails on a FLAC file, the message says what is
// wrong with its metadata, not the library's "Input/output error".
TEST(FlacChecks, LibraryFailuresNameWhatIsWrongWithTheMetadata) {
  quiet_decoder_library_logs();
  DecodedAudio a{{std::vector<float>(3000), std::vector<float>(3000)}, 44100};
  for (std::size_t i = 0; i < 3000; ++i) a.channels[0][i] = a.channels[1][i] = 0.001f * float(i % 200);
  const Bytes flac = *write_flac(a, SampleEncoding::Int16, false);
  // The fixed offsets below rest on this: with one metadata block, the magic takes 4 bytes, the
  // block header 4 and STREAMINFO 34, so the frames start at 42.
  ASSERT_EQ(flac[4], 0x80);  // STREAMINFO alone, marked last
  const Bytes streaminfo(flac.begin() + 8, flac.begin() + 42);
  const Bytes frames(flac.begin() + 42, flac.end());
  // `declared` goes into the header independently of the payload, which lets a block claim more
  // than it holds.
  auto block = [](std::uint8_t type, bool last, const Bytes& payload, std::size_t declared) {
    Bytes b{std::uint8_t((last ? 0x80 : 0) | type), std::uint8_t(declared >> 16), std::uint8_t(declared >> 8),
            std::uint8_t(declared)};
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
  };
  auto file = [&](std::initializer_list<Bytes> parts) {
    Bytes f;
    text(f, "fLaC");
    for (const Bytes& p : parts) f.insert(f.end(), p.begin(), p.end());
    return f;
  };
  // Not marked last, so another block must follow. The cases that want STREAMINFO alone build
  // their own block.
  const Bytes info = block(0, false, streaminfo, 34);
  Bytes long_info = streaminfo;
  long_info.resize(40);
  Bytes one_bit = streaminfo;
  // The field is split across two bytes: bit 0 of byte 12 and the high half of byte 13. Clearing
  // both leaves 0, which stands for 1 bit.
  one_bit[12] &= 0xFE;  // bits per sample - 1 = 0
  one_bit[13] &= 0x0F;
  // The frames follow the block header directly, so a length must exceed their size to run past
  // the end of the file. A smaller one would merely swallow frames as metadata.
  const std::size_t past = frames.size() + 100;
  // The broken files reuse the real STREAMINFO, and most of them the real frames, so that the
  // metadata fault is what makes decoding fail. The unchanged file comes first as a control.
  const struct {
    const char* name;
    Bytes file;
    const char* error;  // nullptr: decodes
  } cases[] = {
      {"sound", flac, nullptr},
      {"SEEKTABLE past the end", file({info, block(3, true, {}, past), frames}),
       "malformed audio: the FLAC SEEKTABLE block runs past the end of the file"},
      {"VORBIS_COMMENT past the end", file({info, block(4, true, {}, past), frames}),
       "malformed audio: the FLAC VORBIS_COMMENT block runs past the end of the file"},
      {"CUESHEET past the end", file({info, block(5, true, {}, past), frames}),
       "malformed audio: the FLAC CUESHEET block runs past the end of the file"},
      {"PADDING past the end", file({info, block(1, true, {}, past), frames}),
       "malformed audio: the FLAC PADDING block runs past the end of the file"},
      {"STREAMINFO cut short", file({block(0, true, Bytes(streaminfo.begin(), streaminfo.begin() + 10), 34)}),
       "malformed audio: the FLAC STREAMINFO block runs past the end of the file"},
      {"STREAMINFO of 40 bytes", file({block(0, true, long_info, 40), frames}),
       "malformed audio: the FLAC STREAMINFO block is 40 bytes long, not 34"},
      {"PADDING first", file({block(1, false, Bytes(8, 0), 8), block(0, true, streaminfo, 34), frames}),
       "malformed audio: the FLAC file does not begin with a STREAMINFO block"},
      {"two STREAMINFO blocks", file({info, block(0, true, streaminfo, 34), frames}),
       "malformed audio: the FLAC file has more than one STREAMINFO block"},
      {"no block marked last", file({info, block(1, false, Bytes(8, 0), 8), frames}),
       "malformed audio: the FLAC metadata has no block marked last before the audio frames"},
      {"metadata cut before its last block", file({info}),
       "malformed audio: the FLAC file ends inside its metadata, before the block marked last"},
      {"nothing after the magic", file({}), "malformed audio: the FLAC file ends before its STREAMINFO block"},
      {"one bit per sample", file({block(0, true, one_bit, 34), frames}),
       "malformed audio: the FLAC STREAMINFO block declares 1 bits per sample (4 at least)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto d = decode_audio_file(c.file, std::nullopt);
    if (c.error == nullptr) {
      ASSERT_TRUE(d) << d.error().message();
      EXPECT_EQ(d->info.frames, 3000u);
    } else {
      EXPECT_EQ(message_of(d), c.error);
    }
  }
}

namespace {

// Writes an 8-byte header, then each chunk as type, 64-bit size and data. `size_override` replaces
// the declared size of a "kuki" chunk alone; the others state their true size.
Bytes caf(const std::vector<std::pair<std::string, Bytes>>& chunks, std::uint16_t version = 1,
          std::optional<std::int64_t> size_override = {}) {
  Bytes f;
  text(f, "caff");
  f.push_back(std::uint8_t(version >> 8));
  f.push_back(std::uint8_t(version));
  f.push_back(0);
  f.push_back(0);
  for (const auto& [type, data] : chunks) {
    text(f, type);
    be64(f, type == "kuki" && size_override ? std::uint64_t(*size_override) : data.size());
    f.insert(f.end(), data.begin(), data.end());
  }
  return f;
}

// Gives 32 bytes with just the two packet fields set. Zero `bytes_per_packet` means that packets
// vary in size, in which case a packet table is called for.
Bytes desc(std::uint32_t bytes_per_packet, std::uint32_t frames_per_packet) {
  Bytes d(16, 0);
  be32(d, bytes_per_packet);
  be32(d, frames_per_packet);
  d.insert(d.end(), 8, 0);
  return d;
}

// `packets` is the declared count and need not agree with the sizes in `table`. The 24 bytes in
// front are the count, the valid frames and two 32-bit frame counts left at zero.
Bytes pakt(std::uint64_t packets, const Bytes& table) {
  Bytes p;
  be64(p, packets);
  be64(p, 0);
  p.insert(p.end(), 8, 0);
  p.insert(p.end(), table.begin(), table.end());
  return p;
}

}  // namespace

TEST(CafChecks, PacketTablesAndCookies) {
  auto msg = [](const Bytes& f) {
    auto r = check_caf_sizes(f, 0);
    return r ? std::string("ok") : r.error().message();
  };
  // Four bytes per packet is a constant size, so even one listed packet contradicts the
  // description.
  EXPECT_EQ(msg(caf({{"desc", desc(4, 1)}, {"pakt", pakt(1, {0x01})}})),
            "malformed audio: a constant bit rate CAF lists packets");
  // 0x05 is a complete size, but 0x81 has its continuation bit set and nothing after it.
  EXPECT_EQ(msg(caf({{"desc", desc(0, 1024)}, {"pakt", pakt(2, {0x05, 0x81})}})),
            "malformed audio: CAF packet table is larger than the file");
  // Five groups of seven one-bits make 2^35 - 1, far more than the file holds. The table itself is
  // complete, so the error names the packet.
  EXPECT_EQ(msg(caf({{"desc", desc(0, 1024)}, {"pakt", pakt(1, {0xFF, 0xFF, 0xFF, 0xFF, 0x7F})}})),
            "malformed audio: CAF packet is larger than the file");
  // A size takes at least one byte, so 1000 packets cannot be listed in one.
  EXPECT_EQ(msg(caf({{"desc", desc(0, 1024)}, {"pakt", pakt(1000, {0x05})}})),
            "malformed audio: CAF packet table is larger than the file");
  EXPECT_EQ(msg(caf({{"desc", desc(4, 1)}, {"kuki", Bytes(8, 0)}}, 1, 4096)),
            "malformed audio: CAF magic cookie is larger than the file");
  // The same chunks as in the first case, but under version 2 they are not refused.
  EXPECT_EQ(msg(caf({{"desc", desc(4, 1)}, {"pakt", pakt(1, {0x01})}}, 2)), "ok");
  EXPECT_EQ(msg(caf({{"desc", desc(0, 1024)}, {"pakt", pakt(2, {0x05, 0x06})}})), "ok");
  EXPECT_EQ(message_of(decode_audio_file(caf({{"desc", desc(4, 1)}, {"pakt", pakt(1, {0x01})}}))),
            "malformed audio: a constant bit rate CAF lists packets");

  // The continuation bits are dropped and seven bits taken from each byte: 1, 0, 0 gives 1 << 14 =
  // 0x4000, with 3 bytes used.
  Bytes v = {0x81, 0x80, 0x00};
  EXPECT_EQ(read_caf_varint(v, 0), std::make_pair(std::uint64_t(0x4000), std::uint64_t(3)));
  EXPECT_FALSE(read_caf_varint(Bytes{0x81}, 0));
  // Every byte asks for another, so no value is ever completed.
  EXPECT_FALSE(read_caf_varint(Bytes(9, 0x80), 0));
}

namespace {

// `size` replaces the declared length, which normally counts the 8-byte header as well as the
// payload.
Bytes atom(const std::string& type, const Bytes& payload, std::optional<std::uint32_t> size = {}) {
  Bytes a;
  be32(a, size.value_or(std::uint32_t(8 + payload.size())));
  text(a, type);
  a.insert(a.end(), payload.begin(), payload.end());
  return a;
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Wraps the table in moov > trak > mdia > minf > stbl with true sizes all the way, so a fault can
// come only from what the test passes in. `mdia_extra` goes in front of minf. The 1000 zero bytes
// at the end let a table overrun its atom and still fit in the file.
Bytes mp4_with_stbl(const Bytes& stbl_payload, const Bytes& mdia_extra = {}) {
  Bytes ftyp = atom("ftyp", {'M', '4', 'A', ' ', 0, 0, 0, 0});
  Bytes stbl = atom("stbl", stbl_payload);
  Bytes minf = atom("minf", stbl);
  Bytes mdia = atom("mdia", cat({mdia_extra, minf}));
  Bytes trak = atom("trak", mdia);
  Bytes moov = atom("moov", trak);
  return cat({ftyp, moov, Bytes(1000, 0)});
}
// `entry_bytes` is the total length of the entries, not the size of one, so `count` can promise
// more than is there. A zero `first_field` is left out rather than written.
Bytes table(std::uint32_t count, std::size_t entry_bytes, std::uint32_t first_field = 0) {
  Bytes t = {0, 0, 0, 0};
  if (first_field) be32(t, first_field);
  be32(t, count);
  t.insert(t.end(), entry_bytes, 0);
  return t;
}

}  // namespace

TEST(Mp4Checks, TablesAndAtoms) {
  auto msg = [](const Bytes& f) {
    auto r = check_mp4_sizes(f, 0, f.size(), 0);
    return r ? std::string("ok") : r.error().message();
  };
  // Version and flags, then a uniform size of zero, which means that each sample has its own size
  // in the list after the count.
  Bytes stsz = {0, 0, 0, 0, 0, 0, 0, 0};
  be32(stsz, 1);
  be32(stsz, 0x40000000);  // a 1 GiB sample in a small file
  EXPECT_EQ(msg(mp4_with_stbl(atom("stsz", stsz))), "malformed audio: MP4 sample is larger than the file");
  // Here the uniform size is set and applies to the one sample, so no list follows.
  Bytes uniform = {0, 0, 0, 0};
  be32(uniform, 0x7FFFFFFF);
  be32(uniform, 1);
  EXPECT_EQ(msg(mp4_with_stbl(atom("stsz", uniform))), "malformed audio: MP4 sample is larger than the file");
  // 100000 offsets of 4 bytes need 400000 bytes, while the file has little more than 1000.
  EXPECT_EQ(msg(mp4_with_stbl(atom("stco", table(100000, 8)))),
            "malformed audio: MP4 sample table is larger than the file");
  EXPECT_EQ(msg(mp4_with_stbl(atom("stsc", table(100000, 12)))),
            "malformed audio: MP4 sample table is larger than the file");
  EXPECT_EQ(msg(mp4_with_stbl(atom("co64", table(100000, 8)))),
            "malformed audio: MP4 sample table is larger than the file");
  // Fits in the file (the padding after moov) but not in its atom: the walk ends quietly.
  EXPECT_EQ(msg(mp4_with_stbl(atom("stco", table(100, 8)))), "ok");
  // Two entries of 8 bytes match the 16 present.
  EXPECT_EQ(msg(mp4_with_stbl(atom("stts", table(2, 16)))), "ok");
  // hdlr inside mdia running past the end of the file.
  Bytes hdlr = atom("hdlr", Bytes(24, 0), 100000);
  EXPECT_EQ(msg(mp4_with_stbl({}, hdlr)), "malformed audio: MP4 `hdlr` atom is larger than the file");
  // The same atom at the top level is skipped.
  EXPECT_EQ(msg(cat({atom("ftyp", Bytes(8, 0)), hdlr})), "ok");
  // A moov of size 0 runs to the end and is not looked into.
  Bytes moov0 = atom("moov", atom("trak", atom("mdia", hdlr)), 0);
  EXPECT_EQ(msg(cat({atom("ftyp", Bytes(8, 0)), moov0})), "ok");
  // Metadata items: udta > meta > ilst > item > data.
  Bytes data = atom("data", Bytes(8, 0), 50000);
  // The four zero bytes are the version and flags of meta; its child atoms start after them.
  Bytes meta = atom("meta", cat({Bytes(4, 0), atom("ilst", atom("\xA9nam", data))}));
  Bytes moov = atom("moov", atom("udta", meta));
  EXPECT_EQ(msg(cat({atom("ftyp", Bytes(8, 0)), moov})), "malformed audio: MP4 `data` atom is larger than the file");
  EXPECT_EQ(message_of(decode_audio_file(mp4_with_stbl(atom("stsz", stsz)))),
            "malformed audio: MP4 sample is larger than the file");
}

TEST(ContainerChecks, Names) {
  // Passes exactly four bytes, so `m` must point to at least that many.
  auto name = [](const char* m) {
    auto n = container_name_for(std::span(reinterpret_cast<const std::uint8_t*>(m), 4));
    return n ? std::string(*n) : std::string("none");
  };
  EXPECT_EQ(name("RIFF"), "wave");
  EXPECT_EQ(name("BW64"), "wave");
  EXPECT_EQ(name("caff"), "caf");
  EXPECT_EQ(name("fLaC"), "flac");
  // For MP4 this is the atom type, which in a file comes after the 4-byte size, and not the first
  // bytes of the file.
  EXPECT_EQ(name("ftyp"), "isomp4");
  EXPECT_EQ(name("OggS"), "none");
}
}  // namespace container_checks_test
