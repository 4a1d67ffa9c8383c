// EMF+ image objects: bitmaps (pixels or compressed) and metafiles, and
// drawing them onto a parallelogram.

#include <QBuffer>
#include <QImageReader>
#include <QPainter>
#include <algorithm>

#include "graphics/metafile/emfplus_objects.h"

namespace metafile {

thread_local int tNestedDepth = 0;
thread_local int tNestedDraws = 0;

// An image object; returns its size in bytes as far as it is known.

// The size a PNG or JPEG says it has (invalid when it says none).
static QSize CompressedSize(TSpan data) {
  QByteArray bytes =
      QByteArray::fromRawData(reinterpret_cast<const char*>(data.Data()), static_cast<qsizetype>(data.Size()));
  QBuffer buf(&bytes);
  buf.open(QIODevice::ReadOnly);
  return QImageReader(&buf).size();
}

uint64_t TPlusGraphics::ReadImage(TSpan s, TPlusObject& img) {
  const uint32_t type = s.U32(4);
  img.type = OBJ_IMAGE;
  if (type == 1) {
    int64_t w = s.I32(8), h = s.I32(12);
    const int64_t stride = s.I32(16);
    const uint32_t format = s.U32(20), kind = s.U32(24);
    TSpan data = s.From(28, "image data");
    if (kind == 1 && w == 0 && h == 0) {
      // A compressed bitmap may leave its size to the PNG or JPEG data.
      const QSize size = CompressedSize(data);
      w = size.width();
      h = size.height();
    }
    if (w <= 0 || h <= 0 || w > dib::kMaxSide || h > dib::kMaxSide || w * h > dib::kMaxPixels)
      Damaged("image size is out of range");
    img.imageSize = QSizeF(static_cast<double>(w), static_cast<double>(h));
    if (kind == 1) {
      img.image = Compressed(data, w, h);
    } else {
      img.image = Pixels(data, w, h, stride, format);
    }
    return s.Size();
  }
  if (type == 2) {
    const uint64_t size = s.U32(12);
    TSpan data = s.Sub(16, size, "metafile image");
    if (tNestedDepth < kMaxNestedMetafileDepth) {
      ++tNestedDepth;
      try {
        auto m = std::make_shared<TMetaPicture>();
        m->Load(std::make_shared<const std::string>(reinterpret_cast<const char*>(data.Data()), data.Size()));
        if (m->Width() > 0 && m->Height() > 0) {
          img.imageSize = QSizeF(m->Width(), m->Height());
          img.metafile = std::move(m);
        }
      } catch (const EInvalidGraphic&) {
        // A damaged metafile image draws nothing, like any undecodable image.
      }
      --tNestedDepth;
    }
    return 16 + size;
  }
  return s.Size();  // unknown image kinds draw nothing
}

bool TPlusGraphics::TakePixels(int64_t w, int64_t h) {
  if (!p.Painter() || w * h > pixelBudget) return false;
  pixelBudget -= w * h;
  return true;
}

QImage TPlusGraphics::Compressed(TSpan data, int64_t w, int64_t h) {
  if (!TakePixels(w, h)) return QImage();
  QByteArray bytes =
      QByteArray::fromRawData(reinterpret_cast<const char*>(data.Data()), static_cast<qsizetype>(data.Size()));
  QBuffer buf(&bytes);
  buf.open(QIODevice::ReadOnly);
  QImageReader reader(&buf);
  const QSize size = reader.size();
  if (!size.isValid() || static_cast<int64_t>(size.width()) * size.height() > dib::kMaxPixels) return QImage();
  return reader.read();
}

QImage TPlusGraphics::Pixels(TSpan data, int64_t w, int64_t h, int64_t stride, uint32_t format) {
  const int bpp = static_cast<int>((format >> 8) & 0xFF);
  uint64_t o = 0;
  QList<QRgb> palette;
  if (format & 0x00010000) {  // indexed: a palette first
    const uint64_t n = data.U32(4);
    if (n > 256) Damaged("image palette is too large");
    data.Need(8, n * 4, "image palette");
    for (uint64_t i = 0; i < n; ++i) palette.append(data.U32(8 + i * 4));
    o = 8 + n * 4;
  }
  const int64_t rowBytes = (w * bpp + 7) / 8;
  const int64_t pitch = std::abs(stride);
  if (bpp == 0 || pitch < rowBytes) Damaged("image stride is too small");
  data.Need(o, static_cast<uint64_t>(pitch) * static_cast<uint64_t>(h), "image pixels");
  if (!TakePixels(w, h)) return QImage();
  QImage img(static_cast<int>(w), static_cast<int>(h), QImage::Format_ARGB32);
  if (img.isNull()) return img;
  const uint8_t* base = data.Data() + o;
  for (int64_t y = 0; y < h; ++y) {
    const uint8_t* row = base + (stride < 0 ? (h - 1 - y) : y) * pitch;
    QRgb* out = reinterpret_cast<QRgb*>(img.scanLine(static_cast<int>(y)));
    for (int64_t x = 0; x < w; ++x) {
      QRgb c = 0xFF000000u;
      switch (format) {
        case 0x0026200A:    // 32 bpp ARGB
        case 0x00022009:    // 32 bpp RGB
        case 0x000E200B: {  // 32 bpp premultiplied ARGB
          const uint8_t* q = row + x * 4;
          c = qRgba(q[2], q[1], q[0], format == 0x00022009 ? 255 : q[3]);
          if (format == 0x000E200B) c = qUnpremultiply(c);
          break;
        }
        case 0x00021808: {  // 24 bpp RGB
          const uint8_t* q = row + x * 3;
          c = qRgb(q[2], q[1], q[0]);
          break;
        }
        case 0x00021005:    // 16 bpp RGB 555
        case 0x00061007: {  // 16 bpp ARGB 1555
          const uint16_t v = static_cast<uint16_t>(row[x * 2] | (row[x * 2 + 1] << 8));
          c = qRgba(((v >> 10) & 31) * 255 / 31, ((v >> 5) & 31) * 255 / 31, (v & 31) * 255 / 31,
                    format == 0x00061007 && !(v & 0x8000) ? 0 : 255);
          break;
        }
        case 0x00021006: {  // 16 bpp RGB 565
          const uint16_t v = static_cast<uint16_t>(row[x * 2] | (row[x * 2 + 1] << 8));
          c = qRgb(((v >> 11) & 31) * 255 / 31, ((v >> 5) & 63) * 255 / 63, (v & 31) * 255 / 31);
          break;
        }
        case 0x00030101:  // 1, 4 and 8 bpp indexed
        case 0x00030402:
        case 0x00030803: {
          const int64_t bit = x * bpp;
          const int index = (row[bit / 8] >> (8 - bpp - bit % 8)) & ((1 << bpp) - 1);
          c = index < palette.size() ? palette[index] : 0xFF000000u;
          break;
        }
        default: return QImage();  // grey, 48 and 64 bpp: not drawn
      }
      out[x] = c;
    }
  }
  return img;
}

// Draws `img` (or a metafile image) so that `src` (image pixels) lands on
// the parallelogram `to` maps the unit square onto (world units).

void TPlusGraphics::Image(const TPlusObject& img, const QRectF& src, const QTransform& to) {
  const QTransform unitToDev = to * WorldToDevice();
  const QRectF bounds = unitToDev.mapRect(QRectF(0, 0, 1, 1));
  if (!Bounded(bounds)) return;
  p.AddDeviceBounds(bounds);
  QPainter* P = p.Painter();
  if (!P || !(src.width() != 0 && src.height() != 0) || !Bounded(src)) return;
  // Source pixels -> unit square -> world -> painter.
  const QTransform srcToUnit =
      QTransform::fromTranslate(-src.x(), -src.y()) * QTransform::fromScale(1 / src.width(), 1 / src.height());
  const QTransform full = srcToUnit * to * WorldToOut();
  if (!Usable(full)) return;
  ApplyClip();
  if (!img.image.isNull()) {
    const QRectF part = src.normalized().intersected(QRectF(img.image.rect()));
    if (part.isEmpty()) return;
    P->setTransform(full);
    P->drawImage(part.topLeft(), img.image, part);
    P->setTransform(QTransform());
  } else if (img.metafile && tNestedDraws < kMaxNestedMetafileDraws && tNestedDepth < kMaxNestedMetafileDepth) {
    ++tNestedDraws;
    ++tNestedDepth;
    // Drawn at about its output size, so that its text and pens size right.
    const double s = std::max(1.0, ScaleOf(full));
    const QSizeF size = img.imageSize * s;
    const QRect target(0, 0, std::max(1, static_cast<int>(std::min(size.width(), 1e5))),
                       std::max(1, static_cast<int>(std::min(size.height(), 1e5))));
    const QTransform t =
        QTransform::fromScale(img.imageSize.width() / target.width(), img.imageSize.height() / target.height()) * full;
    P->save();
    P->setTransform(full);
    P->setClipRect(src.normalized(), Qt::IntersectClip);
    P->setTransform(t);
    img.metafile->Draw(*P, target);
    P->restore();
    --tNestedDepth;
  }
}

}  // namespace metafile
