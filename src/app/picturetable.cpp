#include <QApplication>
#include <QLabel>
int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QLabel l("picturetable");
  l.show();
  return app.exec();
}
