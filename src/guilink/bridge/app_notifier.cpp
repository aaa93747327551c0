#include "guilink/bridge/app_notifier.hpp"

#include <new>

#include <boost/make_shared.hpp>

#include "guilink/bridge/kyapphostqt.hpp"

boost::shared_ptr<app_notifier> app_notifier::make(KyAppHostQt& app) {
  try {
    return boost::make_shared<app_notifier>(app);
  } catch (const std::bad_alloc&) {
    return boost::shared_ptr<app_notifier>();
  }
}

void app_notifier::Detach() {
  std::lock_guard<std::mutex> lock(m_Mutex);
  m_App = nullptr;
}

bool app_notifier::connected(bool ssl_verified, const char* text) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  return m_App != nullptr && m_App->GuiOnConnectedToPortal(ssl_verified, text);
}

bool app_notifier::disconnected(bool ssl_verified, const char* text) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  return m_App != nullptr && m_App->GuiOnDisconnectedFromPortal(ssl_verified, text);
}

bool app_notifier::upgraded(bool, const char* text) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  return m_App != nullptr && m_App->ProfileOnUpgraded(false, text);
}

void app_notifier::uuid(const std::string& first, const std::string&) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  if (m_App != nullptr) m_App->PortalHostUUID(first);
}

void app_notifier::uuid_conflict() {
  std::lock_guard<std::mutex> lock(m_Mutex);
  if (m_App != nullptr) m_App->GuiHostUUIDConflict();
}

void app_notifier::confirm_access_via_email_response(const std::string& session, int code,
                                                     const std::string& text) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  if (m_App != nullptr) m_App->ServerReceivedConfAccessViaEmailResponse(session, code, text);
}
