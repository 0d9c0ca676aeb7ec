#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-V") == 0 || std::strcmp(argv[i], "--version") == 0) {
      std::puts("Ostrel 0.12.1");
      return 0;
    }
  }
  std::fputs("ostrel: the desktop program is not built yet; only --version works\n", stderr);
  return 2;
}
