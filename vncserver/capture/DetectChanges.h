#pragma once
// Block comparison of the screen copy against the reference frame.
#include <cstdint>

#include "vncserver/base/RectItems.h"

namespace fernhold {

// Changes are tracked in square blocks of this many pixels (the BlockSize property is not used).
constexpr int kChangeBlockSize = 32;

// The two frames DetectChanges works on: same size, same top-down layout.
struct CaptureFrames {
  const uint8_t* captureBits = nullptr;
  uint8_t* referenceFrame = nullptr;
  int width = 0;
  int height = 0;
  int stride = 0;
  int bytesPerPixel = 4;
};

// Compares r of captureBits with referenceFrame in 32 x 32 blocks anchored at r's top-left
// (after aligning r.Left so that rows start on a 4-byte boundary), copies every changed block
// into referenceFrame and appends the changed blocks to list: runs of changed blocks in a band
// become one rectangle, and a rectangle that continues one from the band above (same Left and
// Right) extends it instead. list is not cleared. r is clipped to the frame.
// Returns whether any block changed. Not thread-safe: the caller holds CaptureLock.
bool DetectChanges(const CaptureFrames& frames, TVNCRectItem r, TVNCRectItems& list);

}  // namespace fernhold
