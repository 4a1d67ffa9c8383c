#pragma once
// Bitmaps inside metafile records: the shared DIB decoder with what only
// metafiles need (pixels apart from the header, palette-index colour tables,
// premultiplied alpha, PNG/JPEG payloads, lenient run-length codes), and the
// device-dependent bitmap of WMF records.

#include <QImage>
#include <vector>

#include "graphics/metafile/reader.h"

namespace metafile {

enum TDibUsage : uint32_t { DIB_RGB_COLORS = 0, DIB_PAL_COLORS = 1, DIB_PAL_INDICES = 2 };

struct TDibInfo {
  int64_t width = 0;
  int64_t height = 0;  // always positive; topDown tells the row order
  bool topDown = false;
  int bitCount = 0;
  uint32_t compression = 0;
  uint64_t headerAndPalette = 0;  // bytes of header, masks and colour table
};

// Parses and checks the header and colour table in `bmi` (throws
// EInvalidGraphic when they are inconsistent). `bits` is the pixel data.
// With `decode` false only the checks run and a null image comes back.
// `alpha` keeps the fourth byte of 32-bit pixels as alpha. With
// DIB_PAL_COLORS the colour table holds indices into `logical`, the
// selected logical palette; with DIB_PAL_INDICES the pixels do.
QImage DecodeDib(TSpan bmi, TSpan bits, uint32_t usage, bool decode, bool alpha = false, TDibInfo* info = nullptr,
                 const std::vector<QRgb>* logical = nullptr);

// A packed DIB (header, colour table, then the pixels in one block, as WMF
// records and pattern brushes carry them).
QImage DecodePackedDib(TSpan dib, uint32_t usage, bool decode, TDibInfo* info = nullptr,
                       const std::vector<QRgb>* logical = nullptr);

// Entries of a logical palette (red, green, blue, flags each), as the
// palette records of both formats hold them.
std::vector<QRgb> PaletteEntries(TSpan r, uint64_t at, uint64_t count);

// The colours of the default logical palette.
const std::vector<QRgb>& DefaultPalette();

// A device-dependent WMF bitmap (Bitmap16: type, width, height, bytes per
// row, planes, bits per pixel, then the rows top-down). Bits that end
// early give the rows that are there (`rowsPresent`); the others are zero
// bits (black).
QImage DecodeBitmap16(TSpan bm, bool decode, int* rowsPresent = nullptr);

}  // namespace metafile
