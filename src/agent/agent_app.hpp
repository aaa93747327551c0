// QApplicationHost: the agent's application object. It registers the
// agent's start at login and turns the system's request to quit (SIGTERM or
// SIGHUP) into appQuit() on the GUI thread.
#pragma once

#include <QApplication>
#include <QObject>

class QSocketNotifier;

class QApplicationHost : public QApplication {
  Q_OBJECT

 public:
  QApplicationHost(int& argc, char** argv);
  ~QApplicationHost() override;

  // appQuit() goes to the OnMainExit() slot of `window` (when not null).
  void kySetMainWindow(QObject* window);
  // Installs the quit handler once per process; true when it is installed.
  virtual bool kyInstallAppleEventQuitApplication();

 signals:
  void appQuit();

 private:
  void OnQuitSignal();

  QObject* m_pMainWindow = nullptr;
  QSocketNotifier* m_pNotifier = nullptr;
};

// The agent's entry function.
int ZelvoHostGuiMain(int argc, char** argv);
