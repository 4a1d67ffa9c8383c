#include "graphics/scaled.h"

#include <QPainter>
#include <QRect>
#include <cmath>

QImage TScaledImages::Find(QSize size) {
  std::lock_guard lock(FLock);
  for (size_t i = 0; i < FItems.size(); ++i) {
    if (FItems[i].first == size) {
      auto item = std::move(FItems[i]);
      FItems.erase(FItems.begin() + static_cast<long>(i));
      FItems.push_back(std::move(item));
      return FItems.back().second;
    }
  }
  return {};
}

void TScaledImages::Put(QSize size, const QImage& image) {
  std::lock_guard lock(FLock);
  for (auto& item : FItems)
    if (item.first == size) {
      item.second = image;
      return;
    }
  if (FItems.size() >= kKept) FItems.erase(FItems.begin());
  FItems.emplace_back(size, image);
}

size_t TScaledImages::Bytes() {
  std::lock_guard lock(FLock);
  size_t n = 0;
  for (auto& item : FItems) n += static_cast<size_t>(item.second.sizeInBytes());
  return n;
}

QImage TScaledImages::Get(const QImage& source, QSize size) {
  QImage found = Find(size);
  if (!found.isNull()) return found;
  QImage scaled = source.size() == size ? source : source.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  Put(size, scaled);
  return scaled;
}

QSize DeviceSize(const QPainter& painter, const QRect& rect) {
  QRectF r = painter.deviceTransform().mapRect(QRectF(rect));
  double w = std::round(r.width()), h = std::round(r.height());
  if (!(w >= 1 && h >= 1) || w > 1e6 || h > 1e6) return {};
  return QSize(static_cast<int>(w), static_cast<int>(h));
}

void DrawStretched(QPainter& painter, const QRect& rect, const QImage& source, TScaledImages& cache) {
  if (source.isNull() || rect.isEmpty()) return;
  QSize size = DeviceSize(painter, rect);
  if (size.isEmpty()) return;
  if (static_cast<long long>(size.width()) * size.height() > kMaxScaledPixels) {
    painter.save();
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(QRectF(rect), source);
    painter.restore();
    return;
  }
  painter.drawImage(QRectF(rect), cache.Get(source, size));
}
