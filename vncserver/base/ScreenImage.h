#pragma once
// The capture thread's copy of the screen, as encoders read it (under CaptureLock).
#include <cstdint>

#include "vncserver/base/PixelFormat.h"

namespace fernhold {

// Rows are stored top-down: screen row y starts at bits + y * stride. Pixels are little-endian
// 16- or 32-bit values in the native format. stride is a multiple of 4.
struct ScreenImage {
  const uint8_t* bits = nullptr;
  int width = 0;
  int height = 0;
  int stride = 0;
  PixelFormat format;
};

}  // namespace fernhold
