// The agent's end of the link: the socket thread ZelvoHostComm (connects,
// receives frames, cuts them into values, reconnects every second while the
// engine is away) and ZelvoHostQueue, which hands the received values to the
// GUI thread as soon as it is free (and at least every 200 ms).
#pragma once

#include <QMutex>
#include <QObject>
#include <QThread>
#include <QTimer>
#include <QWaitCondition>
#include <cstddef>
#include <deque>
#include <vector>

#include "guilink/io/kycomm_io.hpp"

class ZelvoHostCommIO : public KyCommIO {
 public:
  ZelvoHostCommIO() : KyCommIO(false) {}
  void SendLock() override { m_SendMutex.lock(); }
  void SendUnlock() override { m_SendMutex.unlock(); }
  void ReceiveLock() override { m_ReceiveMutex.lock(); }
  void ReceiveUnlock() override { m_ReceiveMutex.unlock(); }

 private:
  QMutex m_SendMutex;
  QMutex m_ReceiveMutex;
};

class ZelvoHostComm : public QThread {
  Q_OBJECT

 public:
  ZelvoHostComm() = default;
  ~ZelvoHostComm() override;

 signals:
  // One complete value; the bytes are valid only during the emission.
  void Receive(void* Data, size_t Size);
  void Error();
  void reconnected();
  void disconnected();

 public slots:
  // One frame holding one value, on the caller's thread. It is written only
  // when the link is up (one connect attempt is made when it was never
  // opened); otherwise it is dropped. Never waits for the engine.
  void Send(void* Data, size_t Size);
  // Orderly stop: the link closes and the thread ends.
  void Done();
  // Immediate stop, also while the thread waits between connect attempts.
  void Disconnect();

 protected:
  void run() override;

 private:
  // Waits up to a second between connect attempts (state lock held on
  // entry and exit, released while waiting); false once stopping.
  bool Pause();

  ZelvoHostCommIO m_Link;
  QMutex m_StateLock;
  QWaitCondition m_Wake;
  bool m_bFailed = false;
  bool m_bStopping = false;
  bool m_bConnected = false;
  bool m_bEverOpened = false;
};

class ZelvoHostQueue : public QObject {
  Q_OBJECT

 public:
  ZelvoHostQueue();
  ~ZelvoHostQueue() override;
  // Starts the 200 ms drain timer.
  void Start() { m_Timer.start(200); }

 signals:
  void Process(void* Data, size_t Size);

 public slots:
  void Timer();
  // Queues a copy of the bytes (called on the socket thread) and wakes the
  // GUI thread to drain them.
  void Insert(void* Data, size_t Size);

 private:
  QMutex m_Lock;
  std::deque<std::vector<unsigned char>> m_Items;
  QTimer m_Timer;
};
