#include "framework/kyqnsclient.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "framework/kyapp.hpp"
#include "framework/kyevent.hpp"
#include "ktl/hlp/k3hlp_trace.hpp"
#include "ktl/kyu/kyu.hpp"

KyQnsClient::KyQnsClient() = default;

KyQnsClient::~KyQnsClient() {
  // The browse thread uses the object until it clears running.
  while (m_ThreadActive.load()) kyuSleep(10);
}

bool KyQnsClient::Initialize(const char* address) {
  if (address == nullptr || std::strlen(address) >= sizeof m_Address) {
    m_Address[0] = 0;
    return false;
  }
  std::strcpy(m_Address, address);
  return true;
}

bool KyQnsClient::Start(unsigned seconds) {
  if (m_Running.load()) return false;
  if (m_Address[0] == 0) {
    K3HlpWriteLog(K3LOG_MOD_QSDK, 0, " QNSSERR ");
    m_Status = kNoAddress;
    return false;
  }
  m_Status = kBrowsing;
  m_Running = true;
  m_Timeout = seconds;
  m_ThreadActive = true;
  if (K3HlpBeginThread(run, 0, this) == 0xFFFFFFFFu) {
    m_Running = false;
    m_ThreadActive = false;
    return false;
  }
  return true;
}

void KyQnsClient::Cancel() {
  m_Status = kCancelled;
  m_Running = false;
}

void KyQnsClient::run(void* client) {
  if (client != nullptr) static_cast<KyQnsClient*>(client)->Run();
}

void KyQnsClient::Run() {
  unsigned timeout = m_Timeout.load();
  if (timeout == 0) timeout = 1;
  if (timeout > 30) timeout = 30;
  m_Timeout = timeout;
  KyApp* app = kyApp();
  KyList<KyStation*>* list = nullptr;
  if (app != nullptr) list = app->Browse(0, m_Address, true, timeout, 1, 8);
  auto post = [&](unsigned type) {
    if (app != nullptr) app->PostEvent(new KyEvent(app, type, strdup(m_Address), 1, this, 0));
  };
  if (list == nullptr || list->GetCount() == 0) {
    m_Status = kNobody;
    post(17002);
  } else if (list->GetAt(0)->GetAttributes() & kNameServerAttribute) {
    m_Status = kFound;
    m_Station = *list->GetAt(0);
    u8 addr[8] = {static_cast<u8>(m_Station.GetNet()), static_cast<u8>(m_Station.GetPort())};
    std::memcpy(addr + 2, m_Station.GetStation(), 6);
    K3HlpWriteLogStrPU8Hex(K3LOG_MOD_QSDK, 0, "\r\nKyQnsClient::Run: Ktl address=", addr, 8);
    post(17001);
  } else {
    post(17002);
    m_Status = kNotNameServer;
  }
  if (list != nullptr) {
    for (int i = 0; i < list->GetCount(); ++i) delete list->GetAt(i);
    delete list;
  }
  m_Running = false;
  m_ThreadActive = false;
}
