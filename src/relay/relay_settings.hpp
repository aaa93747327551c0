// Settings of the relay web-service client: section "Relay" of the
// private-profile file. Names and defaults are kept in relay_settings.cpp
// only; every read goes to the file again, so an edit applies at the next
// request.
#pragma once

#include <string>

namespace relay {

constexpr const char* kSettingsSection = "Relay";

// "AllowPlainTokenLogin" (FALSE): let the access-token login, which carries
// the password as Base64, go over "http" or with certificate errors ignored.
bool AllowPlainTokenLogin();
// "AntiForgeryValue": the value of the "X-XHR-REQUESTED-WITH" header.
std::string AntiForgeryValue();
// "ChallengeSalt": the text that opens the challenge-response login digest.
std::string ChallengeSalt();
// "TicketChallengeGuid": the text that opens the ticket-connection challenge.
std::string TicketChallengeGuid();

}  // namespace relay
