// Feeds arbitrary bytes to the metafile player: load, and when it loads,
// draw it into a small picture twice (square and wide), so that the record
// player runs with a painter as well as without. Built twice: as wmf_fuzz
// and, with PT_FUZZ_ENHANCED=1, as emf_fuzz.

#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/errors.h"
#include "graphics/metafile.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  static QGuiApplication* app = new QGuiApplication(*argc, *argv);
  (void)app;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto bytes = std::make_shared<const std::string>(reinterpret_cast<const char*>(data), size);
  TMetafile m;
  try {
    m.LoadFromBytes(bytes);
  } catch (const EInvalidGraphic&) {
    return 0;
  }
  if (m.Width() < 0 || m.Height() < 0) std::abort();
  // Mutations of one format now and then make a file of the other, which
  // loads by its content: the other target covers it.
  if (m.Enhanced() != bool(PT_FUZZ_ENHANCED)) return 0;
  QImage square(48, 48, QImage::Format_RGB32), wide(96, 24, QImage::Format_ARGB32_Premultiplied);
  square.fill(Qt::white);
  wide.fill(Qt::transparent);
  {
    QPainter p(&square);
    m.Draw(p, QRect(0, 0, 48, 48));
  }
  {
    QPainter p(&wide);
    m.Draw(p, QRect(2, 2, 90, 20));
  }
  return 0;
}
