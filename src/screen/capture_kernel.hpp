// The capture kernel: the plain C interface through which a guest's
// remote-control session drives screen transmission, switches display
// blanking and the local keyboard lock (each an outside program running while
// it is on), and a few input hooks.
//
// Capture results: 1 is returned; the length holds the bytes written and the
// flag is 1 when more commands are waiting. Every failure gives length 0 and
// flag 1, like "more to come"; ck_CaptureFailed tells the two apart.
#pragma once

#include <stdint.h>

class KyCaptureMac;

extern "C" {

KyCaptureMac* ck_KernelStartEx(void* ignored, uint8_t level, uint8_t bpp, uint32_t cache_budget,
                               bool strict, bool enhanced, uint8_t jpeg_quality, uint8_t jpeg_flag,
                               int tile_width, int tile_height);
KyCaptureMac* ck_KernelStart(void* ignored, uint8_t level, uint8_t bpp);
int ck_KernelStop(KyCaptureMac* handle);
int ck_CaptureReset(KyCaptureMac* handle, uint8_t* buffer, uint16_t capacity, int* length,
                    int* more);
int ck_CaptureCrt(KyCaptureMac* handle, uint8_t* buffer, uint16_t capacity, int* length,
                  int* more);
int ck_CaptureRefresh(KyCaptureMac* handle);
// 1 when the capture object has failed (a null handle counts as failed).
int ck_CaptureFailed(KyCaptureMac* handle);
// 1 when it failed because the display changed size.
int ck_CaptureDisplayChanged(KyCaptureMac* handle);

int ck_BlankDisplay(bool on);
int ck_LockKeyboardAndMouse(void);
int ck_SetArea(void);
int ck_EnableDisplayAccess(void);
int ck_Authenticate(void);
int ck_ReactOnMouseMove(void* ignored, int x, int y);
int ck_ReactOnScancode(void* ignored, uint8_t code);
int ck_ReactOnUnicode(void* ignored, uint8_t type, uint32_t code, int32_t flags);

// Makes the display owner the calling thread's effective user; returns the
// effective user id in force before, or -1 when there is no display owner.
int impersonateConsoleOwner(void);

}  // extern "C"

// Process ids of the running blanker and keyboard lock (0 when none).
int ck_BlankerPid();
int ck_LockerPid();
