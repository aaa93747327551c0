// The control-centre protocol engine: start/stop state machine, the table of
// live connections, the message type registry and the controller interface.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/verify_context.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "base/qlog/qlog.hpp"
#include "kcc/messages.hpp"
#include "kcc/protocol_version.hpp"

namespace kcc {

class Manager;
class Connection;
using TcpEndPointT = boost::asio::ip::tcp::endpoint;

constexpr uint32_t kInvalidIndex = 0xFFFFFFFF;

qlog::logger& logger();  // channel "kcc::core"

class TypeIndexException : public std::exception {
 public:
  const char* what() const noexcept override { return "The type index already used"; }
};

class ErrorCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "kcc"; }
  std::string message(int code) const override;
};
const boost::system::error_category& error_category();

// Receives every event of a manager's connections.
class Controller {
 public:
  explicit Controller(unsigned flags) : flags_(flags) {}
  virtual ~Controller() = default;

  static constexpr unsigned kUseTls = 1;
  static constexpr unsigned kUseCompression = 2;
  unsigned flags() const { return flags_; }

  virtual void onConnect(Manager&, const ConnectionUid&, const TcpEndPointT&) {}
  virtual void onDisconnect(Manager&, const ConnectionUid&, const TcpEndPointT&, bool requested) {}
  virtual bool onSslVerifyCertificate(Manager&, const ConnectionUid&, const TcpEndPointT&,
                                      bool preverified, boost::system::error_condition condition,
                                      boost::asio::ssl::verify_context&);
  virtual void serverHostName(Manager&, const ConnectionUid&, std::string& out) const {}
  virtual bool onSslConfigureServerContext(Manager&, boost::asio::ssl::context&) { return false; }
  virtual bool onSslConfigureClientContext(Manager&, boost::asio::ssl::context&) { return false; }

 protected:
  unsigned flags_;
};

class Manager;

// Holds the manager: while any lock is alive a stopping manager cannot finish.
class LockPointerBase {
 public:
  LockPointerBase() = default;
  explicit LockPointerBase(Manager* m);
  LockPointerBase(const LockPointerBase& o);
  LockPointerBase& operator=(const LockPointerBase& o);
  ~LockPointerBase();
  Manager* get() const { return manager_; }
  void reset();

 private:
  friend class Manager;
  Manager* manager_ = nullptr;
};

class Manager {
 public:
  using IoServiceT = boost::asio::io_context;

  Manager(IoServiceT& io, Controller& controller);
  virtual ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // 0 started, 1 still pending (only without wait), -1 failed (ec set).
  int start(bool wait, boost::system::error_code& ec);
  // 0 stopped, 1 still pending (only without wait), -1 failed state.
  int stop(bool wait);

  static void prepareThread();
  static int versionMajor() { return 2; }
  static int versionMinor() { return 1; }
  static Manager* the(Manager* manager);

  IoServiceT& ioService();
  Controller& controller();
  boost::asio::ssl::context& sslContext();
  bool isUsingSsl() const;
  uint64_t currentConnectionCount() const;
  unsigned state() const;

  // io_service thread only.
  ConnectionUid uid(const Connection& c) const;
  Connection* fastConnection(uint32_t index);
  Connection* safeConnection(const ConnectionUid& uid);

  // Any thread: posted onto the io_service.
  void sendMessage(const ConnectionUid& uid, const boost::shared_ptr<Message>& message,
                   unsigned flags);
  void stopConnection(const ConnectionUid& uid);
  void reconfigureConnection(const ConnectionUid& uid, int what, uint32_t value);

  LockPointerBase lock();
  void acquireLock(LockPointerBase& handle);
  void releaseLock();
  bool checkStopped();

  const char* errorString(unsigned code) const;

  // Connections and derived managers.
  ConnectionUid doAddConnection(Connection* connection);
  bool doRegisterConnection(Connection& connection);
  void doUnregisterConnection(Connection& connection);
  ConnectionUid doGetConnectionUid(uint32_t index) const;
  unsigned doRegisterMessageType(unsigned requested, StoreFunction store, ParseFunction parse,
                                 const char* name);
  ParseFunction doGetParserFunction(unsigned index) const;
  StoreFunction doGetStoreFunction(const Message* message, unsigned& index) const;

  void doSendMessage(const ConnectionUid& uid, const boost::shared_ptr<Message>& message,
                     unsigned flags);
  void doStopConnection(const ConnectionUid& uid);
  void doReconfigureConnection(const ConnectionUid& uid, int what, uint32_t value);
  void doStartBase();
  void doStopBase();

  virtual void deleteConnection(Connection* connection);

  template <class T>
  unsigned registerMessageType(unsigned requested = 0xFFFFFFFF) {
    return doRegisterMessageType(requested, &storeMessage<T>, &parseMessage<T>, typeid(T).name());
  }

 protected:
  virtual bool doStart(boost::system::error_code& ec) { return true; }
  virtual void doStop() {}
  virtual bool isStopped() { return true; }

 private:
  struct Data;
  bool doCheckStopped();
  std::unique_ptr<Data> d_;
};

}  // namespace kcc
