// Client side of the control-centre protocol: the client manager with its host
// and guest connections, the received message handlers and the controllers.
#pragma once

#include <memory>
#include <string>

#include "kcc/manager.hpp"
#include "kcc/messages.hpp"

namespace kcc::client {

qlog::logger& logger();  // channel "kcc::client"

// Where the control-centre CA bundle lives (through the path layer).
std::string defaultCaFile();

struct ServerInitMessage : kcc::ServerInitMessage {
  void kccExecute(MessageAutoPtrT& self, Connection& connection) override;
};
struct BasicMessage : kcc::BasicMessage {
  void kccExecute(MessageAutoPtrT& self, Connection& connection) override;
};
struct LoginResponseMessage : kcc::LoginResponseMessage {
  void kccExecute(MessageAutoPtrT& self, Connection& connection) override;
};
struct AddHostMessage : kcc::AddHostMessage {
  void kccExecute(MessageAutoPtrT& self, Connection& connection) override;
};
struct RemHostMessage : kcc::RemHostMessage {
  void kccExecute(MessageAutoPtrT& self, Connection& connection) override;
};
struct RemServerMessage : kcc::RemServerMessage {
  void kccExecute(MessageAutoPtrT& self, Connection& connection) override;
};
struct RegisterHostMessage : kcc::RegisterHostMessage {
  void kccExecute(MessageAutoPtrT& self, Connection& connection) override;
};
struct FetchConnectMessage : kcc::FetchConnectMessage {
  void kccExecute(MessageAutoPtrT& self, Connection& connection) override;
};
struct FetchConnectResponseMessage : kcc::FetchConnectResponseMessage {
  void kccExecute(MessageAutoPtrT& self, Connection& connection) override;
};

class Manager;

class Controller : public kcc::Controller {
 public:
  using kcc::Controller::Controller;

  bool onSslConfigureServerContext(kcc::Manager&, boost::asio::ssl::context&) override {
    return true;
  }
  bool onSslConfigureClientContext(kcc::Manager&, boost::asio::ssl::context&) override {
    return false;
  }

  virtual void onLoginRequest(Manager&, const Uid&, std::string& user, std::string& password) {}
  virtual void onLoginResponse(Manager&, const Uid&, unsigned code) {}
  virtual void onInitResponse(Manager&, const Uid&, std::unique_ptr<ServerInitMessage>&) {}
  virtual void onRegisterResponse(Manager&, const Uid&, unsigned code) {}
  virtual void onRegisterResponse(Manager&, const Uid&, std::unique_ptr<RegisterHostMessage>&) {}
  virtual void onErrorResponse(Manager&, const Uid&, unsigned code) {}
  virtual void onAddHostsResponse(Manager&, const Uid&, std::unique_ptr<AddHostMessage>&) {}
  virtual void onFetchConnectResponse(Manager&, const Uid&,
                                      std::unique_ptr<FetchConnectResponseMessage>&) {}
  virtual void onRemHostsResponse(Manager&, const Uid&, std::unique_ptr<RemHostMessage>&) {}
  virtual void onRemServerResponse(Manager&, const Uid&, std::unique_ptr<RemServerMessage>&) {}
  virtual void onFetchConnect(Manager&, const Uid&, std::unique_ptr<FetchConnectMessage>&) {}
};

class Manager : public kcc::Manager {
 public:
  Manager(IoServiceT& io, Controller& controller);
  ~Manager() override;

  Controller& clientController() { return static_cast<Controller&>(controller()); }

  Uid createHostConnection(const TcpEndPointT& server, const HostInfo& host, unsigned keepAlive,
                           unsigned responseTimeout);
  Uid createGuestConnection(const TcpEndPointT& server, unsigned guestValue, unsigned keepAlive,
                            unsigned responseTimeout);
  void changeResponseTimeout(const Uid& uid, unsigned seconds);
  void stopConnection(const Uid& uid) { kcc::Manager::stopConnection(uid); }
  void requestHostsStart(const Uid& uid, bool flag, const std::string& text);
  void requestHostsStop(const Uid& uid);
  void requestFetchConnect(const Uid& uid, const std::string& first, const std::string& second,
                           const std::string& third, const std::string& fourth,
                           const kcc::FetchConnectMessage::HostIdType& hostIdType);
};

class ConnectionController;

// The manager's controller: routes each connection's events to the
// ConnectionController that started it.
class ProxyController : public Controller {
 public:
  explicit ProxyController(unsigned flags);
  ProxyController(const std::string& caFile, unsigned flags);
  ~ProxyController() override;

