// A small window for the end-to-end tests that drags files as a file manager
// does: a press on it starts a drag of the files named on its command line
// (text/uri-list), and when the drag ends it prints "accepted" or "refused"
// on a line of its own.
//
//   pt_drag_source FILE...

#include <QApplication>
#include <QDrag>
#include <QMimeData>
#include <QMouseEvent>
#include <QUrl>
#include <QWidget>
#include <cstdio>

namespace {

class Source : public QWidget {
 public:
  explicit Source(QList<QUrl> urls) : FUrls(std::move(urls)) {
    setWindowTitle(QStringLiteral("drag source"));
    resize(160, 80);
  }

 protected:
  void mousePressEvent(QMouseEvent*) override {
    auto* mime = new QMimeData;
    mime->setUrls(FUrls);
    auto* drag = new QDrag(this);
    drag->setMimeData(mime);
    const Qt::DropAction done = drag->exec(Qt::CopyAction | Qt::MoveAction | Qt::LinkAction, Qt::CopyAction);
    std::printf("%s\n", done == Qt::IgnoreAction ? "refused" : "accepted");
    std::fflush(stdout);
  }

 private:
  QList<QUrl> FUrls;
};

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QList<QUrl> urls;
  for (const QString& arg : app.arguments().mid(1))
    urls << (arg.contains(QStringLiteral("://")) ? QUrl(arg) : QUrl::fromLocalFile(arg));
  Source source(urls);
  source.show();
  return app.exec();
}
