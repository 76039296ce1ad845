// The confinement, and why it is done this way.
//
// Some bodies hand their input to code that opens, truncates, renames or
// removes files at whatever path the input names (a logging channel's file,
// a folder whose old files a channel removes); fuzzing runs as root in CI.
// The paths cannot be mapped below the scratch folder: the code takes
// absolute paths as they are (only relative ones go below its own folder),
// and filtering the input would hide the very texts being fuzzed. A chroot
// would also hide the symbolizer and libFuzzer's own output folders.
//
// So the process gets a mount namespace of its own (as root; otherwise with
// a user namespace where the machine permits it), made private so that
// nothing propagates back, in which:
// - every mount is read-only and ignores device nodes (one recursive
//   mount_setattr), so nothing outside can be made, written, truncated,
//   renamed or removed, not even through a device such as a disk;
// - /dev is a fresh, size-limited tmpfs holding only null, zero, full,
//   random and urandom (bound from the real ones) and a writable /dev/shm,
//   where the scratch folder is then made;
// - the folders libFuzzer writes to are bound writable over themselves.
// Reads are untouched, so the sanitizers' symbolizer and /proc still work,
// and the host sees nothing of it. It must happen while the process has one
// thread: a thread's mount namespace is its own, so a thread started before
// would keep writing to the host.
#include "fuzz/FuzzHarness.h"

#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace FuzzHarness {

namespace {

struct Scratch {
  Scratch() {
    const bool shm = access("/dev/shm", W_OK) == 0;
    path = std::string(shm ? "/dev/shm" : "/tmp") + "/korvane-fuzz.XXXXXX";
    if (mkdtemp(path.data()) == nullptr) throw std::runtime_error("cannot make a scratch folder");
  }
  ~Scratch() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  std::string path;
};

bool scratchMade = false;

// ---- Confinement

std::vector<std::string>& FuzzerOutputs() {
  static std::vector<std::string> folders;
  return folders;
}

// The folder as an absolute path without links; empty for a folder that does
// not exist and for "/" (which would undo the confinement).
std::string WritableFolder(const std::string& path) {
  std::error_code error;
  if (path.empty() || !std::filesystem::is_directory(path, error)) return "";
  std::string canonical = std::filesystem::canonical(path, error).string();
  return error || canonical == "/" ? "" : canonical;
}

int ThreadCount() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.compare(0, 8, "Threads:") == 0) return std::atoi(line.c_str() + 8);
  }
  return -1;
}

bool WriteText(const char* path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  out.close();
  return static_cast<bool>(out);
}

// A namespace of our own: as root directly, else with a user namespace that
// maps our user and group onto themselves.
bool EnterNamespace(std::string& why) {
  if (geteuid() == 0) {
    if (unshare(CLONE_NEWNS) == 0) return true;
    why = std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
    return false;
  }
  const uid_t uid = geteuid();
  const gid_t gid = getegid();
  if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
    why = std::string("not root, and unshare(CLONE_NEWUSER): ") + std::strerror(errno);
    return false;
  }
  if (!WriteText("/proc/self/setgroups", "deny") ||
      !WriteText("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
      !WriteText("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1")) {
    why = "cannot map our user into the user namespace";
    return false;
  }
  return true;
}

