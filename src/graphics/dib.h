#pragma once
// Device-independent bitmaps: the one decoder for .bmp files, icon entries
// and the bitmaps inside metafile records. Every size, offset and count is
// checked against the bytes at hand: a damaged or hostile bitmap fails
// through its reader's failure handler (each caller reports in its own
// words), never reads out of bounds and never allocates more than the caps
// below.

#include <QImage>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/bytes.h"

namespace dib {

// Largest width or height, and largest pixel count, that a bitmap may have.
inline constexpr int64_t kMaxSide = 32768;
inline constexpr int64_t kMaxPixels = int64_t{1} << 25;  // 128 MiB of pixels

using TByteReader = bytes::TReader;

enum TCompression : uint32_t {
  kRGB = 0,
  kRLE8 = 1,
  kRLE4 = 2,
  kBitfields = 3,
  kJPEG = 4,
  kPNG = 5,
  kAlphaBitfields = 6
};

// What the colour table holds.
enum class TColourTable {
  kRgb,             // RGB quads (triples after a 12-byte core header)
  kPaletteIndices,  // 16-bit indices into a logical palette the caller gives
  kNone,            // no table: pixels are indices into the device's palette
};

// What the fourth byte of 32-bit pixels and an alpha mask mean.
enum class TAlpha {
  kFromMasks,      // alpha where a mask says so, unless it is zero everywhere
  kIgnore,         // opaque whatever the pixels say
  kPremultiplied,  // the fourth byte is alpha and the colours are multiplied by it
};

struct TOptions {
  // An icon entry: the stored height covers the picture and its AND mask,
  // which follows the pixels and makes pixels transparent (unless a 32-bit
  // picture carries its own alpha).
  bool icon = false;
  // Pixels start this far from the info header; 0: right after the colour
  // table. Ignored when `pixels` is given.
  uint64_t pixelOffset = 0;
  // Pixels in a block of their own (metafile records keep them apart).
  const TByteReader* pixels = nullptr;
  TColourTable colours = TColourTable::kRgb;
  // The logical palette that kPaletteIndices entries (or, for kNone, the
  // pixels) index; an index past its end wraps round. Without it: a grey ramp.
  const std::vector<QRgb>* palette = nullptr;
  TAlpha alpha = TAlpha::kFromMasks;
  // A PNG or JPEG picture in place of the pixels.
  bool embedded = false;
  // Damaged run-length codes end the decoding (the rest stays the background)
  // instead of failing.
  bool lenientRle = false;
  // With the pixels apart (`pixels`): a BI_RGB colour table whose size the
  // depth implies (biClrUsed 0) may hold fewer entries than that, as many
  // as the header block holds; indexes past them are black. Metafile
  // records give the header block its own size, and GDI reads them so.
  bool shortTable = false;
};

// What the info header says, checked for sense.
struct THeader {
  uint32_t headerSize = 0;
  int width = 0;
  int height = 0;  // of the picture (for an icon: half the stored height)
  bool topDown = false;
  int bitCount = 0;
  uint32_t compression = 0;
  uint32_t paletteEntries = 0;  // entries stored in the file
  uint32_t paletteEntrySize = 4;
  uint64_t paletteOffset = 0;        // from the start of the info header
  uint64_t pixelStart = 0;           // header, masks and colour table together
  uint32_t masks[4] = {0, 0, 0, 0};  // red, green, blue, alpha
  bool hasMasks = false;
};

// Reads and checks the info header at the start of `dib`.
THeader ReadHeader(const TByteReader& dib, const TOptions& options = {});

// ReadHeader, and checks that the pixels are all there (for run-length
// codes, that they start inside the bytes).
THeader Check(const TByteReader& dib, const TOptions& options = {});

// Decodes the bitmap whose info header starts `dib` into an ARGB32 or RGB32
// image. An embedded PNG or JPEG that does not decode gives a null image.
QImage Decode(const TByteReader& dib, const TOptions& options = {});

}  // namespace dib
