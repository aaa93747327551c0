// Small platform queries of the runtime base: device properties and host OS
// words for the guest's init record, the locale, the host configuration
// directory and the system descriptor. On this platform most are fixed
// answers, which travel to guests as they are.
#pragma once

#include <stdint.h>

// Device properties of a device host; this platform reports none.
class KyToolbox {
 public:
  KyToolbox() {}
  ~KyToolbox() {}
  int GetDisplayWidth() { return -1; }
  int GetDisplayHeight() { return -1; }
  // Writes nothing and returns -1.
  int GetDeviceIdentification(char* buffer, int size) { return -1; }
  uint32_t GetDeviceOrientation() { return 0xFFFFFFFFu; }
};

// The system descriptor. Nothing fills it on this platform: OS type 0, no
// 16-bit support, no current system.
class KySys {
 public:
  static void Init();
  static bool IsInitialised();
  int32_t GetOSType() const { return os_type_; }
  bool IsSystemSupports16bit() const { return supports_16bit_; }
  KySys* GetCurSys() const { return cur_sys_; }

 private:
  int32_t os_type_ = 0;
  bool supports_16bit_ = false;
  KySys* cur_sys_ = nullptr;
};

extern "C" {

// The locale language last set (128 bytes, empty at start).
extern char gKyLocaleLanguage[128];
// The host configuration directory, written by kysysGetHostConfigPathName.
extern char m_GlobalConfigPathName[4096];

int32_t kysysGetHostOSVersion(void);      // 0
int32_t kysysGetHostOSVersionMask(void);  // 0x40000
// "/etc/ZelvoHost/" (through the path layer), kept in m_GlobalConfigPathName.
const char* kysysGetHostConfigPathName(void);
void kysysSetHostLoadAtBoot(int load);  // does nothing
// Keeps at most 127 characters of `language` and, when not empty, makes it
// the process locale for all categories; null only returns the buffer.
char* kySetLocaleLanguage(const char* language);
void kyInitCurSys(void);

}  // extern "C"
