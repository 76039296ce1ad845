// A product process stand-in: waits until it is signalled. Copied under each
// product name, so that its executable path ends with that name.
// --ignore-term: SIGTERM is ignored (only SIGKILL ends it).
#include <signal.h>
#include <unistd.h>

#include <cstring>

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--ignore-term") == 0) signal(SIGTERM, SIG_IGN);
  for (;;) pause();
}
