// The engine's transport: KyCommIO with kyu semaphores as its send and
// receive locks, so that any engine thread may send while one receives.
#pragma once

#include "guilink/io/kycomm_io.hpp"

struct KyuSemaphore;

class KyCommKTLIO : public KyCommIO {
 public:
  // A listener; see KyCommIO for `peerUid`.
  explicit KyCommKTLIO(uid_t peerUid = kOwnUid);
  ~KyCommKTLIO() override;

  void SendLock() override;
  void SendUnlock() override;
  void ReceiveLock() override;
  void ReceiveUnlock() override;

 private:
  KyuSemaphore* m_pSendSem;
  KyuSemaphore* m_pReceiveSem;
};
