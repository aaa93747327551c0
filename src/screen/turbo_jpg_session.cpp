#include "screen/turbo_jpg_session.hpp"

#include <string.h>
#include <turbojpeg.h>

#include <algorithm>

uint8_t _bTurboJpegSubsampling411 = 0;

CTurboJPGSession::CTurboJPGSession(bool bottom_up_bgr, void* unused)
    : bottom_up_bgr_(bottom_up_bgr) {}

CTurboJPGSession::~CTurboJPGSession() {
  Free();
}

int CTurboJPGSession::PixelFormat() const {
  switch (bpp_) {
    case 32:
      return bottom_up_bgr_ ? TJPF_BGRX : TJPF_RGBX;
    case 24:
      return bottom_up_bgr_ ? TJPF_BGR : TJPF_RGB;
    case 8:
      return TJPF_GRAY;
    default:
      return -1;
  }
}

bool CTurboJPGSession::Init(int width, int height, int bits_per_pixel, int quality) {
  std::lock_guard<std::mutex> hold(lock_);
  if (compressor_ != nullptr) return true;
  if (width <= 0 || height <= 0 || bits_per_pixel <= 0 || width > 0xFFFF || height > 0xFFFF)
    return false;
  width_ = width;
  height_ = height;
  bpp_ = bits_per_pixel;
  quality_ = quality;
  pitch_ = int(((size_t(width) * bits_per_pixel + 7) / 8 + 3) & ~size_t(3));
  compressor_ = tjInitCompress();
  decompressor_ = tjInitDecompress();
  if (compressor_ == nullptr || decompressor_ == nullptr) {
    FreeLocked();
    return false;
  }
  // Room for the largest stream TurboJPEG can make of a tile, and for the
  // pixels of a decoded one.
  const size_t stream = tjBufSize(width, height, TJSAMP_444);
  scratch_.assign(std::max(stream, size_t(pitch_) * height), 0);
  return true;
}

void CTurboJPGSession::FreeLocked() {
  if (compressor_ != nullptr) tjDestroy(compressor_);
  if (decompressor_ != nullptr) tjDestroy(decompressor_);
  compressor_ = decompressor_ = nullptr;
  width_ = height_ = bpp_ = pitch_ = 0;
  scratch_.clear();
  scratch_.shrink_to_fit();
}

void CTurboJPGSession::Free() {
  std::lock_guard<std::mutex> hold(lock_);
  FreeLocked();
}

size_t CTurboJPGSession::Compress(const uint8_t* source, size_t source_length, uint8_t* target,
                                  size_t target_length) {
  std::lock_guard<std::mutex> hold(lock_);
  const int format = PixelFormat();
  if (compressor_ == nullptr || format < 0 || source == nullptr || target == nullptr ||
      source_length < size_t(pitch_) * height_)
    return 0;
  const int subsampling =
      format == TJPF_GRAY ? TJSAMP_GRAY : (_bTurboJpegSubsampling411 ? TJSAMP_420 : TJSAMP_444);
  // Always into the scratch area, whose size bounds every stream; copied out
  // only when it fits the target.
  unsigned char* out = scratch_.data();
  unsigned long size = scratch_.size();
  const int flags = TJFLAG_NOREALLOC | (bottom_up_bgr_ ? TJFLAG_BOTTOMUP : 0);
  if (tjCompress2(compressor_, source, width_, pitch_, height_, format, &out, &size, subsampling,
                  quality_, flags) != 0 ||
      size == 0 || size > target_length || size > 0xFFFF)
    return 0;
  memcpy(target, out, size);
  return size;
}

size_t CTurboJPGSession::Uncompress(const uint8_t* source, size_t source_length, uint8_t* target,
                                    size_t target_length) {
  std::lock_guard<std::mutex> hold(lock_);
  const int format = PixelFormat();
  const size_t pixels = size_t(pitch_) * height_;
  if (decompressor_ == nullptr || format < 0 || source == nullptr || target == nullptr ||
      source_length == 0 || target_length < pixels || source_length > 0xFFFFFFFFul)
    return 0;
  int width = 0, height = 0, subsampling = 0, colourspace = 0;
  if (tjDecompressHeader3(decompressor_, source, static_cast<unsigned long>(source_length), &width,
                          &height, &subsampling, &colourspace) != 0 ||
      width != width_ || height != height_)
    return 0;
  const int flags = bottom_up_bgr_ ? TJFLAG_BOTTOMUP : 0;
  if (tjDecompress2(decompressor_, source, static_cast<unsigned long>(source_length),
                    scratch_.data(), width_, pitch_, height_, format, flags) != 0)
    return 0;
  memcpy(target, scratch_.data(), pixels);
  // The row padding is not part of the image.
  const size_t row = (size_t(width_) * bpp_ + 7) / 8;
  for (int r = 0; r < height_ && row < size_t(pitch_); ++r)
    memset(target + size_t(r) * pitch_ + row, 0, size_t(pitch_) - row);
  return pixels;
}
