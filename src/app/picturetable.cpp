// The program entry: initialise the application, create the main window,
// run the loop; on the way out, stop every worker before anything is freed.

#include <QApplication>
#include <QIcon>
#include <QPixmap>

#include "app/main.h"
#include "core/thread.h"
#include "widgets/application.h"

#include "app/mainicon.xpm"

int main(int argc, char** argv) {
  TApplication application(argc, argv);
  Application->Initialize();
  QApplication::setWindowIcon(QIcon(QPixmap(kMainIcon)));

  fmMAIN = new TfmMAIN(nullptr);
  Application->SetMainForm(fmMAIN);
  Application->Run();

  // The window has closed: no worker's hand-over may run from now on.
  fmMAIN->StopWorkers();
  handover::Shutdown();
  delete fmMAIN;
  fmMAIN = nullptr;
  // Told to stop, every worker ends at once; none outlives the application.
  TThread::WaitForAll(2000);
  return 0;
}
