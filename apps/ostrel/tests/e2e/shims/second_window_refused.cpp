// Preloaded into the program by tests: the window system opens the first
// window (the main one) and refuses every later one, as a platform without
// room for a second native window does.
#include <dlfcn.h>

#include <SDL.h>

extern "C" SDL_Window* SDL_CreateWindow(const char* title, int x, int y, int w, int h, Uint32 flags) {
  using Create = SDL_Window* (*)(const char*, int, int, int, int, Uint32);
  static int made = 0;
  if (made > 0) {
    SDL_SetError("the window system refused a second window");
    return nullptr;
  }
  static const auto real = reinterpret_cast<Create>(::dlsym(RTLD_NEXT, "SDL_CreateWindow"));
  if (real == nullptr) return nullptr;
  ++made;
  return real(title, x, y, w, h, flags);
}
