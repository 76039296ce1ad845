// Every fuzz body over its seeds and over the inputs kept under
// tests/data/fuzz/<name>/ (inputs that once crashed or stalled the
// uninstaller). One test per body: CTest runs each in a process of its own,
// as each body runs in an executable of its own when fuzzing.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "fuzz/FuzzReplay.h"
#include "fuzz/FuzzTargets.h"

namespace UninstallerFuzz {
namespace {

void Replay(const std::string& name, FuzzHarness::Body body, const Seeds& seeds) {
  FuzzHarness::Replay(UNINSTALLER_FUZZ_DATA_DIR, name, body, seeds);
}

// The bodies that run only confined (CTest runs each test in a fresh
// process, which is confined before anything else happens in it).
void ReplayConfined(const std::string& name, FuzzHarness::Body body, const Seeds& seeds) {
  std::string why;
  if (!FuzzHarness::ConfineWrites(&why)) GTEST_SKIP() << "cannot confine the process's writes: " << why;
  Replay(name, body, seeds);
}

TEST(UninstallerFuzzReplay, XmlText) { Replay("xml_text", &FuzzXmlText, FuzzXmlTextSeeds()); }
TEST(UninstallerFuzzReplay, XmlBinary) { Replay("xml_binary", &FuzzXmlBinary, FuzzXmlBinarySeeds()); }
TEST(UninstallerFuzzReplay, Zip) { Replay("zip", &FuzzZip, FuzzZipSeeds()); }
TEST(UninstallerFuzzReplay, KeyFile) { Replay("key_file", &FuzzKeyFile, FuzzKeyFileSeeds()); }
TEST(UninstallerFuzzReplay, MessageFile) { Replay("message_file", &FuzzMessageFile, FuzzMessageFileSeeds()); }
TEST(UninstallerFuzzReplay, GzipTail) { Replay("gzip_tail", &FuzzGzipTail, FuzzGzipTailSeeds()); }
TEST(UninstallerFuzzReplay, Udp) { Replay("udp", &FuzzUdp, FuzzUdpSeeds()); }
TEST(UninstallerFuzzReplay, LoggingConfig) {
  ReplayConfined("logging_config", &FuzzLoggingConfig, FuzzLoggingConfigSeeds());
}
TEST(UninstallerFuzzReplay, Control) { ReplayConfined("control", &FuzzControl, FuzzControlSeeds()); }

TEST(UninstallerFuzzReplay, ConfinedProcessWritesOnlyBelowTheScratchFolder) {
  std::string why;
  if (!FuzzHarness::ConfineWrites(&why)) GTEST_SKIP() << "cannot confine the process's writes: " << why;
  auto create = [](const std::string& path) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const int error = fd < 0 ? errno : 0;
    if (fd >= 0) {
      close(fd);
      unlink(path.c_str());
    }
    return error;
  };
  const std::string name = "/korvane-confined-" + std::to_string(getpid());
  for (const char* folder : {"/tmp", "/var/tmp", "/etc", UNINSTALLER_FUZZ_DATA_DIR}) {
    EXPECT_EQ(create(folder + name), EROFS) << folder;
  }
  EXPECT_EQ(create(FuzzHarness::ScratchFolder() + name), 0);
  // Only harmless devices are left, and they work.
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  EXPECT_GE(null, 0);
  EXPECT_EQ(write(null, "x", 1), 1);
  close(null);
  EXPECT_NE(access("/dev/sda", F_OK), 0);
  EXPECT_NE(access("/dev/vda", F_OK), 0);
}

}  // namespace
}  // namespace UninstallerFuzz
