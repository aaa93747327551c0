// Checks a local account's user name and password through PAM.
//
// One authenticator is made for each check. Each Validate call owns its PAM
// conversation, so checks on several threads may run at once.
//
// PAM's fail delay (pam_faildelay, or a module's pam_fail_delay): the forms
// of Validate without `failDelay` let libpam sleep it in the calling thread;
// the form with it installs a fail-delay function, so libpam hands the delay
// a failed check asks for to the caller and never sleeps. That caller holds
// its answer for the time instead.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

struct pam_message;
struct pam_response;

class KyAuthenticator {
 public:
  // Results of Validate.
  static constexpr std::uint32_t kValid = 0;           // authenticated, account usable
  static constexpr std::uint32_t kAccountRefused = 2;  // password right, account refused
  static constexpr std::uint32_t kFailed = 3;          // PAM did not start or authentication failed

  static constexpr const char* kDefaultService = "login";

  // Uses the PAM service "login".
  KyAuthenticator();
  // Uses another PAM service (tests run their own stack).
  explicit KyAuthenticator(std::string service);
  virtual ~KyAuthenticator();

  virtual std::uint32_t Validate(const char* user, const char* password);
  // The domain is not used.
  virtual std::uint32_t Validate(const char* user, const char* password, const char* domain);
  // As Validate, without sleeping: `failDelay` (not null) gets the delay PAM
  // asked for before a failed check is answered (zero after a success or
  // when none was asked for).
  std::uint32_t Validate(const char* user, const char* password,
                         std::chrono::microseconds* failDelay);

  // The PAM conversation: prompts with echo get the user name, prompts
  // without echo the password, information texts no answer; any other
  // message (an error message among them) fails the conversation.
  // `data` points to the user name and password of one Validate call.
  static int pamResponseCb(int count, const pam_message** messages, pam_response** responses,
                           void* data);

 private:
  std::string service_;
};
