#include "daemon/checks.hpp"

#include "base/qlog/qlog.hpp"
#include "relay/service_client.hpp"

namespace hostmonitor {

namespace {

qlog::logger& logger() {
  static qlog::logger instance("Host List");
  return instance;
}

const wchar_t* OrNull(const std::wstring& text) { return text.empty() ? nullptr : text.c_str(); }

}  // namespace

struct CheckHostListPrivate {
  KyServiceClient serviceClient{false};
  EngineInitParams_t params;
  std::wstring clientName;
};

CheckHostList::CheckHostList() : d_(std::make_unique<CheckHostListPrivate>()) {}
CheckHostList::~CheckHostList() = default;

void CheckHostList::setCABundlePath(const std::string& path) { KyServiceClient::setCABundlePath(path); }

void CheckHostList::setInitParams(const EngineInitParams_t& params) {
  std::lock_guard<std::mutex> lock(mutex);
  if (d_) d_->params = params;
}

EngineInitParams_t CheckHostList::getInitParams() {
  std::lock_guard<std::mutex> lock(mutex);
  return d_ ? d_->params : EngineInitParams_t{};
}

void CheckHostList::operator()() {
  if (!enabled()) return;
  if (!d_) {
    store(Ran, result());
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    store(runState(), Failed);
    const LumacastConfiguration& relay = d_->params.lumacast;
    d_->clientName = relay.hostname + L"wd";
    const std::wstring identity = d_->clientName.substr(0, 511);
    int status = d_->serviceClient.Init_Service_Client(
        identity.c_str(), relay.url.c_str(), relay.url.c_str(), static_cast<long>(relay.prover),
        relay.sslIgnoreCertificateErrors, relay.username.c_str(), relay.pass.c_str(),
        relay.domain.c_str(), 2, OrNull(relay.proxyusr), OrNull(relay.proxypass));
    std::int32_t outcome = Failed;
    if (status != 200) {
      QLOG_WARNING(logger()) << "Init_Service_Client FAILED: " << status;
      outcome = Passed;
    } else {
      int count = 0;
      int error = 0;
      status = d_->serviceClient.Get_Connection_Hosts_ListEx(L"HST", relay.hostname.c_str(), false,
                                                             &count, nullptr, &error, 0);
      if (status != 200) {
        QLOG_WARNING(logger()) << "Error requesting host list: " << status;
        outcome = Passed;
      } else {
        QLOG_INFO(logger()) << "Request host list OK : " << error << " hosts: " << count;
        if (count > 0) {
          QLOG_INFO(logger()) << "Settings check result to OK";
          outcome = Passed;
        }
      }
    }
    store(runState(), outcome);
  }
  store(Ran, result());
}

}  // namespace hostmonitor
