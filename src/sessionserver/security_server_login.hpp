// Security-server logins of guests: the guest's credential records as the
// host reads them, and the security server as the session server calls it.
// The calls wait for the server (seconds per server and try), so the session
// server makes them on its login workers, never on a thread that serves
// sessions.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "auth/qss_login.hpp"
#include "framework/kyevent.hpp"

namespace sessionserver {

// Size of the LDAP login record on the wire.
constexpr std::size_t kLdapWireLength = 705;
// Room of the work buffer the record is unscrambled in.
constexpr std::size_t kLdapWorkLength = 708;

// What one call to the security server gives back.
struct SecurityServerRights {
  std::uint32_t flm = 0, flmx = 0;
  std::string ports, whitelist;
};

class SecurityServer {
 public:
  virtual ~SecurityServer() = default;
  // Product login; true when the server accepted it.
  virtual bool Login(const std::string& host, const std::string& user,
                     const std::string& password, const std::string& domain,
                     SecurityServerRights* rights) = 0;
  // LDAP login: 0 accepted, 20546 with a non-zero handle when a passcode is
  // wanted (the prompt is the server's text), any other value refused.
  virtual std::uint16_t LoginLdap(const std::string& host, const TSSLoginDS& record,
                                  SecurityServerRights* rights, std::uint8_t handle[16],
                                  std::string* prompt) = 0;
  // Completes a pending login with the guest's passcode: 0 accepted.
  virtual std::uint16_t PasscodeAnswer(const std::uint8_t handle[16], const std::string& passcode,
                                       SecurityServerRights* rights) = 0;
  // One step of the Windows credential exchange: 0 with `done` clear gives
  // the reply for the guest, 0 with `done` set ends the exchange.
  virtual std::uint16_t WinNtStep(bool first, std::uint32_t* context, const std::string& input,
                                  std::string* reply, bool* done, const std::string& user,
                                  const std::string& domain, std::string* state) = 0;
  // The product check after a completed Windows exchange.
  virtual bool LoginWinNt(const std::string& host, const std::string& user,
                          const std::string& domain, SecurityServerRights* rights) = 0;
  // Refreshes the server information and gives the status of the last
  // request; `servers` gets the number of security servers when the refresh
  // succeeded, else -1.
  virtual int Status(int* servers) = 0;
};

// The security server through the host's security-server login client.
class ClientSecurityServer : public SecurityServer {
 public:
  explicit ClientSecurityServer(KyQssLoginContext* context) : c_(context) {}
  bool Login(const std::string& host, const std::string& user, const std::string& password,
             const std::string& domain, SecurityServerRights* rights) override;
  std::uint16_t LoginLdap(const std::string& host, const TSSLoginDS& record,
                          SecurityServerRights* rights, std::uint8_t handle[16],
                          std::string* prompt) override;
  std::uint16_t PasscodeAnswer(const std::uint8_t handle[16], const std::string& passcode,
                               SecurityServerRights* rights) override;
  std::uint16_t WinNtStep(bool first, std::uint32_t* context, const std::string& input,
                          std::string* reply, bool* done, const std::string& user,
                          const std::string& domain, std::string* state) override;
  bool LoginWinNt(const std::string& host, const std::string& user, const std::string& domain,
                  SecurityServerRights* rights) override;
  int Status(int* servers) override;

 private:
  KyQssLoginContext* c_;
};

// The guest's product-login credentials, from the unscrambled 255-byte record.
struct ProductCredentials {
  std::string user, password, domain;
  ~ProductCredentials();
};
// Reads the record in the layout of the guest's build.
void ReadProductCredentials(const std::uint8_t record[255], std::uint32_t guestBuild,
                            ProductCredentials* out);

// Unpacks the 705-byte wire form of an LDAP login record.
bool unmarshalTSSLoginDs(TSSLoginDS& out, const unsigned char* wire, bool unused);

// Unscrambles an LDAP payload (a length, one byte or two, and the scrambled
// bytes) and unpacks the record; false when the payload does not fit the
// wire record.
bool DecodeLdapPayload(const std::uint8_t* payload, std::size_t length, bool wideLength,
                       TSSLoginDS* out);

}  // namespace sessionserver

namespace sessionserver {

// The result of one login check made on a login worker (a security-server
// call, or a local account's check through PAM), handed to the session's
// event loop.
struct SecurityServerOutcome {
  enum Kind { kProduct, kLdap, kPasscode, kWinNt, kAccount } kind = kProduct;
  bool accepted = false;
  std::uint16_t result = 0;
  int status = 0;   // the server status after the call
  int servers = -1;  // security servers after the call (-1: not known)
  SecurityServerRights rights;
  std::uint8_t handle[16] = {};
  std::string prompt;
  // Windows exchange.
  std::uint32_t context = 0;
  std::string reply, state;
  bool done = false;
  // Local account: its names, the login's form, and how long PAM asks to
  // hold a refusal.
  std::string user, domain;
  bool oneStep = false;
  std::chrono::milliseconds failDelay{0};
  // The check never ran: it waited and was dropped for another address's.
  bool refused = false;
  // The check ran on its worker: its outcome is decided.
  bool ran = false;
  // A session took the outcome. One that none took (its session had ended,
  // or was closing, when it came back) goes to `untaken` as it is freed, so
  // that a refusal is told and counted all the same.
  bool taken = false;
  std::function<void(const SecurityServerOutcome&)> untaken;
};

// The event that brings an outcome to the session's event loop. It owns the
// outcome: the outcome goes with the event, whether the session applied it
// or was gone before the event came up; one that no session took goes to
// its `untaken` first.
class SecurityServerOutcomeEvent : public KyEvent {
 public:
  SecurityServerOutcomeEvent(Ky* receiver, unsigned type, SecurityServerOutcome* outcome)
      : KyEvent(receiver, type, 0, 0, outcome, 0, nullptr), outcome_(outcome) {}
  ~SecurityServerOutcomeEvent() override {
    if (outcome_ != nullptr && !outcome_->taken && outcome_->untaken) outcome_->untaken(*outcome_);
  }

 private:
  std::unique_ptr<SecurityServerOutcome> outcome_;
};

}  // namespace sessionserver
