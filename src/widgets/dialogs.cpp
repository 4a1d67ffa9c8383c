#include "widgets/dialogs.h"

#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <QDialog>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

#include "core/casepath.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/thread.h"
#include "graphics/graphics.h"

static QString Q(const std::string& s) { return QString::fromStdString(s); }

namespace {

// Qt's file dialog reaches files through QString paths, which hold only
// valid UTF-8 names; a folder named in a legacy code page is out of its
// reach, and Qt's listings skip such entries. The dialog is therefore shown
// such a folder through an alias Qt can name, /proc/self/fd/N of a descriptor
// open on it for the dialog's run, and paths under the alias are turned back
// into the folder's true bytes.
class FolderAlias {
 public:
  FolderAlias() = default;
  FolderAlias(const FolderAlias&) = delete;
  FolderAlias& operator=(const FolderAlias&) = delete;
  ~FolderAlias() {
    if (fd_ >= 0) ::close(fd_);
  }

  // The QString path under which the dialog is shown `folder`.
  QString Open(const std::string& folder) {
    QString shown = ToQString(folder);
    if (shown.toUtf8().toStdString() == folder) return shown;
    fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) return shown;
    folder_ = folder;
    alias_ = QString("/proc/self/fd/%1").arg(fd_);
    return alias_;
  }

  // The true bytes of a path the dialog gives back.
  std::string Bytes(const QString& path) const {
    if (!alias_.isEmpty() && (path == alias_ || path.startsWith(alias_ + '/')))
      return folder_ + FromQString(path.mid(alias_.size()));
    return FromQString(path);
  }

 private:
  int fd_ = -1;
  std::string folder_;
  QString alias_;
};

// The rectangle a picture of w x h takes in `area`: centred at its own size,
// or scaled down in proportion when it does not fit.
QRect FitRect(int w, int h, const QRect& area) {
  if (w <= 0 || h <= 0) return {};
  double scale = std::min({1.0, double(area.width()) / w, double(area.height()) / h});
  int sw = std::max(1, int(w * scale + 0.5)), sh = std::max(1, int(h * scale + 0.5));
  return QRect(area.x() + (area.width() - sw) / 2, area.y() + (area.height() - sh) / 2, sw, sh);
}

// Paints a picture fitted into the widget, or a text when there is none.
class TPictureView : public QFrame {
 public:
  TPictureView(TPicture* picture, QString emptyText, bool framed, QWidget* parent = nullptr)
      : QFrame(parent), FPicture(picture), FEmptyText(std::move(emptyText)) {
    if (framed) setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
  }
  std::function<void()> OnDoubleClick;

 protected:
  void paintEvent(QPaintEvent* e) override {
    QFrame::paintEvent(e);
    QPainter p(this);
    QRect area = contentsRect().adjusted(2, 2, -2, -2);
    TGraphic* g = FPicture->Graphic();
    if (g && !g->Empty()) {
      try {
        g->Draw(p, FitRect(g->Width(), g->Height(), area));
        return;
      } catch (...) {
        // Damaged data found while decoding: shown as no picture.
      }
    }
    if (!FEmptyText.isEmpty()) p.drawText(area, Qt::AlignCenter, FEmptyText);
  }
  void mouseDoubleClickEvent(QMouseEvent* e) override {
    if (OnDoubleClick) OnDoubleClick();
    e->accept();
  }

 private:
  TPicture* FPicture;
  QString FEmptyText;
};

}  // namespace

// Reads, checks and decodes the preview's picture on a thread of its own,
// then hands it to the dialog, which drops it when another file was
// selected meanwhile.
class TPreviewLoad final : public TThread {
 public:
  using TDone = std::function<void(long generation, std::unique_ptr<TGraphic>)>;
  TPreviewLoad(std::string file, QSize device, long generation, TDone done)
      : FFile(std::move(file)), FDevice(device), FGeneration(generation), FDone(std::move(done)) {}

