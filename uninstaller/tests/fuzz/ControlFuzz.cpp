#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "fuzz/FuzzTargets.h"
#include "fuzz/LoggingFuzz.h"
#include "logging/LoggingManager.h"
#include "logging/UnixPipe.h"

namespace UninstallerFuzz {

namespace {

// The start marker, the length and the text, as a control client sends a
// command.
std::string Frame(const std::string& text) {
  const uint32_t length = static_cast<uint32_t>(text.size());
  std::string frame = "Log-mcsg";
  frame.append(reinterpret_cast<const char*>(&length), sizeof length);
  return frame + text;
}

// One connection: bytes written by the client, which then closes its
// sending side; the manager serves the other end as the worker serves an
// accepted connection; the reply is read back.
void Connection(Logging::LoggingManager& manager, const std::string& bytes) {
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends) != 0) return;
  // The socket holds far more than the longest input.
  if (send(ends[0], bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
    close(ends[0]);
    close(ends[1]);
    return;
  }
  shutdown(ends[0], SHUT_WR);
  {
    Logging::UnixPipe served(ends[1]);
    manager.ServeControlConnection(served);
  }
  char reply[65536];
  while (read(ends[0], reply, sizeof reply) > 0) {
  }
  close(ends[0]);
}

}  // namespace

void FuzzControl(const std::uint8_t* data, std::size_t size) {
  // tune can point a channel at any path.
  if (!ConfineWrites()) return;
  if (size == 0) return;
  const std::string& folder = EmptyLogFolder();
  Logging::LoggingManager manager;
  const _log_init_config_t config{folder.c_str(), "", "", 0, 0, 0, 0, 0};
  const uint32_t cookie = manager.InitializeEx(&config, nullptr);
  if (cookie == 0) return;
  // Channels for the commands to find: a file and a null one.
  Logging::FileConfig file;
  file.file = "ch.log";
  manager.TuneChannel("ch", file);
  manager.TuneChannel("nul", Logging::NullConfig());
  const std::string rest = Text(data + 1, size - 1);
  if (data[0] & 1) {
    // Command texts, one per line, each framed on a connection of its own.
    for (std::size_t start = 0; start <= rest.size();) {
      std::size_t end = rest.find('\n', start);
      if (end == std::string::npos) end = rest.size();
      Connection(manager, Frame(rest.substr(start, end - start)));
      start = end + 1;
    }
  } else {
    // Raw bytes on one connection: markers, lengths and texts as they come.
    Connection(manager, rest);
  }
  LogToEveryChannel(manager);
  manager.Deinitialize(cookie);
}

Seeds FuzzControlSeeds() {
  const std::string commands =
      "\x01"
      "list\nstat\nconfig ch\nconfig <default>\nlevel ch\nlevel ch debug\nlevel ch loud\nflags ch\n"
      "flags ch timestamp pid nolf\nflags ch bogus\ndisable nul\nenable nul\n"
      "tune f file file=f.log,append=0,maxSize=300\ntune s sharedfile file=s.log,timeout=10\n"
      "tune d filefolder folder=hive,prefix=h,extension=log,maxFiles=1,maxAge=0\n"
      "tune l logscope prefix=scope,maxFiles=2,compress=gzip\ntune x file\ntune y teapot\n"
      "prop ch Note=a=b c\nprop ch Note\nprop ch Missing\nredirect nul ch\nredirect nul <self>\n"
      "redirect ch <default>\nlink ch f\nlink f ch\nunlink ch f\ndefault\ndefault f\ndefault f g\n"
      "trace\ntrace 1 2 3\ndelete s\ndelete nope\nTUNE Up console\nbogus\n\n   ";
  std::string frames;
  frames += std::string(24, 'x') + Frame("level ch");
  return {
      commands,
      std::string(1, '\0') + frames,
      std::string(1, '\0') + "Nop--Nop" + Frame("tune nop null"),
      std::string(1, '\0') + Frame(std::string("level ch\0tail", 13)),
      std::string(1, '\0') + "Log-mcsg" + std::string("\xff\xff\xff\xff", 4),
      std::string(1, '\0') + std::string("Log-mcsg\x20\0\0\0tune cut", 20),
  };
}

}  // namespace UninstallerFuzz
