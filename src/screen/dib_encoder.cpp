#include "screen/dib_encoder.hpp"

#include <string.h>

#include "screen/screen_commands.hpp"

TKyDibEncoder::TKyDibEncoder(uint8_t jpeg_quality, bool jpeg_flag)
    : jpeg_quality_(jpeg_quality), jpeg_flag_(jpeg_flag) {}

TKyDibEncoder::~TKyDibEncoder() {
  Stop();
}

bool TKyDibEncoder::Grab(uint8_t* buffer, uint8_t x, uint8_t y) {
  if (source_ == nullptr || buffer == nullptr) return false;
  memcpy(buffer, source_, Valid() ? tile_bytes_ : 0);
  source_ = nullptr;
  return true;
}

void TKyDibEncoder::PackerClear() {
  if (packer_state_ != nullptr) KYPackerInit(packer_state_);
}

bool TKyDibEncoder::PackerPack(uint8_t type, uint8_t* target, uint16_t* length,
                               uint16_t capacity, const uint8_t* source, uint16_t source_length) {
  return KYPackBufferPack(pack_buffer_, packer_state_, type, target, length, capacity, source,
                          source_length);
}

bool TKyDibEncoder::PackerUnpack(uint8_t type, uint8_t* target, uint16_t* length,
                                 uint16_t capacity, const uint8_t* source,
                                 uint16_t source_length) {
  return KYPackBufferUnpack(pack_buffer_, packer_state_, type, target, length, capacity, source,
                            source_length);
}

void TKyDibEncoder::PackerSetup(KYPackerState* state, KYPackBufferContext* context) {
  packer_state_ = state;
  pack_buffer_ = context;
  if (jpeg_quality_ != 0) {
    jpeg_ = std::make_shared<CTurboJPGSession>(jpeg_flag_, nullptr);
    jpeg_->Init(tile_width_, tile_height_, bpp_, jpeg_quality_);
  }
}

uint16_t TKyDibEncoder::CreateJPEGVideoBlock(uint8_t* out, uint16_t capacity, uint8_t x,
                                             uint8_t y, bool* error) {
  if (jpeg_ == nullptr) return 0;
  uint8_t* buffer = Buffer();
  // The whole grabbed tile is in the work buffer (compaction comes later).
  const size_t size = buffer != nullptr ? jpeg_->Compress(buffer, started_ ? tile_bytes_ : 0,
                                                          buffer, buffer_size_)
                                        : 0;
  uint16_t n = 0;
  if (size == 0 || !CommandCreateData(out, &n, capacity, x, y, buffer, size)) {
    if (error != nullptr) *error = true;
    return 0;
  }
  return n;
}

// ---- C interface ----