// Makes target a writable mount of its own (rw, no devices, no set-user-id,
// no executables) showing source.
bool BindWritable(const std::string& source, const std::string& target) {
  return mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
         mount(nullptr, target.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0;
}

// A fresh /dev with the harmless devices and a writable /dev/shm.
bool MakeDevices(std::string& why) {
  static const char* const kDevices[] = {"null", "zero", "full", "random", "urandom"};
  // The real devices, reached through descriptors once the tmpfs hides them.
  int held[std::size(kDevices)];
  for (std::size_t i = 0; i < std::size(kDevices); ++i) {
    held[i] = open(("/dev/" + std::string(kDevices[i])).c_str(), O_PATH | O_CLOEXEC);
  }
  auto closeAll = [&] {
    for (int fd : held) {
      if (fd >= 0) close(fd);
    }
  };
  if (mount("tmpfs", "/dev", "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=0755,size=268435456") != 0) {
    why = std::string("tmpfs on /dev: ") + std::strerror(errno);
    closeAll();
    return false;
  }
  for (std::size_t i = 0; i < std::size(kDevices); ++i) {
    const std::string path = "/dev/" + std::string(kDevices[i]);
    const int made = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666);
    if (made >= 0) close(made);
    if (held[i] < 0 || made < 0) continue;
    // Devices may be used again here: this mount holds one node only.
    if (mount(("/proc/self/fd/" + std::to_string(held[i])).c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        mount(nullptr, path.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_NOSUID | MS_NOEXEC, nullptr) != 0) {
      why = path + ": " + std::strerror(errno);
      closeAll();
      return false;
    }
  }
  closeAll();
  if (mkdir("/dev/shm", 01777) != 0 || chmod("/dev/shm", 01777) != 0) {
    why = std::string("/dev/shm: ") + std::strerror(errno);
    return false;
  }
  return true;
}

bool Confine(std::string& why) {
  if (scratchMade) {
    why = "the scratch folder was made before";
    return false;
  }
  if (ThreadCount() != 1) {
    why = "the process runs more than one thread";
    return false;
  }
  if (!EnterNamespace(why)) return false;
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    why = std::string("making the mounts private: ") + std::strerror(errno);
    return false;
  }
  // The writable folders, held before the tree becomes read-only.
  std::vector<std::string> outputs;
  for (const std::string& folder : FuzzerOutputs()) {
    std::string canonical = WritableFolder(folder);
    if (!canonical.empty()) outputs.push_back(canonical);
  }
  mount_attr readOnly{};
  readOnly.attr_set = MOUNT_ATTR_RDONLY | MOUNT_ATTR_NODEV;
  if (mount_setattr(AT_FDCWD, "/", AT_RECURSIVE, &readOnly, sizeof readOnly) != 0) {
    why = std::string("mount_setattr: ") + std::strerror(errno);
    return false;
  }
  if (!MakeDevices(why)) return false;
  for (const std::string& folder : outputs) {
    if (!BindWritable(folder, folder)) {
      why = folder + ": " + std::strerror(errno);
      return false;
    }
  }
  // What the bodies rely on: the host cannot be written to.
  if (access("/usr", W_OK) == 0 || errno != EROFS) {
    why = "/usr is still writable";
    return false;
  }
  return true;
}

}  // namespace

const std::string& ScratchFolder() {
  static const Scratch scratch;
  scratchMade = true;
  return scratch.path;
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

void NoteFuzzerArguments(int argc, char** argv) {
  std::vector<std::string>& folders = FuzzerOutputs();
  bool corpus = false;
  bool artifacts = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    for (const char* flag : {"-artifact_prefix=", "-exact_artifact_path="}) {
      const std::size_t length = std::strlen(flag);
      if (arg.compare(0, length, flag) != 0) continue;
      // The prefix's folder: "out/crash-" writes into out/.
      const std::string value = arg.substr(length);
      const std::size_t slash = value.rfind('/');
      folders.push_back(slash == std::string::npos ? "." : value.substr(0, slash + 1));
      artifacts = true;
    }
    // libFuzzer adds what it finds to the first corpus folder only.
    if (arg[0] != '-' && !corpus && std::filesystem::is_directory(arg)) {
      folders.push_back(arg);
      corpus = true;
    }
  }
  // Without a prefix, findings go to the current folder.
  if (!artifacts) folders.push_back(".");
}

bool ConfineWrites(std::string* why) {
  static std::string reason;
  static const bool confined = Confine(reason);
  if (why) *why = reason;
  return confined;
}

}  // namespace FuzzHarness
