// Circular stream buffers, file wrappers and string helpers.
#include "ktl/hlp/k3hlp_stream.hpp"

#include <cstring>
#include <vector>

#include "base/crypto/md5.hpp"
#include "ktl/hlp/k3hlp_globals.hpp"
#include "ktl/hlp/k3hlp_trace.hpp"

u32 K3HlpStreamCirAlloc(K3HlpCirBuf* buffer, u32 size) {
  K3HlpWriteLogU32(K3LOG_MOD_KTL, K3LOG_SEV_TRACE, " CirAlloc %u", size);
  buffer->readPos = 0;
  buffer->writePos = 0;
  buffer->size = 0;
  buffer->data = static_cast<u8*>(K3HlpMemAlloc(size));
  if (buffer->data == nullptr) return 0;
  buffer->size = size;
  return 1;
}

void K3HlpStreamCirDeAlloc(K3HlpCirBuf* buffer) {
  K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_TRACE, " CirDeAlloc");
  buffer->readPos = 0;
  buffer->writePos = 0;
  buffer->size = 0;
  if (buffer->data != nullptr) kyuFree(&buffer->data);
  buffer->data = nullptr;
}

u32 K3HlpStreamCirStored(const K3HlpCirBuf* buffer) {
  if (buffer->writePos >= buffer->readPos) return buffer->writePos - buffer->readPos;
  return buffer->writePos + buffer->size - buffer->readPos;
}

u32 K3HlpStreamCirFreeSpace(const K3HlpCirBuf* buffer) {
  if (buffer->size == 0) return 0;
  return buffer->size - K3HlpStreamCirStored(buffer) - 1;
}

u32 K3HlpStreamCirRead(K3HlpCirBuf* buffer, void* destination, u32 length) {
  if (buffer == nullptr || destination == nullptr || buffer->data == nullptr) {
    K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_TRACE, " K3HlpStreamCirRead: Invalid Parameters");
    return 0;
  }
  if (length == 0) return 1;
  if (buffer->readPos == buffer->writePos) return 0;
  u8* out = static_cast<u8*>(destination);
  if (buffer->readPos > buffer->writePos) {
    u32 n = buffer->size - buffer->readPos;
    if (n < length) {
      if (buffer->writePos < length - n) return 0;
      std::memcpy(out, buffer->data + buffer->readPos, n);
      std::memcpy(out + n, buffer->data, length - n);
      buffer->readPos = length - n;
      return 1;
    }
    std::memcpy(out, buffer->data + buffer->readPos, length);
    buffer->readPos += length;
    return 1;
  }
  if (buffer->writePos - buffer->readPos < length) return 0;
  std::memcpy(out, buffer->data + buffer->readPos, length);
  buffer->readPos += length;
  return 1;
}

u32 K3HlpStreamCirWrite(K3HlpCirBuf* buffer, const void* source, u32 length) {
  if (buffer == nullptr || source == nullptr || buffer->data == nullptr) return 0;
  if (length == 0) return 1;
  if (length > K3HlpStreamCirFreeSpace(buffer)) return 0;
  const u8* in = static_cast<const u8*>(source);
  if (buffer->writePos >= buffer->readPos) {
    u32 n = buffer->size - buffer->writePos;
    if (n < length) {
      std::memcpy(buffer->data + buffer->writePos, in, n);
      std::memcpy(buffer->data, in + n, length - n);
      buffer->writePos = length - n;
      return 1;
    }
  }
  std::memcpy(buffer->data + buffer->writePos, in, length);
  buffer->writePos += length;
  return 1;
}

u32 K3HlpStreamCirWriteLen(K3HlpCirBuf* buffer, const void* record, u32 length) {
  K3HlpSerializeAccess(K3SEM_STREAMCIRLEN);
  u32 rc = 0;
  if (static_cast<u64>(K3HlpStreamCirFreeSpace(buffer)) >= static_cast<u64>(length) + 4) {
    K3HlpStreamCirWrite(buffer, &length, 4);
    K3HlpStreamCirWrite(buffer, record, length);
    rc = 1;
  }
  K3HlpGiveUpSerialization(K3SEM_STREAMCIRLEN);
  return rc;
}

u32 K3HlpStreamCirReadLen(K3HlpCirBuf* buffer, void* destination) {
  K3HlpSerializeAccess(K3SEM_STREAMCIRLEN);
  u32 length = 0;
  if (K3HlpStreamCirStored(buffer) > 4) {
    K3HlpStreamCirRead(buffer, &length, 4);
    if (K3HlpStreamCirStored(buffer) < length) {
      K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_ERROR,
                    "\r\n\r\n\r\n INTEGRITY ERROR IN CIR BUFFER !!");
      // The damaged rest of the queue cannot be framed any more: drop it.
      buffer->readPos = buffer->writePos;
      length = 0;
    } else {
      K3HlpStreamCirRead(buffer, destination, length);
    }
  }
  K3HlpGiveUpSerialization(K3SEM_STREAMCIRLEN);
  return length;
}

