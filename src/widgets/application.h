#pragma once
// The application object: initialisation, the main form, the message loop
// and the error report.

#include <QPointer>
#include <exception>
#include <string>

class TForm;
class QApplication;
class QWidget;

class TApplication {
 public:
  // Uses the running QApplication when there is one, otherwise creates it.
  TApplication(int& argc, char** argv);
  ~TApplication();

  // Starts the UI hand-over and installs the error report for handlers.
  void Initialize();
  // The first form set becomes the main form; closing it ends Run. The
  // application follows the form's closing; the form knows nothing of it.
  void SetMainForm(TForm* form);
  TForm* MainForm() const { return FMainForm; }
  // Shows the main form and runs the loop until it has closed.
  void Run();

  // The executable's file name up to its first dot, every character after
  // the first in lower case.
  std::string Title() const;
  static std::string TitleFromExecutable(const std::string& path);

  // The error report: a modal message box with the message (a period added
  // when it is not empty and its last character's code is greater than the
  // period's), the title as caption, a stop icon and an OK button. Returns
  // when the user has closed it; the program goes on.
  void ShowException(const std::exception& e);
  // Reports any exception this way; never throws.
  void HandleException(std::exception_ptr e);
  static std::string ReportText(const std::string& message);

 private:
  QApplication* FApp;
  bool FOwnsApp = false;
  TForm* FMainForm = nullptr;
  QPointer<QWidget> FMainWidget;  // null once the main form is gone
};

extern TApplication* Application;