extern "C" {

TKyDibEncoder* KyDibEncoderCreate(uint8_t jpeg_quality, uint8_t jpeg_flag) {
  return new TKyDibEncoder(jpeg_quality, jpeg_flag != 0);
}

int KyDibEncoderDestroy(TKyDibEncoder* encoder) {
  if (encoder == nullptr) return 0;
  delete encoder;
  return 1;
}

int KyDibEncoderStart(TKyDibEncoder* encoder, KYPackerState* packer_state,
                      KYPackBufferContext* pack_buffer, uint8_t level, uint8_t bpp,
                      uint16_t width, uint16_t height, uint16_t tile_width, uint16_t tile_height,
                      uint8_t enhanced, uint8_t cache_on, uint8_t strict, uint32_t cache_budget,
                      uint8_t checksum_on) {
  if (encoder == nullptr) return 0;
  encoder->Stop();
  if (!encoder->Started()) {
    encoder->SetLevel(level);
    encoder->SetBitsPerPixel(bpp);
    encoder->SetScreenSize(width, height);
    encoder->SetTileSize(tile_width, tile_height);
    encoder->SetCacheKind(enhanced);
    encoder->SetCacheOn(cache_on != 0 && cache_budget != 0);
    encoder->SetStrict(strict != 0);
    encoder->SetCacheBudget(cache_budget);
    encoder->SetChecksumSetting(checksum_on != 0);
    encoder->MarkDirty();
  }
  encoder->PackerSetup(packer_state, pack_buffer);
  int code = 0;
  return encoder->Start(&code) ? 1 : 0;
}

int KyDibEncoderStop(TKyDibEncoder* encoder) {
  if (encoder == nullptr) return 0;
  encoder->Stop();
  return 1;
}

int KyDibEncoderRunning(TKyDibEncoder* encoder) {
  return encoder != nullptr && encoder->Started() ? 1 : 0;
}

int KyDibEncoderClearCompatibleChange(TKyDibEncoder* encoder) {
  if (encoder == nullptr || !encoder->Started()) return 0;
  encoder->SetChangeExAllowed(true);
  return 1;
}

int KyDibEncoderReset(TKyDibEncoder* encoder, bool clear_cache) {
  if (encoder == nullptr) return 0;
  if (encoder->Started()) {
    encoder->CRC_Clear();
    if (clear_cache) encoder->CacheClear();
  }
  return 1;
}

int KyDibEncoderStretch(TKyDibEncoder* encoder, uint16_t grab_width, uint16_t grab_height) {
  if (encoder == nullptr || !encoder->Started()) return 0;
  encoder->GrabSizeX(grab_width);
  encoder->GrabSizeY(grab_height);
  return 1;
}

int KyDibEncoderEncodeMode(TKyDibEncoder* encoder, uint8_t* out, uint16_t* out_length,
                           uint16_t capacity) {
  if (out_length != nullptr) *out_length = 0;
  if (encoder == nullptr || !encoder->Started() || capacity < kModeSize) return 0;
  const bool valid = encoder->Valid();
  const uint8_t bpp = encoder->BitsPerPixel();
  const uint32_t colours = bpp < 32 ? uint32_t(1) << bpp : 0xFFFFFFFFu;
  uint16_t n = 0;
  if (!CommandCreateMode(out, &n, capacity, encoder->ScreenWidth(), encoder->ScreenHeight(),
                         colours, bpp, uint8_t(encoder->TileWidth()),
                         uint8_t(encoder->TileHeight()), valid ? encoder->TileBytes() : 0,
                         valid ? encoder->TileCount() : 0))
    return 0;
  if (out_length != nullptr) *out_length = n;
  return 1;
}

int KyDibEncoderEncodePalette(TKyDibEncoder* encoder, uint8_t* out, uint16_t* out_length,
                              uint16_t capacity, const uint8_t* palette, uint16_t palette_bytes) {
  constexpr uint16_t kArea = 4096;
  if (out_length != nullptr) *out_length = 0;
  if (encoder == nullptr || !encoder->Started() || palette == nullptr || palette_bytes > kArea)
    return 0;
  uint8_t area[kArea];
  memcpy(area, palette, palette_bytes);
  uint16_t packed = 0;
  if (!encoder->PackerPack(encoder->Level(), area, &packed, kArea, area, palette_bytes)) return 0;
  uint16_t n = 0;
  if (!CommandCreatePalette(out, &n, capacity, area, packed)) return 0;
  if (out_length != nullptr) *out_length = n;
  return 1;
}

int KyDibEncoderEncodeRect(TKyDibEncoder* encoder, uint8_t* out, uint16_t* out_length,
                           uint16_t capacity, const uint8_t* tile, uint8_t column, uint8_t row) {
  if (out_length != nullptr) *out_length = 0;
  if (encoder == nullptr || !encoder->Started()) return 0;
  encoder->CommandPrepare(tile);
  bool error = false;
  const uint16_t n = encoder->CommandCreate(out, capacity, column, row, &error);
  if (out_length != nullptr) *out_length = error ? 0 : n;
  return error ? 0 : 1;
}

}  // extern "C"
