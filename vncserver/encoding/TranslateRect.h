#pragma once
// Copies a rectangle of the screen image into a packed buffer in a viewer's pixel format,
// reducing it by the server's scale factor on the way.
#include <cstdint>

#include "vncserver/base/RectItems.h"
#include "vncserver/base/ScreenImage.h"
#include "vncserver/base/PixelFormat.h"

namespace fernhold {

// viewerRect is in viewer coordinates (screen coordinates div serverScale) and lies inside the
// viewer's framebuffer; out receives w * h * target.BytesPerPixel() bytes, rows top to bottom,
// no padding. With serverScale s > 1 each output pixel is the rounded per-channel mean of its
// s x s screen block. target must be usable (PixelFormat::IsUsable); a rectangle that reaches
// outside the screen, or a screen that is neither 16 nor 32 bpp, gives an all-zero buffer.
// Thread-safe as long as the image is not changed meanwhile (callers hold CaptureLock); runs on
// a session's update-sender thread.
void TranslateRect(const ScreenImage& source, int serverScale, const PixelFormat& target,
                   const TVNCRectItem& viewerRect, uint8_t* out);

}  // namespace fernhold
