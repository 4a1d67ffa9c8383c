#pragma once
// Bitmap variants ImageMagick does not write, derived from its files: a
// top-down copy (rows reversed, height negated) and an RLE4 copy of a 4-bit
// bitmap. The references are still ImageMagick's renderings of the derived
// files.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace gt {

inline uint32_t Le32(const std::string& b, size_t at) {
  uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}
inline void PutLe32(std::string& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }

// BITMAPINFOHEADER files only.
inline std::string TopDown(const std::string& bmp) {
  std::string out = bmp;
  uint32_t off = Le32(bmp, 10);
  int32_t w = static_cast<int32_t>(Le32(bmp, 18)), h = static_cast<int32_t>(Le32(bmp, 22));
  uint16_t bpp = static_cast<uint16_t>(uint8_t(bmp[28]) | uint8_t(bmp[29]) << 8);
  size_t stride = (static_cast<size_t>(w) * bpp + 31) / 32 * 4;
  for (int32_t r = 0; r < h; ++r)
    std::memcpy(out.data() + off + r * stride, bmp.data() + off + (h - 1 - r) * stride, stride);
  PutLe32(out, 22, static_cast<uint32_t>(-h));
  return out;
}

// A 4-bit BITMAPINFOHEADER file re-encoded as RLE4: runs of equal pixels in
// encoded mode, everything else in absolute mode.
inline std::string Rle4(const std::string& bmp) {
  uint32_t off = Le32(bmp, 10);
  int32_t w = static_cast<int32_t>(Le32(bmp, 18)), h = static_cast<int32_t>(Le32(bmp, 22));
  size_t stride = (static_cast<size_t>(w) * 4 + 31) / 32 * 4;
  std::string rle;
  for (int32_t r = 0; r < h; ++r) {
    std::vector<uint8_t> px(static_cast<size_t>(w));
    for (int32_t x = 0; x < w; ++x) {
      uint8_t b = static_cast<uint8_t>(bmp[off + r * stride + x / 2]);
      px[static_cast<size_t>(x)] = x % 2 ? b & 15 : b >> 4;
    }
    size_t x = 0;
    std::vector<uint8_t> literal;
    auto flush = [&] {
      if (literal.size() >= 3) {
        rle += '\0';
        rle += static_cast<char>(literal.size());
        std::string packed;
        for (size_t i = 0; i < literal.size(); i += 2)
          packed += static_cast<char>(literal[i] << 4 | (i + 1 < literal.size() ? literal[i + 1] : 0));
        if (packed.size() % 2) packed += '\0';
        rle += packed;
      } else {
        for (uint8_t v : literal) rle += '\1', rle += static_cast<char>(v << 4 | v);
      }
      literal.clear();
    };
    while (x < px.size()) {
      size_t run = 1;
      while (x + run < px.size() && px[x + run] == px[x] && run < 255) ++run;
      if (run >= 3) {
        flush();
        rle += static_cast<char>(run);
        rle += static_cast<char>(px[x] << 4 | px[x]);
      } else {
        for (size_t i = 0; i < run; ++i) {
          literal.push_back(px[x]);
          if (literal.size() == 255) flush();
        }
      }
      x += run;
    }
    flush();
    rle += std::string("\0\0", 2);  // end of line
  }
  rle += std::string("\0\1", 2);  // end of bitmap
  std::string out = bmp.substr(0, off) + rle;
  PutLe32(out, 2, static_cast<uint32_t>(out.size()));
  PutLe32(out, 30, 2);  // BI_RLE4
  PutLe32(out, 34, static_cast<uint32_t>(rle.size()));
  return out;
}

}  // namespace gt
