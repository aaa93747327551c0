// KyDibSender turns one tile of the host's screen at a time into one screen
// command: nothing, Data, Cache, Change, ChangeEx or a Stretch variant. A
// subclass supplies the pixels (Grab). KyDibModeSender and KyDibPaletteSender
// build the Mode and Palette records from a codec's state.
#pragma once

#include <stdint.h>

#include "screen/kydib.hpp"

class KyDibSender : public KyDib {
 public:
  KyDibSender();
  ~KyDibSender() override;

  bool Start(int* error) override;
  void Stop() override;

  // The pixel source. The base fills the tile with zeros and has no pixels.
  virtual bool Grab(uint8_t* buffer, uint16_t tile_width, uint16_t tile_height, uint8_t bpp,
                    uint8_t palette_kind, uint32_t* palette, uint16_t left, uint16_t top,
                    uint16_t width, uint16_t height);
  virtual bool Grab(uint8_t* buffer, uint8_t x, uint8_t y);

  void SetChecksumOn(bool on) { checksum_on_ = on ? 1 : 0; }
  void SetChangeExAllowed(bool allowed) { change_ex_ = allowed ? 1 : 0; }

  void CRC_Clear();
  static uint16_t CRC_Value(const uint8_t* data, uint16_t length);
  bool CRC_Changed(uint8_t x, uint8_t y, const uint8_t* data, uint16_t length, uint16_t* value);

  void GrabSizeSet(uint16_t width, uint16_t height);
  void GrabSizeX(uint16_t width);
  void GrabSizeY(uint16_t height);
  void GrabSizeClear();

  uint8_t* Buffer2();
  uint16_t Buffer2Size();
  bool BufferGrab(uint8_t x, uint8_t y);

  // Builds the command for the tile at column x, row y into `out`. Returns
  // the bytes written; *error is true on failure (not started, bad position,
  // packing failed, command larger than the capacity) and false on success or
  // when the tile needs no command (no pixels, checksum unchanged, plain kind
  // at level 8).
  uint16_t CommandCreate(uint8_t* out, uint16_t capacity, uint8_t x, uint8_t y, bool* error);

  bool Stretched() const { return stretch_ != 0; }
  bool PadAdded() const { return pad_ != 0; }
  uint16_t GrabWidth() const { return grab_width_; }
  uint16_t GrabHeight() const { return grab_height_; }
  uint16_t DataLength() const { return data_length_; }
  uint16_t LineBytes() const { return line_bytes_; }

 protected:
  uint8_t change_ex_ = 0;
  uint8_t stretch_ = 0;
  uint16_t grab_width_ = 0;
  uint16_t grab_height_ = 0;
  uint16_t data_length_ = 0;
  uint8_t pad_ = 0;
  uint16_t line_bytes_ = 0;
  uint8_t checksum_on_ = 1;
  uint16_t* checksums_ = nullptr;
  uint16_t buffer2_size_ = 0;
  uint8_t* buffer2_ = nullptr;

 private:
  uint16_t CreateEnhanced(uint8_t* out, uint16_t capacity, uint8_t x, uint8_t y, uint16_t key,
                          bool* error);
  uint16_t CreatePlain(uint8_t* out, uint16_t capacity, uint8_t x, uint8_t y, uint16_t key,
                       bool* error);
  // Writes Cache or StretchCache for a hit.
  uint16_t WriteCacheHit(uint8_t* out, uint16_t capacity, uint16_t block, uint8_t slot,
                         bool* error);
  // Writes Data or StretchData.
  uint16_t WriteData(uint8_t* out, uint16_t capacity, uint8_t x, uint8_t y,
                     const uint8_t* payload, uint16_t length, bool* error);
};

class KyDibModeSender {
 public:
  explicit KyDibModeSender(KyDib* dib) : dib_(dib) {}
  // The Mode record from the codec's geometry; 19, or 0 with *error set.
  uint16_t CommandCreate(uint8_t* out, uint16_t capacity, bool* error);

 private:
  KyDib* dib_;
};

class KyDibPaletteSender {
 public:
  explicit KyDibPaletteSender(KyDib* dib) : dib_(dib) {}
  // The Palette record from the codec's palette; 0 without error when the
  // codec has no palette.
  uint16_t CommandCreate(uint8_t* out, uint16_t capacity, bool* error);

  bool BufferRead();
  void BufferEncode();
  bool BufferPack();
  uint16_t CommandCreatePalette(uint8_t* out, uint16_t capacity);

  static constexpr uint16_t kCapacity = 2048;

 private:
  KyDib* dib_;
  uint16_t length_ = 0;
  uint16_t count_ = 0;
  uint8_t buffer_[kCapacity] = {};
};
