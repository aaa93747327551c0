// The security-server login client: the small interface through which the
// host application opens the security-server service and asks for the
// servers' capabilities, and the guest session server logs guests in. Each
// operation fills a QSS_LOGIN record, hands it to QssLogin and turns the
// answer into plain results. The host keeps one context for its whole life.
//
// Every operation holds the client's lock (QssLock) for its whole exchange,
// so a login, the chunks of its ports blob and the merge of its rights are
// not interleaved with another thread's.
#pragma once

#include <cstdint>
#include <string>

struct KyQssLoginContext {
  std::uint8_t active;
  std::int32_t status;  // result of the last request; -1 after a start
  std::uint8_t mode;
  char text[32];
  char publicKey[1000];
  std::uint8_t infoValid;
  std::uint8_t productLoginForced;  // capability 0x04
  std::uint8_t flag20;
  std::uint8_t flag10;
  std::uint8_t flag80;
  std::uint8_t flag800Alone;     // 0x800 without 0x1000
  std::uint8_t flag800With1000;  // 0x800 and 0x1000
  std::uint16_t serverCount;
};

// The guest's LDAP login record as the session server unpacks it.
struct TSSLoginDS {
  char userName[33];
  char password[17];
  char domain[257];
  char passcode[17];
  std::uint8_t reserved1;
  char newPassword[33];
  std::uint8_t reserved2;
  std::uint32_t flags;  // bit 0 long user name, bit 1 token, bit 2 LDAP record kind
  std::uint32_t value;
  char token[17];
  char longUserName[256];
  char longPassword[65];
};

KyQssLoginContext* KyQssLoginCreate();
int KyQssLoginDestroy(KyQssLoginContext* c);
int KyQssLoginStart(KyQssLoginContext* c, std::uint8_t mode, const char* text,
                    const char* publicKey);
int KyQssLoginStop(KyQssLoginContext* c);
int KyQssLoginReset(KyQssLoginContext* c);
int KyQssLoginReady(KyQssLoginContext* c);
int KyQssLoginInfo(KyQssLoginContext* c, std::uint16_t* serverCount, std::uint8_t* flag04,
                   std::uint8_t* flag20, std::uint8_t* flag80, std::uint8_t* flag10,
                   std::uint8_t* flag800Alone, std::uint8_t* flag800With1000);
int KyQssReloginInfo(KyQssLoginContext* c, std::uint16_t* serverCount, std::uint8_t* flag04,
                     std::uint8_t* flag20, std::uint8_t* flag80, std::uint8_t* flag10,
                     std::uint8_t* flag800Alone, std::uint8_t* flag800With1000);
int KyQssLoginZelvo(KyQssLoginContext* c, const char* hostName, const char* userName,
                    const char* password, const char* newPassword, std::uint32_t* features1,
                    std::uint32_t* features2, std::string* ports, std::string* whitelist);
int KyQssLoginZelvoWinNT(KyQssLoginContext* c, const char* hostName, const char* userName,
                         const char* domain, std::uint32_t* features1, std::uint32_t* features2,
                         std::string* ports, std::string* whitelist);
std::uint16_t KyQssLoginLDAP(KyQssLoginContext* c, const char* hostName, const TSSLoginDS& record,
                             std::uint32_t* features1, std::uint32_t* features2, std::string* ports,
                             std::string* whitelist, std::uint8_t token[16], std::string* prompt,
                             std::uint8_t* extraEntry);
// inLength at most 3000; output holds 3000 bytes; serverName 48.
std::uint16_t KyQssLoginWinNT(KyQssLoginContext* c, std::uint8_t firstStep, std::uint32_t* handle,
                              const std::uint8_t* input, std::uint32_t inLength,
                              std::uint8_t* output, std::uint32_t* outLength, std::uint8_t* more,
                              const char* userName, const char* domain, char* serverName);
std::uint16_t KyQssLoginPasscodeAnswer(KyQssLoginContext* c, const std::uint8_t* token,
                                       const char* passcode, std::string* ports,
                                       std::string* whitelist, bool extraWanted);
int KyQssLoginStatus(KyQssLoginContext* c);

// The rights merge of a login answer into the session's feature words.
void KyQssMergeRights(std::uint32_t allowed1, std::uint32_t added1, std::uint32_t allowed2,
                      std::uint32_t added2, std::uint32_t* features1, std::uint32_t* features2);
