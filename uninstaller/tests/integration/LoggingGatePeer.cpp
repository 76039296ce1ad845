// The sending side of the logging integration test: a process whose
// channels "app" and "other" are filtering gates to the receiver's port
// (argument 1). It logs one event of each level to both, keeps its gates
// open until its standard input ends (the receiver takes datagrams only
// from sockets that still exist), and exits with 0 when every gate could be
// set up.
#include <poll.h>
#include <unistd.h>

#include <cstdlib>

#include "logging/LoggingManager.h"
#include "support/LogTo.h"

using UninstallerTest::LogTo;

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  _log_init_config_t config{"", "", "", 0, 0, 0, 0, 0};
  uint32_t cookie = Logging::Logger.InitializeEx(&config, nullptr);
  if (cookie == 0) return 3;
  Logging::GateConfig gate;
  gate.server = "127.0.0.1";
  gate.port = static_cast<uint32_t>(strtoul(argv[1], nullptr, 10));
  gate.filter = true;
  gate.level = DEBUG_TRACE;
  if (Logging::Logger.TuneChannel("app", gate) != 0) return 4;
  if (Logging::Logger.TuneChannel("other", gate) != 0) return 5;
  for (int level = DEBUG_TRACE; level <= CRITICAL_ERROR; ++level) {
    LogTo(Logging::Logger, "app", level, "app event %d", level);
    LogTo(Logging::Logger, "other", level, "other event %d", level);
  }
  pollfd input{STDIN_FILENO, POLLIN, 0};
  char byte;
  while (poll(&input, 1, 60000) > 0 && read(STDIN_FILENO, &byte, 1) > 0) {
  }
  Logging::Logger.Deinitialize(cookie);
  return 0;
}
