#include "agent/agent_comm.hpp"

#include "agent/agent_stream.hpp"

ZelvoHostComm::~ZelvoHostComm() {
  Disconnect();
  wait();
}

bool ZelvoHostComm::Pause() {
  if (!m_bStopping) m_Wake.wait(&m_StateLock, 1000);
  return !m_bStopping;
}

void ZelvoHostComm::run() {
  m_StateLock.lock();
  // First connection: one attempt a second until it succeeds or we stop.
  while (!m_bFailed && !m_bStopping && !m_bConnected) {
    if (m_Link.Open()) {
      m_bConnected = m_bEverOpened = true;
      m_StateLock.unlock();
      emit reconnected();
      m_StateLock.lock();
      break;
    }
    if (!Pause()) break;
  }
  if (m_bFailed || !m_bConnected) {
    m_StateLock.unlock();
    return;
  }
  // Values cut from the frames; a new connection starts with an empty
  // buffer, so a part of a value from a lost connection never joins the
  // bytes of the next one.
  agent::StreamBuffer stream;
  const auto deliver = [this](const uint8_t* data, size_t size) {
    emit Receive(const_cast<uint8_t*>(data), size);
  };
  while (!m_bFailed) {
    const bool stopping = m_bStopping;
    m_StateLock.unlock();
    if (stopping) return;
    uint64_t length = 0;
    const bool received = m_Link.Receive(stream.Room(), length, agent::kMaxFrame);
    if (received && stream.Commit(static_cast<size_t>(length), deliver)) {
      m_StateLock.lock();
      continue;
    }
    // Lost (or a value that can never fit): drop the link and reconnect.
    m_StateLock.lock();
    stream.Clear();
    if (m_bConnected) {
      m_Link.Close();
      m_bConnected = false;
    }
    if (!m_bStopping) emit disconnected();
    while (Pause()) {
      if (m_Link.Open()) {
        m_bConnected = true;
        emit reconnected();
        break;
      }
    }
    if (!m_bConnected && !m_bFailed) {
      m_bFailed = true;
      m_StateLock.unlock();
      emit Error();
      m_StateLock.lock();
    }
  }
  m_StateLock.unlock();
}

void ZelvoHostComm::Send(void* Data, size_t Size) {
  m_StateLock.lock();
  if (!m_bFailed && !m_bStopping && !m_bConnected && !m_bEverOpened) {
    // Before the socket thread runs (quiet start) one attempt is made here;
    // every later reconnection is the socket thread's.
    if (m_Link.Open()) m_bConnected = m_bEverOpened = true;
  }
  const bool up = !m_bFailed && !m_bStopping && m_bConnected;
  m_StateLock.unlock();
  if (up && Size > 0) m_Link.Send(Data, Size);
}

void ZelvoHostComm::Done() {
  QMutexLocker locker(&m_StateLock);
  if (m_bStopping) return;
  m_bStopping = true;
  if (m_bConnected) {
    m_bConnected = false;
    m_Link.Close();
  }
  m_Wake.wakeAll();
}

void ZelvoHostComm::Disconnect() {
  {
    QMutexLocker locker(&m_StateLock);
    m_bStopping = true;
    m_Wake.wakeAll();
  }
  m_Link.Close();
}

ZelvoHostQueue::ZelvoHostQueue() {
  connect(&m_Timer, &QTimer::timeout, this, &ZelvoHostQueue::Timer);
}

ZelvoHostQueue::~ZelvoHostQueue() {
  m_Timer.stop();
  QMutexLocker locker(&m_Lock);
  m_Items.clear();
}

void ZelvoHostQueue::Insert(void* Data, size_t Size) {
  const auto* bytes = static_cast<const unsigned char*>(Data);
  bool first = false;
  {
    QMutexLocker locker(&m_Lock);
    first = m_Items.empty();
    m_Items.emplace_back(bytes, bytes + Size);
  }
  // The GUI thread drains as soon as it is free rather than at the next
  // tick, so a question to the local user shows at once; one wake-up per
  // batch is enough, as a drain takes everything queued.
  if (first) QMetaObject::invokeMethod(this, &ZelvoHostQueue::Timer, Qt::QueuedConnection);
}

void ZelvoHostQueue::Timer() {
  while (true) {
    std::vector<unsigned char> item;
    {
      QMutexLocker locker(&m_Lock);
      if (m_Items.empty()) return;
      item = std::move(m_Items.front());
      m_Items.pop_front();
    }
    emit Process(item.data(), item.size());
  }
}