// ---------------------------------------------------------------------------

u16 K3HlpCalculateCheck(const u8* data, u16 length, u8 digest[16]) {
  if (length > 2048) return 1;
  if (length == 0) {
    std::memset(digest, 0, 16);
    return 0;
  }
  std::vector<unsigned char> copy(data, data + length);
  crypto::MD5 md5;
  crypto::MD5_CTX ctx;
  md5.MD5Init(&ctx);
  md5.MD5Update(&ctx, copy.data(), length);
  md5.MD5Final(digest, &ctx);
  return 0;
}

char* K3HlpStrcpy(char* destination, const char* source) {
  return std::strcpy(destination, source);
}

i16 K3HlpStrCmp(const char* a, const char* b) {
  return static_cast<i16>(static_cast<u16>(std::strcmp(a, b)));
}

char* K3HlpStrUpr(char* text) {
  for (char* p = text; *p; ++p)
    if (*p >= 'a' && *p <= 'z') *p = static_cast<char>(*p - 'a' + 'A');
  return text;
}

void K3HlpCvdKtlNameUpc(u8* name, u16 length) {
  K3HlpWriteLogStrPU8(K3LOG_MOD_KTL, K3LOG_SEV_TRACE, "\r\nNameUpc ", name, length);
  if (length == 0 || name[0] == 1 || name[0] == 2 || name[0] == 3) return;
  for (u16 i = 0; i < length; ++i) {
    u8 c = name[i];
    if (c >= 'a' && c <= 'z')
      name[i] = static_cast<u8>(c - 'a' + 'A');
    else if (c == 0x86)  // code page 850: a ring
      name[i] = 0x8F;
    else if (c == 0x91)  // ae
      name[i] = 0x92;
    else if (c == 0x9B)  // o slash
      name[i] = 0x9D;
  }
  K3HlpWriteLogStrPU8(K3LOG_MOD_KTL, K3LOG_SEV_TRACE, " efter: ", name, length);
}

// ---------------------------------------------------------------------------

FILE* K3HlpOpenWriteAppendFile(const char* path) {
  return std::fopen(path, "ab");
}
FILE* K3HlpOpenReadFile(const char* path) {
  return std::fopen(path, "rb");
}

void K3HlpCloseFile(FILE* file) {
  if (file != nullptr) std::fclose(file);
}

u16 K3HlpWriteAppend(FILE* file, const void* data, u16 length) {
  if (file == nullptr || length == 0) return 0;
  return std::fwrite(data, length, 1, file) == 1 ? 1 : 0;
}

u16 K3HlpReadFile(FILE* file, void* buffer, u16 length) {
  if (file == nullptr || length == 0) return 0;
  return std::fread(buffer, length, 1, file) == 1 ? 1 : 0;
}

u16 K3HlpFlushFile(FILE* file) {
  return file != nullptr && std::fflush(file) == 0 ? 1 : 0;
}

u32 K3HlpFileSeek(FILE* file, u16 origin, i32 offset) {
  if (file == nullptr) return 0;
  int whence = origin == 1 ? SEEK_CUR : origin == 2 ? SEEK_END : SEEK_SET;
  std::fseek(file, offset, whence);
  long pos = std::ftell(file);
  return pos < 0 ? 0 : static_cast<u32>(pos);
}

i32 K3HlpFileDelete(const char* path) {
  return std::remove(path);
}

u32 K3HlpFileSize(FILE* file) {
  if (file == nullptr) return 0;
  long here = std::ftell(file);
  std::fseek(file, 0, SEEK_END);
  long size = std::ftell(file);
  std::fseek(file, here < 0 ? 0 : here, SEEK_SET);
  return size < 0 ? 0 : static_cast<u32>(size);
}

u32 K3HlpIsTerminalServicesEnabled() {
  return 0;
}
void* K3HlpGlobMemAlloc(u32) {
  return nullptr;
}
u32 K3HlpGlobMemFree(void*) {
  return 0;
}
u32 K3HlpGlobSemAlloc() {
  return 0;
}
u32 K3HlpGlobSemOpen() {
  return 0;
}
u32 K3HlpGlobSemFree() {
  return 0;
}
u32 K3HlpGlobSemClear() {
  return 0;
}
u32 K3HlpGlobSemSet() {
  return 0;
}
u32 K3HlpGlobSemWait() {
  return 0;
}
void K3HlpLampPostMsg() {}
