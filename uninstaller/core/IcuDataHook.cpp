/*
 * Serves ICU's data requests from the resource module: a path is turned into a resource name, the
 * resource is loaded into a heap buffer, and the caller's record then owns that buffer until the
 * unmap call frees it. A refused request returns before the record is touched.
 */
#include "core/IcuDataHook.h"

#include <cstring>
#include <string>

#include "core/MessageTexts.h"

namespace {

constexpr char kFolderPrefix[] = "./icudt38l/";
constexpr char kWholeData[] = "./icudt38l.dat";
constexpr unsigned kMinimumSize = 24;
// The record's length is an int32_t, so 0x7FFFFFFF is the largest size it can hold.
constexpr unsigned kSizeLimit = 0x80000000u;

// The resource name for an ICU data path; empty when the path is not ours.
std::string ResourceName(const char* path) {
  if (path == nullptr) {
    return std::string();
  }
  if (strcmp(path, kWholeData) == 0) {
    return "icudt38l.dat";
  }
  if (strncmp(path, kFolderPrefix, sizeof(kFolderPrefix) - 1) != 0) {
    return std::string();
  }
  std::string name(path + sizeof(kFolderPrefix) - 1);
  // "./icudt38l/coll/root.res" gives "coll_root.res"; the bare folder path gives an empty name,
  // which the caller refuses.
  for (char& c : name) {
    if (c == '/') {
      c = '_';
    }
  }
  return name;
}

}  // namespace

extern "C" bool uprv_mapFile_3_8(IcuDataMemory* memory, const char* path) {
  std::string name = ResourceName(path);
  if (memory == nullptr || name.empty()) {
    return false;
  }
  unsigned size = 0;
  unsigned char* data = LoadResourceFromData(name.c_str(), &size);
  if (data == nullptr) {
    return false;
  }
  if (size < kMinimumSize || size >= kSizeLimit) {
    delete[] data;
    return false;
  }
  memory->pHeader = data;
  memory->mapAddr = data;
  memory->map = data;
  memory->length = static_cast<int32_t>(size);
  return true;
}

extern "C" void uprv_unmapFile_3_8(IcuDataMemory* memory) {
  if (memory == nullptr || memory->map == nullptr) {
    return;
  }
  delete[] static_cast<unsigned char*>(memory->map);
  memory->pHeader = nullptr;
  memory->mapAddr = nullptr;
  memory->map = nullptr;
  memory->length = 0;
}
