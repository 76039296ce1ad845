/*
 * Fills a buffer from one of two random devices, each kept by a DevStatus made on first use that
 * hands out its cached descriptor. Randomize picks the device and reads until the buffer is full;
 * when that fails, only a weak request goes on to rand(). The mutex covers opening and closing but
 * not the reads, so concurrent callers read from one shared descriptor.
 */
#include "core/Random.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <string>

#include "core/PlainMutex.h"

namespace {

const char kStrongDevice[] = "/dev/random";
const char kWeakDevice[] = "/dev/urandom";

// One random device, opened at most once (until a test resets it) and closed
// at process exit.
class DevStatus {
 public:
  explicit DevStatus(const char* path) : path_(path) {}
  ~DevStatus() { Close(); }

  // The device's descriptor, -1 when it cannot be opened.
  int Descriptor() {
    Common::PlainLock lock(mutex_);
    if (!opened_) {
      descriptor_ = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
      // Set even when open failed, so the -1 is remembered and returned until Reset.
      opened_ = true;
    }
    return descriptor_;
  }

  void Reset(const char* path) {
    Common::PlainLock lock(mutex_);
    CloseLocked();
    path_ = path;
  }

 private:
  void Close() {
    Common::PlainLock lock(mutex_);
    CloseLocked();
  }
  void CloseLocked() REQUIRES(mutex_) {
    if (descriptor_ >= 0) close(descriptor_);
    descriptor_ = -1;
    opened_ = false;
  }

  Common::PlainMutex mutex_;
  std::string path_ GUARDED_BY(mutex_);
  int descriptor_ GUARDED_BY(mutex_) = -1;
  bool opened_ GUARDED_BY(mutex_) = false;
};

DevStatus& StrongDevice() {
  static DevStatus device(kStrongDevice);
  return device;
}

DevStatus& WeakDevice() {
  static DevStatus device(kWeakDevice);
  return device;
}

bool ReadAll(int descriptor, unsigned char* buffer, unsigned length) {
  unsigned done = 0;
  while (done < length) {
    const ssize_t n = read(descriptor, buffer + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    // Zero means end of file, where a retry could loop forever. A short read, say 10 of 16 bytes,
    // goes on at offset 10.
    if (n <= 0) return false;
    done += static_cast<unsigned>(n);
  }
  return true;
}

void FillFromRand(unsigned char* buffer, unsigned length) {
  static std::atomic<bool> seeded{false};
  // exchange returns the old value, so just the first caller seeds, even when several arrive
  // together.
  if (!seeded.exchange(true)) std::srand(static_cast<unsigned>(std::time(nullptr)));
  for (unsigned i = 0; i < length; ++i) buffer[i] = static_cast<unsigned char>(std::rand() & 0xFF);
}

}  // namespace

bool Randomize(void* buffer, unsigned length, bool strong) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  const int descriptor = (strong ? StrongDevice() : WeakDevice()).Descriptor();
  if (descriptor >= 0 && ReadAll(descriptor, bytes, length)) return true;
  if (strong) return false;
  // Starts again at byte 0, replacing whatever a failed read left there.
  FillFromRand(bytes, length);
  return true;
}

namespace Common {

void SetRandomDevicePathsForTest(const char* strongPath, const char* weakPath) {
  StrongDevice().Reset(strongPath ? strongPath : kStrongDevice);
  WeakDevice().Reset(weakPath ? weakPath : kWeakDevice);
}

}  // namespace Common
