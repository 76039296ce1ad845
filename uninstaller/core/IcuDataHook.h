// The hook through which an ICU library built to ask for its data
// ("icudt38l") maps it from the resource module instead of from files.
// Debian's ICU loads its own data and never calls it; it stays for a build
// whose ICU does.
#pragma once

#include <cstdint>

// What ICU keeps of one mapped data file.
struct IcuDataMemory {
  const void* pHeader;  // the data
  const void* mapAddr;  // the buffer to free
  void* map;            // the mapping handle (the buffer)
  int32_t length;       // bytes, or -1 when unknown
};

extern "C" {

// Loads the resource named by path ("./icudt38l/<name>", every '/' of the
// name read as '_', or "./icudt38l.dat" for "icudt38l.dat") from the
// resource module into memory. True when it was found with at least 24
// bytes and fewer than 2^31; otherwise memory is left as it was.
bool uprv_mapFile_3_8(IcuDataMemory* memory, const char* path);

// Frees what uprv_mapFile_3_8 loaded and clears memory; null or a memory
// without a buffer is left alone.
void uprv_unmapFile_3_8(IcuDataMemory* memory);
}
