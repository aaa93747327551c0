// The security-server access base: the small interface through which older
// access-control callers log users in, change passwords and read status
// through the QSS security server, and the field scrambler of its records.
//
// The scrambler (a KYPacker method-7 model primed with a fixed buffer) is an
// encoding, not protection: anyone with this program can undo it. Records
// carrying scrambled credentials travel only over encrypted sessions; the
// security-server client enforces that where it sends them.
#pragma once

#include "ktl/kyu/kyu.hpp"

// The access base's view of the security-server request record (QSS_LOGIN):
// the fields it fills and reads. The security-server client registers the
// login routine (KtlGlobals::pQssLogin) that takes this record.
struct AcQssRecord {
  u32 code;  // version word 0x0100 in the low 16 bits, request code above
  u32 kind;  // 4 login, 5/7 login with password change, 6 password change
  char text512[512];
  char text33a[33];
  char text33b[33];
  char text32[32];
  u8 value[16];     // returned value (status, login-and-password change)
  char answer[64];  // returned text (key read, second login step)
};

enum : u32 {
  AC_QSS_ISACTIVE = 0x00200100u,
  AC_QSS_LOGIN2 = 0x00210100u,
  AC_QSS_ACCESS = 0x00220100u,
};

// Field sizes (plain length = field size).
enum : u16 {
  AC_LOGIN_LEN = 81,
  AC_PASS_LEN = 67,
  AC_LOGINPSS_LEN = 252,
  AC_KEY_PLAIN = 17,
  AC_KEY_FIELD = 30,
  AC_CRYPT_MAX = 5120,
};

// Access-base request record.
struct AcBaseRequest {
  u8 type;
  u8 result;
  u16 marker;  // 257 once handled
  // Scrambled login (81: lead byte, name 32, domain 16, password 32),
  // password (67: lead byte, name 32, domain 16, password 18) or
  // login-and-password block (252: lead byte, name 32, domain 16,
  // old password 101, new password 102).
  u8 block[AC_LOGINPSS_LEN];
  char name[33];
  char domain[33];
  u8 variant;            // selects the second variant of the login-and-password change
  u8 key[AC_KEY_FIELD];  // scrambled key field
  u8 value[16];
};

i32 QssLoginCall(AcQssRecord* record);
bool AcIsActive();
u8 AcBaseAccess(AcBaseRequest* request);
u8 AcBaseCrypt(u8* field, u16 plainLength, u16 fieldSize, u8 scramble);
u8 AcBaseCrypt16(u8* field, u16 plainLength, u16 fieldSize, u8 scramble);
u8 AcBaseChangeLogin(u8* field, u8 scramble);
u8 AcBaseChangePass(u8* field, u8 scramble);
u8 AcBaseChangeLoginPss(u8* field, u8 scramble);
u8 AcBaseChangePass2(u8* field, u8 scramble);
u8 AcBaseChangePass3(u8* field, u16 length, u8 scramble);
u8 AcBaseChangePass3_16(u8* field, u16 length, u8 scramble);
// text holds at least 35 bytes.
void AcBaseChangePassToMd5(char* text);
bool AcBaseCheckKey(const AcBaseRequest* record, const char* text);
u16 AcBaseStatusGet();
u16 AcBaseStatusSet();
void AcBaseSetLogStatus();
// Text helpers.
char* CvStrNorm(char* text);
void CvAToPU8(char* destination, const char* source, u16 length);
char* BseK3HlpStrUpr(char* text);
