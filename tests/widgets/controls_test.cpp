// The form, the button, the edit box and the image control: geometry, font,
// caption, tab order, and what the image control paints.
#include <QFontInfo>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QtTest/QTest>

#include "core/errors.h"
#include "graphics/graphics.h"
#include "helpers.h"
#include "widgets/controls.h"

namespace {

using ControlsTest = wt::AppTest;

const QColor kBackground(0, 128, 128);

// A form with a known background colour, shown offscreen.
std::unique_ptr<TForm> MakeForm() {
  auto form = std::make_unique<TForm>(nullptr);
  form->SetClientSize(200, 120);
  QPalette pal = form->Widget()->palette();
  pal.setColor(QPalette::Window, kBackground);
  form->Widget()->setPalette(pal);
  return form;
}

// An image control at 10,10 (48 x 32) on `form`, which is then shown.
TImage* ShowImage(TForm& form, bool stretch) {
  auto* image = new TImage(&form);
  image->SetParent(&form);
  image->SetBounds(10, 10, 48, 32);
  image->SetStretch(stretch);
  form.Show();
  return image;
}

QColor PixelAt(TForm& form, int x, int y) { return form.Widget()->grab().toImage().pixelColor(x, y); }

bool Near(const QColor& a, const QColor& b, int tolerance = 40) {
  return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
         std::abs(a.blue() - b.blue()) <= tolerance;
}

TEST_F(ControlsTest, FormGeometryCaptionAndFont) {
  TForm form(nullptr);
  form.SetCaption("Thread 顯示元件 Demo");
  form.SetClientSize(701, 539);
  form.SetPosition(192, 107);
  form.SetFont("MS Sans Serif", 11);
  auto* edit = new TEdit(&form);
  edit->SetParent(&form);
  form.Show();
  EXPECT_EQ(form.Caption(), "Thread 顯示元件 Demo");
  EXPECT_EQ(form.Widget()->size(), QSize(701, 539));
  EXPECT_EQ(form.ClientWidth(), 701);
  EXPECT_EQ(form.Widget()->frameGeometry().topLeft(), QPoint(192, 107));
  // The classic face is replaced by an installed sans; every control uses it.
  QFont font = edit->Widget()->font();
  EXPECT_EQ(font.pixelSize(), 11);
  QString family = QFontInfo(font).family();
  EXPECT_TRUE(family == "Liberation Sans" || family == "DejaVu Sans") << family.toStdString();
}

TEST_F(ControlsTest, ControlsStayWhereTheyWerePutWhenTheFormResizes) {
  TForm form(nullptr);
  form.SetClientSize(701, 539);
  auto* button = new TButton(&form);
  button->SetParent(&form);
  button->SetBounds(8, 472, 75, 25);
  button->SetCaption("Open Picture");
  auto* edit = new TEdit(&form);
  edit->SetParent(&form);
  edit->SetBounds(8, 504, 353, 21);
  edit->SetText("/home/user/图片");
  form.Show();
  form.Widget()->resize(1200, 900);
  QApplication::processEvents();
  form.Widget()->showMaximized();
  QApplication::processEvents();
  EXPECT_EQ(button->Widget()->geometry(), QRect(8, 472, 75, 25));
  EXPECT_EQ(edit->Widget()->geometry(), QRect(8, 504, 353, 21));
  EXPECT_EQ(button->Left(), 8);
  EXPECT_EQ(edit->Width(), 353);
  EXPECT_EQ(button->Caption(), "Open Picture");
  EXPECT_EQ(edit->Text(), "/home/user/图片");
  EXPECT_TRUE(button->Visible());
  EXPECT_TRUE(button->Enabled());
  // The components are the form's, in creation order.
  ASSERT_EQ(form.ComponentCount(), 2);
  EXPECT_EQ(form.Components(0), button);
  EXPECT_EQ(form.Components(1), edit);
}

TEST_F(ControlsTest, TabMovesByTabOrderAndSkipsControlsThatAreNoTabStop) {
  TForm form(nullptr);
  form.SetClientSize(300, 200);
  std::vector<TEdit*> edits;
  for (int i = 0; i < 4; ++i) {
    auto* e = new TEdit(&form);
    e->SetParent(&form);
    e->SetBounds(8, 8 + 30 * i, 100, 21);
    edits.push_back(e);
  }
  // Created 0..3; tab order 2, 0, 3, 1; the last one is no tab stop.
  edits[0]->SetTabOrder(2);
  edits[1]->SetTabOrder(0);
  edits[2]->SetTabOrder(3);
  edits[3]->SetTabOrder(1);
  edits[3]->SetTabStop(false);
  EXPECT_FALSE(edits[3]->TabStop());
  form.Show();
  QApplication::setActiveWindow(form.Widget());
  edits[1]->Widget()->setFocus();
  ASSERT_TRUE(wt::WaitFor([&] { return QApplication::focusWidget() == edits[1]->Widget(); }));
  std::vector<QWidget*> visited;
  for (int i = 0; i < 3; ++i) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    visited.push_back(QApplication::focusWidget());
  }
  std::vector<QWidget*> expected = {edits[0]->Widget(), edits[2]->Widget(), edits[1]->Widget()};
  EXPECT_EQ(visited, expected);
}

