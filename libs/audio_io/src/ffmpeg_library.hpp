// FFmpeg, loaded on the first decode that needs it instead of at start: its
// libraries bring about a hundred more with them (video encoders and their
// dependencies), which would otherwise be mapped and relocated before `main`
// on every start of the program. The headers still give the types; every
// call goes through the table below.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/version.h>
#include <libavformat/avformat.h>
#include <libavformat/version.h>
#include <libavutil/avstring.h>
#include <libavutil/avutil.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
#include <libavutil/version.h>
}

#include <tl/expected.hpp>

#include "ostrel/audio_io/audio_error.hpp"

namespace ostrel::audio_io::detail {

// The functions the decoder calls, by the library that defines them.
#define OSTREL_AVUTIL_FUNCTIONS(X)                                                                                 \
  X(av_dict_free) X(av_dict_set) X(av_frame_alloc) X(av_frame_free) X(av_frame_unref) X(av_free) X(av_freep)       \
  X(av_get_bytes_per_sample) X(av_get_packed_sample_fmt) X(av_log_set_level) X(av_malloc) X(av_match_list)       \
  X(av_rescale_q) X(av_sample_fmt_is_planar) X(av_strerror)
#define OSTREL_AVCODEC_FUNCTIONS(X)                                                                                \
  X(av_codec_is_decoder) X(av_codec_iterate) X(av_packet_alloc) X(av_packet_free) X(av_packet_unref)              \
  X(avcodec_alloc_context3) X(avcodec_descriptor_get) X(avcodec_find_decoder) X(avcodec_free_context)            \
  X(avcodec_get_name) X(avcodec_open2) X(avcodec_parameters_to_context) X(avcodec_receive_frame)                 \
  X(avcodec_send_packet)
#define OSTREL_AVFORMAT_FUNCTIONS(X)                                                                               \
  X(av_probe_input_buffer2) X(av_read_frame) X(avformat_alloc_context) X(avformat_close_input)                   \
  X(avformat_find_stream_info) X(avformat_open_input) X(avio_alloc_context) X(avio_context_free)

// Each member has the name and type of the library function it points to.
struct FfmpegLibrary {
#define OSTREL_FFMPEG_MEMBER(f) decltype(&::f) f = nullptr;
  OSTREL_AVUTIL_FUNCTIONS(OSTREL_FFMPEG_MEMBER)
  OSTREL_AVCODEC_FUNCTIONS(OSTREL_FFMPEG_MEMBER)
  OSTREL_AVFORMAT_FUNCTIONS(OSTREL_FFMPEG_MEMBER)
#undef OSTREL_FFMPEG_MEMBER
};

// The names the libraries are loaded by, in loading order (each one needs
// the ones before it).
struct FfmpegSonames {
  const char* avutil;
  const char* avcodec;
  const char* avformat;
};

// The major versions of the headers we compiled against, so the loaded
// libraries have the layouts and calls these headers describe.
inline constexpr FfmpegSonames kFfmpegSonames{
    "libavutil.so." AV_STRINGIFY(LIBAVUTIL_VERSION_MAJOR),
    "libavcodec.so." AV_STRINGIFY(LIBAVCODEC_VERSION_MAJOR),
    "libavformat.so." AV_STRINGIFY(LIBAVFORMAT_VERSION_MAJOR),
};

// Opens the three libraries (RTLD_NOW | RTLD_LOCAL) and resolves every
// function. A failure names the library and carries the loader's own text;
// whatever this call opened is closed again. Loaded libraries stay loaded
// for the life of the process.
tl::expected<FfmpegLibrary, AudioError> load_ffmpeg(const FfmpegSonames& names);

// The process's table: loaded by kFfmpegSonames on the first call, once,
// whichever thread gets there first. A failed load is kept, so every later
// decode reports the same error.
tl::expected<const FfmpegLibrary*, AudioError> ffmpeg_library();

}  // namespace ostrel::audio_io::detail
