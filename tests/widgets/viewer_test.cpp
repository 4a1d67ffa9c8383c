// The picture viewer on its own: zoom and pan on a big photo, a photo
// decoded off the UI thread and shown upright, a metafile's aspect. The
// photos are made with ImageMagick and exiftool.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QTest>
#include <QWheelEvent>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include "graphics/graphics.h"
#include "helpers.h"
#include "widgets/viewer.h"

namespace {

class Viewer : public ::testing::Test {
 protected:
  // Shows the picture file `path` in a new viewer `size` large.
  TPictureViewer* Show(const std::string& path, QSize size) {
    picture.LoadFromFile(path);
    viewer = std::make_unique<TPictureViewer>();
    viewer->resize(size);
    viewer->SetPicture(path, picture.Graphic());
    viewer->show();
    EXPECT_TRUE(wt::WaitFor([&] { return viewer->width() == size.width() && viewer->isVisible(); }));
    return viewer.get();
  }
  std::string Title() const { return viewer->windowTitle().toStdString(); }

  wt::TempDir dir;
  TPicture picture;
  std::unique_ptr<TPictureViewer> viewer;  // goes before the picture it borrows
};

TEST_F(Viewer, ZoomsAndPans) {
  // A 1600 x 1200 photo with a white left half and a black right half.
  const std::string photo = dir.File("big.jpg");
  ASSERT_EQ(
      std::system(
          ("convert -size 800x1200 xc:white -size 800x1200 xc:black +append -quality 95 '" + photo + "'").c_str()),
      0);
  Show(photo, QSize(480, 360));
  EXPECT_EQ(Title(), "big.jpg (1600 \u00d7 1200)");

  // Fitted at first, decoded at the DCT scale the window needs (3/8 covers
  // 480 x 360), not at full size.
  EXPECT_TRUE(viewer->Fitted());
  EXPECT_EQ(viewer->PictureRect(), QRectF(0, 0, 480, 360));
  viewer->grab();
  EXPECT_TRUE(wt::WaitFor([&] { return !viewer->Decoding(); }));
  EXPECT_EQ(viewer->DecodedSize(), QSize(600, 450));

  // Actual size, by '1' and by Ctrl+0, around the window's centre.
  for (auto [key, modifiers] : {std::pair{Qt::Key_1, Qt::NoModifier}, std::pair{Qt::Key_0, Qt::ControlModifier}}) {
    viewer->FitToWindow();
    QTest::keyClick(viewer.get(), key, modifiers);
    EXPECT_FALSE(viewer->Fitted());
    EXPECT_DOUBLE_EQ(viewer->Zoom(), 1.0);
    EXPECT_EQ(viewer->PictureRect(), QRectF(-560, -420, 1600, 1200));
  }
  viewer->grab();
  EXPECT_TRUE(wt::WaitFor([&] { return !viewer->Decoding(); }));
  EXPECT_EQ(viewer->DecodedSize(), QSize(1600, 1200));

  // Dragging pans: the picture's left edge comes into view, then stops at
  // the window's edge.
  QTest::mousePress(viewer.get(), Qt::LeftButton, {}, QPoint(100, 100));
  QTest::mouseMove(viewer.get(), QPoint(200, 150));
  EXPECT_EQ(viewer->PictureRect().topLeft(), QPointF(-460, -370));
  QTest::mouseMove(viewer.get(), QPoint(900, 150));
  QTest::mouseRelease(viewer.get(), Qt::LeftButton, {}, QPoint(900, 150));
  EXPECT_EQ(viewer->PictureRect().topLeft(), QPointF(0, -370));
  const QImage shown = viewer->grab().toImage();
  EXPECT_EQ(shown.pixelColor(10, 180), QColor(Qt::white));

  // Ctrl+wheel zooms around the pointer: the picture's point under it stays.
  const QPointF pointer(300, 200);
  const QRectF before = viewer->PictureRect();
  const QPointF pictured = (pointer - before.topLeft()) / viewer->Zoom();
  QWheelEvent wheel(pointer, viewer->mapToGlobal(pointer), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::ControlModifier,
                    Qt::NoScrollPhase, false);
  QApplication::sendEvent(viewer.get(), &wheel);
  EXPECT_DOUBLE_EQ(viewer->Zoom(), 1.25);
  const QPointF after = viewer->PictureRect().topLeft() + pictured * viewer->Zoom();
  EXPECT_NEAR(after.x(), pointer.x(), 0.5);
  EXPECT_NEAR(after.y(), pointer.y(), 0.5);
  QTest::keyClick(viewer.get(), Qt::Key_Minus);
  EXPECT_DOUBLE_EQ(viewer->Zoom(), 1.0);

  QTest::keyClick(viewer.get(), Qt::Key_F11);
  EXPECT_TRUE(viewer->windowState() & Qt::WindowFullScreen);
  QTest::keyClick(viewer.get(), Qt::Key_F11);
  EXPECT_FALSE(viewer->windowState() & Qt::WindowFullScreen);
}

// A photo stored sideways whose EXIF block says to turn it a quarter
// clockwise: the viewer gives its upright size and shows it upright, and
// until its pixels are decoded (off the UI thread) the window shows an
// empty frame, never part of a picture.
TEST_F(Viewer, ShowsAnEmptyFrameUntilThePhotoIsDecodedThenShowsItUpright) {
  // Stored 2400 x 1600, white on the left, black on the right: upright, white
  // on top.
  const std::string photo = dir.File("turned.jpg");
  ASSERT_EQ(std::system(("convert -size 1200x1600 xc:white -size 1200x1600 xc:black +append -quality 90 '" + photo +
                         "' && exiftool -q -overwrite_original -Orientation#=6 '" + photo + "'")
                            .c_str()),
            0);
  Show(photo, QSize(400, 600));
  EXPECT_EQ(Title(), "turned.jpg (1600 \u00d7 2400)");
  const QColor background(0x30, 0x30, 0x30);
  int partial = 0;
  ASSERT_TRUE(wt::WaitFor([&] {
    const QImage shown = viewer->grab().toImage();
    if (viewer->Decoding()) {
      for (int y = 0; y < shown.height(); y += 4)
        for (int x = 0; x < shown.width(); x += 4)
          if (shown.pixelColor(x, y) != background) ++partial;
      return false;
    }
    return !viewer->DecodedSize().isEmpty();
  }));
  EXPECT_EQ(partial, 0) << "something was drawn before the pixels were ready";
  const QImage shown = viewer->grab().toImage();
  const QRectF where = viewer->PictureRect();
  EXPECT_EQ(shown.pixelColor(where.center().toPoint() - QPoint(0, int(where.height() / 4))), QColor(Qt::white));
  EXPECT_EQ(shown.pixelColor(where.center().toPoint() + QPoint(0, int(where.height() / 4))), QColor(Qt::black));
}

TEST_F(Viewer, AMetafileFillsTheViewerWithItsAspectKept) {
  Show(std::string(PT_SOURCE_DIR) + "/samples/orange.wmf", QSize(900, 300));
  const TGraphic* g = picture.Graphic();
  const QRectF r = viewer->PictureRect();
  EXPECT_NEAR(r.height(), 300, 0.5);
  EXPECT_NEAR(r.width() / r.height(), double(g->Width()) / g->Height(), 0.01);
  EXPECT_GT(r.width(), g->Width() * 1.0);
}

}  // namespace
