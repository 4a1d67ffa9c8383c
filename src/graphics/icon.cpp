/*
 * Reads an icon or cursor file by first measuring every picture its directory lists and then
 * decoding only one: the largest by area, with ties going to more bits per pixel. The chosen
 * pixels and the source bytes go to the raster base through Assign. Every entry is checked first,
 * so one damaged picture fails the whole load.
 */
#include "graphics/icon.h"

#include <vector>

#include "core/errors.h"
#include "graphics/dib.h"

namespace {

// The reason is ignored; every failure raises the same message.
[[noreturn]] void Invalid(const char*) { throw EInvalidGraphic("Icon image is not valid"); }

struct TEntry {
  uint64_t offset = 0, size = 0;
  bool png = false;
  int64_t width = 0, height = 0, bits = 0;
};

}  // namespace

void TIcon::LoadFromBytes(TFileBytes bytes) {
  if (!bytes) Invalid("no bytes");
  dib::TByteReader file(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size(), &Invalid);
  // ICONDIR: reserved 0, type 1 (icon) or 2 (cursor), count.
  uint16_t type = file.U16(2);
  uint16_t count = file.U16(4);
  if (file.U16(0) != 0 || (type != 1 && type != 2) || count == 0) file.Fail("not an icon file");
  // All `count` 16-byte directory entries must lie inside the file before any is read.
  file.Need(6, uint64_t{count} * 16);

  std::vector<TEntry> entries;
  for (uint16_t i = 0; i < count; ++i) {
    uint64_t at = 6 + uint64_t{i} * 16;
    TEntry e;
    e.size = file.U32(at + 8);
    e.offset = file.U32(at + 12);
    dib::TByteReader data = file.Sub(e.offset, e.size);
    static const uint8_t kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    e.png = data.Has(0, 8) && std::equal(kPng, kPng + 8, data.Data());
    if (e.png) {
      // IHDR: width, height, bit depth, colour type.
      if (data.U32BE(8) != 13 || data.U32BE(12) != 0x49484452u) data.Fail("bad PNG entry");
      e.width = data.U32BE(16);
      e.height = data.U32BE(20);
      int depth = data.U8(24), colourType = data.U8(25);
      // For example, colour type 6 at depth 8 gives 8 * 4 = 32 bits, while a palette image (type
      // 3) counts at most 8 bits.
      int channels = colourType == 2 ? 3 : colourType == 4 ? 2 : colourType == 6 ? 4 : 1;
      e.bits = colourType == 3 ? std::min(depth, 8) : depth * channels;
      if (e.width <= 0 || e.height <= 0 || e.width > dib::kMaxSide || e.height > dib::kMaxSide ||
          e.width * e.height > dib::kMaxPixels)
        data.Fail("bad PNG entry");
    } else {
      dib::THeader h = dib::ReadHeader(data, {.icon = true});
      e.width = h.width;
      e.height = h.height;
      e.bits = h.bitCount;
    }
    entries.push_back(e);
  }

  // Never empty here, since a count of 0 was rejected above.
  const TEntry* best = &entries[0];
  for (const TEntry& e : entries) {
    int64_t area = e.width * e.height, bestArea = best->width * best->height;
    // Only a strictly better entry replaces `best`, so the first of equal entries wins; of two
    // 32x32 entries at 8 and 32 bits, the 32-bit one wins.
    if (area > bestArea || (area == bestArea && e.bits > best->bits)) best = &e;
  }

  dib::TByteReader data = file.Sub(best->offset, best->size);
  QImage image;
  if (best->png) {
    image = QImage::fromData(data.Data(), static_cast<int>(data.Size()), "PNG");
    // The decoded PNG must have the size its IHDR declared.
    if (image.isNull() || image.width() != best->width || image.height() != best->height) file.Fail("not an icon file");
    image = image.convertToFormat(QImage::Format_ARGB32);
  } else {
    image = dib::Decode(data, {.icon = true});
  }
  // Set only once decoding succeeded, so a throw leaves the graphic as it was.
  FCount = count;
  Assign(std::move(bytes), std::move(image));
}

void TIcon::TakeOver(TGraphic& previous) {
  TRasterGraphic::TakeOver(previous);
  // The count is copied only when `previous` is a TIcon.
  if (auto* icon = dynamic_cast<TIcon*>(&previous)) FCount = icon->FCount;
}
