// CTurboJPGSession: one TurboJPEG compressor and decompressor for tiles of a
// fixed geometry, behind a lock so that one session may be shared by threads.
//
// Rows are `pitch` bytes apart: the codec's padded tile stride (the row bytes
// rounded up to a multiple of 4), so a tile buffer is read and written exactly
// as the screen codec lays it out. 32 bits per pixel are taken as four bytes
// with one unused, 24 as three, 8 as a grey image; 1, 4 and 16 bits per pixel
// are refused.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <mutex>
#include <vector>

// Chroma subsampling of every compression: 0 gives 4:4:4, any other value 4:2:0.
extern uint8_t _bTurboJpegSubsampling411;

class CTurboJPGSession {
 public:
  // bottom_up_bgr: pixels in blue-green-red order and rows bottom-up.
  CTurboJPGSession(bool bottom_up_bgr, void* unused);
  ~CTurboJPGSession();
  CTurboJPGSession(const CTurboJPGSession&) = delete;
  CTurboJPGSession& operator=(const CTurboJPGSession&) = delete;

  // Fixes the geometry once; later calls change nothing until Free.
  bool Init(int width, int height, int bits_per_pixel, int quality);
  // Compresses one tile; the JPEG stream goes to target, and must fit
  // target_length bytes and 16 bits. Target may be the source. Returns the
  // stream's size, 0 on failure (nothing written then).
  size_t Compress(const uint8_t* source, size_t source_length, uint8_t* target,
                  size_t target_length);
  // Decompresses a stream of exactly the session's geometry into target
  // (pitch x height bytes). Target may be the source. Returns the pixel
  // bytes, 0 on failure.
  size_t Uncompress(const uint8_t* source, size_t source_length, uint8_t* target,
                    size_t target_length);
  void Free();
  void SetMarkerSuppression(bool) {}

  int Pitch() const { return pitch_; }
  bool Initialised() const { return compressor_ != nullptr; }

 private:
  void FreeLocked();
  int PixelFormat() const;

  void* compressor_ = nullptr;
  void* decompressor_ = nullptr;
  int width_ = 0;
  int height_ = 0;
  int bpp_ = 0;
  int quality_ = 0;
  int pitch_ = 0;
  std::vector<uint8_t> scratch_;
  bool bottom_up_bgr_;
  std::mutex lock_;
};
