// libFuzzer target: the bitmap decoder, then a scaled copy of what it
// decoded. Seeds: corpus/bmp. The test suite replays the corpus through
// FuzzBmp.
#include "graphics/bitmap.h"
#include "raster_fuzz.h"

int FuzzBmp(const uint8_t* data, size_t size) { return FuzzRaster<TBitmap>(data, size); }

#ifndef PT_FUZZ_NO_ENTRY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return FuzzBmp(data, size); }
#endif
