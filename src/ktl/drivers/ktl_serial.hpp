// Serial ports of the serial driver: a small device interface with a termios
// backend (POSIX terminal devices) and an in-memory backend for tests (a
// null-modem pair of ports and a scriptable Hayes-style modem).
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "ktl/kyu/kyu.hpp"

struct KtlSerialApi {
  // Opens the device read-write, without controlling terminal; -1 with errno.
  int (*open)(const char* path);
  // Raw 8N1, receiver on, modem lines ignored, RTS/CTS on, 1-byte reads with
  // a 1-second inter-byte time, at the given speed (a termios speed value).
  int (*setRaw)(int fd, u32 speed);
  int (*setSpeed)(int fd, u32 speed);
  int (*available)(int fd);  // bytes waiting, -1 on failure
  ssize_t (*read)(int fd, void* buffer, size_t length);
  ssize_t (*write)(int fd, const void* data, size_t length);
  int (*waitReadable)(int fd, int milliseconds);  // 1 readable, 0 time-out, -1 error
  void (*flush)(int fd);
  int (*carrier)(int fd);  // 1 when DCD is on
  void (*dropDtr)(int fd);
  void (*flowOff)(int fd);
  int (*close)(int fd);
};

const KtlSerialApi* KtlSerialPosixApi();
const KtlSerialApi* KtlSerialMemoryApi();
// Selects the backend of the serial driver (null: termios).
void KtlSerialSetBackend(const KtlSerialApi* api);
const KtlSerialApi* KtlSerial();

// The data rate rounded down to the speeds a port offers (below 2400: 1200).
u32 KtlSerialRoundRate(u32 rate);
// A device name the driver accepts: 1 to 8 characters of letters, digits,
// '_', '-' and '.', never "." or "..", no '/'.
bool KtlSerialNameValid(const char* name);

// In-memory devices (paths as the driver opens them).
// Two ports joined by a null-modem cable.
void KtlSerialMemAddPair(const std::string& pathA, const std::string& pathB);
// A modem on a port: each command line (ended by CR) is answered with the
// lines of the first rule whose prefix it starts with ("" matches any), or
// "OK" when no rule matches. Commands beginning with "+++" get no answer.
void KtlSerialMemAddModem(const std::string& path,
                          const std::vector<std::pair<std::string, std::string>>& rules);
// The command lines a modem has received so far.
std::vector<std::string> KtlSerialMemModemLog(const std::string& path);
void KtlSerialMemReset();
