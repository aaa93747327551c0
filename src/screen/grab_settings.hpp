// Capture settings a remote-control session uses that the guest does not
// choose: the block-cache budget per guest, the strict cache check and the
// enhanced cache kind. The host's session and the test guest's screen
// driver read them from here, since the screen stream does not carry them
// and both ends must agree.
//
// The budget trades memory per guest against bytes on the line: a cache lets
// a tile that returns to an earlier content travel as a short reference. At
// 1440x900 a 4 MB budget keeps about a screenful of 32-bit tiles; the
// enhanced kind finds tiles again by lines and words as well.
#pragma once

#include <stdint.h>

namespace screen {

constexpr uint32_t kGrabCacheBudget = 4u * 1024u * 1024u;
constexpr bool kGrabStrict = false;
constexpr bool kGrabEnhancedDib = true;

}  // namespace screen
