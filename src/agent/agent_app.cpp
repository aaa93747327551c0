#include "agent/agent_app.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "agent/agent_comm.hpp"
#include "agent/agent_exec.hpp"
#include "agent/agent_icons.hpp"
#include "platform/autostart/autostart.hpp"

namespace {

// Write end of the pipe the signal handler wakes the GUI thread through;
// process-wide, -1 until the handler is installed.
int g_QuitPipe[2] = {-1, -1};

void OnQuitSignal(int) {
  const int saved = errno;
  const char byte = 1;
  if (write(g_QuitPipe[1], &byte, 1) < 0) {
  }
  errno = saved;
}

}  // namespace

QApplicationHost::QApplicationHost(int& argc, char** argv) : QApplication(argc, argv) {
  platform::autostart::EnsureRegistered();
  // Every window without an icon of its own (the dialogs) shows the logo.
  setWindowIcon(AgentLogo());
  kyInstallAppleEventQuitApplication();
}

QApplicationHost::~QApplicationHost() {
  if (m_pNotifier == nullptr) return;
  signal(SIGTERM, SIG_DFL);
  signal(SIGHUP, SIG_DFL);
  delete m_pNotifier;
  close(g_QuitPipe[0]);
  close(g_QuitPipe[1]);
  g_QuitPipe[0] = g_QuitPipe[1] = -1;
}

bool QApplicationHost::kyInstallAppleEventQuitApplication() {
  if (g_QuitPipe[1] >= 0) return true;
  if (pipe2(g_QuitPipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  m_pNotifier = new QSocketNotifier(g_QuitPipe[0], QSocketNotifier::Read);
  connect(m_pNotifier, &QSocketNotifier::activated, this, &QApplicationHost::OnQuitSignal);
  struct sigaction action;
  std::memset(&action, 0, sizeof(action));
  action.sa_handler = ::OnQuitSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGHUP, &action, nullptr);
  return true;
}

void QApplicationHost::OnQuitSignal() {
  char bytes[16];
  while (read(g_QuitPipe[0], bytes, sizeof(bytes)) > 0) {
  }
  emit appQuit();
}

void QApplicationHost::kySetMainWindow(QObject* window) {
  m_pMainWindow = window;
  if (window != nullptr) connect(this, SIGNAL(appQuit()), window, SLOT(OnMainExit()));
}

int ZelvoHostGuiMain(int argc, char** argv) {
  if (const char* display = std::getenv("KY_DISPLAY"))
    setenv("DISPLAY", std::strlen(display) > 511 ? ":0.0" : display, 1);
  QApplicationHost application(argc, argv);
  application.setStyleSheet("QStatusBar::item { border: 0px solid black }");
  qRegisterMetaType<size_t>("size_t");
  int result = 0;
  {
    ZelvoHostExec exec;
    ZelvoHostComm comm;
    ZelvoHostQueue queue;
    QObject::connect(&comm, &ZelvoHostComm::Receive, &queue, &ZelvoHostQueue::Insert,
                     Qt::DirectConnection);
    QObject::connect(&queue, &ZelvoHostQueue::Process, &exec, &ZelvoHostExec::Receive,
                     Qt::DirectConnection);
    QObject::connect(&exec, &ZelvoHostExec::Send, &comm, &ZelvoHostComm::Send);
    QObject::connect(&comm, &ZelvoHostComm::reconnected, &exec, &ZelvoHostExec::reinit);
    QObject::connect(&comm, &ZelvoHostComm::disconnected, &exec, &ZelvoHostExec::disconnect);
    QObject::connect(&comm, &ZelvoHostComm::Error, &exec, &ZelvoHostExec::Break);
    QObject::connect(&exec, &ZelvoHostExec::Done, &comm, &ZelvoHostComm::Done);
    QObject::connect(&exec, &ZelvoHostExec::Done, &application, &QApplication::quit);
    QObject::connect(&exec, &ZelvoHostExec::WindowClosed, &comm, &ZelvoHostComm::Disconnect);
    const bool quiet = argc >= 2 && QString::fromLocal8Bit(argv[1]).toLower() == "-quiet";
    exec.StartAgent(!quiet);
    queue.Start();
    comm.start();
    application.kySetMainWindow(&exec);
    result = application.exec();
    comm.wait();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  return result;
}