 protected:
  void Execute() override {
    SetFreeOnTerminate(true);
    std::unique_ptr<TGraphic> graphic;
    // A typed name may differ in letter case from the file on disk.
    const std::string file = FFile.empty() ? std::string() : paths::ResolveFile(FFile);
    if (!file.empty()) {
      try {
        graphic = TPicture::LoadGraphic(file, TGraphic::ReadFile(file));
        // A JPEG shows whether its data decodes only when it is drawn:
        // check it now, so that a damaged one counts as no picture. The
        // check leaves the error for a tile that shows the file to report.
        graphic->Verify();
        if (graphic->Empty()) graphic.reset();
        // The decode for the box, so that its paint only draws.
        if (graphic && !Terminated()) {
          const QRect area = FitRect(graphic->Width(), graphic->Height(), QRect(QPoint(), FDevice));
          if (auto prepare = graphic->PrepareDraw(area.size())) prepare(&StopFlag());
        }
      } catch (...) {
        graphic.reset();
      }
    }
    if (Terminated()) return;
    Synchronize([&] { FDone(FGeneration, std::move(graphic)); });
  }

 private:
  std::string FFile;
  QSize FDevice;
  long FGeneration;
  TDone FDone;
};

struct TOpenPictureDialog::Impl {
  ~Impl() { loading.Terminate(); }
  TThreadRef loading;
  long generation = 0;
  QFileDialog* dialog = nullptr;
  QFileSystemModel* files = nullptr;
  std::vector<TPicture::FilterEntry> filter;
  TPicture picture;
  QLabel* label = nullptr;
  TPictureView* box = nullptr;
  QToolButton* button = nullptr;
  QString current;  // the path the preview was made for
  FolderAlias alias;

  bool HasPicture() const { return picture.Graphic() && !picture.Graphic()->Empty(); }

  void ApplyPatterns(const QString& label) {
    // Qt splits the patterns inside the label's parentheses on blanks only;
    // the list gets the real ones (matching ignores case).
    for (const auto& entry : filter) {
      if (Q(entry.label) != label) continue;
      QStringList patterns;
      for (const QString& p : Q(entry.patterns).split(';', Qt::SkipEmptyParts)) patterns << p.trimmed();
      if (files) files->setNameFilters(patterns);
      return;
    }
  }

  void Select(const QString& path) {
    if (path == current && !path.isEmpty()) return;  // the list and the name field both report it
    current = path;
    // The picture selected before stays until the new one is ready.
    loading.Terminate();
    const long mine = ++generation;
    const double ratio = box->devicePixelRatioF();
    const QRect area = box->contentsRect().adjusted(2, 2, -2, -2);
    const QSize device(static_cast<int>(area.width() * ratio), static_cast<int>(area.height() * ratio));
    loading = TThread::New<TPreviewLoad>(
        path.isEmpty() ? std::string() : alias.Bytes(path), device, mine,
        [this](long generation, std::unique_ptr<TGraphic> graphic) { Loaded(generation, std::move(graphic)); });
  }

  void Loaded(long mine, std::unique_ptr<TGraphic> graphic) {
    if (mine != generation) return;
    loading.Reset();
    picture.SetGraphic(std::move(graphic));
    if (HasPicture())
      label->setText(Q(Format(" (%dx%d)", picture.Width(), picture.Height())));
    else
      label->setText("Picture:");
    button->setEnabled(HasPicture());
    box->update();
  }

  void ShowPreview() {
    if (!HasPicture()) return;
    QDialog window(dialog, Qt::Tool);
    window.setObjectName("PreviewWindow");
    window.setWindowTitle("Preview");
    window.setModal(true);
    auto* view = new TPictureView(&picture, QString(), false, &window);
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(view);
    QScreen* screen = dialog ? dialog->screen() : QGuiApplication::primaryScreen();
    QRect avail = screen ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
    QRect fit =
        FitRect(picture.Width() + 4, picture.Height() + 4, QRect(0, 0, avail.width() * 3 / 4, avail.height() * 3 / 4));
    window.resize(std::max(fit.width(), 64), std::max(fit.height(), 64));
    window.move(avail.center() - QPoint(window.width() / 2, window.height() / 2));
    window.exec();  // Esc closes it
  }
};

TOpenPictureDialog::TOpenPictureDialog(TComponent* owner) : TComponent(owner) {}

TOpenPictureDialog::~TOpenPictureDialog() = default;

void TOpenPictureDialog::SetInitialDir(const std::string& value) {
  FInitialDir = value;
  if (FInitialDir.size() > 1 && FInitialDir.back() == '/') FInitialDir.pop_back();
}

