// TKyDibEncoder connects the screen capture to the screen sender: the capture
// hands it one converted tile at a time and gets back the screen command for
// that tile. Its packer state and packing context belong to the capture
// object; with a JPEG quality every tile travels as a JPEG Data command.
// A plain C interface with the prefix KyDibEncoder wraps it.
#pragma once

#include <stdint.h>

#include <memory>

#include "base/packer/kypackbuffer.hpp"
#include "screen/kydib_sender.hpp"
#include "screen/turbo_jpg_session.hpp"

class TKyDibEncoder : public KyDibSender {
 public:
  TKyDibEncoder(uint8_t jpeg_quality, bool jpeg_flag);
  ~TKyDibEncoder() override;

  bool IsJPEGCompressionEnabled() override { return jpeg_ != nullptr; }
  // Compresses the grabbed tile as JPEG and wraps it as a Data command. A
  // compression that fails, or a stream that does not fit the work buffer, 16
  // bits or the output, is an error of the tile: nothing is written.
  uint16_t CreateJPEGVideoBlock(uint8_t* out, uint16_t capacity, uint8_t x, uint8_t y,
                                bool* error) override;
  void PackerClear() override;
  bool PackerPack(uint8_t type, uint8_t* target, uint16_t* length, uint16_t capacity,
                  const uint8_t* source, uint16_t source_length) override;
  bool PackerUnpack(uint8_t type, uint8_t* target, uint16_t* length, uint16_t capacity,
                    const uint8_t* source, uint16_t source_length) override;
  using KyDibSender::Grab;
  bool Grab(uint8_t* buffer, uint8_t x, uint8_t y) override;

  void CommandPrepare(const uint8_t* source) { source_ = source; }
  void PackerSetup(KYPackerState* state, KYPackBufferContext* context);

  // For the C interface.
  void SetChecksumSetting(bool on) { checksum_on_ = on ? 1 : 0; }
  std::shared_ptr<CTurboJPGSession> JpegSession() const { return jpeg_; }

 private:
  KYPackerState* packer_state_ = nullptr;
  KYPackBufferContext* pack_buffer_ = nullptr;
  const uint8_t* source_ = nullptr;
  uint8_t jpeg_quality_;
  bool jpeg_flag_;
  std::shared_ptr<CTurboJPGSession> jpeg_;
};

extern "C" {

TKyDibEncoder* KyDibEncoderCreate(uint8_t jpeg_quality, uint8_t jpeg_flag);
int KyDibEncoderDestroy(TKyDibEncoder* encoder);
int KyDibEncoderStart(TKyDibEncoder* encoder, KYPackerState* packer_state,
                      KYPackBufferContext* pack_buffer, uint8_t level, uint8_t bpp,
                      uint16_t width, uint16_t height, uint16_t tile_width, uint16_t tile_height,
                      uint8_t enhanced, uint8_t cache_on, uint8_t strict, uint32_t cache_budget,
                      uint8_t checksum_on);
int KyDibEncoderStop(TKyDibEncoder* encoder);
int KyDibEncoderRunning(TKyDibEncoder* encoder);
int KyDibEncoderClearCompatibleChange(TKyDibEncoder* encoder);
int KyDibEncoderReset(TKyDibEncoder* encoder, bool clear_cache);
int KyDibEncoderStretch(TKyDibEncoder* encoder, uint16_t grab_width, uint16_t grab_height);
int KyDibEncoderEncodeMode(TKyDibEncoder* encoder, uint8_t* out, uint16_t* out_length,
                           uint16_t capacity);
// Palettes of more than 4,096 bytes are refused.
int KyDibEncoderEncodePalette(TKyDibEncoder* encoder, uint8_t* out, uint16_t* out_length,
                              uint16_t capacity, const uint8_t* palette, uint16_t palette_bytes);
int KyDibEncoderEncodeRect(TKyDibEncoder* encoder, uint8_t* out, uint16_t* out_length,
                           uint16_t capacity, const uint8_t* tile, uint8_t column, uint8_t row);

}  // extern "C"
