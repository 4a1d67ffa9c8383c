// Button captions drawn whole inside their buttons, with the font the
// program picks for the window's "MS Sans Serif" at 11 pixels. The suite
// runs once for each fontconfig configuration in tests/widgets/CMakeLists.txt
// (DejaVu Sans alone; Liberation Sans beside it); PT_EXPECT_FAMILY names the
// family that configuration must give.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFontInfo>
#include <QImage>
#include <QPainter>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <cstdlib>
#include <string>

#include "widgets/controls.h"

namespace {

// The first and last columns of `image` (rows `top` to `bottom`) holding
// ink of the caption's colour, pure red; {-1, -1} for none.
std::pair<int, int> InkColumns(const QImage& image, int top, int bottom) {
  int first = -1, last = -1;
  for (int x = 0; x < image.width(); ++x)
    for (int y = top; y < bottom; ++y) {
      const QColor c = image.pixelColor(x, y);
      if (c.red() - std::max(c.green(), c.blue()) > 60) {
        if (first < 0) first = x;
        last = x;
        break;
      }
    }
  return {first, last};
}

// The caption's ink width drawn alone, unclipped, in `font`.
int InkWidth(const QString& text, const QFont& font) {
  QImage image(400, 60, QImage::Format_RGB32);
  image.fill(Qt::white);
  QPainter painter(&image);
  painter.setFont(font);
  painter.setPen(Qt::red);
  painter.drawText(QRect(0, 0, 400, 60), Qt::AlignCenter, text);
  painter.end();
  auto [first, last] = InkColumns(image, 0, image.height());
  return last - first + 1;
}

TEST(Captions, EveryCaptionFitsItsButtonWhole) {
  const char* expected = std::getenv("PT_EXPECT_FAMILY");
  ASSERT_NE(expected, nullptr) << "run through ctest, which sets the font configuration";

  TForm form(nullptr);
  form.SetFont("MS Sans Serif", 11);
  EXPECT_EQ(QFontInfo(form.Widget()->font()).family().toStdString(), expected);
  // The window's four buttons, as it lays them out.
  const struct {
    const char* caption;
    bool roomy;  // far narrower than its button in any sans face
  } buttons[] = {{"Open Picture", false}, {"Open Picture 2", false}, {"Show Picture", false}, {"Run", true}};
  int left = 8;
  for (const auto& b : buttons) {
    SCOPED_TRACE(b.caption);
    auto* button = new TButton(&form);
    button->SetParent(&form);
    button->SetBounds(left, 472, 75, 25);
    button->SetCaption(b.caption);
    left += 80;
    QWidget* w = button->Widget();
    QPalette palette = w->palette();
    palette.setColor(QPalette::ButtonText, Qt::red);
    w->setPalette(palette);

    const QImage shot = w->grab().toImage();
    ASSERT_EQ(shot.size(), QSize(75, 25));  // the geometry stays
    QStyleOptionButton option;
    option.initFrom(w);
    const int frame = w->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, w);
    auto [first, last] = InkColumns(shot, frame, shot.height() - frame);
    ASSERT_GE(first, 0) << "no caption drawn";
    // At least two pixels of face between the frame and the ink, each side.
    EXPECT_GE(first, frame + TButton::kCaptionFace);
    EXPECT_LE(last, shot.width() - 1 - frame - TButton::kCaptionFace);
    // Whole: as wide as the caption drawn alone in the same font; centred.
    const QFont font = button->CaptionFont();
    EXPECT_NEAR(last - first + 1, InkWidth(b.caption, font), 1);
    EXPECT_LE(std::abs(first - (shot.width() - 1 - last)), 2);
    // The font is reduced only where the caption would not fit, and only
    // about as far as it must: a pixel larger, its ink would come within a
    // side bearing (a pixel or two) of the margins.
    const int pixels = font.pixelSize();
    if (b.roomy) {
      EXPECT_EQ(pixels, 11);
    }
    if (pixels < 11) {
      QFont larger = font;
      larger.setPixelSize(pixels + 1);
      EXPECT_GE(InkWidth(b.caption, larger), shot.width() - 2 * (frame + TButton::kCaptionFace) - 2);
    }
  }
}

}  // namespace
