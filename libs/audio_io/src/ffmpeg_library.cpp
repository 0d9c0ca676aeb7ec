#include "ffmpeg_library.hpp"

#include <dlfcn.h>

#include <array>
#include <string>

#include <fmt/format.h>

namespace ostrel::audio_io::detail {

namespace {

std::string loader_text() {
  const char* why = ::dlerror();
  return why ? why : "the system gave no reason";
}

// The handles opened by one load; given back unless the load succeeds. The
// libraries stay mapped all the same (RTLD_NODELETE): those FFmpeg brings
// with it keep what their constructors allocate in their globals and free
// none of it when unloaded.
struct OpenedLibraries {
  std::array<void*, 3> handles{};
  bool keep = false;
  ~OpenedLibraries() {
    if (keep) return;
    for (auto it = handles.rbegin(); it != handles.rend(); ++it)
      if (*it) ::dlclose(*it);
  }
};

AudioError cannot_load(const char* soname) {
  return AudioError::unsupported(
      fmt::format("the decoding library {} (FFmpeg) cannot be loaded: {}", soname, loader_text()));
}

AudioError lacks(const char* soname, const char* function) {
  return AudioError::unsupported(
      fmt::format("the decoding library {} (FFmpeg) has no {}: {}", soname, function, loader_text()));
}

}  // namespace

tl::expected<FfmpegLibrary, AudioError> load_ffmpeg(const FfmpegSonames& names) {
  OpenedLibraries opened;
  const std::array<const char*, 3> sonames = {names.avutil, names.avcodec, names.avformat};
  for (std::size_t i = 0; i < sonames.size(); ++i) {
    ::dlerror();
    opened.handles[i] = ::dlopen(sonames[i], RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!opened.handles[i]) return tl::unexpected(cannot_load(sonames[i]));
  }
  FfmpegLibrary lib;
  void* handle = nullptr;
  const char* soname = nullptr;
#define OSTREL_FFMPEG_RESOLVE(f)                                          \
  ::dlerror();                                                            \
  lib.f = reinterpret_cast<decltype(lib.f)>(::dlsym(handle, #f));         \
  if (!lib.f) return tl::unexpected(lacks(soname, #f));
  handle = opened.handles[0];
  soname = sonames[0];
  OSTREL_AVUTIL_FUNCTIONS(OSTREL_FFMPEG_RESOLVE)
  handle = opened.handles[1];
  soname = sonames[1];
  OSTREL_AVCODEC_FUNCTIONS(OSTREL_FFMPEG_RESOLVE)
  handle = opened.handles[2];
  soname = sonames[2];
  OSTREL_AVFORMAT_FUNCTIONS(OSTREL_FFMPEG_RESOLVE)
#undef OSTREL_FFMPEG_RESOLVE
  // Never closed from here on: the table points into the libraries.
  opened.keep = true;
  return lib;
}

tl::expected<const FfmpegLibrary*, AudioError> ffmpeg_library() {
  static const tl::expected<FfmpegLibrary, AudioError> loaded = load_ffmpeg(kFfmpegSonames);
  if (!loaded) return tl::unexpected(loaded.error());
  return &*loaded;
}

}  // namespace ostrel::audio_io::detail
