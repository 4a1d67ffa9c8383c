#include "widgets/application.h"

#include <QApplication>
#include <QClipboard>
#include <QGuiApplication>
#include <QMessageBox>
#include <QShortcut>
#include <QString>
#include <stdexcept>

#include "core/events.h"
#include "core/paths.h"
#include "core/thread.h"
#include "widgets/controls.h"

TApplication* Application = nullptr;

TApplication::TApplication(int& argc, char** argv) {
  FApp = qobject_cast<QApplication*>(QCoreApplication::instance());
  if (!FApp) {
    FApp = new QApplication(argc, argv);
    FOwnsApp = true;
  }
  Application = this;
}

TApplication::~TApplication() {
  if (Application == this) {
    Application = nullptr;
    SetApplicationExceptionHandler(nullptr);
  }
  // A main form that outlives the application no longer ends any loop.
  if (FMainForm && FMainWidget) FMainForm->SetAfterClose(nullptr);
  if (FOwnsApp) delete FApp;
}

void TApplication::Initialize() {
  // Only the main form's closing ends the loop (see SetMainForm); a message
  // box or dialog closing while it is hidden must not.
  QApplication::setQuitOnLastWindowClosed(false);
  handover::Install();
  SetApplicationExceptionHandler([this](std::exception_ptr e) { HandleException(e); });
}

void TApplication::SetMainForm(TForm* form) {
  if (FMainForm || !form) return;
  FMainForm = form;
  FMainWidget = form->Widget();
  form->SetAfterClose([] { QCoreApplication::quit(); });
}

void TApplication::Run() {
  if (!FMainForm) return;
  FMainForm->Show();
  QApplication::exec();
}

std::string TApplication::TitleFromExecutable(const std::string& path) {
  std::string name = paths::BareFileName(path);
  size_t dot = name.find('.');
  if (dot != std::string::npos) name.resize(dot);
  QString q = QString::fromStdString(name);
  if (q.isEmpty()) return {};
  // The first character (a surrogate pair counts as one) stays as it is.
  qsizetype first = q.at(0).isHighSurrogate() && q.size() > 1 ? 2 : 1;
  return (q.left(first) + q.mid(first).toLower()).toStdString();
}

std::string TApplication::Title() const { return TitleFromExecutable(paths::ExecutablePath()); }

std::string TApplication::ReportText(const std::string& message) {
  // In UTF-8 every byte of a multi-byte character is >= 0x80, so the last
  // byte decides: a last character other than ASCII always gets the period.
  if (!message.empty() && static_cast<unsigned char>(message.back()) > '.') return message + '.';
  return message;
}

void TApplication::ShowException(const std::exception& e) {
  QMessageBox box(QMessageBox::Critical, QString::fromStdString(Title()), QString::fromStdString(ReportText(e.what())),
                  QMessageBox::Ok);
  box.setTextFormat(Qt::PlainText);
  box.setWindowModality(Qt::ApplicationModal);
  // Ctrl+C copies the message, so that a user can paste it into a report.
  QShortcut copy(QKeySequence::Copy, &box);
  QObject::connect(&copy, &QShortcut::activated, &box, [&box] { QGuiApplication::clipboard()->setText(box.text()); });
  box.exec();
}

void TApplication::HandleException(std::exception_ptr e) {
  try {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& error) {
      ShowException(error);
    } catch (...) {
      ShowException(std::runtime_error("Unknown error"));
    }
  } catch (...) {
    // The report itself failed (out of memory); nothing more can be done.
  }
}