TEST_F(ControlsTest, ImageStretchedOwnSizeAndNothing) {
  wt::TempDir dir;
  auto form = MakeForm();
  TImage* image = ShowImage(*form, false);
  // No graphic: the form's background shows.
  EXPECT_TRUE(Near(PixelAt(*form, 30, 20), kBackground));

  image->Picture()->LoadFromFile(wt::kFixtures + "/pictures/plain.bmp");  // 24 x 16, red
  EXPECT_EQ(image->Picture()->Width(), 24);
  // Without Stretch: at its own size in the top-left corner.
  EXPECT_TRUE(Near(PixelAt(*form, 11, 11), Qt::red));
  EXPECT_TRUE(Near(PixelAt(*form, 10 + 22, 10 + 14), Qt::red));
  EXPECT_TRUE(Near(PixelAt(*form, 10 + 40, 10 + 28), kBackground));
  // With Stretch: over the whole control, proportions not kept.
  image->SetStretch(true);
  EXPECT_TRUE(image->Stretch());
  for (QPoint p : {QPoint(10, 10), QPoint(57, 10), QPoint(10, 41), QPoint(57, 41), QPoint(34, 26)})
    EXPECT_TRUE(Near(PixelAt(*form, p.x(), p.y()), Qt::red)) << p.x() << "," << p.y();
  EXPECT_TRUE(Near(PixelAt(*form, 59, 43), kBackground));  // just outside
  // Cleared: the background again.
  image->Picture()->SetGraphic(nullptr);
  EXPECT_TRUE(Near(PixelAt(*form, 34, 26), kBackground));
}

// Counts the paints a widget receives.
class PaintCounter : public QObject {
 public:
  int paints = 0;
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::Paint) ++paints;
    return false;
  }
};

TEST_F(ControlsTest, ImageRepaintsOnEveryChangeOfTheGraphic) {
  auto form = MakeForm();
  TImage* image = ShowImage(*form, true);
  ASSERT_TRUE(wt::WaitFor([&] { return form->Widget()->isVisible(); }));
  PaintCounter counter;
  image->Widget()->installEventFilter(&counter);
  QApplication::processEvents();
  counter.paints = 0;

  image->Picture()->LoadFromFile(wt::kFixtures + "/pictures/shot.jpg");  // blue
  ASSERT_TRUE(wt::WaitFor([&] { return counter.paints > 0; }));
  EXPECT_TRUE(Near(PixelAt(*form, 34, 26), QColor(0x20, 0x60, 0xe0)));
  counter.paints = 0;
  image->Picture()->LoadFromFile(wt::kFixtures + "/pictures/shot.jpg");  // the same file again
  EXPECT_TRUE(wt::WaitFor([&] { return counter.paints > 0; }));
  counter.paints = 0;
  image->Picture()->SetGraphic(nullptr);
  EXPECT_TRUE(wt::WaitFor([&] { return counter.paints > 0; }));
  image->Widget()->removeEventFilter(&counter);
}

// A graphic whose data turns out damaged only when it is drawn.
class BrokenGraphic : public TGraphic {
 public:
  explicit BrokenGraphic(std::string bytes) { FSource = std::make_shared<const std::string>(std::move(bytes)); }
  void LoadFromBytes(TFileBytes bytes) override { FSource = bytes; }
  int Width() const override { return 10; }
  int Height() const override { return 10; }
  bool Empty() const override { return false; }
  void Draw(QPainter&, const QRect&) override {
    ++draws;
    throw EJPEG("JPEG error #51");
  }
  static inline int draws = 0;
};

TEST_F(ControlsTest, DrawFailureIsReportedAfterThePaintOncePerContent) {
  auto form = MakeForm();
  TImage* image = ShowImage(*form, true);
  wt::BoxAnswerer boxes;
  BrokenGraphic::draws = 0;
  image->Picture()->SetGraphic(std::make_unique<BrokenGraphic>("damaged data"));
  ASSERT_TRUE(wt::WaitFor([&] { return boxes.Seen().size() == 1; }));
  EXPECT_GT(BrokenGraphic::draws, 0);
  EXPECT_EQ(boxes.Seen()[0].text.toStdString(), "JPEG error #51.");
  EXPECT_EQ(boxes.Seen()[0].icon, QMessageBox::Critical);
  // Nothing was drawn: the background shows.
  EXPECT_TRUE(Near(PixelAt(*form, 34, 26), kBackground));

  // The same content re-read (as a refresh does) is not reported again.
  int drawsBefore = BrokenGraphic::draws;
  image->Picture()->SetGraphic(std::make_unique<BrokenGraphic>("damaged data"));
  image->Widget()->repaint();
  EXPECT_GT(BrokenGraphic::draws, drawsBefore);
  // A report would have been posted during that paint, ahead of this mark,
  // and would be open when the mark runs.
  bool markRan = false, reportOpenAtMark = false;
  QTimer::singleShot(0, [&] {
    markRan = true;
    reportOpenAtMark = QApplication::activeModalWidget() != nullptr;
  });
  ASSERT_TRUE(wt::WaitFor([&] { return markRan; }));
  EXPECT_FALSE(reportOpenAtMark);
  EXPECT_EQ(boxes.Seen().size(), 1u);

  // Other content is.
  image->Picture()->SetGraphic(std::make_unique<BrokenGraphic>("other damaged data"));
  EXPECT_TRUE(wt::WaitFor([&] { return boxes.Seen().size() == 2; }));
}

TEST_F(ControlsTest, FreeingTheFormFreesItsControlsAndTheirWidgets) {
  auto form = std::make_unique<TForm>(nullptr);
  auto* image = new TImage(form.get());
  image->SetParent(form.get());
  image->Picture()->LoadFromFile(wt::kFixtures + "/pictures/plain.bmp");
  auto* button = new TButton(form.get());
  button->SetParent(form.get());
  QPointer<QWidget> imageWidget = image->Widget(), buttonWidget = button->Widget();
  form->Show();
  QApplication::processEvents();
  form.reset();
  EXPECT_TRUE(imageWidget.isNull());
  EXPECT_TRUE(buttonWidget.isNull());
}

}  // namespace