QFileDialog* TOpenPictureDialog::FileDialog() const { return FRunning ? FRunning->dialog : nullptr; }
QLabel* TOpenPictureDialog::PictureLabel() const { return FRunning ? FRunning->label : nullptr; }
QWidget* TOpenPictureDialog::PreviewBox() const { return FRunning ? FRunning->box : nullptr; }
QToolButton* TOpenPictureDialog::PreviewButton() const { return FRunning ? FRunning->button : nullptr; }
bool TOpenPictureDialog::PreviewLoading() const { return FRunning && FRunning->loading.Assigned(); }

bool TOpenPictureDialog::Execute() {
  Impl impl;
  QFileDialog dialog(QApplication::activeWindow(), "Open");
  impl.dialog = &dialog;
  dialog.setOption(QFileDialog::DontUseNativeDialog, true);
  dialog.setFileMode(QFileDialog::AnyFile);  // the file need not exist
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  dialog.setSizeGripEnabled(true);
  dialog.setWindowModality(Qt::ApplicationModal);
  impl.files = dialog.findChild<QFileSystemModel*>();

  // The preview panel, beside the file list.
  auto* panel = new QWidget(&dialog);
  panel->setObjectName("PicturePanel");
  auto* column = new QVBoxLayout(panel);
  column->setContentsMargins(4, 0, 0, 0);
  impl.label = new QLabel("Picture:", panel);
  impl.label->setObjectName("PictureLabel");
  impl.box = new TPictureView(&impl.picture, "(None)", true, panel);
  impl.box->setObjectName("PicturePreview");
  impl.box->setMinimumSize(150, 150);
  impl.box->OnDoubleClick = [&impl] { impl.ShowPreview(); };
  impl.button = new QToolButton(panel);
  impl.button->setObjectName("PreviewButton");
  impl.button->setToolTip("Preview");
  impl.button->setIcon(dialog.style()->standardIcon(QStyle::SP_FileDialogContentsView));
  impl.button->setEnabled(false);
  QObject::connect(impl.button, &QToolButton::clicked, [&impl] { impl.ShowPreview(); });
  auto* top = new QHBoxLayout;
  top->addWidget(impl.label, 1);
  top->addWidget(impl.button);
  column->addLayout(top);
  column->addWidget(impl.box, 1);
  if (auto* grid = qobject_cast<QGridLayout*>(dialog.layout()))
    grid->addWidget(panel, 0, grid->columnCount(), grid->rowCount(), 1);

  // The file types, "All (...)" first and selected.
  impl.filter = TPicture::GraphicFilter();
  QStringList labels;
  for (const auto& entry : impl.filter) labels << Q(entry.label);
  if (!labels.isEmpty()) {
    dialog.setNameFilters(labels);
    dialog.selectNameFilter(labels.first());
    impl.ApplyPatterns(labels.first());
  }
  QObject::connect(&dialog, &QFileDialog::filterSelected, [&impl](const QString& label) { impl.ApplyPatterns(label); });
  QObject::connect(&dialog, &QFileDialog::currentChanged, [&impl](const QString& path) { impl.Select(path); });
  // A name typed into the file name field previews too.
  if (auto* name = dialog.findChild<QLineEdit*>("fileNameEdit")) {
    QObject::connect(name, &QLineEdit::textEdited, [&impl, &dialog](const QString& text) {
      if (text.isEmpty() || text.contains('"')) return;
      impl.Select(dialog.directory().absoluteFilePath(text));
    });
  }

  if (!FInitialDir.empty()) dialog.setDirectory(impl.alias.Open(FInitialDir));
  // The last file's name, in the folder the dialog opens in; its own folder
  // only when no initial folder was given.
  if (!FFileName.empty())
    dialog.selectFile(ToQString(FInitialDir.empty() ? FFileName : paths::BareFileName(FFileName)));

  FRunning = &impl;
  int result = dialog.exec();
  FRunning = nullptr;
  if (result != QDialog::Accepted) return false;
  QStringList chosen = dialog.selectedFiles();
  if (chosen.isEmpty()) return false;
  // The chosen file's true bytes; a typed name that differs from a file on
  // disk only in letter case names that file.
  std::string file = impl.alias.Bytes(chosen.first());
  std::string onDisk = paths::ResolveCase(file);
  FFileName = onDisk.empty() ? file : onDisk;
  return true;
}
