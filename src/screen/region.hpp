// The changed-region grid: the display cut into tiles, with a flag per tile
// that the window system's repaint reports set and the capture reads back one
// tile at a time. When nothing changed, every tile is handed out once more in
// turn (a background walk), so that a change never reported is still found.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "platform/screen/screen.hpp"

struct TKyRegionContext;

extern "C" {

TKyRegionContext* KyRegionCreate(void);
int KyRegionDestroy(TKyRegionContext* handle);
// (Re)starts with every tile marked changed; 1 when running afterwards.
int KyRegionStart(TKyRegionContext* handle, uint16_t tile_width, uint16_t tile_height,
                  bool full_refresh);
int KyRegionStop(TKyRegionContext* handle);
int KyRegionRead(TKyRegionContext* handle, uint16_t* column, uint16_t* row);
int KyRegionReset(TKyRegionContext* handle);
int KyRegionRunning(TKyRegionContext* handle);
// 1 when the display reports its repaints to the grid (set by the last start).
int KyRegionWatching(TKyRegionContext* handle);
int KyRegionDevice(void);
int KyRegionArea(void);
int KyRegionView(void);

}  // extern "C"

// The repaint callback: marks every tile a rectangle touches.
void KyRegionNotify(uint32_t count, const platform::screen::Rect* rects, TKyRegionContext* handle);
