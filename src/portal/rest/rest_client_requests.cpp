// The public requests of the client and the engine's builders behind them.
#include <boost/asio/post.hpp>
#include <boost/bind/bind.hpp>
#include <boost/format.hpp>
#include <boost/make_shared.hpp>

#include "portal/rest/errors.hpp"
#include "portal/rest/rest_client.hpp"
#include "portal/rest/rest_client_internal.hpp"
#include "portal/rest/rest_requests.hpp"
#include "portal/rest/zelvo_signature.hpp"

namespace portal {

namespace {

using boost::system::error_code;

error_code init_failure() {
  return {rest_client_error_category::failed_to_init_connection,
          rest_client_error_category::instance()};
}

bool signer_usable(const RestClient::Signature& signature) {
  return signature && signature->IsValid();
}

}  // namespace

// ---- engine ----

void RestClient::Internal::submit(ConnInfo* record, bool body_required,
                                  const std::function<bool(ConnInfo&)>& init) {
  if ((body_required && record->body_text().empty()) || !init(*record)) {
    record->completion_notify(init_failure());
    delete record;
    launch_curl_handles(nullptr);
    return;
  }
  launch_curl_handles(record);
}

void RestClient::Internal::do_async_get_cloud_info(CallId id, const std::string& url,
                                                   GetCloudInfoCompletionHandler handler,
                                                   const proxy& proxy_setting, bool ignore) {
  CloudInfoPendingOperation waiter{id, url, handler, ignore, proxy_setting};
  if (cloud_info_cache_.lifetime > 0) {
    if (cloud_info_cache_.server != url ||
        cloud_info_cache_.ignore_certificate_error != ignore) {
      cloud_info_cache_.invalidate();
      web_header_prefix_.clear();  // nothing cached: tokens go alone
    }
    if (cloud_info_cache_.valid()) {
      QLOG_INFO(rest_logger()) << "Cloud info found in the internal cache - "
                               << cloud_info_cache_.info;
      // An entry fetched over a certificate that failed the check answers as
      // that fetch did.
      if (cloud_info_cache_.invalid_certificate)
        handler(id, cloud_info_cache_.info,
                error_code(curl_error_category::ACCEPTED_INVALID_CERTIFICATE,
                           curl_error_category::instance()),
                ignore);
      else
        handler(id, cloud_info_cache_.info, error_code(), false);
      return;
    }
    if (!cloud_info_pending_.empty()) {
      cloud_info_pending_.push_back(std::move(waiter));
      return;
    }
  }
  auto* record = new GetCloudConnectionInfo(shared_from_this(), id, cloud_info_cache_, handler);
  if (!record->init(url, ignore, config.ca_path, proxy_setting, std::string(), std::string())) {
    delete record;
    handler(id, CloudInfo(), init_failure(), false);
    launch_curl_handles(nullptr);
    return;
  }
  cloud_info_pending_.push_back(std::move(waiter));
  launch_curl_handles(record);
}

void RestClient::Internal::serve_cloud_info_waiters(const std::string& url, const CloudInfo& info,
                                                    const error_code& error, bool ssl_warning,
                                                    const std::string& text, ConnInfo& fetch) {
  std::deque<CloudInfoPendingOperation> waiters;
  waiters.swap(cloud_info_pending_);
  for (CloudInfoPendingOperation& waiter : waiters) {
    if (waiter.url != url) {
      boost::asio::post(io_service,
                        boost::bind(&Internal::do_async_get_cloud_info, shared_from_this(),
                                    waiter.id, waiter.url, waiter.handler, waiter.proxy_setting,
                                    waiter.ignore_certificate_error));
      continue;
    }
    fetch.completion_notify(error, text, waiter.id);
    waiter.handler(waiter.id, info, error, ssl_warning);
  }
}

// ---- client ----

std::string RestClient::build_url(const std::string& server, const std::string& path) {
  if (server.find("://") != std::string::npos) return server + path;
  return "https://" + server + path;
}

namespace {

using Maker = std::function<ConnInfo*(EngineRef, RestClient::CallId)>;
using Setup = std::function<bool(ConnInfo&)>;

// Draws the call id and posts the request's making and set-up onto the
// engine's io_service.
RestClient::CallId issue(const boost::shared_ptr<RestClient::Internal>& engine,
                         bool body_required, Maker make, Setup init) {
  const RestClient::CallId id = RestClient::Internal::generate_unique_id();
  boost::asio::post(engine->service(), [engine, id, body_required, make, init]() {
    engine->submit(make(EngineRef(engine), id), body_required, init);
  });
  return id;
}

// The set-up of a request with and without a proxy; the CA path is read when
// the request is made.
Setup Init6(const boost::shared_ptr<RestClient::Internal>& engine, const std::string& url,
            bool ignore, const proxy& p, const std::string& token, const std::string& meta) {
  const std::string ca = engine->configuration().ca_path;
  return [=](ConnInfo& r) { return r.init(url, ignore, ca, p, token, meta); };
}

Setup Init5(const boost::shared_ptr<RestClient::Internal>& engine, const std::string& url,
            bool ignore, const std::string& token) {
  const std::string ca = engine->configuration().ca_path;
  return [=](ConnInfo& r) { return r.init(url, ignore, ca, token, std::string()); };
}

template <typename Record>
ConnInfo* tagged(Record* record, const void* tag) {
  record->set_caller_tag(tag);
  return record;
}

}  // namespace

using CallId = RestClient::CallId;

CallId RestClient::async_login(const std::string& server, const std::string& username,
                               const std::string& password, LoginHandler handler, bool ignore) {
  if (server.empty()) return -1;
  return issue(internal, true,
               [=](EngineRef e, CallId id) {
                 return new LoginConnectionInfo(e, id, username, password, handler);
               },
               Init6(internal, build_url(server, internal->configuration().login_path), ignore,
                     proxy_setting, "", ""));
}

CallId RestClient::async_validate_enrollment_key(const std::string& url, const std::string& key,
                                                 StatusHandler handler, bool ignore) {
  return issue(internal, true,
               [=](EngineRef e, CallId id) {
                 return new ValidateEnrollmentKeyConnectionInfo(e, id, key, handler);
               },
               Init6(internal, build_url(url, ""), ignore, proxy_setting, "", ""));
}

CallId RestClient::async_get(const std::string& server, const std::string& path,
                             GetHandler handler, const Token& token, const QueryMap& query,
                             bool ignore) {
  if (server.empty() || path.empty()) return -1;
  std::ostringstream url;
  url << server << "/" << path;
  if (!query.empty()) {
    url << "?";
    for (const auto& entry : query)
      url << form_escape(entry.first) << "=" << form_escape(entry.second) << "&";
  }
  return issue(internal, false,
               [=](EngineRef e, CallId id) { return new GetConnectionInfo(e, id, handler); },
               Init5(internal, url.str(), ignore, token));
}

CallId RestClient::async_check_session(const std::string& server, const Token& token,
                                       CheckSessionHandler handler, bool ignore) {
  if (server.empty()) return -1;
  return issue(internal, false,
               [=](EngineRef e, CallId id) { return new CheckSessionConnectionInfo(e, id, handler); },
               Init5(internal, build_url(server, internal->configuration().validate_path), ignore,
                     token));
}

CallId RestClient::async_get_cloud_info(const std::string& server,
                                        GetCloudInfoCompletionHandler handler, bool ignore) {
  if (server.empty()) return -1;
  const CallId id = Internal::generate_unique_id();
  const std::string url = build_url(server, internal->configuration().getinfo_path);
  boost::asio::post(internal->service(),
                    boost::bind(&Internal::do_async_get_cloud_info, internal, id, url, handler,
                                proxy_setting, ignore));
  return id;
}

CallId RestClient::async_get_account(const void* log_tag, const std::string& server,
                                     const Token& token, GetAccountHandler handler, bool ignore) {
  if (server.empty()) return -1;
  return issue(internal, false,
               [=](EngineRef e, CallId id) {
                 return tagged(new GetAccountConnectionInfo(e, id, handler), log_tag);
               },
               Init5(internal, build_url(server, internal->configuration().get_account_path),
                     ignore, token));
}

CallId RestClient::async_logout(const std::string& url, const Token& token, StatusHandler handler,
                                bool ignore) {
  return issue(internal, false,
               [=](EngineRef e, CallId id) { return new LogoutConnectionInfo(e, id, handler); },
               Init6(internal, build_url(url, ""), ignore, proxy_setting, token, ""));
}

CallId RestClient::async_register_devices(const void* log_tag, const std::string& server,
                                          const DeviceList& devices,
                                          RegisterDevicesHandler handler, bool ignore) {
  const RestClientConfig& config = internal->configuration();
  const std::string url = (boost::format("%s?%s=%s") %
                           build_url(server, config.register_devices_path) % API_KEY_TAG %
                           form_escape(config.api_key))
                              .str();
  return issue(internal, true,
               [=](EngineRef e, CallId id) {
                 return tagged(new RegisterDeviceConnectionInfo(e, id, devices, handler), log_tag);
               },
               Init5(internal, url, ignore, ""));
}

CallId RestClient::async_get_permissions(const std::string& server, const Token& token,
                                         const std::string& user_session_id,
                                         const std::string& device_id,
                                         const std::vector<std::string>& permissions,
                                         PermissionsHandler handler, bool ignore) {
  return issue(internal, true,
               [=](EngineRef e, CallId id) {
                 return new GetPermissionsConnectionInfo(e, id, user_session_id, device_id,
                                                         permissions, handler);
               },
               Init5(internal, build_url(server, internal->configuration().get_permissions_path),
                     ignore, token));
}

CallId RestClient::async_web_authorize(const std::string& url, const std::string&,
                                       const Token& token, const std::string& device_id,
                                       const std::vector<std::string>& permissions,
                                       PermissionsHandler handler, bool ignore) {
  return issue(internal, true,
               [=](EngineRef e, CallId id) {
                 return new WebAuthorizeConnectionInfo(e, id, token, device_id, permissions,
                                                       handler);
               },
               Init6(internal, build_url(url, ""), ignore, proxy_setting, token, ""));
}

CallId RestClient::async_web_renew(const std::string& url, const Token& token,
                                   WebRenewHandler handler, bool ignore) {
  return issue(internal, false,
               [=](EngineRef e, CallId id) { return new WebRenewConnectionInfo(e, id, handler); },
               Init6(internal, build_url(url, ""), ignore, proxy_setting, token, ""));
}

CallId RestClient::async_get_time(const std::string& url, GetTimeHandler handler, bool ignore) {
  return issue(internal, false,
               [=](EngineRef e, CallId id) { return new GetTimeConnectionInfo(e, id, handler); },
               Init6(internal, build_url(url, ""), ignore, proxy_setting, "", ""));
}

CallId RestClient::async_enroll(const std::string& url, const Signature& signature,
                                const std::string& date, const std::string& hid,
                                const kcc::HostInfo& host_info, EnrollHandler handler,
                                bool ignore, const std::string& retry_meta) {
  if (!signer_usable(signature) || date.empty()) return -1;
  return issue(internal, false,
               [=](EngineRef e, CallId id) {
                 return new EnrollConnectionInfo(e, id, signature, date, hid, host_info, handler);
               },
               Init6(internal, build_url(url, ""), ignore, proxy_setting, "", retry_meta));
}

CallId RestClient::async_reenroll(const std::string& url, const Signature& signature,
                                  const std::string& date, const std::string& old_hid,
                                  const std::string& hid, const kcc::HostInfo& host_info,
                                  EnrollHandler handler, bool ignore,
                                  const std::string& retry_meta) {
  if (!signer_usable(signature) || date.empty()) return -1;
  return issue(internal, false,
               [=](EngineRef e, CallId id) {
                 return new ReEnrollConnectionInfo(e, id, signature, date, old_hid, hid, host_info,
                                                   handler);
               },
               Init6(internal, build_url(url, ""), ignore, proxy_setting, "", retry_meta));
}

CallId RestClient::async_device_upgrade(const std::string& url, const std::string& hid,
                                        const std::string& username, const std::string& password,
                                        const kcc::HostInfo& host_info,
                                        DeviceUpgradeHandler handler, bool ignore,
                                        const std::string& retry_meta) {
  if (username.empty() || password.empty() || hid.empty()) return -1;
  return issue(internal, false,
               [=](EngineRef e, CallId id) {
                 return new DeviceUpgradeConnectionInfo(e, id, hid, username, password, host_info,
                                                        handler);
               },
               Init6(internal, build_url(url, ""), ignore, proxy_setting, "", retry_meta));
}

CallId RestClient::async_get_access(const std::string& url, const Signature& signature,
                                    const std::string& date, const std::string& hid,
                                    const kcc::HostInfo& host_info, GetAccessHandler handler,
                                    bool ignore, const std::string& retry_meta) {
  if (!signer_usable(signature) || date.empty() || host_info.uuid.empty()) return -1;
  return issue(internal, false,
               [=](EngineRef e, CallId id) {
                 return new GetAccessConnectionInfo(e, id, signature, date, hid, host_info, handler);
               },
               Init6(internal, build_url(url, ""), ignore, proxy_setting, "", retry_meta));
}

CallId RestClient::async_device_renew(const std::string& url, const Token& token,
                                      DeviceRenewHandler handler, bool ignore,
                                      const std::string& retry_meta) {
  return issue(internal, false,
               [=](EngineRef e, CallId id) { return new DeviceRenewConnectionInfo(e, id, handler); },
               Init6(internal, build_url(url, ""), ignore, proxy_setting, token, retry_meta));
}

CallId RestClient::async_get_public_ip(const std::string& url, const Token& token,
                                       PublicIpHandler handler, bool ignore,
                                       const std::string& retry_meta) {
  return issue(internal, false,
               [=](EngineRef e, CallId id) { return new GetPublicIPConnectionInfo(e, id, handler); },
               Init6(internal, build_url(url, ""), ignore, proxy_setting, token, retry_meta));
}

CallId RestClient::async_get_logging_endpoint(const std::string& url, const Token& token,
                                              LoggingEndpointHandler handler, bool ignore,
                                              const std::string& retry_meta) {
  return issue(internal, false,
               [=](EngineRef e, CallId id) {
                 return new GetLoggingEndpointConnectionInfo(e, id, handler);
               },
               Init6(internal, build_url(url, ""), ignore, proxy_setting, token, retry_meta));
}

CallId RestClient::async_get_cm_endpoint(const std::string& url, const Token& token,
                                         client_type client, CMEndpointHandler handler,
                                         bool ignore, const std::string& retry_meta) {
  return issue(internal, false,
               [=](EngineRef e, CallId id) -> ConnInfo* {
                 if (client == client_type_device)
                   return new GetCMEndpointConnectionInfo(e, id, handler);
                 return new GetGuestCMEndpointConnectionInfo(e, id, handler);
               },
               Init6(internal, build_url(url, ""), ignore, proxy_setting, token, retry_meta));
}

CallId RestClient::async_get_current_user(const std::string& url, const Token& token,
                                          CurrentUserHandler handler, bool ignore) {
  return issue(internal, false,
               [=](EngineRef e, CallId id) {
                 return new GetCurrentUserConnectionInfo(e, id, handler);
               },
               Init6(internal, build_url(url, ""), ignore, proxy_setting, token, ""));
}

CallId RestClient::async_switch_account(const std::string& url, const Token& token,
                                        const std::string& account_id, bool native_client,
                                        const std::string& client_version,
                                        SwitchAccountHandler handler, bool ignore) {
  return issue(internal, false,
               [=](EngineRef e, CallId id) {
                 return new SwitchAccountConnectionInfo(e, id, account_id, native_client,
                                                        client_version, handler);
               },
               Init6(internal, build_url(url, ""), ignore, proxy_setting, token, ""));
}

}  // namespace portal