  void startHost(Manager&, ConnectionController*, const TcpEndPointT&, const HostInfo&,
                 unsigned keepAlive, unsigned responseTimeout);
  void startGuest(Manager&, ConnectionController*, const TcpEndPointT&, unsigned guestValue,
                  unsigned keepAlive, unsigned responseTimeout);
  bool stop(Manager&, int64_t& stubIndex);
  bool changeResponseTimeout(Manager&, int64_t stubIndex, unsigned seconds);
  bool requestHostsStart(Manager&, int64_t stubIndex, bool flag, const std::string& text);
  bool requestHostsStop(Manager&, int64_t stubIndex);
  bool requestFetchConnect(Manager&, int64_t stubIndex, const std::string& first,
                           const std::string& second, const std::string& third,
                           const std::string& fourth,
                           const kcc::FetchConnectMessage::HostIdType& hostIdType);

  void onConnect(kcc::Manager&, const ConnectionUid&, const TcpEndPointT&) override;
  void onDisconnect(kcc::Manager&, const ConnectionUid&, const TcpEndPointT&, bool) override;
  bool onSslVerifyCertificate(kcc::Manager&, const ConnectionUid&, const TcpEndPointT&, bool,
                              boost::system::error_condition,
                              boost::asio::ssl::verify_context&) override;
  void serverHostName(kcc::Manager&, const ConnectionUid&, std::string& out) const override;
  bool onSslConfigureServerContext(kcc::Manager&, boost::asio::ssl::context&) override {
    return true;
  }
  bool onSslConfigureClientContext(kcc::Manager&, boost::asio::ssl::context&) override;

  void onLoginRequest(Manager&, const Uid&, std::string&, std::string&) override;
  void onLoginResponse(Manager&, const Uid&, unsigned) override;
  void onInitResponse(Manager&, const Uid&, std::unique_ptr<ServerInitMessage>&) override;
  void onRegisterResponse(Manager&, const Uid&, unsigned) override;
  void onRegisterResponse(Manager&, const Uid&, std::unique_ptr<RegisterHostMessage>&) override;
  void onErrorResponse(Manager&, const Uid&, unsigned) override;
  void onAddHostsResponse(Manager&, const Uid&, std::unique_ptr<AddHostMessage>&) override;
  void onFetchConnectResponse(Manager&, const Uid&,
                              std::unique_ptr<FetchConnectResponseMessage>&) override;
  void onRemHostsResponse(Manager&, const Uid&, std::unique_ptr<RemHostMessage>&) override;
  void onRemServerResponse(Manager&, const Uid&, std::unique_ptr<RemServerMessage>&) override;
  void onFetchConnect(Manager&, const Uid&, std::unique_ptr<FetchConnectMessage>&) override;

  struct Data;

 private:
  template <class Call>
  bool route(const Uid& uid, bool disconnect, Call&& call);
  void registerController(ConnectionController* controller, const Uid& uid);
  // Logs, once, why the CA file did not load (the caller holds the mutex).
  void reportCaProblem();
  std::unique_ptr<Data> d_;
};

// One user of one connection at a time.
class ConnectionController : public Controller {
 public:
  ConnectionController(Manager& manager, unsigned flags);
  ConnectionController(Manager& manager, const std::string& user, const std::string& password,
                       unsigned flags);
  ~ConnectionController() override;

  void startHost(const TcpEndPointT&, const HostInfo&, unsigned keepAlive, unsigned responseTimeout);
  void startGuest(const TcpEndPointT&, unsigned guestValue, unsigned keepAlive,
                  unsigned responseTimeout);
  bool stop();
  bool changeResponseTimeout(unsigned seconds);
  bool requestHostsStart(bool flag, const std::string& text);
  bool requestHostsStop();
  bool requestFetchConnect(const std::string& first, const std::string& second,
                           const std::string& third, const std::string& fourth,
                           const kcc::FetchConnectMessage::HostIdType& hostIdType);

  bool onSslVerifyCertificate(kcc::Manager&, const ConnectionUid&, const TcpEndPointT&,
                              bool preverified, boost::system::error_condition condition,
                              boost::asio::ssl::verify_context&) override;
  void serverHostName(kcc::Manager&, const ConnectionUid&, std::string& out) const override {
    out += serverHost;
  }
  bool onSslConfigureServerContext(kcc::Manager&, boost::asio::ssl::context&) override {
    return false;
  }
  void onLoginRequest(Manager&, const Uid&, std::string& u, std::string& p) override {
    u = user;
    p = password;
  }

  bool registered() const { return stubIndex_ != -1; }
  int64_t stubIndex() const { return stubIndex_; }
  Manager& manager() { return manager_; }
  const boost::system::error_condition& lastCertificateError() const { return lastCertError_; }

  std::string user;
  std::string password;
  std::string serverHost;
  bool acceptInvalidCertificate = false;

 private:
  friend class ProxyController;
  // The manager's controller when it is a ProxyController, else null (a
  // manager built on another controller routes nothing to this one).
  ProxyController* proxy();
  Manager& manager_;
  int64_t stubIndex_ = -1;
  boost::system::error_condition lastCertError_{0, boost::system::generic_category()};
};

}  // namespace kcc::client
