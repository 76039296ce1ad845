/*
 * Turns the calling thread's return addresses, or a test's canned lines, into text and passes them
 * one by one to the caller's function. DumpStack captures the stack, drops what lies in front of
 * its own frame and leaves the rest to Report, which lays out each line just before handing it
 * over. Layout prints a line that Split refuses as it came. Canned lines join the same path at
 * Report, whatever frameCount above 0 is given.
 */
#include "core/DumpStack.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace Common {

namespace {

constexpr size_t kLineSize = 4096;

std::atomic<const std::vector<std::string>*> g_cannedLines{nullptr};

struct FreeDeleter {
  void operator()(void* p) const { free(p); }
};

// A line of the form "image(symbol+offset) [address]" with a symbol, in its
// three columns.
struct SymbolLine {
  std::string frame;
  std::string symbol;
  std::string offset;
};

bool Split(unsigned index, const std::string& line, SymbolLine& out) {
  size_t open = line.find('(');
  size_t close = open == std::string::npos ? std::string::npos : line.find(')', open);
  if (close == std::string::npos) {
    return false;
  }
  size_t plus = line.rfind('+', close);
  // Without a symbol, as in "app(+0x1f) [0x40]", the plus directly follows the bracket. The same
  // test refuses a plus that belongs to the image name, as in "libx++.so() [0x40]".
  if (plus == std::string::npos || plus <= open + 1) {
    return false;
  }
  size_t addressStart = line.find('[', close);
  size_t addressEnd = addressStart == std::string::npos ? std::string::npos : line.find(']', addressStart);
  std::string address =
      addressEnd == std::string::npos ? std::string() : line.substr(addressStart + 1, addressEnd - addressStart - 1);
  out.frame = std::to_string(index) + " " + line.substr(0, open) + " " + address;
  out.symbol = line.substr(open + 1, plus - open - 1);
  out.offset = line.substr(plus + 1, close - plus - 1);
  return true;
}

std::string Layout(unsigned index, const std::string& line) {
  char buffer[kLineSize];
  SymbolLine parts;
  if (!Split(index, line, parts)) {
    snprintf(buffer, sizeof(buffer), "%-40s", line.c_str());
    return buffer;
  }
  int status = 0;
  std::unique_ptr<char, FreeDeleter> demangled(abi::__cxa_demangle(parts.symbol.c_str(), nullptr, nullptr, &status));
  if (status == 0 && demangled) {
    snprintf(buffer, sizeof(buffer), "%-30s %-40s %s", parts.frame.c_str(), demangled.get(), parts.offset.c_str());
  } else {
    // 38 columns and the two brackets fill the 40 of a demangled name, so the offsets line up.
    snprintf(buffer, sizeof(buffer), "%-30s %-38s() %s", parts.frame.c_str(), parts.symbol.c_str(),
             parts.offset.c_str());
  }
  return buffer;
}

bool Report(const DumpStackParam& param, const std::vector<std::string>& lines) {
  bool answer = false;
  for (unsigned i = 0; i < lines.size(); ++i) {
    answer = param.callback(i, Layout(i, lines[i]).c_str(), param.context);
    if (!answer) {
      break;
    }
  }
  return answer;
}

// The frame of DumpStack itself: the one before its caller's. A backtrace
// that a sanitizer intercepts starts with the interceptor's own frame,
// which callers counting frames from DumpStack must not see.
int FirstOwnFrame(void* const* frames, int count, void* caller) {
  for (int i = 1; i < count; ++i) {
    // With frames {interceptor, DumpStack, caller} the match is at 2 and the answer 1; without a
    // match nothing is skipped.
    if (frames[i] == caller) {
      return i - 1;
    }
  }
  return 0;
}

}  // namespace

// Must not be inlined: __builtin_return_address(0) would then give the return address of the
// enclosing function.
__attribute__((noinline)) bool DumpStack(const DumpStackParam& param) {
  if (param.callback == nullptr || param.frameCount == 0) {
    return false;
  }
  if (const std::vector<std::string>* canned = g_cannedLines.load()) {
    return Report(param, *canned);
  }
  std::vector<void*> frames(param.frameCount);
  int count = backtrace(frames.data(), static_cast<int>(frames.size()));
  if (count <= 0) {
    return false;
  }
  // One malloc block holds both the pointers and their texts, so freeing the array is enough.
  std::unique_ptr<char*, FreeDeleter> symbols(backtrace_symbols(frames.data(), count));
  std::vector<std::string> lines;
  lines.reserve(static_cast<size_t>(count));
  for (int i = FirstOwnFrame(frames.data(), count, __builtin_return_address(0)); i < count; ++i) {
    // Without symbols the lines are empty but still there, so each frame keeps its index.
    lines.emplace_back(symbols ? symbols.get()[i] : "");
  }
  return Report(param, lines);
}

void SetStackSymbolLinesForTest(const std::vector<std::string>* lines) { g_cannedLines.store(lines); }

}  // namespace Common
