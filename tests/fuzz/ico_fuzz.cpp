// libFuzzer target: the icon directory and the decoding of the picture it
// shows (a DIB with its AND mask, or a PNG stream). Seeds: corpus/ico. The
// test suite replays the corpus through FuzzIco.
#include "graphics/icon.h"
#include "raster_fuzz.h"

int FuzzIco(const uint8_t* data, size_t size) { return FuzzRaster<TIcon>(data, size); }

#ifndef PT_FUZZ_NO_ENTRY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return FuzzIco(data, size); }
#endif
