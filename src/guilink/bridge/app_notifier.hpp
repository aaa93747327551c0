// The bridge's listener of the cloud controller: each portal report
// (connected, disconnected, upgraded, a new host UUID, a UUID conflict, the
// answer to an access confirmation by e-mail) is handed to the bridge.
//
// The controller keeps its listener for as long as it likes, possibly longer
// than the bridge lives, so the bridge lets go of its notifier (`Detach`)
// before it goes: a report under way finishes first, a later one finds no
// bridge and does nothing.
#pragma once

#include <boost/shared_ptr.hpp>

#include <mutex>
#include <string>

#include "framework/host_portal.hpp"

class KyAppHostQt;

class app_notifier : public PortalNotificationAdapterI {
 public:
  explicit app_notifier(KyAppHostQt& app) : m_App(&app) {}
  // A new notifier for this bridge; an empty pointer when none could be made.
  static boost::shared_ptr<app_notifier> make(KyAppHostQt& app);

  bool connected(bool ssl_verified, const char* text) override;
  bool disconnected(bool ssl_verified, const char* text) override;
  bool upgraded(bool ssl_verified, const char* text) override;
  void uuid(const std::string& first, const std::string& second) override;
  void uuid_conflict() override;
  void confirm_access_via_email_response(const std::string& session, int code,
                                         const std::string& text) override;

  // Waits for a report under way and forwards none afterwards.
  void Detach();

 private:
  std::mutex m_Mutex;
  KyAppHostQt* m_App;
};
