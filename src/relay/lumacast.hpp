// The relay ticket client: logs in to the relay web service with a relay
// profile's account, obtains tickets (polled as a registered connection host,
// provided, or collected), and opens a line to the connection server a ticket
// names with a login session that presents the ticket. KyLumacastQt adds the
// service's address pinned from its configured name, reconnection with
// backoff, and the connection handler for connection-server lines.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/core/kystring.hpp"
#include "framework/kysession.hpp"
#include "relay/service_client.hpp"

class KyConnection;
class KyConnectionLineTcp;
class KyHandlerConnection;
class KyHandlerSessionClient;
class KySessionSingleClient;
class KyStation;

namespace relay {

// A settable event: Set wakes every waiter; it stays set.
class StopEvent {
 public:
  void Set();
  bool IsSet() const;
  // True when the event was set within the time.
  bool Wait(std::chrono::milliseconds limit) const;

 private:
  mutable std::mutex lock_;
  mutable std::condition_variable cv_;
  bool set_ = false;
};

class KyLumacast : public ::KyLumacast {
 public:
  enum TicketMode : std::uint32_t { TicketModeCollect = 0, TicketModePoll = 1, TicketModeProvide = 2 };

  // Read by the application's orphan-connection check (seconds).
  static constexpr std::int64_t SessionEstablishTimeout = 180;
  static constexpr std::int64_t OrphanConnectionsCheckInterval = 90;
  // The poll period a server's poll frequency may set, and the most a
  // request may take; a larger frequency would stall every request and Close.
  static constexpr int kMinPollSeconds = 10;
  static constexpr int kMaxPollSeconds = 3600;
  static constexpr int kMaxRequestSeconds = 60;
  // Units of each text a ticket request returns (terminating zero included).
  static constexpr std::size_t kTextUnits = 256;
  // Calls of ShouldCheckAliveServerSessions between two alive checks.
  static constexpr int kAliveCheckEvery = 1080;

  KyLumacast();
  ~KyLumacast() override;
  KyLumacast(const KyLumacast&) = delete;
  KyLumacast& operator=(const KyLumacast&) = delete;

  static void setCABundlePath(const std::string& path);

  virtual unsigned Open(const char* url, const char* configuredUrl, const wchar_t* ticket, const char* user,
                        const char* domain, const char* password, TicketMode mode, const char* hostName,
                        const char* qualifier, const char* displayName, const char* proxyUser,
                        const char* proxyPassword, bool loop, int flags);
  unsigned OpenPoll(const char* url, const char* user, const char* domain, const char* password,
                    const char* hostName, const char* qualifier, const char* displayName, const char* proxyUser,
                    const char* proxyPassword, int flags);
  unsigned OpenPollLoop(const char* url, const char* user, const char* domain, const char* password,
                        const char* hostName, const char* qualifier, const char* displayName,
                        const char* proxyUser, const char* proxyPassword);
  unsigned OpenProvide(const char* url, const char* user, const char* domain, const char* password,
                       const char* hostName, const char* qualifier);
  unsigned OpenCollect(const char* url, const char* user, const char* domain, const char* password,
                       const wchar_t* ticket);
  unsigned OpenProvideCollect(const char* url, const char* user, const char* domain, const char* password);

  int InitServiceClient(const char* proxyUser, const char* proxyPassword);
  int PollTicket();
  // Starts the poll thread unless one runs or the client was closed; 1 when
  // a thread runs afterwards, -1 otherwise.
  virtual long StartPolling();
  void PollTicketLoop();
  unsigned OpenCs(bool useHttp) override;
  void OnOpenCsError(bool* retry) override;
  int OpenSessionClient(KyStation* station);
  // The event (posted to the client itself) on which the event loop lets go
  // of the earlier logins that never opened.
  static constexpr unsigned kDropReplacedLogins = 1029;
  bool ProcessEventI(KyEvent* event) override;
  std::vector<KySession*> GetLogins() override;
  int DeleteLogin(KySession* login) override;
  // Stops polling (the wait ends within the request time-out), closes the
  // session and the line, and with removeHost removes the registration.
  void Close(bool removeHost) override;
  int DeleteSessionClient();
  void ClearConnection();
  bool ShouldCheckAliveServerSessions();

  bool ShouldReconnect() override { return false; }
  virtual KyHandlerConnection* OnCreateHandlerConnection() { return nullptr; }
  virtual KyHandlerSessionClient* OnCreateHandlerSession();
  // Called with the current ticket before each line to a connection server,
  // and with null after a failed opening.
  virtual long OnTicketReturned(const KyString* ticket);
  virtual void OnTicketProvided(const KyString* ticket);

  KyConnection* GetConnection();
  KySession* GetSession() override;
  KyHandlerSessionClient* GetHandlerSession();
  KyHandlerConnection* GetHandlerConnection();
  void SetHandlerConnection(KyHandlerConnection* handler);
  Ky* GetUserPointer() const { return userPointer_; }
  void SetUserPointer(Ky* p) { userPointer_ = p; }
  void* GetExtPointer() const { return extPointer_; }
  void SetExtPointer(void* p) { extPointer_ = p; }
  int GetExtInt() const { return extInt_; }
  void SetExtInt(int v) { extInt_ = v; }
  void SetIgnoreCertificateErrors(bool v) { ignoreCertificateErrors_ = v; }
  std::string GetServerAddress() const;
  std::wstring GetProvidedTicket() const;
  const KyString* GetPolledTicket() override;
  int GetServerPort() const;
  std::string GetServerProtocol() const;
  std::uint32_t GetTicketMode() override { return mode_; }
  int GetTicketWait() const;
  void SetTicketWait(int v);
  int GetConnectionHostId() const;
  // The poll period and the request time-out now in force (seconds).
  int GetPollSeconds() const;
  int GetRequestSeconds() const;

