/* RSA helpers of the security-server client: one current key per process,
   PKCS #1 version 1.5 padding, PEM texts.

   Results: 1 for success, 64 (RSA_NO_KEY) when an encrypting or decrypting
   operation finds no key loaded, otherwise the crypto library's error code
   (0 when its queue is empty). Output buffers are allocated here with
   malloc and freed by the caller with free; each is followed by a NUL that
   its length does not count.

   The current key is one per process; the calls take a lock of their own so
   that two threads cannot tear it, but callers still use it one operation
   sequence at a time. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

#define RSA_CRYPTO_OK 1UL
#define RSA_NO_KEY 64UL

void RSACryptoInit(void);
void RSACryptoExit(void);
void ClearKeys(void);
/* The library's text for a code, in a buffer that the next call overwrites. */
const char* RSACryptoGetErrorString(unsigned long code);
unsigned long RSACryptoGetError(unsigned long code);

unsigned long GenerateKeyPair(void);
unsigned long SetPublicKeyFromBuffer(const char* text, unsigned length);
unsigned long SetPrivateKeyFromBuffer(const char* text, unsigned length);
unsigned long GetPublicKeyToBuffer(char** out, int* length);
unsigned long GetPrivateKeyToBuffer(char** out, int* length);
unsigned long IsPublicKeyValid(const char* text);
int PassphraseCallback(char* buffer, int size, int rwflag, void* userdata);

unsigned long PublicEncrypt(const unsigned char* in, int length, char** out, int* outLength);
unsigned long PrivateEncrypt(const unsigned char* in, int length, char** out, int* outLength);
unsigned long PublicDecrypt(const unsigned char* in, unsigned length, char** out, int* outLength);
unsigned long PrivateDecrypt(const unsigned char* in, unsigned length, char** out, int* outLength);
/* 128 random bytes and a NUL in a new 129-byte buffer. */
unsigned long GenerateRandomBuffer(unsigned char** out);

int FormatAsKeyInputBuff(const char* text, char** out);
int FormatKeyForDisplay(const char* text, char** out);
int FormatAsBase64Buff(const char* text, unsigned char** out);
int CountSubStr(const char* text, const char* pattern);
char* ReplSubstr(const char* text, const char* pattern, const char* replacement);

#ifdef __cplusplus
}
#endif
