#include "guilink/io/kycomm_ktlio.hpp"

#include "ktl/kyu/kyu.hpp"

KyCommKTLIO::KyCommKTLIO(uid_t peerUid)
    : KyCommIO(true, peerUid), m_pSendSem(kyuSemAlloc()), m_pReceiveSem(kyuSemAlloc()) {}

KyCommKTLIO::~KyCommKTLIO() {
  if (m_pSendSem != nullptr) kyuSemFree(m_pSendSem);
  if (m_pReceiveSem != nullptr) kyuSemFree(m_pReceiveSem);
}

// A semaphore that could not be allocated leaves its lock a no-op.
void KyCommKTLIO::SendLock() {
  if (m_pSendSem != nullptr) kyuSerializeAccess(m_pSendSem);
}

void KyCommKTLIO::SendUnlock() {
  if (m_pSendSem != nullptr) kyuGiveUpSerialization(m_pSendSem);
}

void KyCommKTLIO::ReceiveLock() {
  if (m_pReceiveSem != nullptr) kyuSerializeAccess(m_pReceiveSem);
}

void KyCommKTLIO::ReceiveUnlock() {
  if (m_pReceiveSem != nullptr) kyuGiveUpSerialization(m_pReceiveSem);
}