 protected:
  StopEvent& Stop() { return stop_; }
  // Pins the address that the service's host name is reached at ("" none).
  void PinServiceAddress(const std::string& address);
  std::string StoredUrl() const;
  struct Account {
    std::string user, domain, password, hostName, qualifier, displayName;
  };
  Account StoredAccount() const;

 private:
  // Takes a ticket reply's outputs into the fields, under the lock.
  void StoreTicket(const wchar_t* ticket, const wchar_t* address, const wchar_t* protocol, bool keepProtocol);
  unsigned ConnectAfterTicket();
  int Register(int flags);
  void Checkpoints();
  // Closes and deletes a login that no list holds any more, with its handler.
  static void Dispose(KySessionSingleClient* login);
  // The replaced logins that never opened go (on the event loop).
  void DropReplacedLoginsThatNeverOpened();

  mutable std::mutex lock_;  // guards everything below that threads share
  KyConnectionLineTcp* connection_ = nullptr;
  KyHandlerConnection* pendingHandler_ = nullptr;
  KySessionSingleClient* session_ = nullptr;
  // Logins whose line a newer ticket's line replaced: each goes on the event
  // loop, at once when it never opened, else at its end report.
  std::vector<KySessionSingleClient*> replaced_;
  KyServiceClient service_{false};
  std::mutex serviceLock_;  // one request at a time on the service client
  std::atomic<std::uint32_t> mode_{TicketModePoll};
  std::wstring givenTicket_;
  std::string url_, configuredUrl_, pin_;
  Account account_;
  int pollFrequency_ = -1;
  int requestSeconds_ = 10;
  StopEvent stop_;
  std::thread pollThread_;
  bool pollRunning_ = false;
  bool ignoreCertificateErrors_ = false;
  std::string serverAddress_;
  int ports_[2] = {-1, -1};
  bool httpRetry_ = false;
  std::wstring currentTicket_;
  KyString presented_;
  Ky* userPointer_ = nullptr;
  void* extPointer_ = nullptr;
  int extInt_ = 0;
  int ticketWait_ = 0;
  int connectionHostId_ = -1;
  std::string protocol_;
  std::atomic<int> aliveCounter_{-1};
};

// Delays between reconnect attempts: 1 s doubling to 5 min; each delay is
// drawn between half and all of the current step; Reset after a success.
class ReconnectBackoff {
 public:
  static constexpr std::chrono::milliseconds kFirst{1000};
  static constexpr std::chrono::milliseconds kMax{300000};
  explicit ReconnectBackoff(std::uint32_t seed = 0x2545F491u) : state_(seed | 1u) {}
  std::chrono::milliseconds Next();
  void Reset() { step_ = kFirst; }

 private:
  std::chrono::milliseconds step_ = kFirst;
  std::uint32_t state_;
};

class KyLumacastQt : public KyLumacast {
 public:
  // Resolves a host name and port to addresses (first one used).
  using Resolver = std::function<std::vector<std::string>(const std::string& host, const std::string& port)>;
  // Waits for the stop event up to the delay; true when it was set.
  using Waiter = std::function<bool(StopEvent&, std::chrono::milliseconds)>;

  KyLumacastQt();
  // Stops and joins the reconnect thread before the client goes.
  ~KyLumacastQt() override;

  void setRetry() override { retry_ = true; }
  void resetRetry() override { retry_ = false; }
  bool getRetry() const override { return retry_; }

  unsigned Open(const char* url, const char* configuredUrl, const wchar_t* ticket, const char* user,
                const char* domain, const char* password, TicketMode mode, const char* hostName,
                const char* qualifier, const char* displayName, const char* proxyUser, const char* proxyPassword,
                bool loop, int flags) override;
  // The URL with its host replaced by the first address it resolves to
  // (IPv6 in brackets); empty when it does not resolve.
  KyString ResolveUrl(KyString url) const;
  bool ShouldReconnect() override;
  long OnTicketReturned(const KyString* ticket) override;
  KyHandlerConnection* OnCreateHandlerConnection() override;
  // One reconnect chain: attempts with backoff until one opens or the client stops.
  void ReconnectLM();

  void SetResolver(Resolver r) { resolver_ = std::move(r); }
  void SetWaiter(Waiter w) { waiter_ = std::move(w); }
  static std::vector<std::string> SystemResolve(const std::string& host, const std::string& port);

 private:
  void StopReconnect();

  std::atomic<bool> retry_{true};
  mutable std::mutex qtLock_;
  std::string configured_;
  std::string resolvedUrl_;
  Resolver resolver_ = SystemResolve;
  Waiter waiter_;
  std::mutex reconnectLock_;
  std::thread reconnect_;
  std::atomic<bool> reconnecting_{false};
  std::atomic<std::thread::id> reconnectId_{};
  bool attemptFailed_ = false;
  ReconnectBackoff backoff_;
};

}  // namespace relay
